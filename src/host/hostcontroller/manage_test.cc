// What is paired with the host: revealing the pairing code (and the console check before it in
// every setting), the access-device commands, the phones and the enrollment approval.
#include <gtest/gtest.h>

#include <random>

#include "host/hostcontroller/controller.h"
#include "host/hostcontroller/controller_testing.h"

namespace kiv::host::hostcontroller {
namespace {

using namespace std::chrono_literals;
using testing::SteppedRuns;

struct ManageFixture {
  explicit ManageFixture(bool machine = false) {
    system.clock = &clock;
    system.locale = [] { return std::string("en"); };
    system.preference = [] { return std::string("windows-rdp"); };
    system.initial_pair = [](hostpackage::Mode) -> Result<bool> { return true; };
    system.machine_stop = [](const Context&) { return Ok(); };
    system.phones = [this](uint8_t mode, const std::string& principal, const std::string& fingerprint,
                           bool remove) -> Result<std::vector<hostmanager::PreviewPhone>> {
      phone_calls.push_back(std::to_string(mode) + " " + principal + " " + fingerprint + (remove ? " remove" : ""));
      if (remove) stored.clear();
      return stored;
    };
    runs.Plug(system);
    controller = Controller::New(admission.func(), system, machine);
  }
  // A preview attempt in its pairing ceremony holding a code for a minute.
  std::shared_ptr<PreviewRuntime> Pairing() {
    const size_t n = runs.Started() + 1;
    controller->StartAccessDevices(Context::Background(clock), "windows-rdp", true, true);
    auto hooks = runs.Hooks(n);
    hooks->Phase("pairing");
    PreviewEvent window;
    window.Type = "pair-window";
    window.Code = "135790";
    window.Expiry = clock.Now().UnixSeconds() + 60;
    hooks->Event(window);
    return hooks;
  }
  FakeClock clock;
  ControllerSystem system;
  SteppedRuns runs;
  testing::SwitchedAdmission admission;
  std::vector<hostmanager::PreviewPhone> stored{{"alice@kiv", std::string(64, 'a'), "Phone"}};
  std::vector<std::string> phone_calls;
  std::unique_ptr<Controller> controller;
};

// The code of this PC's pairing is handed out only while the window holds the unlocked console,
// in the preview package's native-RDP mode too; a refusal stops nothing and keeps the code.
TEST(RevealTest, TheConsoleCheckGuardsEveryReveal) {
  ManageFixture f;
  f.Pairing();
  const uint64_t generation = f.controller->Snapshot().Generation;
  f.admission.refuse = true;
  Result<std::string> refused = f.controller->Reveal(generation, "code");
  ASSERT_FALSE(refused) << "the code was revealed without the console check";
  EXPECT_EQ(preview::CheckCode(refused.error()), "console-locked");
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "pairing");
  EXPECT_TRUE(s.CodeAvailable);
  f.admission.refuse = false;
  Result<std::string> code = f.controller->Reveal(generation, "code");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, "135790");
  ASSERT_TRUE(f.controller->StopContext(Context::Background(f.clock)));
}

TEST(RevealTest, Refusals) {
  ManageFixture f;
  auto hooks = f.Pairing();
  const uint64_t generation = f.controller->Snapshot().Generation;
  EXPECT_TRUE(Is(f.controller->Reveal(generation, "token").error(), ErrSecretUnavailable()));
  EXPECT_TRUE(Is(f.controller->Reveal(generation + 1, "code").error(), ErrSecretUnavailable()));
  // Outside the pairing phase.
  hooks->Phase("registering");
  EXPECT_TRUE(Is(f.controller->Reveal(generation, "code").error(), ErrSecretUnavailable()));
  hooks->Phase("pairing");
  ASSERT_TRUE(f.controller->Reveal(generation, "code"));
  // After the expiry, although the pairing runs.
  f.clock.Advance(60s);
  EXPECT_TRUE(Is(f.controller->Reveal(generation, "code").error(), ErrSecretUnavailable()));
  ASSERT_TRUE(f.controller->StopContext(Context::Background(f.clock)));
  EXPECT_TRUE(Is(f.controller->Reveal(generation, "code").error(), ErrSecretUnavailable()));
}

