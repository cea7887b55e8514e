// Frames through the stream agent's frame section: the agent's publication (sequence lock,
// header, pixels) into its writable mapping of a sealed memory section, and the worker's
// consistent copy out of its read-only mapping, against one memcpy of the same frame size in
// the same run. Bytes a second of each; prints their ratio.
//
// A frame crosses the section as two copies (the agent's write, the worker's copy, which the
// sequence lock needs before it may trust the bytes), so one memcpy is the bound it is judged by.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/streamtypes/framepublish.h"
#include "platform/framesection/framesection.h"

namespace {

using namespace kiv;
namespace st = kiv::host::streamtypes;

struct Geometry {
  uint32_t width, height;
};
constexpr Geometry kSizes[] = {{1920, 1080}, {3840, 2160}};

size_t FrameBytes(int index) { return size_t(kSizes[index].width) * kSizes[index].height * 4; }

void BM_Memcpy(benchmark::State& state) {
  const size_t n = FrameBytes(static_cast<int>(state.range(0)));
  std::vector<std::byte> from(n, std::byte{1}), to(n, std::byte{0});
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_SectionFrame(benchmark::State& state) {
  const Geometry g = kSizes[state.range(0)];
  const size_t n = FrameBytes(static_cast<int>(state.range(0)));
  auto section = platform::FrameSection::Create(st::kFrameSectionSize);
  if (!section) {
    state.SkipWithError("section");
    return;
  }
  auto agent = section->MapWritable();
  if (!agent || !section->SealForReaders()) {
    state.SkipWithError("agent mapping");
    return;
  }
  auto ro = section->ReadOnlyDescriptor();
  if (!ro) {
    state.SkipWithError("read-only descriptor");
    return;
  }
  auto worker = platform::SectionMapping::Map(ro->get(), st::kFrameSectionSize, false);
  if (!worker) {
    state.SkipWithError("worker mapping");
    return;
  }
  std::vector<std::byte> pixels(n, std::byte{7});
  Bytes copy;
  copy.reserve(n);
  st::FrameHeader h;
  h.width = g.width;
  h.height = g.height;
  h.stride = g.width * 4;
  h.desktop = 1;
  h.console = h.desktopEpoch = h.revision = 1;
  h.captureStart = 1;
  h.agent[0] = h.boot[0] = 1;
  h.pixelBytes = uint32_t(n);
  h.pixelFormat = st::kPixelFormatBGRA;
  h.cursorFormat = st::kCursorFormat;
  uint32_t counter = 2;
  for (auto _ : state) {
    h.publicationTick = counter;
    st::PublishFrame(agent->bytes(), h, pixels, {}, counter);
    auto frame = st::ReadFrame(worker->bytes(), copy);
    if (!frame || frame->state != platform::SeqlockReadResult::kCopied || copy.size() != n) {
      state.SkipWithError("frame not read");
      break;
    }
    benchmark::DoNotOptimize(copy.data());
    counter = st::NextFrameCounter(counter);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SectionFrame)->Arg(0)->Arg(1)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int i = 0; i < 2; ++i) {
    auto copy = reporter.times_.find("BM_Memcpy/" + std::to_string(i) + "/real_time");
    auto frame = reporter.times_.find("BM_SectionFrame/" + std::to_string(i) + "/real_time");
    if (copy != reporter.times_.end() && frame != reporter.times_.end() && frame->second > 0) {
      // Same bytes per iteration, so the ratio of bytes a second is the inverse ratio of times.
      std::printf("section frames / memcpy at %ux%u = %.2f of the bytes a second (aim: at least 0.50)\n",
                  kSizes[i].width, kSizes[i].height, copy->second / frame->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
