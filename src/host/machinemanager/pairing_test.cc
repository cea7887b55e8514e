// Machine pairing: the broker's eligibility, the child's arguments and exit codes, the renewal
// after an expired invitation (on a fake clock), the stop on the way out, and the stage tags.
#include "host/machinemanager/pairing.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/authority/offcause.h"
#include "host/machinemanager/broker_testing.h"
#include "host/machineservice/ipcfailure.h"

namespace kiv::host::machinemanager {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;

// Children that end with the scripted exits, one per start; none left: the child runs until
// stopped or the context ends.
struct FakeConnectors {
  std::vector<int> exits;
  std::optional<Error> reader_error;
  std::optional<Error> stop_error;
  Clock* clock = &SystemClock();
  std::mutex mu;
  std::vector<ConnectorStart> starts;
  std::vector<MonoTime> started_at, stopped_at;
  std::vector<bool> stop_had_deadline;

  class Child final : public ConnectorChild {
   public:
    Child(FakeConnectors& owner, std::optional<int> exit) : owner_(owner), exit_(exit) {}
    std::optional<ConnectorExit> Wait(const Context& ctx) override {
      if (exit_) return ConnectorExit{*exit_, owner_.reader_error};
      (void)ctx.Sleep(std::chrono::hours(1));
      return std::nullopt;
    }
    Status Stop(const Context& ctx) override {
      std::lock_guard<std::mutex> l(owner_.mu);
      owner_.stopped_at.push_back(owner_.clock->Monotonic());
      owner_.stop_had_deadline.push_back(ctx.Deadline().has_value());
      if (owner_.stop_error) return Fail(*owner_.stop_error);
      return Ok();
    }

   private:
    FakeConnectors& owner_;
    std::optional<int> exit_;
  };

  MachinePairing Pairing(std::vector<Error>* reported = nullptr) {
    MachinePairing p;
    p.user_sid = []() -> Result<std::string> { return std::string("S-1-5-21-1-2-3-1000"); };
    p.start = [this](const Context&, const ConnectorStart& s) -> Result<std::unique_ptr<ConnectorChild>> {
      std::lock_guard<std::mutex> l(mu);
      starts.push_back(s);
      started_at.push_back(clock->Monotonic());
      std::optional<int> exit;
      if (starts.size() <= exits.size()) exit = exits[starts.size() - 1];
      return std::unique_ptr<ConnectorChild>(std::make_unique<Child>(*this, exit));
    };
    p.report_failure = [reported](const Error& e) {
      if (reported) reported->push_back(e);
    };
    return p;
  }
};

TEST(MachinePairTest, AnExpiredInvitationStartsAFreshChildOneSecondLater) {
  FakeClock clock;
  FakeConnectors connectors;
  connectors.clock = &clock;
  connectors.exits = {75, 75, 0};
  MachinePairing pairing = connectors.Pairing();
  testing::FakePackage package;
  testing::RecordingRuntime r;
  std::optional<Status> done;
  std::atomic<bool> done_set{false};
  std::thread t([&] {
    done = machinePair(pairing, Context::Background(clock), 3, r.runtime, package);
    done_set = true;
  });
  while (!done_set) {
    if (clock.WaitForTimerDueIn(kPairRenewWait, 200ms)) clock.Advance(kPairRenewWait);
  }
  t.join();
  EXPECT_TRUE(done->has_value()) << done->error().Text();
  ASSERT_EQ(connectors.starts.size(), 3u);
  ASSERT_EQ(connectors.stopped_at.size(), 3u);
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(connectors.started_at[i] - connectors.stopped_at[i - 1], kPairRenewWait);
  for (bool bounded : connectors.stop_had_deadline) EXPECT_TRUE(bounded);
  const ConnectorStart& s = connectors.starts[0];
  EXPECT_EQ(s.program, "/opt/kiv/package/kiv-ruri.exe");
  EXPECT_EQ(s.bundle, "/opt/kiv/package");
  EXPECT_EQ(s.user_sid, "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(s.args, (std::vector<std::string>{"machine-pair", "vnc"}));
}

TEST(MachinePairTest, ExitCodesAndReaderErrors) {
  const Error reader = Error::New("pairing stream ended early");
  struct Case {
    int exit;
    std::optional<Error> reader;
    std::optional<Error> want;  // none: success
  } cases[] = {
      {0, std::nullopt, std::nullopt},
      {0, reader, reader},
      {1, std::nullopt, ms::ErrAuthorityRefused()},
      {2, reader, reader},
  };
  for (const Case& c : cases) {
    FakeConnectors connectors;
    connectors.exits = {c.exit};
    connectors.reader_error = c.reader;
    MachinePairing pairing = connectors.Pairing();
    testing::FakePackage package;
    testing::RecordingRuntime r;
    Status got = machinePairAttempt(pairing, Context::Background(), 0, r.runtime, package);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.exit;
    } else {
      ASSERT_FALSE(got.has_value()) << c.exit;
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
    }
    EXPECT_EQ(connectors.stopped_at.size(), 1u);
  }
  // 75 is read first, whatever the reader said.
  FakeConnectors expired;
  expired.exits = {75};
  expired.reader_error = reader;
  MachinePairing pairing = expired.Pairing();
  testing::FakePackage package;
  testing::RecordingRuntime r;
  Status got = machinePairAttempt(pairing, Context::Background(), 0, r.runtime, package);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), authority::ErrPairInvitationExpired()));
}

