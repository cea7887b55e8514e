// An authorization names the generation whose peer was verified, never a later one.
#include "p2p/bridge/gate.h"

#include <gtest/gtest.h>

#include "p2p/bridge/bridge_testing.h"

namespace kiv::p2p::bridge {
namespace {

using testing::GateWorld;

// The peer's transcript is signed for one generation of the session and binds the certificate
// of that generation's connection; the fingerprints in the verify input were read from it too.
// Once the agent has moved to a new generation (Recreate: a new connection, a new certificate
// not yet seen), that transcript and input authorize nothing: an authorization for the new
// generation would let Bridge run on a connection whose peer nobody verified.
TEST(GateReview, AuthorizationIsNotIssuedForALaterGenerationThanTheVerifiedOne) {
  struct Case {
    const char* name;
    bool input_before_recreate;  // the verify input (observed fingerprint) read before Recreate too
  };
  const Case cases[] = {
      {"transcript of the previous generation", false},
      {"transcript and observed certificate of the previous generation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateWorld world;
    const Time now = Time::FromUnixSeconds(1'700'000'000);
    const std::int64_t verified_gen = world.host_agent.CurrentGeneration().gen;
    session::Transcript transcript = world.ClientTranscript(now);
    const Bytes key(world.client_key.public_key.begin(), world.client_key.public_key.end());
    Result<session::VerifyTranscriptInput> in = Fail(Error::New("not built"));
    if (c.input_before_recreate) {
      in = BuildVerifyTranscriptInput(world.host_agent, transcript, key, world.ClientSDP(), &world.replay,
                                      world.HostExpects(), now);
    }
    world.host_agent.Recreate();
    if (!c.input_before_recreate) {
      in = BuildVerifyTranscriptInput(world.host_agent, transcript, key, world.ClientSDP(), &world.replay,
                                      world.HostExpects(), now);
    }
    ASSERT_TRUE(in) << in.error().Text();
    auto auth = AuthorizeBridge(world.host_agent, *in, world.Lease(now));
    EXPECT_FALSE(auth) << "authorized generation " << auth->gen() << " on a transcript of generation " << verified_gen;
  }
}

}  // namespace
}  // namespace kiv::p2p::bridge
