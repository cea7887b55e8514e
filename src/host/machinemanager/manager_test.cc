// The machine front end against a scripted broker over real broker pipes: the start requests of
// each mode, the pending retries, the facts of status frames, the observation's back-off on a
// fake clock, the stop's wait for "off" and the coded start failures.
#include "host/machinemanager/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/machinemanager/broker_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/preview/checkerror.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machinemanager {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBroker;
using testing::TestMachine;
using testing::RecordingRuntime;
using testing::SharingBroker;
namespace ms = host::machineservice;

class MachineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.Serve(kStatusPipe);
    broker.Serve(kControlPipe);
    broker.SetScript([this](const std::string& p, const ms::Frame& f) { return sharing(p, f); });
  }
  ScriptedBroker broker;
  SharingBroker sharing;
};

TEST_F(MachineManagerTest, StartRequestsFollowTheModeTable) {
  struct Case {
    int mode;
    bool resume;
    ms::Mode broker_mode;
    uint64_t value;
    uint32_t flags;
  } cases[] = {
      {0, true, ms::kModeNativeRDP, 0, 1}, {0, false, ms::kModeNativeRDP, 0, 0}, {3, true, ms::kModeLocalVNC, 0, 0},
      {1, false, ms::kModeStream, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TestMachine m(broker);
    RecordingRuntime r;
    r.runtime.ResumeNativeRDP = c.resume;
    const size_t before = broker.Requests(ms::kOpStartSharing).size();
    // The caller's context ends once sharing is seen ready; the run then stops the machine.
    auto ctx_cancel = WithCancel(Context::Background());
    const Context& ctx = ctx_cancel.first;
    const Canceler& cancel = ctx_cancel.second;
    r.runtime.Phase = [&cancel](std::string_view p) {
      if (p == "ready") cancel();
    };
    Status run = MachineRun(m.sys, ctx, c.mode, false, &r.runtime, nullptr);
    EXPECT_TRUE(run.has_value()) << run.error().Text();
    auto starts = broker.Requests(ms::kOpStartSharing);
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(starts.back().frame.Mode, c.broker_mode);
    EXPECT_EQ(starts.back().frame.Value, c.value);
    EXPECT_EQ(starts.back().frame.Flags, c.flags);
    EXPECT_EQ(sharing.phase.load(), 1u) << "the ended run did not stop the machine";
    EXPECT_EQ(m.Events(), (std::vector<std::string>{"manager-stop:error", "manager-context-stop:error"}));
  }
}

TEST_F(MachineManagerTest, ConsoleModeRefusalsComeBeforeAnyPipe) {
  struct Case {
    bool pair_first;
    uint32_t consent;
    bool resume;
    int mode;
  } cases[] = {{true, 1, false, 1}, {false, 2, false, 1}, {false, 1, true, 1}, {false, 1, false, 2},
               {false, 1, false, 4}};
  TestMachine m(broker);
  for (const Case& c : cases) {
    RecordingRuntime r;
    r.runtime.StreamConsentVersion = c.consent;
    r.runtime.ResumeNativeRDP = c.resume;
    Status run = MachineRun(m.sys, Context::Background(), c.mode, c.pair_first, &r.runtime, nullptr);
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(Is(run.error(), ms::ErrAuthorityRefused())) << run.error().Text();
  }
  // A runtime that is not the machine's, or none at all.
  RecordingRuntime not_machine;
  not_machine.runtime.Machine = false;
  EXPECT_FALSE(MachineRun(m.sys, Context::Background(), 0, false, &not_machine.runtime, nullptr).has_value());
  EXPECT_FALSE(MachineRun(m.sys, Context::Background(), 0, false, nullptr, nullptr).has_value());
  EXPECT_EQ(broker.Connections(), 0);
}

TEST_F(MachineManagerTest, PendingStartsAreSentAgainOnNewConnections) {
  sharing.pending_starts = 3;
  TestMachine m(broker);
  RecordingRuntime r;
  auto ctx_cancel = WithCancel(Context::Background());
  const Context& ctx = ctx_cancel.first;
  const Canceler& cancel = ctx_cancel.second;
  r.runtime.Phase = [&cancel](std::string_view p) {
    if (p == "ready") cancel();
  };
  ASSERT_TRUE(MachineRun(m.sys, ctx, 0, false, &r.runtime, nullptr).has_value());
  auto starts = broker.Requests(ms::kOpStartSharing);
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_NE(starts[i].connection, starts[i - 1].connection);
    EXPECT_GE(starts[i].at - starts[i - 1].at, 100ms);
  }
  // The admission ran before the preflight, after pairing, and before each of the four attempts.
  EXPECT_EQ(r.admissions.load(), 6);
}

