#include "host/broker/streamgrants/retire.h"

#include <fcntl.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::broker {

using machineservice::Frame;
using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;

namespace {

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;
using machineservice::IPCCheckOf;
using testing::Answer;
using testing::FakePixelWorker;
using testing::ID;
using testing::kStandby;
using testing::Operations;
using testing::Request;
using testing::SectionPixels;

class StreamRetirement : public testing::AgentFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Standby());
    ASSERT_TRUE(Attend(3).granted);
    ASSERT_TRUE(Attend(4).granted);
  }
  const ConnectionID a_ = Request(3).Native;
  const ConnectionID b_ = Request(4).Native;
};

TEST_F(StreamRetirement, RetiringTwiceSendsNothingTheSecondTime) {
  ASSERT_TRUE(RetireConnection(agent, ctx, a_));
  std::vector<AgentRecord> sent = agent.Sent();
  AgentRecord retire = RetireRecord(agent.Base(), a_);
  retire.sequence = 4;
  EXPECT_EQ(sent.back(), retire);
  EXPECT_EQ(agent.state.leases.count(a_), 0u);
  EXPECT_EQ(agent.state.retired.count(a_), 1u);
  ExpectAgentAgrees();
  ASSERT_TRUE(RetireConnection(agent, ctx, a_));
  EXPECT_EQ(agent.SentCount(), 4u);
  EXPECT_FALSE(Attend(3).granted) << "a retired id is never leased again";
  EXPECT_EQ(agent.SentCount(), 4u);
}

TEST_F(StreamRetirement, SessionRetirementLeavesTheStandbyLease) {
  ASSERT_TRUE(retireSessionPeers(agent, ctx, binding));
  EXPECT_EQ(Operations(agent.Sent()), (std::vector<uint32_t>{3, 3, 3, 5, 5}));
  EXPECT_EQ(agent.state.leases.size(), 1u);
  EXPECT_EQ(agent.state.leases.count(kStandby), 1u);
  EXPECT_EQ(agent.state.retired, (std::set<ConnectionID>{a_, b_}));
  ExpectAgentAgrees();
  // The standby lease can still be retired directly.
  ASSERT_TRUE(RetireConnection(agent, ctx, kStandby));
  EXPECT_TRUE(agent.state.leases.empty());
  ExpectAgentAgrees();
}

TEST_F(StreamRetirement, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Status()> act;
  };
  AgentRecord stale = agent.state.leases.at(a_);
  stale.controlEpoch = 7;
  const std::vector<Case> cases = {
      {"zero id", [] {}, [&] { return RetireConnection(agent, ctx, ConnectionID{}); }},
      {"no service token", [&] { agent.token_ok = false; }, [&] { return RetireConnection(agent, ctx, a_); }},
      {"unknown id", [] {}, [&] { return RetireConnection(agent, ctx, ID(9)); }},
      {"stopped", [&] { agent.stopped = true; }, [&] { return RetireConnection(agent, ctx, a_); }},
      {"child not current", [&] { agent.child_ok = false; }, [&] { return RetireConnection(agent, ctx, a_); }},
      {"a copy that is not the lease",
       [] {},
       [&] {
         PortMuLock lock(agent);
         return retireLocked(agent, ctx, stale);
       }},
      {"session binding of another generation",
       [&] { ++binding.Generation; },
       [&] { return retireSessionPeers(agent, ctx, binding); }},
  };
  for (const Case& c : cases) {
    Frame saved = binding;
    c.arrange();
    Status s = c.act();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(agent.SentCount(), 3u) << c.name;
    EXPECT_EQ(agent.state.leases.size(), 3u) << c.name;
    agent.token_ok = true;
    agent.stopped = false;
    agent.child_ok = true;
    binding = saved;
  }
}

TEST_F(StreamRetirement, AnAcknowledgementOfAnOlderRecordFencesTheAgent) {
  agent.script = [](const AgentRecord& r) {
    AgentRecord ack = st::AgentEcho(r, st::kAgentOpRetired);
    --ack.sequence;
    return Answer::Record(ack);
  };
  Status s = RetireConnection(agent, ctx, a_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.native_failed);
  EXPECT_TRUE(agent.fenced);
  EXPECT_EQ(agent.state.leases.count(a_), 1u);
  EXPECT_EQ(agent.state.retired.count(a_), 0u);
}

