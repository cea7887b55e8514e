// Status.v1 through the real broker program, against a scripted server in the same process
// layout. Needs root: it lays out a development install under a temporary platform root and
// runs the broker as the machine's LocalSystem service.
//
// The broker is the release build of kiv-host-broker, signed into a development install and
// started under the service manager stand-in (the supervisor), as the broker's end-to-end runs
// start it. The baseline is a process of its own (this program run with --scripted-server) that
// serves four instances of the same pipe name the way the broker's Status pipe does, without the
// work behind it: a hello, one reply to the request, the retained read until the client closes,
// the disconnect. The clients run in this process, through the same pipe client on both sides,
// which retries a busy pipe every 10 ms as it always does; the server is taken as proved on both
// sides, so both do the same client work.
//
// Printed, each side's median beside the median of the rounds' ratios (the two sides run in
// alternating order, round by round):
//   - one client's status request on an open connection (the request written to the reply
//     read), its connect and hello, and its whole cycle (connect, hello, request, reply, close);
//   - with 1, 4 and 16 concurrent clients, the whole cycles completed a second over a fixed window
//     (cycles cut off by the window's end, and failed ones, not counted).
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "bench_pipe_client.h"
#include "bench_timing.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/devinstall/devinstall.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

extern char** environ;

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
namespace ms = kiv::host::machineservice;
using kiv::bench::Figure;
using kiv::bench::Interleave;
using kiv::bench::Median;
using kiv::bench::PairRounds;
using Steady = std::chrono::steady_clock;

// Accounts of this run: uids no one else on the machine uses (and not those of the broker's
// end-to-end tests, which may run beside it).
constexpr uint32_t kRuntimeUid = 61881;
constexpr uid_t kOwnerUid = 61882;
constexpr gid_t kOperatorGid = 61883;

constexpr int kWarmup = 1;
constexpr int kRounds = 7;
constexpr int kCyclesPerRound = 40;
constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr Duration kClientDeadline = std::chrono::seconds(10);  // kiv-host-status's

double Since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// ---- The scripted server (the baseline's own process) ----

// Serves one instance until it is closed: per client a hello, one reply that answers the request
// as the client expects, the retained read, the disconnect.
void ServeScripted(ms::ServerPipe& server) {
  uint64_t n = 0;
  while (!server.Closed()) {
    if (!server.Accept()) continue;  // the 1 s wait ended, or the pipe was closed
    ms::Frame hello;
    hello.Operation = ms::kOpHello;
    hello.Epoch.fill(0xE1);
    ++n;
    std::memcpy(hello.Challenge.data(), &n, sizeof n);
    hello.Challenge[15] = 1;
    hello.Flags = ms::kFlagStatusFrame;
    if (server.WriteFrame(hello, std::chrono::seconds(2))) {
      if (auto req = server.ReadFrame(std::chrono::seconds(2))) {
        ms::Frame reply = hello;
        reply.Operation = req->Operation;
        reply.RequestID = req->RequestID;
        reply.Challenge[14] = 1;
        if (server.WriteFrame(reply, std::chrono::seconds(2))) server.RetainStatusReply();
      }
    }
    server.Disconnect();
  }
}

// The baseline process: four instances of the Status pipe's name in the pipe namespace given,
// with the Status pipe's access, served until standard input closes. "ready" on standard output
// once they accept.
int ScriptedServer(const std::string& pipe_namespace) {
  ms::TokenPipeIdentity identity(platform::DefaultFileIdentity());
  ms::PipeEnvironment env{pipe_namespace, &identity, &SystemClock()};
  auto pipes = ms::NewServerPipes(env, ms::kStatusPipeName, {"S-1-5-11"}, "S-1-5-18", 4);
  if (!pipes) {
    std::fprintf(stderr, "scripted server: %s\n", pipes.error().Text().c_str());
    return 1;
  }
  std::vector<std::thread> serving;
  for (auto& p : *pipes) serving.emplace_back([raw = p.get()] { ServeScripted(*raw); });
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (auto& p : *pipes) p->Close();
  for (auto& t : serving) t.join();
  return 0;
}

