// The controller's state machine with stepped runs on a fake clock: refusals of the modes, stale
// generations and tray actions, a stop during a run, a stop whose deadline passes, the hooks'
// gate, detaching from the machine service, and the code of an error.
#include "host/hostcontroller/controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/hostcontroller/controller_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::hostcontroller {
namespace {

using namespace std::chrono_literals;
using testing::SteppedRuns;

PreviewEvent Event(std::string type, std::string code = "", int64_t expiry = 0) {
  PreviewEvent e;
  e.Type = std::move(type);
  e.Code = std::move(code);
  e.Expiry = expiry;
  return e;
}

struct Fixture {
  explicit Fixture(bool machine = false, std::string preference = "windows-rdp") {
    system.clock = &clock;
    system.product_version = [] { return std::string("v1.2"); };
    system.locale = [] { return std::string("en"); };
    system.preference = [preference] { return preference; };
    system.save_preference = [this](std::string_view mode) { saved.emplace_back(mode); };
    system.initial_pair = [this](hostpackage::Mode) -> Result<bool> {
      if (pair_state_unsafe) return Fail(Error::New("state folder foreign"));
      return initially_paired;
    };
    system.preview_preflight = [this](const Context&, hostpackage::Mode, const std::shared_ptr<PreviewRuntime>& h) {
      if (h->Facts) h->Facts("host-id", "h-checked");
      return preflight;
    };
    system.machine_preflight = [this](const Context&, int, const PreviewRuntime&) { return preflight; };
    system.unsupported_edition = [this] { return home_edition.load(); };
    system.machine_stop = [this](const Context&) -> Status {
      ++machine_stops;
      return machine_stop_result;
    };
    runs.Plug(system);
    controller = Controller::New(admission.func(), system, machine);
  }
  FakeClock clock;
  ControllerSystem system;
  SteppedRuns runs;
  testing::SwitchedAdmission admission;
  std::vector<std::string> saved;
  bool initially_paired = true;
  bool pair_state_unsafe = false;
  Status preflight;
  std::atomic<bool> home_edition{false};
  std::atomic<int> machine_stops{0};
  Status machine_stop_result;
  std::unique_ptr<Controller> controller;
};

TEST(ControllerTest, NewFillsTheSnapshotOfEachSetting) {
  Fixture preview;
  Snapshot s = preview.controller->Snapshot();
  EXPECT_EQ(s.Platform, "windows");
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.Generation, 0u);
  EXPECT_EQ(s.Mode, "windows-rdp");
  EXPECT_EQ(s.BuildID, "unpackaged");
  EXPECT_EQ(s.ProductVersion, "v1.2");
  EXPECT_TRUE(s.Paired);
  EXPECT_FALSE(s.MachineService);

  Fixture machine(true);
  s = machine.controller->Snapshot();
  EXPECT_EQ(s.Generation, 1u);
  EXPECT_EQ(s.BuildID, "machine-service-candidate");
  EXPECT_TRUE(s.MachineService);
  EXPECT_EQ(s.Mode, "windows-rdp");

  Fixture unsafe;
  unsafe.controller.reset();
  unsafe.pair_state_unsafe = true;
  unsafe.controller = Controller::New(unsafe.admission.func(), unsafe.system, false);
  s = unsafe.controller->Snapshot();
  EXPECT_EQ(s.ErrorCode, "state-unsafe");
  EXPECT_FALSE(s.Paired);
}

TEST(ControllerTest, ModeRefusalsOfEachSetting) {
  struct Case {
    bool machine;
    bool start;  // else Check
    std::string mode;
    std::string code;
    std::string shown_mode;
  } cases[] = {
      {false, false, "console", "STREAM_CREDENTIAL_UNSUPPORTED", "console"},
      {false, true, "console", "STREAM_CREDENTIAL_UNSUPPORTED", "console"},
      {false, false, "vnc", "mode-unavailable", "windows-rdp"},
      {false, true, "vnc", "mode-unavailable", "windows-rdp"},
      // A check of an unknown mode takes it, and its "mode-invalid" goes through the error code.
      {false, false, "telnet", "local-host-failed", "telnet"},
      {false, true, "telnet", "mode-invalid", "windows-rdp"},
      {true, false, "telnet", "mode-unavailable", "windows-rdp"},
      {true, true, "telnet", "mode-unavailable", "windows-rdp"},
      {true, true, "console", "STREAM_CREDENTIAL_UNSUPPORTED", "console"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.machine ? " machine" : " preview") + (c.start ? " start" : " check"));
    Fixture f(c.machine);
    const uint64_t generation = f.controller->Snapshot().Generation;
    Snapshot s = c.start ? f.controller->StartAccessDevices(Context::Background(f.clock), c.mode, false, true)
                         : f.controller->Check(Context::Background(f.clock), c.mode);
    EXPECT_EQ(s.ErrorCode, c.code);
    EXPECT_EQ(s.Mode, c.shown_mode);
    EXPECT_EQ(s.Phase, "stopped");
    EXPECT_EQ(s.Generation, generation);
    EXPECT_EQ(f.runs.Started(), 0u);
  }
}

