// Stream consent: the attended confirmation with its prompt, its document checks and the stored
// disclosure; the attended start's staleness; the unattended enable that leaves the machine's
// sharing running and attaches again; the disable.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync/signal.h"
#include "host/hostcontroller/controller.h"
#include "host/hostcontroller/controller_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::hostcontroller {
namespace {

namespace ms = host::machineservice;
using testing::SteppedRuns;

struct ConsentFixture {
  ConsentFixture() {
    system.clock = &clock;
    system.locale = [] { return std::string("en"); };
    system.stream_disclosure = [this] { return stored.load(); };
    system.save_stream_disclosure = [this](uint32_t v) {
      stored = v;
      ++saves;
    };
    system.machine_status = [this]() -> Result<ms::Frame> {
      ++status_reads;
      ms::Frame f;
      f.Value = 1;
      f.Flags = ms::kFlagStatusFrame;
      return f;
    };
    system.machine_stop = [](const Context&) { return Ok(); };
    system.machine_unattended = [this](const Context&, uint32_t action) -> Status {
      actions.push_back(action);
      return Ok();
    };
    runs.Plug(system);
    controller = Controller::New(admission.func(), system, true);
  }
  FakeClock clock;
  ControllerSystem system;
  SteppedRuns runs;
  testing::SwitchedAdmission admission;
  std::atomic<uint32_t> stored{0};
  std::atomic<int> saves{0};
  std::atomic<int> status_reads{0};
  std::vector<uint32_t> actions;
  std::unique_ptr<Controller> controller;
};

// The attended confirmation's steps, recorded.
struct Prompt {
  std::vector<std::string> steps;
  bool current = true;
  bool answer = true;
  bool replace_document = false;  // the page document is replaced while the prompt shows
  std::function<bool()> Current() {
    return [this] {
      steps.push_back("current");
      return current;
    };
  }
  std::function<Status()> Check() {
    return [this] {
      steps.push_back("check");
      return Ok();
    };
  }
  std::function<Result<bool>(const Context&)> Confirm() {
    return [this](const Context&) -> Result<bool> {
      steps.push_back("prompt");
      if (replace_document) current = false;
      return answer;
    };
  }
  std::function<Status()> Start() {
    return [this] {
      steps.push_back("start");
      return Ok();
    };
  }
};

TEST(StreamConsentTest, AttendedConfirmationStates) {
  const Error& refused = ms::ErrAuthorityRefused();
  {
    // The stored disclosure: no prompt, both checks, then the start.
    ConsentFixture f;
    f.stored = 1;
    Prompt p;
    ASSERT_TRUE(f.controller->ConfirmAttendedStart(Context::Background(f.clock), p.Current(), p.Check(), p.Confirm(),
                                                   p.Start()));
    EXPECT_EQ(p.steps, (std::vector<std::string>{"current", "check", "current", "check", "current", "start"}));
  }
  {
    // A declined prompt: no error, no start, nothing stored.
    ConsentFixture f;
    Prompt p;
    p.answer = false;
    ASSERT_TRUE(f.controller->ConfirmAttendedStart(Context::Background(f.clock), p.Current(), p.Check(), p.Confirm(),
                                                   p.Start()));
    EXPECT_EQ(p.steps, (std::vector<std::string>{"current", "check", "prompt"}));
    EXPECT_EQ(f.saves.load(), 0);
  }
  {
    // The document was replaced while the prompt showed: refused, nothing stored.
    ConsentFixture f;
    Prompt p;
    p.replace_document = true;
    Status s = f.controller->ConfirmAttendedStart(Context::Background(f.clock), p.Current(), p.Check(), p.Confirm(),
                                                  p.Start());
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), refused));
    EXPECT_EQ(f.saves.load(), 0);
    EXPECT_EQ(std::count(p.steps.begin(), p.steps.end(), "start"), 0);
  }
  {
    // A confirmation is stored once, and the next start asks no more.
    ConsentFixture f;
    Prompt p;
    ASSERT_TRUE(f.controller->ConfirmAttendedStart(Context::Background(f.clock), p.Current(), p.Check(), p.Confirm(),
                                                   p.Start()));
    EXPECT_EQ(f.stored.load(), 1u);
    f.stored = 0;  // the file is gone; the run remembers
    Prompt again;
    ASSERT_TRUE(f.controller->ConfirmAttendedStart(Context::Background(f.clock), again.Current(), again.Check(),
                                                   again.Confirm(), again.Start()));
    EXPECT_EQ(std::count(again.steps.begin(), again.steps.end(), "prompt"), 0);
    EXPECT_EQ(again.steps.back(), "start");
  }
  {
    // Missing functions, an ended context, a document no longer current.
    ConsentFixture f;
    Prompt p;
    EXPECT_TRUE(Is(ConfirmAttendedStream(Context::Background(f.clock), p.Current(), p.Check(), nullptr, p.Start())
                       .error(),
                   refused));
    auto ended = WithCancel(Context::Background(f.clock));
    ended.second();
    EXPECT_TRUE(Is(ConfirmAttendedStream(ended.first, p.Current(), p.Check(), p.Confirm(), p.Start()).error(), refused));
    p.current = false;
    EXPECT_TRUE(Is(ConfirmAttendedStream(Context::Background(f.clock), p.Current(), p.Check(), p.Confirm(), p.Start())
                       .error(),
                   refused));
  }
}

