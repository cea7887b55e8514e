// The grant operations on a stream agent launched for real (the scripted fake agent, in its job,
// over its pipe, with its fence and frame section).
#include "host/broker/streamgrants/agentbinding.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/input.h"
#include "host/broker/streamgrants/retire.h"
#include "host/broker/streamgrants/sas.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::broker {

using machineservice::Frame;
using streamtypes::StreamSASAuthorization;

namespace {

namespace st = streamtypes;
using machineservice::ErrStreamNativeProtocolViolation;
using machineservice::IPCCheckOf;
using testing::AgentWorld;
using testing::FakeGrantAuthority;
using testing::FakePixelWorker;
using testing::ID;
using testing::kRuntime;
using testing::Request;

const ConnectionID kStandbyID = ID(0x51);

struct Launched {
  std::shared_ptr<StreamAgent> agent;
  std::unique_ptr<StreamAgentPort> port;
  Frame binding;
};

Launched Launch(AgentWorld& world, const std::string& script) {
  world.Script(script);
  auto launched = world.Launch();
  EXPECT_TRUE(launched) << launched.error().Text() << " " << IPCCheckOf(launched.error());
  if (!launched) return {};
  Launched l;
  l.agent = *launched;
  l.port = std::make_unique<StreamAgentPort>(l.agent, [] { return Ok(); });
  l.binding = testing::BindingOf(l.agent->base);
  return l;
}

Status Stop(StreamAgent& agent) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  return agent.Stop(ctx);
}

TEST(StreamGrantsOnTheAgent, ASessionsGrantsControlInputAndRetirement) {
  AgentWorld world;
  Launched l = Launch(world, "ready 1920 1080\n");
  ASSERT_TRUE(l.agent);
  StreamAgentPort& port = *l.port;
  FakeGrantAuthority authority;
  const Context ctx = Context::Background();
  const ConnectionID a = Request(3).Native;

  ASSERT_TRUE(GrantStreamStandby(port, ctx, authority, kRuntime, false, l.binding, kStandbyID));
  EXPECT_TRUE(l.agent->GeometryReady());
  GrantAttendedResult attended = GrantAttendedConnection(port, ctx, &authority, kRuntime, false, l.binding, Request(3));
  ASSERT_TRUE(attended.granted) << attended.error->Text();
  EXPECT_TRUE(InputConnection(port, ctx, st::kAgentInputPointerMove, a, {100, 200, 0}));

  ASSERT_TRUE(controlCeremony(port, ctx, true));
  EXPECT_FALSE(InputConnection(port, ctx, st::kAgentInputPointerMove, a, {1, 2, 0}));
  ASSERT_TRUE(controlCeremony(port, ctx, false));
  {
    std::lock_guard lock(l.agent->mu);
    EXPECT_FALSE(l.agent->held);
    EXPECT_EQ(l.agent->leases.at(a).controlEpoch, 2u);
  }
  Result<StreamSASAuthorization> proof = AuthorizeSAS(port, ctx, a);
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_TRUE(SASProofCurrent(port, *proof));
  EXPECT_EQ(SASControllerCapability(port, a), (SASCapability{2, 5s, true}));
  EXPECT_TRUE(viewConnectionWithBindingObservation(port, false, l.binding, a));

  FakePixelWorker worker;
  Result<WorkerPixels> pixels = workerPixels(port, port, &worker, l.binding);
  ASSERT_TRUE(pixels) << pixels.error().Text();
  EXPECT_EQ(pixels->binding.width, 1920u);
  EXPECT_EQ(pixels->binding.height, 1080u);
  EXPECT_EQ(fcntl(pixels->section.get(), F_GETFL) & O_ACCMODE, O_RDONLY);

  ASSERT_TRUE(retireSessionPeers(port, ctx, l.binding));
  EXPECT_FALSE(SASProofCurrent(port, *proof));
  ASSERT_TRUE(RetireConnection(port, ctx, kStandbyID));
  {
    std::lock_guard lock(l.agent->mu);
    EXPECT_TRUE(l.agent->leases.empty());
    EXPECT_EQ(l.agent->retired, (std::set<ConnectionID>{a, kStandbyID}));
  }
  EXPECT_TRUE(l.agent->Check()) << "the agent accepted every record";
  EXPECT_FALSE(l.agent->IsFenced());
  EXPECT_TRUE(Stop(*l.agent));
}

TEST(StreamGrantsOnTheAgent, CaptureRecoveryAndItsFinalAcknowledgement) {
  AgentWorld world;
  FakeGrantAuthority authority;
  const Context ctx = Context::Background();
  {
    Launched l = Launch(world, "ready 64 32\ngrant recover\n");
    ASSERT_TRUE(l.agent);
    ASSERT_TRUE(GrantStreamStandby(*l.port, ctx, authority, kRuntime, false, l.binding, kStandbyID));
    {
      std::lock_guard lock(l.agent->mu);
      EXPECT_EQ(l.agent->leases.count(kStandbyID), 1u);
      EXPECT_EQ(l.agent->sequence, 2u) << "the grant and the confirmation";
      EXPECT_EQ(l.agent->readyWidth, 64u);
    }
    EXPECT_TRUE(Stop(*l.agent));
  }
  {
    // An agent whose final acknowledgement carries the confirmation's sequence.
    Launched l = Launch(world, "ready 64 32\ngrant recover17\n");
    ASSERT_TRUE(l.agent);
    Status s = GrantStreamStandby(*l.port, ctx, authority, kRuntime, false, l.binding, kStandbyID);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrStreamNativeProtocolViolation()));
    EXPECT_TRUE(l.agent->IsFenced());
    EXPECT_TRUE(Is(l.agent->Check().error(), ErrStreamNativeProtocolViolation()));
    EXPECT_TRUE(Stop(*l.agent));
  }
}

// Grant answers that fence the agent: operation 20 (its capture target must be replaced) and an
// acknowledgement with another sequence (a protocol violation).
TEST(StreamGrantsOnTheAgent, GrantAnswersThatFenceTheAgent) {
  struct Case {
    const char* script;
    const Error& error;
    bool violation;
  };
  const Case cases[] = {
      {"ready 64 32\ngrant op20\n", st::ErrStreamCaptureTargetReplacement(), false},
      {"ready 64 32\ngrant wrongseq\n", ErrStreamNativeProtocolViolation(), true},
  };
  AgentWorld world;
  FakeGrantAuthority authority;
  for (const Case& c : cases) {
    Launched l = Launch(world, c.script);
    ASSERT_TRUE(l.agent) << c.script;
    Status s = GrantStreamStandby(*l.port, Context::Background(), authority, kRuntime, false, l.binding, kStandbyID);
    ASSERT_FALSE(s) << c.script;
    EXPECT_TRUE(Is(s.error(), c.error)) << c.script << ": " << s.error().Text();
    if (!c.violation) {
      EXPECT_EQ(IPCCheckOf(s.error()), "stream-agent-grant-read");
    }
    EXPECT_EQ(l.agent->nativeProtocolFailed.load(), c.violation) << c.script;
    EXPECT_TRUE(l.agent->IsFenced()) << c.script;
    EXPECT_TRUE(Stop(*l.agent)) << c.script;
  }
}

}  // namespace
}  // namespace kiv::host::broker