TEST_F(MachineManagerTest, AStartPendingForThirtySecondsTimesOut) {
  FakeClock clock;
  broker.SetScript([](const std::string&, const ms::Frame& req) {
    testing::Answer a = req.Operation == ms::kOpStatusQuery ? ScriptedBroker::StatusAnswer(1) : testing::Answer{};
    if (req.Operation == ms::kOpStartSharing) a.frame.Flags = ms::kFlagPending;
    return a;
  });
  TestMachine m(broker, clock);
  RecordingRuntime r;
  std::optional<Status> run;
  std::atomic<bool> run_set{false};
  std::thread t([&] {
    run = MachineRun(m.sys, Context::Background(clock), 0, false, &r.runtime, nullptr);
    run_set = true;
  });
  while (!run_set) {
    if (clock.WaitForTimerDueIn(kStartRetry, 200ms)) clock.Advance(kStartRetry);
  }
  t.join();
  ASSERT_FALSE(run->has_value());
  EXPECT_EQ(preview::CheckCode(run->error()), "start-timeout") << run->error().Text();
  const size_t starts = broker.Requests(ms::kOpStartSharing).size();
  EXPECT_GE(starts, 295u);
  EXPECT_LE(starts, 301u);
}

TEST_F(MachineManagerTest, AStopThatNeverReachesOffIsCleanupFailed) {
  FakeClock clock;
  sharing.phase = 6;
  sharing.stop_reaches_off = false;
  TestMachine m(broker, clock);
  testing::FakePackage package;
  std::optional<Status> stop;
  std::atomic<bool> stop_set{false};
  const MonoTime start = clock.Monotonic();
  std::thread t([&] {
    stop = MachineStopContext(m.sys, Context::Background(clock), package);
    stop_set = true;
  });
  while (!stop_set) {
    if (clock.WaitForTimerDueIn(kStopPoll, 200ms)) clock.Advance(kStopPoll);
  }
  t.join();
  ASSERT_FALSE(stop->has_value());
  EXPECT_EQ(preview::CheckCode(stop->error()), "cleanup-failed");
  // The same coded refusal as every other failed cleanup: its text leads with the code, and it
  // matches the cleanup sentinel the controller tests for.
  EXPECT_EQ(stop->error().Text(), "cleanup-failed: machine sharing authority refused");
  EXPECT_TRUE(Is(stop->error(), preview::ErrCleanupFailed()));
  EXPECT_TRUE(Is(stop->error(), ms::ErrAuthorityRefused()));
  EXPECT_EQ(m.Events(), std::vector<std::string>{"manager-stop:error"});
  const auto polls = broker.Requests(ms::kOpStatusQuery);
  ASSERT_FALSE(polls.empty());
  EXPECT_GE(polls.size(), 59u);
  EXPECT_EQ(clock.Monotonic() - start, kStopLimit);
}

TEST_F(MachineManagerTest, DetachingLeavesTheMachineSharing) {
  sharing.phase = 5;
  TestMachine m(broker);
  RecordingRuntime r;
  r.runtime.DetachMachine = [] { return true; };
  auto ctx_cancel = WithCancel(Context::Background());
  const Context& ctx = ctx_cancel.first;
  const Canceler& cancel = ctx_cancel.second;
  r.runtime.Phase = [&cancel](std::string_view p) {
    if (p == "ready") cancel();
  };
  EXPECT_TRUE(MachineObserve(m.sys, ctx, r.runtime).has_value());
  EXPECT_TRUE(broker.Requests(ms::kOpStopSharing).empty());
  EXPECT_EQ(sharing.phase.load(), 5u);
}