// Starts this program as the scripted server; its standard input is the returned descriptor,
// whose closing ends it.
struct Scripted {
  pid_t pid = -1;
  int input = -1;
};
std::optional<Scripted> StartScripted(const std::string& pipe_namespace) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string self = "/proc/self/exe", flag = "--scripted-server", ns = pipe_namespace;
  char* argv[] = {self.data(), flag.data(), ns.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  char ready[8] = {};
  const bool up = spawned == 0 && ::read(out[0], ready, 6) == 6 && std::string_view(ready, 6) == "ready\n";
  ::close(out[0]);
  if (!up) {
    ::close(in[1]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Scripted{pid, in[1]};
}

// ---- The clients ----

struct Cycle {
  bool ok = false;
  double connect = 0, exchange = 0, whole = 0;
};

// One whole cycle on the Status pipe through the pipe client: connect (and the hello), the status
// request, close.
Cycle StatusCycle(const ms::PipeEnvironment& env) {
  Cycle c;
  const auto start = Steady::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kClientDeadline);
  auto client = ms::Client::NewClientContext(ctx, env, ms::kStatusPipeName, kiv::bench::LocalSystemServer());
  c.connect = Since(start);
  if (!client) return c;
  const auto sent = Steady::now();
  Result<ms::Frame> reply = (*client)->Do(ms::kOpStatusQuery, 0, 0, 0, 0, 0);
  c.exchange = Since(sent);
  (*client)->Close();
  c.whole = Since(start);
  c.ok = reply && (reply->Flags & ms::kFlagRefused) == 0;
  return c;
}

// One side's figures of the sequential rounds, one entry a round, and its failed cycles.
struct Sequential {
  std::vector<double> connect, exchange, whole;
  int failed = 0;
};

// A round of one client's cycles, one after the other; returns the round's median whole cycle.
double SequentialRound(const ms::PipeEnvironment& env, Sequential& into) {
  std::vector<double> connect, exchange, whole;
  for (int i = 0; i < kCyclesPerRound; ++i) {
    const Cycle c = StatusCycle(env);
    if (!c.ok) {
      ++into.failed;
      continue;
    }
    connect.push_back(c.connect);
    exchange.push_back(c.exchange);
    whole.push_back(c.whole);
  }
  into.connect.push_back(Median(connect));
  into.exchange.push_back(Median(exchange));
  into.whole.push_back(Median(whole));
  return into.whole.back();
}

// `clients` threads running whole cycles for kWindow; the cycles completed within the window a
// second. Failed cycles are added to `failed`.
double Throughput(const ms::PipeEnvironment& env, int clients, int& failed) {
  std::atomic<bool> go{false};
  std::atomic<int> completed{0}, failures{0};
  Steady::time_point end;
  std::vector<std::thread> pool;
  for (int i = 0; i < clients; ++i) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (Steady::now() < end) {
        const Cycle c = StatusCycle(env);
        if (Steady::now() > end) break;  // cut off by the window's end
        (c.ok ? completed : failures).fetch_add(1);
      }
    });
  }
  const auto start = Steady::now();
  end = start + kWindow;
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  failed += failures.load();
  return completed.load() / std::chrono::duration<double>(kWindow).count();
}

// ---- The broker ----

