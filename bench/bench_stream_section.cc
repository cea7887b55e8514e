// Frames through the stream agent's frame section: the agent's publication (sequence lock,
// header, pixels) into its writable mapping of a sealed memory section, and the worker's
// consistent copy out of its read-only mapping, against one memcpy of the same frame size in
// the same run. Bytes a second of each; prints their ratio.
//
// A frame crosses the section as two copies (the agent's write, the worker's copy, which the
// sequence lock needs before it may trust the bytes), so one memcpy is the bound it is judged by.
#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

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
// kSizes[0] is 1920x1080, kSizes[1] 3840x2160: the benchmark's argument.

// One iteration: a frame published and read through the section, then one memcpy of the same
// size, each timed on its own, so both meet the same machine at the same moment.
void BM_SectionFrameAgainstMemcpy(benchmark::State& state) {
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
  std::vector<std::byte> pixels(n, std::byte{7}), to(n, std::byte{0});
  Bytes copy(n);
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
  double section_s = 0, memcpy_s = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    h.publicationTick = counter;
    st::PublishFrame(agent->bytes(), h, pixels, {}, counter);
    auto frame = st::ReadFrame(worker->bytes(), copy);
    auto t1 = clock::now();
    if (!frame || frame->state != platform::SeqlockReadResult::kCopied || copy.size() != n) {
      state.SkipWithError("frame not read");
      break;
    }
    benchmark::DoNotOptimize(copy.data());
    std::memcpy(to.data(), pixels.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    auto t2 = clock::now();
    section_s += std::chrono::duration<double>(t1 - t0).count();
    memcpy_s += std::chrono::duration<double>(t2 - t1).count();
    counter = st::NextFrameCounter(counter);
  }
  const double bytes = double(state.iterations()) * double(n);
  if (section_s > 0 && memcpy_s > 0) {
    state.counters["section_Bps"] = bytes / section_s;
    state.counters["memcpy_Bps"] = bytes / memcpy_s;
    state.counters["ratio"] = memcpy_s / section_s;
  }
}

BENCHMARK(BM_SectionFrameAgainstMemcpy)->Arg(0)->Arg(1)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      auto at = [&](const char* name) {
        auto it = r.counters.find(name);
        return it == r.counters.end() ? 0.0 : double(it->second);
      };
      lines_.push_back(fmt::format("{}: section {:.2f} GB/s, memcpy {:.2f} GB/s, section / memcpy = {:.2f} (aim: at least 0.50)",
                                   r.benchmark_name(), at("section_Bps") / 1e9, at("memcpy_Bps") / 1e9, at("ratio")));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const std::string& line : reporter.lines_) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