TEST_F(MachineManagerTest, QuittingEndsBoundStatusReadsButNotTheStopsWait) {
  TestMachine m(broker);
  m.lifetime.second();
  Result<ms::Frame> bound = MachineStatusContext(m.sys, Context::Background());
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(Is(bound.error(), Canceled())) << bound.error().Text();
  sharing.phase = 5;
  testing::FakePackage package;
  EXPECT_TRUE(MachineStopContext(m.sys, Context::Background(), package).has_value());
}

// Status replies that break the exchange's rules fail the read with the refusal, tagged as the
// status reply's check, without waiting beyond the reply's bound; the observation shows them as
// "status-unknown" and keeps going.
TEST_F(MachineManagerTest, HostileStatusRepliesAreRefusedReads) {
  struct Case {
    const char* name;
    std::function<void(ms::Frame&)> spoil;
    bool hang_up;
  } cases[] = {
      {"challenge unchanged", [](ms::Frame& f) { f.Challenge.fill(0xC1); }, false},
      {"challenge zero", [](ms::Frame& f) { f.Challenge.fill(0); }, false},
      {"other operation", [](ms::Frame& f) { f.Operation = ms::kOpStopSharing; }, false},
      {"other request id", [](ms::Frame& f) { f.RequestID[3] ^= 0x40; }, false},
      {"other epoch", [](ms::Frame& f) { f.Epoch[0] ^= 1; }, false},
      {"refused", [](ms::Frame& f) { f.Flags |= ms::kFlagRefused; }, false},
      {"connection closed", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker.SetScript([&c](const std::string&, const ms::Frame& req) {
      testing::Answer a = ScriptedBroker::StatusAnswer(5, 1, 0x101);
      a.hang_up = c.hang_up;
      if (c.spoil) {
        a.raw = true;
        a.frame.Operation = req.Operation;
        a.frame.RequestID = req.RequestID;
        a.frame.Epoch = ScriptedBroker::Hello().Epoch;
        a.frame.Challenge.fill(0x77);
        c.spoil(a.frame);
      }
      return a;
    });
    TestMachine m(broker);
    const MonoTime start = SystemClock().Monotonic();
    Result<ms::Frame> got = MachineStatus(m.sys);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(ms::IPCCheckOf(got.error()), "manager-status-reply") << got.error().Text();
    if (!c.hang_up) {
      EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused())) << got.error().Text();
    }
    EXPECT_LT(SystemClock().Monotonic() - start, 2s);
  }
}

TEST(MachineObservationTest, StatusFramesPublishFactsInOrder) {
  struct Case {
    uint64_t value;
    ms::Mode mode;
    uint32_t flags;
    uint64_t paired;
    std::vector<std::string> published;
  } cases[] = {
      {9, 2, 0x104, 0, {"pairing-allowed=true", "paired=false", "resume-native-rdp=false", "phase=waiting-for-pairing",
                        "registered=false", "client-connected=false"}},
      {5, 1, 0x102, 2, {"pairing-allowed=false", "paired=true", "resume-native-rdp=false", "phase=ready",
                        "registered=true", "client-connected=false"}},
      {6, 1, 0x180, 1, {"pairing-allowed=false", "paired=true", "resume-native-rdp=true", "phase=connected",
                        "registered=true", "client-connected=true"}},
      {4, 1, 0x02, 0, {"pairing-allowed=false", "paired=false", "resume-native-rdp=true", "phase=registering",
                       "registered=false", "client-connected=false"}},
      {5, 1, 0x80, 0, {"pairing-allowed=false", "paired=false", "resume-native-rdp=false", "phase=ready",
                       "registered=true", "client-connected=false"}},
      {8, 1, 0x100, 0, {"pairing-allowed=false", "paired=false", "resume-native-rdp=false", "phase=cleanup_failed",
                        "registered=false", "client-connected=false"}},
      {11, 1, 0x100, 0, {"pairing-allowed=false", "paired=false", "resume-native-rdp=false", "phase=degraded",
                         "registered=false", "client-connected=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeClock clock;
    RecordingRuntime r;
    int reads = 0;
    StatusReader read = [&](const Context&) -> Result<ms::Frame> {
      ms::Frame f;
      f.Value = reads++ == 0 ? c.value : 1;
      f.Mode = c.mode;
      f.Flags = c.flags;
      f.Sequence = c.paired;
      return f;
    };
    std::optional<Status> done;
    std::atomic<bool> done_set{false};
    std::thread t([&] {
    done = observeMachineClock(Context::Background(clock), r.runtime, read);
    done_set = true;
  });
    while (!done_set) {
      if (clock.WaitForTimerDueIn(kObserveTick, 200ms)) clock.Advance(kObserveTick);
    }
    t.join();
    EXPECT_TRUE(done->has_value());
    auto got = r.Published();
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), c.published);
    EXPECT_EQ(got.back(), "client-connected=false");
    EXPECT_EQ(reads, 2);
  }
}

