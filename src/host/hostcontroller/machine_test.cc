// The controller as the machine service's front end: attaching from status frames, a start whose
// status reads fail (over real broker pipes, on a fake clock), pairing from a stopped host, the
// resume preference, its diagnostics and the exit for an update.
#include <gtest/gtest.h>

#include <thread>

#include "host/authority/offcause.h"
#include "host/hostcontroller/controller.h"
#include "host/hostcontroller/controller_testing.h"
#include "host/machinemanager/broker_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::hostcontroller {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;
using testing::SteppedRuns;

struct MachineFixture {
  MachineFixture() {
    system.clock = &clock;
    system.locale = [] { return std::string("en"); };
    system.machine_status = [this]() -> Result<ms::Frame> {
      std::lock_guard<std::mutex> lock(mu);
      if (!status) return Fail(ms::IPCError("pipe-open", platform::WinError("connect", platform::kErrorPipeBusy)));
      return *status;
    };
    system.machine_observe = [this](const Context& ctx, const PreviewRuntime& hooks) {
      return observers.Run(ctx, 0, false, std::make_shared<PreviewRuntime>(hooks));
    };
    system.machine_pair_standby = [this](const Context& ctx, int mode, const PreviewRuntime& hooks) {
      return pairings.Run(ctx, mode, false, std::make_shared<PreviewRuntime>(hooks));
    };
    system.machine_stop = [](const Context&) { return Ok(); };
    system.machine_set_native_rdp_preference = [this](bool enable) -> Status {
      preferences.push_back(enable);
      return Ok();
    };
    runs.Plug(system);
  }
  void SetStatus(uint64_t value, ms::Mode mode, uint32_t flags, uint64_t paired = 0) {
    std::lock_guard<std::mutex> lock(mu);
    ms::Frame f;
    f.Value = value;
    f.Mode = mode;
    f.Flags = flags;
    f.Sequence = paired;
    status = f;
  }
  Controller& Make() {
    controller = Controller::New(admission.func(), system, true);
    return *controller;
  }
  FakeClock clock;
  ControllerSystem system;
  SteppedRuns runs;
  SteppedRuns observers;
  SteppedRuns pairings;
  testing::SwitchedAdmission admission;
  std::mutex mu;
  std::optional<ms::Frame> status;
  std::vector<bool> preferences;
  std::unique_ptr<Controller> controller;
};

constexpr uint32_t kServing = ms::kFlagServing | ms::kFlagStatusFrame;

TEST(ControllerMachineTest, AttachFromStatusFrames) {
  struct Case {
    const char* name;
    uint64_t value;
    ms::Mode mode;
    uint32_t flags;
    bool observer;
    std::string phase;
    std::string shown_mode;
    bool local_ready, registered, pairing_allowed, resume;
  } cases[] = {
      {"stream ready", 5, 2, kServing, true, "ready", "console", true, true, false, false},
      {"starting", 3, 1, kServing, true, "starting", "windows-rdp", false, false, false, false},
      {"unknown value", 10, 1, kServing, false, "degraded", "windows-rdp", false, false, false, false},
      {"value zero", 0, 1, kServing, false, "degraded", "windows-rdp", false, false, false, false},
      {"not serving", 5, 1, ms::kFlagStatusFrame | ms::kFlagPairingAllowed, false, "ready", "windows-rdp", true, true,
       false, false},
      {"waiting for pairing", 9, 3, kServing | ms::kFlagPairingAllowed, true, "waiting-for-pairing", "vnc", true, false,
       true, false},
      {"preference bit decides", 5, 1, kServing | ms::kFlagResumeNativeRDP, true, "ready", "windows-rdp", true, true,
       false, false},
      {"older resume bit", 5, 1, ms::kFlagServing | ms::kFlagResumeNativeRDP, true, "ready", "windows-rdp", true, true,
       false, true},
      {"preference on", 5, 1, kServing | ms::kFlagNativeRDPPreference, true, "ready", "windows-rdp", true, true, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture f;
    f.SetStatus(c.value, c.mode, c.flags, 2);
    Controller& controller = f.Make();
    controller.Machine();
    Snapshot s = controller.Snapshot();
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Mode, c.shown_mode);
    EXPECT_EQ(s.LocalReady, c.local_ready);
    EXPECT_EQ(s.Registered, c.registered);
    EXPECT_EQ(s.PairingAllowed, c.pairing_allowed);
    EXPECT_EQ(s.ResumeNativeRDP, c.resume);
    EXPECT_TRUE(s.Paired);
    EXPECT_EQ(s.BuildID, "machine-service-candidate");
    EXPECT_EQ(s.Generation, c.observer ? 2u : 1u);
    if (!c.observer) continue;
    auto hooks = f.observers.Hooks(1);
    EXPECT_EQ(hooks->Generation, 2u);
    // While the observer runs nothing starts; the machine reports through the observer's hooks.
    EXPECT_EQ(controller.StartAccessDevices(Context::Background(f.clock), "windows-rdp", false, true).Generation, 2u);
    EXPECT_EQ(f.runs.Started(), 0u);
    hooks->Phase("connected");
    s = controller.Snapshot();
    EXPECT_EQ(s.Phase, "connected");
    EXPECT_TRUE(s.ClientConnected);
    // The machine service stops by itself: the observer's end is a clean stop.
    f.observers.End(Ok());
    ASSERT_TRUE(controller.StopContext(Context::Background(f.clock)));
    s = controller.Snapshot();
    EXPECT_EQ(s.Phase, "stopped");
    EXPECT_FALSE(s.LocalReady);
    EXPECT_EQ(s.ErrorCode, "");
  }
}