TEST(RevealTest, AConsoleModeRefusalStopsSharing) {
  ManageFixture f(true);
  f.system.machine_pair_standby = [&f](const Context& ctx, int mode, const PreviewRuntime& hooks) {
    return f.runs.Run(ctx, mode, false, std::make_shared<PreviewRuntime>(hooks));
  };
  f.system.machine_status = []() -> Result<machineservice::Frame> {
    machineservice::Frame status;
    status.Value = 1;
    status.Mode = 2;
    status.Flags = machineservice::kFlagStatusFrame;
    return status;
  };
  f.controller = Controller::New(f.admission.func(), f.system, true);
  f.controller->Machine();
  ASSERT_EQ(f.controller->Snapshot().Mode, "console");
  ActionResult paired = f.controller->PairCurrent(Context::Background(f.clock), f.controller->Snapshot());
  ASSERT_FALSE(paired.err);
  auto hooks = f.runs.Hooks(1);
  EXPECT_EQ(hooks->StreamConsentVersion, 1u);
  PreviewEvent window;
  window.Type = "pair-window";
  window.Code = "246802";
  window.Expiry = f.clock.Now().UnixSeconds() + 60;
  hooks->Event(window);
  ASSERT_TRUE(f.controller->Reveal(paired.snapshot.Generation, "code"));
  // The machine's check passes, the console mode's second one fails: sharing stops.
  f.admission.refuse_from = f.admission.calls + 2;
  EXPECT_FALSE(f.controller->Reveal(paired.snapshot.Generation, "code"));
  Snapshot s = f.controller->Snapshot();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_FALSE(s.CodeAvailable);
}

TEST(DeviceActionTest, HandlerStatesAndRetirement) {
  ManageFixture f;
  const Context ctx = Context::Background(f.clock);
  DeviceCommand list;
  list.Action = "list";
  // Nothing runs.
  EXPECT_TRUE(Is(f.controller->DeviceAction(ctx, 0, list).error(), ErrAccessDisabled()));
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, false);
  auto hooks = f.runs.Hooks(1);
  // The connector runs but has not registered its handler yet.
  EXPECT_TRUE(Is(f.controller->DeviceAction(ctx, 1, list).error(), ErrAccessDisabled()));
  std::vector<uint64_t> generations;
  hooks->DeviceActions([&](const Context&, const DeviceCommand& command) -> Result<DeviceResult> {
    generations.push_back(command.Generation);
    DeviceResult r;
    r.RequestId = "r1";
    return r;
  });
  Result<DeviceResult> result = f.controller->DeviceAction(ctx, 1, list);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->RequestId, "r1");
  EXPECT_EQ(generations, std::vector<uint64_t>{1});
  EXPECT_TRUE(Is(f.controller->DeviceAction(ctx, 2, list).error(), ErrAccessDisabled()));
  f.admission.refuse = true;
  EXPECT_EQ(preview::CheckCode(f.controller->DeviceAction(ctx, 1, list).error()), "console-locked");
  f.admission.refuse = false;

  // The attempt ends while the handler runs: its result is dropped.
  hooks->DeviceActions([&](const Context&, const DeviceCommand&) -> Result<DeviceResult> {
    f.controller->Shutdown();
    return DeviceResult{};
  });
  EXPECT_TRUE(Is(f.controller->DeviceAction(ctx, 1, list).error(), ErrHostRetired()));
}

TEST(DeviceActionTest, TheMachineHandlerOnlyInStandby) {
  ManageFixture f(true);
  int calls = 0;
  f.system.machine_devices = [&calls](const Context&, DeviceCommand) -> Result<DeviceResult> {
    ++calls;
    return DeviceResult{};
  };
  f.controller = Controller::New(f.admission.func(), f.system, true);
  const Context ctx = Context::Background(f.clock);
  DeviceCommand list;
  list.Action = "list";
  ASSERT_TRUE(f.controller->DeviceAction(ctx, 1, list));
  EXPECT_EQ(calls, 1);
  f.controller->StartAccessDevices(ctx, "vnc", false, true);
  f.runs.Hooks(1);
  EXPECT_TRUE(Is(f.controller->DeviceAction(ctx, 2, list).error(), ErrAccessDisabled()));
  EXPECT_EQ(calls, 1);
}