TEST(ControllerTest, HomeEditionShowsConsoleAndRefusesNativeRDP) {
  Fixture f;
  f.home_edition = true;
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Mode, "console");
  EXPECT_FALSE(s.LocalReady);
  EXPECT_TRUE(s.NativeRDPUnsupported);
  Fixture g;
  g.home_edition = true;
  s = g.controller->Check(Context::Background(g.clock), "windows-rdp");
  EXPECT_EQ(s.ErrorCode, "rdp-unsupported-edition");
  EXPECT_EQ(s.Mode, "windows-rdp");
  EXPECT_EQ(s.Phase, "stopped");
  s = g.controller->StartAccessDevices(Context::Background(g.clock), "windows-rdp", false, true);
  EXPECT_EQ(s.ErrorCode, "rdp-unsupported-edition");
  EXPECT_EQ(g.runs.Started(), 0u);
}

TEST(ControllerTest, CheckProbesWithoutStarting) {
  Fixture f;
  Snapshot s = f.controller->Check(Context::Background(f.clock), "windows-rdp");
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_TRUE(s.LocalReady);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(s.HostID, "h-checked");
  EXPECT_EQ(f.saved, std::vector<std::string>{"windows-rdp"});
  f.preflight = Fail(preview::NewCheckError("rdp-nla"));
  s = f.controller->Check(Context::Background(f.clock), "windows-rdp");
  EXPECT_FALSE(s.LocalReady);
  EXPECT_EQ(s.ErrorCode, "rdp-nla");
  EXPECT_EQ(f.runs.Started(), 0u);
}

// A stale generation: the hooks of an ended attempt change nothing, nor does a tray action made
// on its snapshot, while the current attempt's hooks do.
TEST(ControllerTest, StaleGenerationsAreDropped) {
  Fixture f;
  const Context ctx = Context::Background(f.clock);
  const Snapshot before = f.controller->Snapshot();
  Snapshot first = f.controller->StartAccessDevices(ctx, "windows-rdp", false, false);
  EXPECT_EQ(first.Generation, 1u);
  EXPECT_EQ(first.Phase, "checking");
  auto old_hooks = f.runs.Hooks(1);
  EXPECT_TRUE(old_hooks->AccessDevices) << "every start turns access-device management on";
  // A start while the attempt runs returns the current snapshot, with no new generation.
  EXPECT_EQ(f.controller->StartAccessDevices(ctx, "windows-rdp", false, true).Generation, 1u);
  ASSERT_TRUE(f.controller->StopContext(ctx));
  const Snapshot stopped = f.controller->Snapshot();
  ASSERT_EQ(stopped.Phase, "stopped");

  ActionResult stale = f.controller->StartCurrent(ctx, before);
  ASSERT_TRUE(stale.err);
  EXPECT_TRUE(Is(*stale.err, ErrStaleTrayAction()));
  Snapshot other_mode = stopped;
  other_mode.Mode = "console";
  EXPECT_TRUE(f.controller->StartCurrent(ctx, other_mode).err);
  EXPECT_EQ(f.runs.Started(), 1u);

  ActionResult second = f.controller->StartCurrent(ctx, stopped);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.snapshot.Generation, 2u);
  auto hooks = f.runs.Hooks(2);
  old_hooks->Phase("registering");
  old_hooks->Facts("route", "relay");
  old_hooks->Event(Event("pair-window", "123456", f.clock.Now().UnixSeconds() + 60));
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "checking");
  EXPECT_EQ(s.Route, "");
  EXPECT_FALSE(s.CodeAvailable);
  hooks->Phase("registering");
  hooks->Facts("route", "direct");
  hooks->Event(Event("registered"));
  s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "ready");
  EXPECT_EQ(s.Route, "direct");
  EXPECT_TRUE(s.LocalReady);
  EXPECT_TRUE(s.Registered);
  hooks->Event(Event("client-open"));
  EXPECT_EQ(f.controller->Snapshot().Phase, "connected");
  hooks->Event(Event("client-closed"));
  EXPECT_EQ(f.controller->Snapshot().Phase, "ready");
  hooks->Event(Event("registration-lost"));
  EXPECT_EQ(f.controller->Snapshot().Phase, "degraded");
  ASSERT_TRUE(f.controller->StopContext(ctx));
}