TEST_F(StreamRetirement, ARetirementThatCannotTakeTheLockInThreeSecondsIsRefusedAndLeavesTheAgent) {
  agent.LockMu();  // a long exchange holds the agent's lock
  auto done = std::async(std::launch::async, [&] { return RetireConnection(agent, ctx, a_); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the retirement's 3 s and its first 10 ms wait
  clock.Advance(3s);
  Status s = done.get();
  agent.UnlockMu();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(agent.hard_kills, 0);
  EXPECT_FALSE(agent.pipe_closed);
  EXPECT_FALSE(agent.fenced);
  EXPECT_EQ(agent.SentCount(), 3u);
  EXPECT_EQ(agent.state.leases.count(a_), 1u);
  // The lease is not stuck: once the lock is free, the same retirement goes through.
  ASSERT_TRUE(RetireConnection(agent, ctx, a_));
  EXPECT_EQ(agent.state.retired.count(a_), 1u);
  ExpectAgentAgrees();
}

// A worker's drain has 1 s; a grant of another connection may hold the lock for up to the 2 s its
// reply may take. The drain that gives up first is refused, and the grant answered in time stands.
TEST_F(StreamRetirement, ADrainWaitingBehindAGrantAnsweredInTimeDoesNotKillTheAgent) {
  agent.protocol.delay = 1200ms;  // the next grant is acknowledged within its 2 s, after 1.2 s
  auto grant = std::async(std::launch::async, [&] { return Attend(5); });
  ASSERT_TRUE(agent.WaitSent(4));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the grant's read and the agent's answer

  auto [drain_ctx, cancel] = WithTimeout(ctx, 1s);  // the endpoint's limit for a drain
  auto drain = std::async(std::launch::async, [&, c = drain_ctx] { return RetireConnection(agent, c, b_); });
  ASSERT_TRUE(clock.WaitForTimers(4));  // the drain's limit and its first wait for the lock
  clock.Advance(1s);
  Status drained = drain.get();
  clock.Advance(200ms);  // the grant's acknowledgement arrives
  GrantAttendedResult granted = grant.get();

  EXPECT_FALSE(drained);
  EXPECT_EQ(agent.hard_kills, 0) << "a retirement that never reached the agent killed it";
  EXPECT_FALSE(agent.pipe_closed);
  EXPECT_TRUE(granted.granted) << (granted.error ? granted.error->Text() : "");
  EXPECT_EQ(agent.state.leases.count(b_), 1u);
}

// Once the lock is held, the exchange is what the 3 s limit bounds: an agent that does not
// acknowledge in time is killed and its pipe closed, which ends the pending read.
TEST_F(StreamRetirement, AnExchangeThatOutlastsTheRetirementLimitKillsTheAgent) {
  auto [short_ctx, cancel] = WithTimeout(ctx, 1s);
  agent.protocol.delay = 1500ms;  // inside the reply's 2 s, past the caller's limit
  auto done = std::async(std::launch::async, [&, c = short_ctx] { return RetireConnection(agent, c, a_); });
  ASSERT_TRUE(agent.WaitSent(4));
  // The request is out; the retirement then arms its wait for the answer beside the caller's
  // limit, the exchange's and the agent's delayed answer. A loaded machine can be slow to get
  // there: at most 3 s of real time are given for it, and the test goes on either way.
  (void)clock.WaitForTimers(4, std::chrono::milliseconds(3000));
  clock.Advance(1s);
  Status s = done.get();
  EXPECT_FALSE(s);
  EXPECT_EQ(agent.hard_kills, 1);
  EXPECT_TRUE(agent.pipe_closed);
  EXPECT_TRUE(agent.fenced);
  EXPECT_EQ(agent.state.retired.count(a_), 0u);
}

TEST_F(StreamRetirement, ARetirementThatTakesTheLockInTimeIsNotKilled) {
  agent.LockMu();
  auto done = std::async(std::launch::async, [&] { return RetireConnection(agent, ctx, a_); });
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(10ms);  // the waiter tries again, and waits again
  ASSERT_TRUE(clock.WaitForTimers(2));
  agent.UnlockMu();
  clock.Advance(10ms);
  EXPECT_TRUE(done.get());
  clock.Advance(5s);
  EXPECT_EQ(agent.hard_kills, 0);
  EXPECT_EQ(agent.state.retired.count(a_), 1u);
}

TEST_F(StreamRetirement, BindingChecks) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string check;  // empty: the binding holds
  };
  const std::vector<Case> cases = {
      {"bound", [] {}, ""},
      {"another epoch", [&] { binding.Epoch[1] ^= 1; }, "stream-agent-binding"},
      {"another revision", [&] { ++binding.Revision; }, "stream-agent-binding"},
      {"another generation", [&] { ++binding.Generation; }, "stream-agent-binding"},
      {"no geometry", [&] { agent.state.readyWidth = 0; }, "stream-agent-binding"},
      {"stopped", [&] { agent.stopped = true; }, "stream-agent-binding"},
      {"child not current", [&] { agent.child_ok = false; }, "stream-agent-instance"},
  };
  for (const Case& c : cases) {
    Frame saved = binding;
    c.arrange();
    Status s = retirementBinding(agent, binding);
    EXPECT_EQ(bool(s), c.check.empty()) << c.name;
    if (!s) {
      EXPECT_EQ(IPCCheckOf(s.error()), c.check) << c.name;
    }
    Result<StreamConsoleSnapshot> o = checkWorkerPixelsObservation(agent, binding);
    EXPECT_EQ(bool(o), c.check.empty()) << c.name;
    binding = saved;
    agent.state.readyWidth = 1920;
    agent.stopped = false;
    agent.child_ok = true;
  }
  agent.observation_ok = false;
  Result<StreamConsoleSnapshot> o = checkWorkerPixelsObservation(agent, binding);
  ASSERT_FALSE(o);
  EXPECT_EQ(IPCCheckOf(o.error()), "stream-console-current");
}