// With native-RDP resume on, a document going away leaves the observer running (only a pairing
// and its code go); the exit path leaves the machine sharing when the observer ends.
TEST(ControllerMachineTest, DetachingKeepsTheObserver) {
  MachineFixture f;
  f.SetStatus(5, 1, kServing | ms::kFlagNativeRDPPreference | ms::kFlagPairingAllowed);
  Controller& controller = f.Make();
  controller.Machine();
  f.observers.Hooks(1);
  const Context ctx = Context::Background(f.clock);
  ActionResult paired = controller.PairCurrent(ctx, controller.Snapshot());
  ASSERT_FALSE(paired.err);
  EXPECT_EQ(paired.snapshot.Generation, 2u) << "a standby pairing shares the observer's generation";
  f.pairings.Hooks(1);
  controller.DetachOrStop();
  Snapshot s = controller.Snapshot();
  EXPECT_EQ(s.Phase, "ready");
  EXPECT_TRUE(f.observers.Detached().empty()) << "the observer was ended";
  EXPECT_EQ(f.pairings.Detached().size(), 1u) << "the pairing was not ended";
  controller.Shutdown();
  controller.DetachOrStop();
  EXPECT_EQ(f.observers.Detached(), std::vector<bool>{true});
}

TEST(ControllerMachineTest, AnUnreadableStatusIsServiceUnavailable) {
  MachineFixture f;
  Controller& controller = f.Make();
  controller.Machine();
  Snapshot s = controller.Snapshot();
  EXPECT_EQ(s.ErrorCode, "service-unavailable");
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.Generation, 1u);
}

// A start over real broker pipes whose status reads fail three times: the page sees
// "status-unknown", the reads come at least 750 ms, 1.5 s and then 3 s apart, and the first good
// read brings back the 750 ms rhythm and the phase.
TEST(ControllerMachineTest, StartRetriesFailedStatusReadsWithBackOff) {
  using machinemanager::testing::ScriptedBroker;
  FakeClock clock;
  ScriptedBroker broker;
  machinemanager::testing::SharingBroker sharing;
  broker.Serve(machinemanager::kStatusPipe);
  broker.Serve(machinemanager::kControlPipe);
  machinemanager::testing::TestMachine machine(broker, clock);
  machinemanager::MachinePairing pairing;
  ControllerSystem system;
  system.locale = [] { return std::string("en"); };
  BindMachine(system, machine.sys, pairing, nullptr);
  testing::SwitchedAdmission admission;
  std::unique_ptr<Controller> controller = Controller::New(admission.func(), system, true);

  std::mutex mu;
  bool started = false;
  int failures = 3;
  std::vector<MonoTime> reads;
  std::vector<std::string> phases;  // the page's phase as each read after the start arrives
  broker.SetScript([&](const std::string& pipe, const ms::Frame& req) {
    if (req.Operation == ms::kOpStatusQuery) {
      std::unique_lock<std::mutex> lock(mu);
      if (started) {
        reads.push_back(clock.Monotonic());
        lock.unlock();
        const std::string phase = controller->Snapshot().Phase;
        lock.lock();
        phases.push_back(phase);
        if (failures > 0) {
          --failures;
          machinemanager::testing::Answer a;
          a.hang_up = true;
          return a;
        }
      }
    }
    if (req.Operation == ms::kOpStartSharing) {
      std::lock_guard<std::mutex> lock(mu);
      started = true;
    }
    return sharing(pipe, req);
  });
  Snapshot s = controller->StartAccessDevices(Context::Background(clock), "vnc", false, true);
  ASSERT_EQ(s.Generation, 2u);
  auto enough = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return reads.size() >= 6;
  };
  while (!enough()) {
    if (clock.WaitForTimerDueIn(machinemanager::kObserveTick, 200ms)) clock.Advance(machinemanager::kObserveTick);
  }
  EXPECT_EQ(controller->Snapshot().Phase, "ready");
  {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Duration> gaps;
    for (size_t i = 1; i < 6; ++i) gaps.push_back(reads[i] - reads[i - 1]);
    EXPECT_EQ(gaps, (std::vector<Duration>{750ms, 1500ms, 3000ms, 750ms, 750ms}));
    EXPECT_EQ(std::vector<std::string>(phases.begin() + 1, phases.begin() + 5),
              (std::vector<std::string>{"status-unknown", "status-unknown", "status-unknown", "ready"}));
  }
  // The stop ends the run, which stops the machine and waits for it to be off.
  std::atomic<bool> stopped{false};
  Status stop;
  std::thread stopper([&] {
    stop = controller->StopContext(Context::Background(clock));
    stopped = true;
  });
  while (!stopped) {
    if (clock.WaitForTimerDueIn(machinemanager::kStopPoll, 20ms)) clock.Advance(machinemanager::kStopPoll);
  }
  stopper.join();
  EXPECT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(controller->Snapshot().Phase, "stopped");
  EXPECT_EQ(sharing.phase.load(), 1u);
  controller.reset();
  broker.Stop();
}