TEST(StreamConsentTest, AttendedStartCarriesTheConsentVersion) {
  ConsentFixture f;
  const Context ctx = Context::Background(f.clock);
  Snapshot seen = f.controller->Snapshot();
  EXPECT_TRUE(Is(f.controller->StartAttendedStreamCurrent(ctx, 1, seen).error(), ErrStaleAttendedConsent()))
      << "the snapshot's mode is not console";
  // The page selects console: its start without consent is refused, and shows the mode.
  seen = f.controller->StartAccessDevices(ctx, "console", false, true);
  ASSERT_EQ(seen.ErrorCode, "STREAM_CREDENTIAL_UNSUPPORTED");
  ASSERT_TRUE(f.controller->StartAttendedStreamCurrent(ctx, 1, seen));
  auto hooks = f.runs.Hooks(1);
  EXPECT_EQ(f.runs.Mode(1), 1);
  EXPECT_EQ(hooks->StreamConsentVersion, 1u);
  EXPECT_FALSE(hooks->ResumeNativeRDP);
  // While the attempt runs: no error and nothing starts; an old snapshot is stale.
  Snapshot running = f.controller->Snapshot();
  ASSERT_TRUE(f.controller->StartAttendedStreamCurrent(ctx, 1, running));
  EXPECT_TRUE(Is(f.controller->StartAttendedStreamCurrent(ctx, 1, seen).error(), ErrStaleAttendedConsent()));
  EXPECT_EQ(f.runs.Started(), 1u);
  ASSERT_TRUE(f.controller->StopContext(ctx));
  // Version 2 starts nothing either.
  Snapshot stopped = f.controller->Snapshot();
  ASSERT_TRUE(f.controller->StartAttendedStreamCurrent(ctx, 2, stopped));
  EXPECT_EQ(f.runs.Started(), 1u);
}

TEST(StreamConsentTest, UnattendedEnableLeavesSharingAndAttachesAgain) {
  ConsentFixture f;
  const Context ctx = Context::Background(f.clock);
  Snapshot seen = f.controller->StartAccessDevices(ctx, "console", false, true);
  ASSERT_TRUE(f.controller->StartAttendedStreamCurrent(ctx, 1, seen));
  f.runs.Hooks(1)->Phase("ready");
  Snapshot running = f.controller->Snapshot();
  // An outdated snapshot: refused, and the attempt keeps running.
  EXPECT_TRUE(Is(f.controller->AllowUnattendedStreamCurrent(ctx, seen).error(), ms::ErrAuthorityRefused()));
  EXPECT_EQ(f.controller->Snapshot().Phase, "ready");
  EXPECT_TRUE(f.runs.Detached().empty());

  const int reads_before = f.status_reads.load();
  ASSERT_TRUE(f.controller->AllowUnattendedStreamCurrent(ctx, running));
  // The attempt ended leaving the machine sharing, then the enable ran and the controller read
  // the machine's status to attach again.
  EXPECT_EQ(f.runs.Detached(), std::vector<bool>{true});
  EXPECT_EQ(f.actions, std::vector<uint32_t>{3});
  EXPECT_GT(f.status_reads.load(), reads_before);
  Snapshot after = f.controller->Snapshot();
  EXPECT_EQ(after.Phase, "stopped");
  EXPECT_EQ(after.ErrorCode, "");

  // The disable only asks the machine.
  ASSERT_TRUE(f.controller->DisableUnattendedStreamCurrent(ctx, after));
  EXPECT_EQ(f.actions, (std::vector<uint32_t>{3, 5}));
  EXPECT_TRUE(Is(f.controller->DisableUnattendedStreamCurrent(ctx, seen).error(), ms::ErrAuthorityRefused()));

  // Outside the machine-service setting both are refused.
  ControllerSystem preview_system;
  preview_system.clock = &f.clock;
  auto preview = Controller::New(f.admission.func(), preview_system, false);
  Snapshot preview_seen = preview->Snapshot();
  EXPECT_TRUE(Is(preview->AllowUnattendedStreamCurrent(ctx, preview_seen).error(), ms::ErrAuthorityRefused()));
  EXPECT_TRUE(Is(preview->DisableUnattendedStreamCurrent(ctx, preview_seen).error(), ms::ErrAuthorityRefused()));
}

// A stop while the unattended enable is with the machine ends the enable, which then does not
// attach again.
TEST(StreamConsentTest, AStopCancelsAPendingUnattendedEnable) {
  ConsentFixture f;
  sync::Signal asked;
  f.system.machine_unattended = [&asked](const Context& ctx, uint32_t) -> Status {
    asked.Fire();
    return ctx.Sleep(std::chrono::hours(1));
  };
  f.controller = Controller::New(f.admission.func(), f.system, true);
  const Context ctx = Context::Background(f.clock);
  Snapshot seen = f.controller->Snapshot();
  Status enabled;
  std::thread enabler([&] { enabled = f.controller->AllowUnattendedStreamCurrent(ctx, seen); });
  ASSERT_TRUE(asked.Wait(Context::Background()));
  const int reads = f.status_reads.load();
  ASSERT_TRUE(f.controller->StopContext(ctx));
  enabler.join();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(Is(enabled.error(), Canceled())) << enabled.error().Text();
  EXPECT_EQ(f.status_reads.load(), reads) << "a cancelled enable does not attach again";
}

}  // namespace
}  // namespace kiv::host::hostcontroller
