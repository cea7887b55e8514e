// One visibility proof of the session badge program against a bare status request on the same
// Session pipe, in the same process and run. The broker side is the broker's own request cycle
// serving the Session pipe in this process (over a test host with a fake clock, so no broker
// time-out intervenes); the badge is the real GTK window on an Xvfb server this program starts.
//
// A proof is what one renewal does on the UI thread and on the pipe: the whole visibility check
// (console and desktop, owner, paint proof, viewable, styles, raise and stacking, geometry, work
// area, the root's pixels under the badge) and operation 8 with its reply. The baseline is
// operation 2 with its reply (and its reply body) on the same client. Both sides run in
// interleaved rounds of the same number of calls, on this one thread.
//
// Printed: each side's median time per call beside the median of the rounds' ratios. The proof
// is bounded by the check's round trips to the X server (the owner by X-Resource, attributes,
// raise and stacking, geometry, work area and monitors, the read-back of the badge's 360 x 100
// pixels) and its two synchronous repaints, each drawn and synchronised with the server.
// No aim is stated for its ratios: the verdict lines at the end print each ratio, its rounds'
// range and both sides' figures without a verdict.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "cmd/kiv-host-session/badgecheck.h"
#include "host/authority/fixture_testing.h"
#include "host/badge/session.h"
#include "host/broker/requests/cycle_host_testing.h"
#include "host/machineservice/operations.h"
#include "native/badgewindow/badgewindow.h"
#include "host/linkruntime/runtime.h"
#include "platform/console/console.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/process/process.h"

namespace {

// The run's comparisons, for their verdict lines at its end.
kiv::bench::Verdicts verdicts;

using namespace kiv;
namespace ms = kiv::host::machineservice;
namespace bt = kiv::host::broker::testing;

constexpr int kWarmup = 1;
constexpr int kRounds = 9;
constexpr int kCallsPerRound = 40;
constexpr std::string_view kSession = "\\\\.\\pipe\\KIVHost.Service.Session.1.1.v1";

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_badge_proof: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  platform::desktop::testing::Xvfb server;
  if (!server.ok()) return Fail("Xvfb did not start: " + server.failure());

  // The broker: native RDP shared for the owner at the console, the badge (this process) bound.
  char tmpl[] = "/tmp/kbpXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("no temporary folder");
  // The pipe folder goes with the run, however it ends (after the pipes, declared below it).
  struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } pipe_folder{tmpl};
  bt::TestPipeIdentity identity;
  ms::PipeEnvironment server_env{tmpl, &identity, nullptr};
  bt::FakeHost host(host::authority::testing::NativePolicy());
  server_env.clock = &host.fake_clock;
  ms::PipeEnvironment client_env{tmpl, &identity, &SystemClock()};
  host.token_source.Set(::getpid(), bt::UserToken(bt::kOwner.SID, bt::kOwner.Session, bt::kOwner.Logon));
  host::broker::RequestCycle cycle(host, host.Modules());
  auto self = platform::Process::Self();
  if (!self) return Fail("own process: " + self.error().Text());
  const ms::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  host.badge = me;
  host::authority::Authority& a = host.authority();
  a.ReconcileObserved(std::nullopt, host.console);
  if (!a.Attach(ms::Instance{4242, 4242})) return Fail("runtime attach");
  if (!a.Start(Context::Background(host.fake_clock), ms::kModeNativeRDP, false, bt::kOwner)) return Fail("start");
  if (!a.bindIndicator(me, bt::kOwner, a.GetSnapshot().Generation, false)) return Fail("bind");
  auto pipes = ms::NewServerPipes(server_env, kSession, {"S-1-5-11"}, "S-1-5-18", 1);
  if (!pipes) return Fail("session pipe: " + pipes.error().Text());
  auto [stop, cancel] = WithCancel(Context::Background());
  std::thread serving([&, raw = (*pipes)[0].get()] { cycle.serve(stop, *raw, ms::Endpoint::Session, false); });

  auto auth = [](pid_t pid) -> Result<ms::ServerIdentity> {
    ms::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = ms::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.elevated = true;
    s.alive = [] { return true; };
    return s;
  };
  auto session = host::badge::NewSessionClientContext(Context::Background(), client_env, kSession, auth);
  if (!session) return Fail("session client: " + session.error().Text());
  ms::Client& client = *session->client;

  platform::ScriptedConsole console{platform::IdentityConfig{}};
  console.SetSession(bt::kOwner.Session, platform::ConsoleSessionInfo{}, platform::SessionUser{});
  auto badge = native::badgewindow::BadgeWindow::Create(server.display(), "KIV Host \u2014 sharing enabled",
                                                        client.hello().Generation);
  if (!badge) return Fail("badge: " + badge.error().Text());
  auto desktop = [&] { return host::linkruntime::localInputDesktopFailure(console, bt::kOwner); };

  uint64_t sequence = 1;
  std::optional<std::string> failed;
  auto proofs = [&] {
    return bench::Seconds([&] {
             for (int i = 0; i < kCallsPerRound && !failed; ++i) {
               if (auto f = cmd::session::CheckBadge(SystemClock(), **badge, desktop)) failed = "check: " + f->Text();
               auto sent = client.VisibleContext(Context::Background(), sequence++, (*badge)->xid(), 0, true, nullptr);
               if (!sent && !failed) failed = "proof: " + sent.error().Text();
             }
           }) /
           kCallsPerRound;
  };
  auto statuses = [&] {
    return bench::Seconds([&] {
             for (int i = 0; i < kCallsPerRound && !failed; ++i) {
               ms::SessionStatusReply r = client.sessionStatus(ms::kOpStatusQuery);
               if (r.error) failed = "status: " + r.error->Text();
             }
           }) /
           kCallsPerRound;
  };
  bench::Paired p = bench::Interleave(kWarmup, kRounds, statuses, proofs);
  client.Close();
  cancel();
  (*pipes)[0]->Close();
  serving.join();
  badge->reset();
  if (failed) return Fail(*failed);
  verdicts.PrintPaired("badge proof on the Session pipe", "check + operation 8", "operation 2", p, bench::Figure::kSeconds,
                     "a proof costs a bare status request");
  std::printf("(%d calls a round; the proof's share is the check's X server round trips, its two synchronous "
              "repaints and the read-back of the badge's 360 x 100 pixels)\n",
              kCallsPerRound);
  verdicts.Print();
  return 0;
}
