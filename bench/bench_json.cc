// DecodeStrict against a plain boost::json::parse of the same generated document (about 1 MiB).
// After the runs it prints how many times slower (or faster) DecodeStrict is.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json/json.h"

namespace {

// Records of mixed members, about 1 MiB in all.
const std::string& Document() {
  static const std::string doc = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i) out.push_back(',');
      out += fmt::format(
          R"({{"id":{},"name":"host-{}.example","port":{},"enabled":{},"ratio":{}.{:03},)"
          R"("note":"line one\nline \"two\" \u00e9 {}","tags":["a","bb","ccc"],)"
          R"("nested":{{"depth":[1,[2,[3,null]]],"big":123456789012345678901234567890}}}})",
          i, i, 1024 + i % 50000, i % 2 ? "true" : "false", i % 97, i % 1000, i);
    }
    out.push_back(']');
    return out;
  }();
  return doc;
}

const kiv::json::Limits kLimits(4u << 20, 64,
                                kiv::json::DepthRule{kiv::json::DepthRule::Scalars::kCount,
                                                     kiv::json::DepthRule::Root::kLevel0});

void BM_DecodeStrict(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = kiv::json::DecodeStrict(doc, kLimits);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeStrict)->Unit(benchmark::kMillisecond);

void BM_BoostParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(doc, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  auto v = kiv::json::DecodeStrict(Document(), kLimits);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kiv::json::Encode(*v, kiv::json::WriteOptions{});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of each run, for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        seconds_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double strict = reporter.Get("BM_DecodeStrict"), plain = reporter.Get("BM_BoostParse");
  if (strict > 0 && plain > 0) {
    fmt::print("document {} bytes; DecodeStrict / boost::json::parse time ratio: {:.2f}\n",
               Document().size(), strict / plain);
  }
  benchmark::Shutdown();
  return 0;
}