TEST(MachineObservationTest, FailedReadsBackOffAndTheFirstSuccessRestoresTheRhythm) {
  FakeClock clock;
  RecordingRuntime r;
  std::vector<MonoTime> at;
  const MonoTime start = clock.Monotonic();
  StatusReader read = [&](const Context&) -> Result<ms::Frame> {
    at.push_back(clock.Monotonic());
    const size_t n = at.size();
    if (n <= 3) return Fail(ms::IPCError("pipe-open", platform::WinError("connect", platform::kErrorFileNotFound)));
    ms::Frame f;
    f.Value = n <= 5 ? 5 : 1;
    return f;
  };
  std::optional<Status> done;
  std::atomic<bool> done_set{false};
  std::thread t([&] {
    done = observeMachineClock(Context::Background(clock), r.runtime, read);
    done_set = true;
  });
  while (!done_set) {
    if (clock.WaitForTimerDueIn(kObserveTick, 200ms)) clock.Advance(kObserveTick);
  }
  t.join();
  ASSERT_EQ(at.size(), 6u);
  std::vector<Duration> offsets;
  for (MonoTime m : at) offsets.push_back(m - start);
  EXPECT_EQ(offsets, (std::vector<Duration>{750ms, 1500ms, 3000ms, 6000ms, 6750ms, 7500ms}));
  auto got = r.Published();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
            (std::vector<std::string>{"pairing-allowed=false", "phase=status-unknown"}));
}

TEST(MachineStartFailureTest, CodesFollowTheErrorChain) {
  struct Case {
    Error err;
    std::string code;
  } cases[] = {
      {Error::Wrap("start: ", DeadlineExceeded()), "start-timeout"},
      {ms::IPCError("pin-acl", Error::New("x")), "package-incomplete"},
      {ms::IPCError("pin-open"), "package-incomplete"},
      {ms::IPCError("pin-metadata"), "package-incomplete"},
      {ms::IPCError("lease-ack"), "start-pending"},
      {ms::IPCError("lease-opt-in"), "start-pending"},
      {ms::IPCError("stream-standby-authority"), "start-pending"},
      {ms::IPCError("pipe-open", platform::WinError("connect", 2)), "service-unavailable"},
      {ms::IPCError("process-open"), "service-unavailable"},
      {ms::IPCError("start-maintenance"), "maintenance-pending"},
      {ms::IPCError("hello-read"), "local-start-refused"},
      {ms::ErrAuthorityRefused(), "local-start-refused"},
  };
  for (const Case& c : cases) {
    Error coded = machineStartFailure(c.err);
    EXPECT_EQ(preview::CheckCode(coded), c.code) << c.err.Text();
    EXPECT_TRUE(Is(coded, c.err)) << "the cause is not kept";
    EXPECT_EQ(coded.Text(), c.code + ": " + c.err.Text());
    const preview::CheckError* found = preview::FindCheckError(coded);
    ASSERT_NE(found, nullptr) << c.err.Text();
    ASSERT_TRUE(found->Cause.has_value()) << c.err.Text();
    EXPECT_TRUE(found->Cause->SameAs(c.err)) << c.err.Text();
    EXPECT_FALSE(Is(coded, preview::ErrCleanupFailed())) << c.err.Text();
  }
}