TEST(ControllerMachineTest, PairingFromAStoppedHost) {
  MachineFixture f;
  f.SetStatus(1, 0, ms::kFlagStatusFrame);
  Controller& controller = f.Make();
  controller.Machine();
  const Context ctx = Context::Background(f.clock);
  Snapshot seen = controller.Snapshot();
  ASSERT_EQ(seen.Phase, "stopped");
  ActionResult paired = controller.PairCurrent(ctx, seen);
  ASSERT_FALSE(paired.err);
  EXPECT_EQ(paired.snapshot.Phase, "pairing");
  EXPECT_EQ(paired.snapshot.Generation, 2u);
  EXPECT_FALSE(paired.snapshot.PairingAllowed);
  EXPECT_EQ(f.pairings.Mode(1), 0);
  // The stale snapshot of before the pairing is refused.
  EXPECT_TRUE(controller.PairCurrent(ctx, seen).err);
  auto hooks = f.pairings.Hooks(1);
  PreviewEvent window;
  window.Type = "pair-window";
  window.Code = "777111";
  window.Expiry = f.clock.Now().UnixSeconds() + 60;
  hooks->Event(window);
  Result<std::string> code = controller.Reveal(2, "code");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, "777111");
  EXPECT_TRUE(Is(controller.Reveal(1, "code").error(), ErrSecretUnavailable()));
  const Error failure = authority::pairFailure("claim", Error::New("device refused"));
  f.pairings.End(Fail(failure));
  ASSERT_TRUE(controller.StopContext(ctx));
  Snapshot s = controller.Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.ErrorCode, authority::PairUICode(failure));
  EXPECT_EQ(s.ErrorCode.rfind("pair:claim:", 0), 0u) << s.ErrorCode;
  EXPECT_FALSE(s.CodeAvailable);

  // A pairing the user cancels leaves no error code.
  paired = controller.PairCurrent(ctx, s);
  ASSERT_FALSE(paired.err);
  EXPECT_EQ(paired.snapshot.Generation, 3u);
  f.pairings.Hooks(2);
  ASSERT_TRUE(controller.StopContext(ctx));
  s = controller.Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_EQ(s.ErrorCode, "");
}

// A pairing from a stopped host whose generation an attachment has passed by the time it ends
// still gives up its hold: afterwards the host starts again.
TEST(ControllerMachineTest, APairingOutlivedByAnAttachmentEndsItsHold) {
  MachineFixture f;
  f.SetStatus(1, 0, ms::kFlagStatusFrame);
  Controller& controller = f.Make();
  const Context ctx = Context::Background(f.clock);
  ASSERT_FALSE(controller.PairCurrent(ctx, controller.Snapshot()).err);
  f.pairings.Hooks(1);
  // The machine service starts sharing meanwhile, and the controller attaches to it.
  f.SetStatus(5, 1, kServing);
  controller.Machine();
  ASSERT_EQ(controller.Snapshot().Generation, 3u);
  f.observers.Hooks(1);
  f.pairings.End(Ok());
  f.observers.End(Ok());
  ASSERT_TRUE(controller.StopContext(ctx));
  Snapshot s = controller.Snapshot();
  ASSERT_EQ(s.Phase, "stopped");
  Snapshot started = controller.StartAccessDevices(ctx, "windows-rdp", false, true);
  EXPECT_EQ(started.Generation, 4u) << "the ended pairing still holds the controller";
  f.runs.Hooks(1);
  ASSERT_TRUE(controller.StopContext(ctx));
}