TEST_F(StreamRetirement, ViewChecks) {
  struct Case {
    const char* name;
    ConnectionID id;
    bool allow_view_only;
    std::function<void()> arrange;
    std::string check;  // empty: viewable
  };
  const std::vector<Case> cases = {
      {"a control lease", a_, false, [] {}, ""},
      {"the standby lease", kStandby, false, [] {}, "stream-agent-view"},
      {"the standby lease, view-only allowed", kStandby, true, [] {}, ""},
      {"unknown", ID(9), false, [] {}, "stream-agent-view"},
      {"fenced", a_, false, [&] { agent.fenced = true; }, "stream-agent-view"},
      {"stopped", a_, false, [&] { agent.stopped = true; }, "stream-agent-binding"},
      {"child not current", a_, false, [&] { agent.child_ok = false; }, "stream-agent-instance"},
      {"console lost", a_, false, [&] { agent.observation_ok = false; }, "stream-console-current"},
      {"another binding", a_, false, [&] { ++binding.Revision; }, "stream-agent-binding"},
      {"retired during the console check",
       a_,
       false,
       [&] {
         agent.during_selection = [&] {
           agent.state.leases.erase(a_);
           agent.state.retired.insert(a_);
         };
       },
       "stream-agent-view"},
      {"moved to a new epoch during the console check",
       a_,
       false,
       [&] { agent.during_selection = [&] { agent.state.leases.at(a_).controlEpoch = 2; }; },
       "stream-agent-view"},
  };
  for (const Case& c : cases) {
    testing::FakeAgent::State saved_state = agent.state;
    Frame saved = binding;
    c.arrange();
    Result<StreamConsoleSnapshot> v = viewConnectionWithBindingObservation(agent, c.allow_view_only, binding, c.id);
    EXPECT_EQ(bool(v), c.check.empty()) << c.name;
    if (v) {
      EXPECT_EQ(*v, agent.selection) << c.name;
    } else {
      EXPECT_EQ(IPCCheckOf(v.error()), c.check) << c.name;
    }
    agent.state = saved_state;
    binding = saved;
    agent.fenced = false;
    agent.stopped = false;
    agent.child_ok = true;
    agent.observation_ok = true;
    agent.during_selection = nullptr;
  }
  // Without a binding only the lease decides.
  EXPECT_TRUE(viewConnectionWithBindingObservation(agent, false, std::nullopt, a_));
  EXPECT_EQ(agent.SentCount(), 3u);
}

TEST_F(StreamRetirement, WorkerPixels) {
  SectionPixels pixels;
  ASSERT_TRUE(pixels.section);
  FakePixelWorker worker;
  Result<WorkerPixels> got = workerPixels(agent, pixels, &worker, binding);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->binding, (st::StreamPixelBinding{agent.Base().agent, agent.Base().console, 1, 1920, 1080}));
  ASSERT_TRUE(got->section.valid());
  EXPECT_EQ(fcntl(got->section.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << "the worker's descriptor reads only";

  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no worker", [] {}},
      {"worker check fails", [&] { worker.check_ok = false; }},
      {"worker outside its job", [&] { worker.in_job = false; }},
      {"no geometry yet", [&] { agent.state.readyWidth = agent.state.readyHeight = 0; }},
      {"another binding", [&] { ++binding.Generation; }},
      {"console lost", [&] { agent.observation_ok = false; }},
      {"child not current", [&] { agent.child_ok = false; }},
      {"stopped", [&] { agent.stopped = true; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Frame saved = binding;
    c.arrange();
    Result<WorkerPixels> r = workerPixels(agent, pixels, i == 0 ? nullptr : &worker, binding);
    EXPECT_FALSE(r) << c.name;
    binding = saved;
    worker = FakePixelWorker{};
    agent.state.readyWidth = 1920;
    agent.state.readyHeight = 1080;
    agent.observation_ok = true;
    agent.child_ok = true;
    agent.stopped = false;
  }
}

}  // namespace
}  // namespace kiv::host::broker