TEST(PhonesTest, ListingRemovalAndRefusals) {
  ManageFixture f;
  Result<std::vector<Phone>> listed = f.controller->Phones("", "", false, {});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), (Phone{"windows-rdp", "alice@kiv", std::string(64, 'a'), "Phone"}));
  EXPECT_TRUE(Is(f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {"windows-rdp", "console"}).error(),
                 ErrStaleModeSelection()));
  EXPECT_TRUE(
      Is(f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {"console"}).error(), ErrStaleModeSelection()));
  Result<std::vector<Phone>> removed = f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {"windows-rdp"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_FALSE(f.controller->Snapshot().Paired);
  EXPECT_EQ(f.phone_calls.back(), "0 alice@kiv " + std::string(64, 'a') + " remove");

  f.controller->StartAccessDevices(Context::Background(f.clock), "windows-rdp", false, true);
  f.runs.Hooks(1);
  EXPECT_TRUE(Is(f.controller->Phones("", "", false, {}).error(), ErrPhonesBusy()));

  ManageFixture machine(true);
  EXPECT_TRUE(Is(machine.controller->Phones("", "", false, {}).error(), ErrCleanupFailed()));
}

// Removing a phone changes this PC's pairings, so it waits for the window to hold the unlocked
// console in the preview package too; a refusal removes nothing. Listing changes nothing.
TEST(PhonesTest, RemovalFirstPassesTheConsoleCheck) {
  ManageFixture f;
  f.admission.refuse = true;
  ASSERT_TRUE(f.controller->Phones("", "", false, {}));
  Result<std::vector<Phone>> refused = f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {"windows-rdp"});
  ASSERT_FALSE(refused) << "a phone was removed without the console check";
  EXPECT_EQ(preview::CheckCode(refused.error()), "console-locked");
  EXPECT_EQ(f.phone_calls, std::vector<std::string>{"0  "}) << "the store was reached";
  EXPECT_EQ(f.stored.size(), 1u);

  f.admission.refuse = false;
  Result<std::vector<Phone>> removed = f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {"windows-rdp"});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_TRUE(removed->empty());
}

EnrollmentApproval Approval(int64_t expires) {
  return EnrollmentApproval{"00112233445566778899aabbccddeeff", std::string(64, 'a'), "host-1",
                            "txn-0123456789abcdef", "owner", "Laptop", std::string(64, 'b'), expires};
}

TEST(EnrollmentTest, ApprovalStates) {
  ManageFixture f;
  const Context ctx = Context::Background(f.clock);
  f.controller->StartAccessDevices(ctx, "windows-rdp", false, true);
  auto hooks = f.runs.Hooks(1);
  const int64_t now = f.clock.Now().UnixSeconds();
  // No approver yet.
  EXPECT_TRUE(Is(hooks->ApproveEnrollment(ctx, Approval(now + 60)).error(), ErrHostRetired()));
  std::vector<bool> ended_at_call;
  f.controller->SetEnrollmentApprover([&](const Context& approval_ctx, const EnrollmentApproval&) -> Status {
    ended_at_call.push_back(approval_ctx.Done());
    if (approval_ctx.Done()) return Fail(*approval_ctx.Err());
    return Ok();
  });
  EXPECT_TRUE(hooks->ApproveEnrollment(ctx, Approval(now + 60)));
  // An approval already expired: the approver's context has ended when it is asked.
  Status late = hooks->ApproveEnrollment(ctx, Approval(now - 1));
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), DeadlineExceeded())) << late.error().Text();
  EXPECT_EQ(ended_at_call, (std::vector<bool>{false, true}));
  // An invalid approval, and a refused console.
  EnrollmentApproval bad = Approval(now + 60);
  bad.ApprovalId = "X";
  EXPECT_TRUE(Is(hooks->ApproveEnrollment(ctx, bad).error(), ErrHostRetired()));
  f.admission.refuse = true;
  EXPECT_EQ(preview::CheckCode(hooks->ApproveEnrollment(ctx, Approval(now + 60)).error()), "console-locked");
  f.admission.refuse = false;
  // After the stop the hooks' generation is retired.
  ASSERT_TRUE(f.controller->StopContext(ctx));
  EXPECT_TRUE(Is(hooks->ApproveEnrollment(ctx, Approval(now + 60)).error(), ErrHostRetired()));
}