TEST(ControllerTest, StopDuringARunIsACleanStop) {
  Fixture f;
  const Context ctx = Context::Background(f.clock);
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  auto hooks = f.runs.Hooks(1);
  hooks->Phase("registering");
  hooks->Event(Event("registered"));
  ASSERT_EQ(f.controller->Snapshot().Phase, "ready");
  ASSERT_TRUE(f.controller->StopContext(ctx));
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_FALSE(s.LocalReady);
  EXPECT_FALSE(s.Registered);
  // Reports after the stop change nothing.
  hooks->Phase("ready");
  EXPECT_EQ(f.controller->Snapshot().Phase, "stopped");
  EXPECT_EQ(f.machine_stops.load(), 0) << "the preview package has no machine to stop";

  // An error event's code survives the end of the attempt, even a stopped one.
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  f.runs.Hooks(2)->Event([] {
    PreviewEvent e = Event("error");
    e.Error = "signal-refused";
    return e;
  }());
  ASSERT_TRUE(f.controller->StopContext(ctx));
  s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.ErrorCode, "signal-refused");

  // A run that fails by itself.
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  f.runs.Hooks(3);
  f.runs.End(Fail(machineservice::IPCError("pipe-open")));
  ASSERT_TRUE(f.controller->StopContext(ctx));
  s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.ErrorCode, "local-start-refused");
}

// StopContext's deadline passes while the run has not ended: "cleanup_failed", starts refused,
// and the preview package keeps answering "cleanup-failed"; the late end keeps the code.
TEST(ControllerTest, AStopWhoseDeadlinePassesIsCleanupFailed) {
  Fixture f;
  f.runs.stubborn = true;
  const Context ctx = Context::Background(f.clock);
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  f.runs.Hooks(1);
  std::optional<Status> stopped;
  std::thread stopper([&] {
    auto bounded = WithTimeout(ctx, 6s);
    const Context& stop_ctx = bounded.first;
    stopped = f.controller->StopContext(stop_ctx);
  });
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(6s, 30'000ms));
  f.clock.Advance(6s);
  stopper.join();
  ASSERT_TRUE(stopped && !stopped->has_value());
  EXPECT_TRUE(Is(stopped->error(), DeadlineExceeded())) << stopped->error().Text();
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "cleanup_failed");
  EXPECT_EQ(s.ErrorCode, "cleanup-failed");

  // While the run still holds the attempt and the phase says so, nothing checks or starts.
  EXPECT_EQ(f.controller->StartAccessDevices(ctx, "windows-rdp", false, true).Generation, 1u);
  EXPECT_EQ(f.controller->Check(ctx, "windows-rdp").Phase, "cleanup_failed");
  EXPECT_EQ(f.runs.Started(), 1u);
  // The run's late end keeps the code and makes the phase "failed"; then a new start is taken.
  f.runs.End(Fail(Canceled()));
  ASSERT_TRUE(f.controller->StopContext(ctx));
  s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "failed");
  EXPECT_EQ(s.ErrorCode, "cleanup-failed");
  EXPECT_EQ(f.controller->StartAccessDevices(ctx, "windows-rdp", false, true).Generation, 2u);
  f.runs.Hooks(2);
  f.runs.End(Ok());
  EXPECT_TRUE(f.controller->StopContext(ctx));
}

TEST(ControllerTest, ARunEndingWithCleanupFailedStaysThere) {
  Fixture f;
  const Context ctx = Context::Background(f.clock);
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  f.runs.Hooks(1);
  f.runs.End(Fail(preview::NewCheckError("cleanup-failed", Error::New("child left behind"))));
  Status stop = f.controller->StopContext(ctx);
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(Is(stop.error(), ErrCleanupFailed()));
  EXPECT_EQ(f.controller->Snapshot().Phase, "cleanup_failed");
  // With nothing running, the preview package keeps answering "cleanup-failed".
  stop = f.controller->StopContext(ctx);
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(Is(stop.error(), ErrCleanupFailed()));
  EXPECT_EQ(f.controller->StartAccessDevices(ctx, "windows-rdp", false, true).Generation, 1u);
}