TEST(MachinePackageCheckTest, TheProgramMustBeThePackagesManager) {
  struct Case {
    std::string program;
    bool accepted;
  } cases[] = {
      {"/opt/kiv/package/KIVHostPreview.exe", true},
      {"/OPT/kiv/Package/kivhostpreview.EXE", true},
      {"/opt/kiv/./package/KIVHostPreview.exe", true},
      {"/opt/kiv/other/../package/KIVHostPreview.exe", true},
      {"/opt/kiv/package/KIVHostSession.exe", false},
      {"/opt/kiv/package-2/KIVHostPreview.exe", false},
  };
  ScriptedBroker broker;
  for (const Case& c : cases) {
    TestMachine m(broker);
    m.sys.program_path = [&c]() -> Result<std::string> { return c.program; };
    auto got = MachineManagerPackage(m.sys);
    EXPECT_EQ(got.has_value(), c.accepted) << c.program;
  }
  TestMachine system(broker);
  system.local_system = true;
  system.sys.program_path = []() -> Result<std::string> { return std::string("/opt/kiv/package/KIVHostPreview.exe"); };
  EXPECT_FALSE(MachineManagerPackage(system.sys).has_value());
  EXPECT_EQ(system.opened.load(), 0);
}

TEST(MachineWebviewTest, ThreePrivateFoldersInOrder) {
  ScriptedBroker broker;
  TestMachine m(broker);
  std::vector<std::string> made;
  m.sys.local_app_data = []() -> Result<std::string> { return std::string("/home/u/.local/share"); };
  m.sys.ensure_private_dir = [&made](const std::string& path) -> Status {
    made.push_back(path);
    return Ok();
  };
  Result<std::string> path = MachineWebviewPath(m.sys);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, "/home/u/.local/share/KIV/HostServiceUI/webview");
  EXPECT_EQ(made, (std::vector<std::string>{"/home/u/.local/share/KIV", "/home/u/.local/share/KIV/HostServiceUI",
                                            "/home/u/.local/share/KIV/HostServiceUI/webview"}));
  // A folder that cannot be made private stops there with its error; LocalSystem is refused first.
  const Error foreign = Error::New("ancestor writable by foreign SID");
  m.sys.ensure_private_dir = [&](const std::string& path) -> Status {
    if (path.ends_with("/HostServiceUI")) return Fail(foreign);
    return Ok();
  };
  Result<std::string> refused = MachineWebviewPath(m.sys);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), foreign));
  m.local_system = true;
  made.clear();
  m.sys.ensure_private_dir = [&made](const std::string& path) -> Status {
    made.push_back(path);
    return Ok();
  };
  EXPECT_FALSE(MachineWebviewPath(m.sys).has_value());
  EXPECT_TRUE(made.empty());
}

TEST_F(MachineManagerTest, UnattendedActionNeedsTheUnattendedScope) {
  TestMachine m(broker);
  EXPECT_FALSE(machineUnattendedAction(m.sys, Context::Background(), 3).has_value());
  EXPECT_TRUE(broker.Requests(ms::kOpStartSharing).empty());
  m.package.scope = std::string(kUnattendedScope);
  sharing.pending_starts = 1;
  ASSERT_TRUE(machineUnattendedAction(m.sys, Context::Background(), 5).has_value());
  auto starts = broker.Requests(ms::kOpStartSharing);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].frame.Mode, ms::kModeStream);
  EXPECT_EQ(starts[1].frame.Value, 1u);
  EXPECT_EQ(starts[1].frame.Flags, 5u);
}

TEST_F(MachineManagerTest, NativeRDPPreferenceRidesTheManagerLifetime) {
  TestMachine m(broker);
  ASSERT_TRUE(MachineSetNativeRDPPreference(m.sys, true).has_value());
  ASSERT_TRUE(MachineSetNativeRDPPreference(m.sys, false).has_value());
  auto sent = broker.Requests(ms::kOpNativeRDPPreference);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame.Flags, 1u);
  EXPECT_EQ(sent[1].frame.Flags, 0u);
  m.lifetime.second();
  EXPECT_FALSE(MachineSetNativeRDPPreference(m.sys, true).has_value());
  EXPECT_EQ(broker.Requests(ms::kOpNativeRDPPreference).size(), 2u);
}

}  // namespace
}  // namespace kiv::host::machinemanager
