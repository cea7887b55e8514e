// Seeded random sequences of grants, renewals, retirements, control ceremonies, input and secure
// attention requests against an agent that keeps its own grant table, with the invariants
// checked after every step: the agent holds exactly the leases the broker holds, each with the
// same control epoch, and exactly the ones its callers were told were granted; no id is both
// leased and retired; no record reaches a fenced agent; the agent never has to reject a record.
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/input.h"
#include "host/broker/streamgrants/retire.h"
#include "host/broker/streamgrants/sas.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;
using streamtypes::StreamSASAuthorization;

namespace {

namespace st = streamtypes;
using testing::Answer;
using testing::kStandby;
using testing::Request;

class StreamGrantSequences : public testing::AgentFixture {
 protected:
  void Check(const std::string& where) {
    const auto& s = agent.state;
    for (const auto& [id, lease] : s.leases) EXPECT_EQ(s.retired.count(id), 0u) << where;
    EXPECT_LE(s.leases.size() + s.retired.size(), 64u) << where;
    EXPECT_EQ(agent.fenced_sends.load(), 0) << where << ": a record reached a fenced agent";
    std::vector<AgentRecord> sent = agent.Sent();
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].sequence, i + 1) << where;
    if (agent.fenced) return;
    EXPECT_EQ(agent.protocol.rejected, "") << where;
    std::set<ConnectionID> leased;
    for (const auto& [id, lease] : s.leases) {
      leased.insert(id);
      auto slot = agent.protocol.slots.find(id);
      ASSERT_NE(slot, agent.protocol.slots.end()) << where << ": a lease the agent does not hold";
      EXPECT_EQ(slot->second.controlEpoch, lease.controlEpoch) << where;
    }
    EXPECT_EQ(leased.size(), agent.protocol.slots.size()) << where << ": a slot the broker forgot";
    EXPECT_EQ(leased, granted_) << where << ": leases its callers were not told of, or lost";
    EXPECT_EQ(s.held, agent.protocol.held) << where;
    if (s.readyWidth != 0) {
      EXPECT_EQ(s.readyWidth, 1920u) << where;
    }
  }

  std::set<ConnectionID> granted_;  // what callers were told is granted and not yet retired
};

TEST_F(StreamGrantSequences, InvariantsHoldOverRandomOperations) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&] { return uint8_t(1 + rng() % 8); };
    // The fixture's agent, afresh for each seed; its script lets a caller give up during a grant
    // and lets one answer misbehave.
    agent.state = {};
    agent.protocol = testing::AgentProtocol(agent.Base());
    agent.fenced = false;
    agent.native_failed = false;
    agent.fenced_sends = 0;
    agent.ResetSent();
    const Canceler* cancel_on_grant = nullptr;
    bool misbehave = false;
    agent.script = [&](const AgentRecord& r) {
      if (cancel_on_grant && r.operation == st::kAgentOpGrant) (*cancel_on_grant)();
      Answer answer = agent.protocol.Handle(r);
      if (misbehave && answer.kind == Answer::kRecord) {
        misbehave = false;
        --answer.record.sequence;  // an acknowledgement of an older record
      }
      return answer;
    };
    granted_.clear();
    ASSERT_TRUE(Standby());
    granted_.insert(kStandby);

    for (int step = 0; step < 60; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const int op = int(rng() % 12);
      const uint8_t n = pick();
      const ConnectionID id = Request(n).Native;
      switch (op) {
        case 0:
        case 1: {
          GrantAttendedResult r = Attend(n);
          if (r.granted) {
            granted_.insert(id);
            EXPECT_EQ(agent.state.leases.count(id), 1u) << where;
          }
          break;
        }
        case 2: {
          authority.connection_lease = {true, false};  // the lease lapses during the grant
          GrantAttendedResult r = Attend(n);
          authority.connection_lease = {true};
          EXPECT_FALSE(r.granted) << where;
          break;
        }
        case 3: {
          auto [caller, cancel] = WithCancel(ctx);
          cancel_on_grant = &cancel;  // the caller gives up while its grant is answered
          GrantAttendedResult r =
              GrantAttendedConnection(agent, caller, &authority, testing::kRuntime, false, binding, Request(n));
          cancel_on_grant = nullptr;
          EXPECT_FALSE(r.granted) << where;
          break;
        }
        case 4:
        case 5:
          if (RetireConnection(agent, ctx, id)) {
            granted_.erase(id);
            EXPECT_EQ(agent.state.retired.count(id), 1u) << where;
          }
          break;
        case 6:
          if (retireSessionPeers(agent, ctx, binding)) {
            std::erase_if(granted_, [](const ConnectionID& g) { return g != kStandby; });
          }
          break;
        case 7: {
          const bool hold = !agent.state.held;
          if (controlCeremony(agent, ctx, hold)) {
            EXPECT_EQ(agent.state.held, hold) << where;
          }
          break;
        }
        case 8: {
          const size_t before = agent.protocol.inputs.size();
          if (InputConnection(agent, ctx, uint32_t(1 + rng() % 5), id, {uint32_t(rng()), uint32_t(rng()), 0},
                              [](auto...) {})) {
            EXPECT_EQ(agent.protocol.inputs.size(), before + 1) << where;
          }
          break;
        }
        case 9: {
          Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, ctx, id);
          if (proof) {
            EXPECT_TRUE(SASProofCurrent(agent, *proof)) << where;
          }
          break;
        }
        case 10:
          (void)viewConnectionWithBindingObservation(agent, rng() % 2 == 0, binding, id);
          (void)SASControllerCapability(agent, id);
          break;
        case 11:
          if (rng() % 8 == 0) misbehave = true;
          break;
      }
      Check(where);
      if (::testing::Test::HasFatalFailure()) return;
    }
    agent.script = nullptr;
  }
}

}  // namespace
}  // namespace kiv::host::broker