TEST(ControllerTest, AnExpiredCodeIsDropped) {
  Fixture f;
  const Context ctx = Context::Background(f.clock);
  f.controller->StartAccessDevices(ctx, "windows-rdp", true, true);
  auto hooks = f.runs.Hooks(1);
  hooks->Phase("pairing");
  hooks->Event(Event("pair-window", "424242", f.clock.Now().UnixSeconds() + 30));
  EXPECT_TRUE(f.controller->Snapshot().CodeAvailable);
  f.clock.Advance(30s);
  EXPECT_FALSE(f.controller->Snapshot().CodeAvailable);
  EXPECT_TRUE(Is(f.controller->Reveal(1, "code").error(), ErrSecretUnavailable()));
  ASSERT_TRUE(f.controller->StopContext(ctx));
}

// The machine-service setting: with native-RDP resume on, a document that goes away leaves the
// machine sharing (the run's detach hook answers true); with it off, or after quit, it stops.
TEST(ControllerTest, DetachOrStop) {
  struct Case {
    bool resume;
    bool quit_first;
    bool detached;
  } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.resume << c.quit_first);
    Fixture f(true);
    f.system.machine_status = [&c]() -> Result<machineservice::Frame> {
      machineservice::Frame status;
      status.Value = 1;
      status.Flags = machineservice::kFlagStatusFrame | (c.resume ? machineservice::kFlagNativeRDPPreference : 0);
      return status;
    };
    f.controller = Controller::New(f.admission.func(), f.system, true);
    const Context ctx = Context::Background(f.clock);
    Snapshot s = f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
    EXPECT_EQ(s.ResumeNativeRDP, c.resume);
    f.runs.Hooks(1)->Phase("ready");
    if (c.quit_first) {
      ASSERT_TRUE(f.controller->Quit(ctx));
    }
    f.controller->DetachOrStop();
    EXPECT_EQ(f.runs.Detached(), std::vector<bool>{c.detached});
    // Detaching sends no stop; stopping sends the machine stop once (twice after quit).
    EXPECT_EQ(f.machine_stops.load(), c.detached ? 0 : (c.quit_first ? 2 : 1));
    s = f.controller->Snapshot();
    EXPECT_EQ(s.Phase, "stopped");
  }
}

TEST(ControllerTest, AFailedMachineStopIsCleanupFailed) {
  Fixture f(true);
  f.machine_stop_result = Fail(preview::NewCheckError("cleanup-failed"));
  Status stop = f.controller->StopContext(Context::Background(f.clock));
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(f.machine_stops.load(), 1) << "the machine stop is sent even when nothing runs";
  EXPECT_EQ(f.controller->Snapshot().Phase, "cleanup_failed");
  // In the machine-service setting a later good stop leaves it.
  f.machine_stop_result = Ok();
  ASSERT_TRUE(f.controller->StopContext(Context::Background(f.clock)));
  EXPECT_EQ(f.controller->Snapshot().Phase, "stopped");
}

TEST(ControllerTest, ErrorCodesAndCancellation) {
  const Error check = preview::NewCheckError("console-window");
  EXPECT_EQ(errorCode(std::nullopt), "");
  EXPECT_EQ(errorCode(Error::Wrap("run: ", check)), "console-window");
  EXPECT_EQ(errorCode(Error::Wrap("start: ", machineservice::ErrAuthorityRefused())), "local-start-refused");
  EXPECT_EQ(errorCode(machineservice::IPCError("pipe-open", Error::New("gone"))), "local-start-refused");
  EXPECT_EQ(errorCode(Error::New("disk full")), "local-host-failed");

  EXPECT_TRUE(cancellationOnly(Canceled()));
  EXPECT_TRUE(cancellationOnly(Error::Wrap("run: ", Canceled())));
  EXPECT_TRUE(cancellationOnly(Error::Join({Canceled(), Error::Wrap("stop: ", Canceled())})));
  EXPECT_FALSE(cancellationOnly(Error::Join({Canceled(), Error::New("child exit 3")})));
  EXPECT_FALSE(cancellationOnly(preview::NewCheckError("cleanup-failed", Canceled())));
  EXPECT_FALSE(cancellationOnly(DeadlineExceeded()));
  EXPECT_FALSE(cancellationOnly(std::nullopt));
}

TEST(ControllerTest, SnapshotJSONHasEveryMember) {
  Snapshot s;
  const std::string text = json::EncodeRecord(s, json::WriteOptions{});
  for (const char* key : {"productVersion", "resumeNativeRDP", "nativeRDPUnsupported", "machineService", "platform",
                          "backendOnly", "paired", "pairingAllowed", "locale", "generation", "mode", "phase",
                          "localReady", "registered", "clientConnected", "codeAvailable", "expiry", "hostId",
                          "certificateSHA256", "errorCode", "route", "buildId"}) {
    EXPECT_NE(text.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace kiv::host::hostcontroller