TEST(MachinePairTest, CancellingStopsTheRunningChild) {
  for (bool stop_fails : {false, true}) {
    FakeConnectors connectors;  // no exits: the child runs
    if (stop_fails) connectors.stop_error = Error::New("child did not stop");
    MachinePairing pairing = connectors.Pairing();
    testing::FakePackage package;
    testing::RecordingRuntime r;
    auto ctx_cancel = WithCancel(Context::Background());
    const Context& ctx = ctx_cancel.first;
    const Canceler& cancel = ctx_cancel.second;
    std::thread canceller([&] {
      for (;;) {
        {
          std::lock_guard<std::mutex> l(connectors.mu);
          if (!connectors.starts.empty()) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      cancel();
    });
    Status got = machinePair(pairing, ctx, 1, r.runtime, package);
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Is(got.error(), Canceled()), !stop_fails) << got.error().Text();
    EXPECT_EQ(got.error().Text() == "child did not stop", stop_fails);
    EXPECT_EQ(connectors.starts.size(), 1u);
    EXPECT_EQ(connectors.stopped_at.size(), 1u);
  }
}

class StandbyPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.Serve(kStatusPipe);
    broker.SetScript([this](const std::string&, const ms::Frame&) { return status; });
  }
  testing::ScriptedBroker broker;
  testing::Answer status;
};

TEST_F(StandbyPairingTest, EligibilityAndStageTags) {
  struct Case {
    const char* name;
    testing::Answer status;
    int mode;
    std::vector<int> exits;
    bool refuse_admission;
    std::string code;  // empty: paired
    std::vector<std::string> args;
  } cases[] = {
      {"off and not serving", testing::ScriptedBroker::StatusAnswer(1, 0, 0x100), 0, {0}, false, "",
       {"machine-pair", "windows-rdp"}},
      {"off but still serving", testing::ScriptedBroker::StatusAnswer(1, 1, 0x101), 0, {0}, false,
       "pair:pair-manager-eligibility:denied", {}},
      {"stream ready, other mode", testing::ScriptedBroker::StatusAnswer(5, 2, 0x104), 0, {0}, false,
       "pair:pair-manager-eligibility:denied", {}},
      {"stream ready, its mode", testing::ScriptedBroker::StatusAnswer(5, 2, 0x104), 1, {0}, false, "",
       {"machine-pair", "console"}},
      {"waiting, no pairing flag", testing::ScriptedBroker::StatusAnswer(9, 3, 0x100), 3, {0}, false,
       "pair:pair-manager-eligibility:denied", {}},
      {"waiting for pairing", testing::ScriptedBroker::StatusAnswer(9, 3, 0x104), 3, {0}, false, "",
       {"machine-pair", "vnc"}},
      {"child refused", testing::ScriptedBroker::StatusAnswer(1, 0, 0x100), 0, {1}, false,
       "pair:pair-manager-child:denied", {"machine-pair", "windows-rdp"}},
      {"admission refused", testing::ScriptedBroker::StatusAnswer(1, 0, 0x100), 0, {0}, true,
       "pair:pair-manager-admission:failed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status = c.status;
    testing::TestMachine m(broker);
    testing::RecordingRuntime r;
    r.refuse_admission = c.refuse_admission;
    FakeConnectors connectors;
    connectors.exits = c.exits;
    std::vector<Error> reported;
    MachinePairing pairing = connectors.Pairing(&reported);
    Status got = MachinePairStandby(m.sys, pairing, Context::Background(), c.mode, &r.runtime);
    if (c.code.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(authority::PairUICode(got.error()), c.code);
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(authority::PairUICode(reported[0]), c.code);
    }
    if (c.args.empty()) {
      EXPECT_TRUE(connectors.starts.empty());
    } else {
      ASSERT_EQ(connectors.starts.size(), 1u);
      EXPECT_EQ(connectors.starts[0].args, c.args);
    }
  }
}

TEST_F(StandbyPairingTest, AnUnreadableStatusIsTheStatusStage) {
  broker.Stop();  // nothing serves the Status pipe
  testing::TestMachine m(broker);
  testing::RecordingRuntime r;
  FakeConnectors connectors;
  MachinePairing pairing = connectors.Pairing();
  Status got = MachinePairStandby(m.sys, pairing, Context::Background(), 0, &r.runtime);
  ASSERT_FALSE(got.has_value());
  // The preflight's own read fails first: the admission stage, with the pipe's check kept.
  EXPECT_EQ(authority::PairUICode(got.error()).rfind("pair:pair-manager-admission:", 0), 0u)
      << authority::PairUICode(got.error());
  EXPECT_EQ(ms::IPCCheckOf(got.error()), "pipe-open");
  EXPECT_TRUE(connectors.starts.empty());
}

}  // namespace
}  // namespace kiv::host::machinemanager
