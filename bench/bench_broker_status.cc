// Status.v1 requests per second through the whole request cycle (connect, hello, identification,
// gates, console, admission, dispatch, reply, the retained read) with 1, 4 and 16 concurrent
// clients on the pipe's four instances, against the bare round trip of a broker pipe request
// (the client and a scripted server, as in bench_broker_pipe). Prints, in one run, each cycle's
// time per request over the bare round trip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/broker/requests/cycle_host_testing.h"
#include "bench_pipe_client.h"

namespace {

using namespace kiv;
using namespace kiv::host;
using machineservice::Frame;

constexpr std::string_view kStatusName = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
constexpr std::string_view kRuriName = "\\\\.\\pipe\\KIVHost.Service.Ruri.v1";

authority::Policy BenchPolicy() {
  authority::Policy p;
  p.Scope = std::string(authority::kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID[0] = 0x42;
  p.Revision = 7;
  p.OwnerSID = broker::testing::kOwner.SID;
  p.OperatorGroupSID = "S-1-5-21-10-20-30-1100";
  p.SelectedMode = machineservice::kModeNativeRDP;
  p.OffRevision = 7;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 1;
  p.MinimumSecurityRelease = 1;
  return p;
}

struct Root {
  std::string path;
  Root() {
    char tmpl[] = "/tmp/kbsXXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~Root() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// The whole request cycle on the Status pipe's four instances, `clients` at a time.
void BM_StatusCycle(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Root root;
  broker::testing::TestPipeIdentity identity;
  machineservice::PipeEnvironment env{root.path, &identity, &SystemClock()};
  broker::testing::FakeHost host(BenchPolicy());
  host.token_source.SetDefault(broker::testing::UserToken(broker::testing::kOwner.SID, 1, 77));
  broker::RequestCycle cycle(host);
  auto pipes = machineservice::NewServerPipes(env, kStatusName, {"S-1-5-11"}, "S-1-5-18", 4);
  if (!pipes) {
    state.SkipWithError(pipes.error().Text().c_str());
    return;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> serving;
  for (auto& p : *pipes) {
    serving.emplace_back([&cycle, raw = p.get(), c = ctx] { cycle.serve(c, *raw, machineservice::Endpoint::Status, false); });
  }
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    constexpr int kPerClient = 100;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) {
      workers.emplace_back([&] {
        for (int n = 0; n < kPerClient && !failed; ++n) {
          std::unique_ptr<broker::testing::RawClient> c;
          // All four instances busy: the client tries again, as the real client does.
          for (int tries = 0; !c && tries < 2000; ++tries) {
            c = broker::testing::RawClient::Connect(env, kStatusName);
            if (!c) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          if (!c) {
            failed = true;
            return;
          }
          auto reply = c->Send(c->Request(machineservice::kOpStatusQuery));
          if (!reply || (reply->Flags & machineservice::kFlagRefused)) failed = true;
        }
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds / (clients * kPerClient));
    state.counters["requests_per_s"] = (clients * kPerClient) / seconds;
  }
  if (failed) state.SkipWithError("a Status request failed");
  cancel();
  for (auto& p : *pipes) p->Close();
  for (auto& t : serving) t.join();
}

// One request/reply round trip of the pipe client against a scripted server: the bare cost of a
// broker pipe request.
void BM_BarePipeRoundTrip(benchmark::State& state) {
  Root root;
  broker::testing::TestPipeIdentity identity;
  machineservice::PipeEnvironment env{root.path, &identity, &SystemClock()};
  auto pipes = machineservice::NewServerPipes(env, kRuriName, {"S-1-5-11"}, "S-1-5-18", 1);
  if (!pipes) {
    state.SkipWithError(pipes.error().Text().c_str());
    return;
  }
  machineservice::ServerPipe* server = (*pipes)[0].get();
  std::thread scripted([server] {
    if (!server->Accept()) return;
    Frame hello;
    hello.Operation = machineservice::kOpHello;
    hello.Epoch.fill(0xE1);
    hello.Challenge.fill(0xC1);
    hello.Flags = machineservice::kFlagStatusFrame;
    if (!server->WriteFrame(hello, std::chrono::seconds(2))) return;
    uint64_t n = 0;
    for (;;) {
      auto req = server->ReadFrame(platform::kWaitForever);
      if (!req) return;
      Frame reply = hello;
      reply.Operation = req->Operation;
      reply.RequestID = req->RequestID;
      ++n;
      std::memcpy(reply.Challenge.data(), &n, sizeof(n));
      reply.Challenge[15] = 1;
      if (!server->WriteFrame(reply, std::chrono::seconds(2))) return;
    }
  });
  kiv::bench::LinkSyncRoundTrips(state, env, kRuriName);
  server->Close();
  scripted.join();
}

BENCHMARK(BM_BarePipeRoundTrip)->UseRealTime();
BENCHMARK(BM_StatusCycle)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kiv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bare = reporter.times_.find("BM_BarePipeRoundTrip/real_time");
  if (bare != reporter.times_.end() && bare->second > 0) {
    for (int clients : {1, 4, 16}) {
      auto cycle = reporter.times_.find("BM_StatusCycle/" + std::to_string(clients) + "/iterations:3/manual_time");
      if (cycle == reporter.times_.end()) continue;
      std::printf("Status.v1 request cycle, %2d clients: %.0f requests/s, time per request / bare round trip = %.2f\n",
                  clients, 1e9 / cycle->second, cycle->second / bare->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