TEST(ControllerMachineTest, RevealRefusedInTheMachineEndsTheHoldOnTheCode) {
  MachineFixture f;
  f.SetStatus(1, 0, ms::kFlagStatusFrame);
  Controller& controller = f.Make();
  const Context ctx = Context::Background(f.clock);
  ASSERT_FALSE(controller.PairCurrent(ctx, controller.Snapshot()).err);
  PreviewEvent window;
  window.Type = "pair-window";
  window.Code = "777111";
  window.Expiry = f.clock.Now().UnixSeconds() + 60;
  f.pairings.Hooks(1)->Event(window);
  f.admission.refuse = true;
  Result<std::string> code = controller.Reveal(2, "code");
  ASSERT_FALSE(code);
  EXPECT_EQ(preview::CheckCode(code.error()), "console-locked");
  ASSERT_TRUE(controller.StopContext(ctx));
  f.admission.refuse = false;
  EXPECT_FALSE(controller.Snapshot().CodeAvailable);
}

TEST(ControllerMachineTest, ResumePreferenceAndItsRefusals) {
  MachineFixture f;
  f.SetStatus(1, 0, ms::kFlagStatusFrame | ms::kFlagNativeRDPPreference);
  Controller& controller = f.Make();
  MachineResumeState state = controller.MachineResumeState();
  EXPECT_TRUE(state.Known);
  EXPECT_TRUE(state.Enabled);
  EXPECT_FALSE(state.Selected);
  f.admission.refuse = true;
  Status enable = controller.ResumeNativeRDP(true);
  ASSERT_FALSE(enable);
  EXPECT_EQ(preview::CheckCode(enable.error()), "console-locked");
  f.admission.refuse = false;
  ASSERT_TRUE(controller.ResumeNativeRDP(true));
  EXPECT_TRUE(controller.Snapshot().ResumeNativeRDP);
  EXPECT_TRUE(controller.MachineResumeState().Selected);
  ASSERT_TRUE(controller.ResumeNativeRDP(false));
  EXPECT_EQ(f.preferences, (std::vector<bool>{true, false}));
  EXPECT_FALSE(controller.Snapshot().ResumeNativeRDP);

  // Outside the machine-service setting every resume control is the cleanup refusal.
  ControllerSystem preview_system;
  preview_system.clock = &f.clock;
  auto preview = Controller::New(f.admission.func(), preview_system, false);
  EXPECT_TRUE(Is(preview->ResumeNativeRDP(false).error(), ErrCleanupFailed()));
  EXPECT_TRUE(Is(*preview->MachineResumeState().failure, ErrCleanupFailed()));
  EXPECT_TRUE(Is(preview->ExitForUpdate(Context::Background(f.clock)).error(), ErrCleanupFailed()));
}

TEST(ControllerMachineTest, ResumeDiagnostics) {
  struct Case {
    std::string step;
    std::optional<Error> err;
    std::string want_step, check, reason;
    uint32_t os;
  } cases[] = {
      {"state-read", ms::IPCError("pipe-open", platform::WinError("connect", 231)), "state-read", "pipe-open",
       "service-busy", 231},
      {"apply-choice", preview::NewCheckError("console-locked"), "apply-choice", "console-locked", "local-console", 0},
      {"other", std::nullopt, "unknown", "unknown", "service-unavailable", 0},
      {"choice", ErrCleanupFailed(), "choice", "unknown", "sharing-busy", 0},
      {"choice", ms::ErrAuthorityRefused(), "choice", "unknown", "service-denied", 0},
      {"choice", Error::New("nothing known"), "choice", "unknown", "consent-required", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.reason);
    MachineResumeDiagnostic d = ResumeDiagnostic(c.step, c.err);
    EXPECT_EQ(d.step, c.want_step);
    EXPECT_EQ(d.check, c.check);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.osCode, c.os);
  }
}

TEST(ControllerMachineTest, ExitForUpdateLeavesTheMachineSharing) {
  MachineFixture f;
  bool suspended = false;
  f.system.update_snapshot = [&suspended](const Context&) -> Result<machinemanager::UpdateSnapshot> {
    machinemanager::UpdateSnapshot s;
    s.Suspended = suspended;
    return s;
  };
  f.SetStatus(5, 1, kServing);
  Controller& controller = f.Make();
  controller.Machine();
  f.observers.Hooks(1);
  const Context ctx = Context::Background(f.clock);
  EXPECT_TRUE(Is(controller.ExitForUpdate(ctx).error(), ErrCleanupFailed()));
  EXPECT_EQ(controller.Snapshot().Phase, "ready") << "a refused exit changes nothing";
  suspended = true;
  ASSERT_TRUE(controller.ExitForUpdate(ctx));
  controller.DetachOrStop();
  EXPECT_EQ(f.observers.Detached(), std::vector<bool>{true});
}

}  // namespace
}  // namespace kiv::host::hostcontroller
