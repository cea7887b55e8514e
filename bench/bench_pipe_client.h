// What the broker pipe benchmarks share: the client side of a round trip on a pipe a scripted
// server answers, and the reporter that keeps each benchmark's time for the ratios printed at
// the end.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/machineservice/pipe.h"

namespace kiv::bench {

// The client's proof of the server for a benchmark: the server is taken as the local system's
// service without a look at the process, whichever server it is, so every side of a comparison
// does the same client work.
inline host::machineservice::ServerAuth LocalSystemServer() {
  namespace ms = host::machineservice;
  return [](pid_t pid) -> Result<ms::ServerIdentity> {
    ms::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = ms::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.alive = [] { return true; };
    return s;
  };
}

// One link-sync request and its reply per iteration, through the pipe client connected to
// `name` (the server taken as LocalSystemServer).
inline void LinkSyncRoundTrips(benchmark::State& state, const host::machineservice::PipeEnvironment& env,
                               std::string_view name) {
  namespace ms = host::machineservice;
  auto client = ms::Client::NewClientContext(Context::Background(), env, name, LocalSystemServer());
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = (*client)->Do(ms::kOpLinkSync, 0, 0, 0, 0, 0);
    if (!reply) {
      state.SkipWithError(reply.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(*reply);
  }
  (*client)->Close();
}

// Keeps each run's real time per iteration by benchmark name, to print the ratios at the end.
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

}  // namespace kiv::bench