// Seeded runs of starts, stops, run ends, connector reports, reveals, phone removals, console
// refusals and clock steps in any order: a code is only ever handed out while the console check
// passes, a refused removal never reaches the store, and afterwards a stop always settles and a
// new pairing start runs and reveals its code, so no sequence leaves the lifecycle stuck.
TEST(SequenceTest, SeededActionsNeverLeaveTheLifecycleStuck) {
  static const char* const kModes[] = {"windows-rdp", "vnc", "console"};
  static const char* const kPhases[] = {"pairing", "registering", "ready"};
  static const char* const kEvents[] = {"pair-saved", "registered", "error", "client-open", "client-closed"};
  int revealed = 0;
  int refused_reveals = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ManageFixture f;
    std::mt19937 rng(seed);
    const Context ctx = Context::Background(f.clock);
    for (int step = 0; step < 80; ++step) {
      const size_t started = f.runs.Started();
      std::shared_ptr<PreviewRuntime> hooks = started > 0 ? f.runs.Hooks(started) : nullptr;
      switch (rng() % 9) {
        case 0: {
          // A start that makes a new attempt is followed until its run begins, so that the
          // reports below go to the current run rather than to the one before it.
          const uint64_t previous = f.controller->Snapshot().Generation;
          const Snapshot s = f.controller->StartAccessDevices(ctx, kModes[rng() % 3], rng() % 2 == 0, rng() % 2 == 0);
          if (s.Generation != previous && s.Phase == "checking") f.runs.Hooks(started + 1);
          break;
        }
        case 1:
          (void)f.controller->StopContext(ctx);
          break;
        case 2:
          f.runs.End(rng() % 2 == 0 ? Ok() : Status(Fail(Error::New("run failed"))));
          break;
        case 3:
          if (hooks) hooks->Phase(kPhases[rng() % 3]);
          break;
        case 4:
          if (hooks) {
            // The pairing ceremony's code window, which a connector opens in the pairing phase.
            hooks->Phase("pairing");
            PreviewEvent window;
            window.Type = "pair-window";
            window.Code = "246802";
            window.Expiry = f.clock.Now().UnixSeconds() + 60;
            hooks->Event(window);
          }
          break;
        case 5:
          if (hooks) {
            PreviewEvent e;
            e.Type = kEvents[rng() % 5];
            if (e.Type == "error") e.Error = "signal-refused";
            hooks->Event(e);
          }
          break;
        case 6:
          f.admission.refuse = rng() % 2 == 0;
          break;
        case 7: {
          const uint64_t generation = f.controller->Snapshot().Generation - (rng() % 4 == 0 ? 1 : 0);
          Result<std::string> code = f.controller->Reveal(generation, "code");
          if (f.admission.refuse) ++refused_reveals;
          if (code) {
            ++revealed;
            EXPECT_EQ(*code, "246802");
            EXPECT_FALSE(f.admission.refuse.load()) << "a code was handed out past a refused console check";
          }
          break;
        }
        case 8: {
          const size_t calls = f.phone_calls.size();
          Result<std::vector<Phone>> removed =
              f.controller->Phones("alice@kiv", std::string(64, 'a'), true, {f.controller->Snapshot().Mode});
          if (f.admission.refuse) {
            EXPECT_FALSE(removed) << "a phone was removed past a refused console check";
            EXPECT_EQ(f.phone_calls.size(), calls);
          }
          f.clock.Advance(std::chrono::seconds(rng() % 90));
          break;
        }
      }
    }
    f.admission.refuse = false;
    ASSERT_TRUE(f.controller->StopContext(ctx));
    const Snapshot rested = f.controller->Snapshot();
    EXPECT_TRUE(rested.Phase == "stopped" || rested.Phase == "failed") << rested.Phase;
    EXPECT_FALSE(rested.CodeAvailable);
    EXPECT_FALSE(f.controller->Reveal(rested.Generation, "code"));

    const size_t before = f.runs.Started();
    const Snapshot restarted = f.controller->StartAccessDevices(ctx, "windows-rdp", true, true);
    EXPECT_GT(restarted.Generation, rested.Generation);
    std::shared_ptr<PreviewRuntime> hooks = f.runs.Hooks(before + 1);
    hooks->Phase("pairing");
    PreviewEvent window;
    window.Type = "pair-window";
    window.Code = "975310";
    window.Expiry = f.clock.Now().UnixSeconds() + 60;
    hooks->Event(window);
    Result<std::string> code = f.controller->Reveal(restarted.Generation, "code");
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, "975310");
    ASSERT_TRUE(f.controller->StopContext(ctx));
  }
  // The runs went through the paths they are meant to: codes handed out, and reveals refused.
  EXPECT_GT(revealed, 0);
  EXPECT_GT(refused_reveals, 0);
}

}  // namespace
}  // namespace kiv::host::hostcontroller