// The broker on a development install, started under the supervisor.
class Broker {
 public:
  Status Start() {
    auto root = platform::TempRoot::Make(false);
    if (!root) return Fail(root.error());
    root_.emplace(std::move(*root));
    if (::chmod(root_->path().c_str(), 0755) != 0) return Fail(Error::New("chmod of the platform root"));
    groups_.emplace(platform::DefaultFileIdentity(), kOperatorGid);
    host::devinstall::DevInstallOptions o;
    o.root = root_->path();
    o.signing = KIV_BENCH_SIGNING;
    o.programs = {{"KIVHostBroker.exe", KIV_BENCH_BROKER},
                  {"KIVHostSession.exe", KIV_BENCH_STANDIN},
                  {"kiv-ruri.exe", KIV_BENCH_STANDIN},
                  {"KIVHostPreview.exe", KIV_BENCH_STANDIN},
                  {"KIVHostServiceSetup.exe", KIV_BENCH_STANDIN}};
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.groups = &*groups_;
    auto installed = host::devinstall::InstallDevelopment(o);
    if (!installed) return Fail(installed.error());
    manager_.emplace(installed->service_records);
    platform::SupervisorOptions options;
    options.control_path = root_->path() + "/control";
    options.environment = {"KIV_PLATFORM_ROOT=" + root_->path()};
    auto s = platform::Supervisor::New(*manager_, root_->path() + "/notify", options);
    if (!s) return Fail(s.error());
    supervisor_ = std::move(*s);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (Status started = supervisor_->Start(ctx, "KIVHostBroker"); !started) return started;
    auto ids = platform::DefaultFileIdentity();
    if (auto accounts = manager_->ServiceAccounts()) ids.service_accounts = *accounts;
    identity_.emplace(ids);
    return Ok();
  }
  ~Broker() {
    if (!supervisor_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    (void)supervisor_->Stop(ctx, "KIVHostBroker");
    supervisor_->Close();
  }
  ms::PipeEnvironment Pipes() const { return ms::PipeEnvironment::ForRoots(root_->roots(), *identity_); }
  uint32_t Pid() const {
    auto st = manager_->QueryStatus("KIVHostBroker");
    return st ? st->pid : 0;
  }
  const std::string& RootPath() const { return root_->path(); }

 private:
  std::optional<platform::TempRoot> root_;
  std::optional<host::broker::testing::FixedGroups> groups_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
  std::optional<ms::TokenPipeIdentity> identity_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--scripted-server") return ScriptedServer(argv[2]);
  std::printf("bench_broker_status: needs root (it lays out a development install and runs the broker as the "
              "machine's LocalSystem service under the service manager stand-in)\n");
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_broker_status: run as root\n");
    return 2;
  }
  Broker broker;
  if (Status started = broker.Start(); !started) {
    std::fprintf(stderr, "bench_broker_status: the broker did not start: %s\n", started.error().Text().c_str());
    return 1;
  }
  auto baseline_root = platform::TempRoot::Make(true);
  if (!baseline_root) return 1;
  std::optional<Scripted> scripted = StartScripted(baseline_root->roots().PipeNamespace());
  if (!scripted) {
    std::fprintf(stderr, "bench_broker_status: the scripted server did not start\n");
    return 1;
  }
  ms::TokenPipeIdentity baseline_identity(platform::DefaultFileIdentity());
  const ms::PipeEnvironment real = broker.Pipes();
  const ms::PipeEnvironment bare{baseline_root->roots().PipeNamespace(), &baseline_identity, &SystemClock()};

  std::printf("broker: %s (release build, pid %u) under the supervisor, platform root on %s\n", KIV_BENCH_BROKER,
              broker.Pid(), kiv::bench::FileSystemOf(broker.RootPath()).c_str());
  std::printf("baseline: the scripted server (pid %d: hello, one reply, the retained read) on 4 instances, platform "
              "root on %s\n",
              static_cast<int>(scripted->pid), kiv::bench::FileSystemOf(baseline_root->path()).c_str());
  std::printf("both servers in a process of their own, the clients in this one through the same pipe client; "
              "%d rounds kept after %d warm-up, sides alternating\n",
              kRounds, kWarmup);

  int failed_real = 0, failed_bare = 0;
  {
    Sequential r, b;
    (void)Interleave(kWarmup, kRounds, [&] { return SequentialRound(bare, b); }, [&] { return SequentialRound(real, r); });
    failed_real += r.failed;
    failed_bare += b.failed;
    const char* one = "the broker as fast as the scripted server";
    verdicts.PrintPaired("status request on an open connection, 1 client (request written to reply read)", "broker",
                "scripted", PairRounds(b.exchange, r.exchange, kWarmup), Figure::kSeconds, one);
    verdicts.PrintPaired("connect and hello, 1 client", "broker", "scripted", PairRounds(b.connect, r.connect, kWarmup),
                Figure::kSeconds, one);
    verdicts.PrintPaired("whole cycle (connect, hello, request, reply, close), 1 client", "broker", "scripted",
                PairRounds(b.whole, r.whole, kWarmup), Figure::kSeconds, one);
  }
  for (int clients : {1, 4, 16}) {
    const auto p = Interleave(
        kWarmup, kRounds, [&] { return Throughput(bare, clients, failed_bare); },
        [&] { return Throughput(real, clients, failed_real); });
    char what[128];
    std::snprintf(what, sizeof what, "whole cycles completed a second, %d concurrent client%s (%lld ms windows)",
                  clients, clients == 1 ? "" : "s", static_cast<long long>(kWindow.count()));
    verdicts.PrintPaired(what, "broker", "scripted", p, Figure::kPerSecond,
                "the broker completes as many cycles a second as the scripted server");
  }
  std::printf("failed cycles (not counted): broker %d, scripted %d\n", failed_real, failed_bare);

  ::close(scripted->input);
  int status = 0;
  ::waitpid(scripted->pid, &status, 0);
  verdicts.Print();
  return failed_real == 0 && failed_bare == 0 ? 0 : 1;
}
