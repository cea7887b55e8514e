// The connector key leaves no copy of its seed in freed memory while the settings are checked
// and copied and a request is signed with it. Runs on the scanning allocator of
// freed_scan_testing.
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/hostadapter/management.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::hostadapter {
namespace {

namespace av = ruzozaractivationv1;
namespace avt = ruzozaractivationv1::testing;
using ::kiv::testing::FreedMemoryScan;

TEST(HostKeyFreed, CheckingCopyingAndSigningLeaveNoCopyOfTheSeed) {
  const crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  FakeClock clock(Time::FromUnixSeconds(static_cast<std::int64_t>(avt::kIssuedAt)));
  FreedMemoryScan scan(key.secret_key.View().first(crypto::kEd25519SeedSize));
  {
    SupervisorConfig in = testing::Settings(clock, "wss://127.0.0.1:4443/", std::make_shared<testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(), *outbound::Policy::New({}));
    in.HostPriv = ClonedSecret(key.secret_key.View());
    auto out = normalize(in);
    ASSERT_TRUE(out) << out.error().Text();
    SupervisorConfig copy = *out;
    // A challenge to this host, as the service signs it.
    const std::string text =
        avt::ServerSigned(avt::With(avt::kChallengeJSON, "value/hostId", json::Value(copy.HostID)), avt::kCurrentKID,
                          avt::kServerCurrentSeedHex);
    av::Value challenge = avt::Must("message", text);
    auto proof = av::CaptureVerifiedChallenge(challenge, avt::kIssuedAt, 1, copy.ActivationPins);
    ASSERT_TRUE(proof) << proof.error().Text();
    management channel(nullptr, std::move(challenge), std::move(*proof), copy);
    for (int i = 0; i < 2; ++i) {
      auto built = channel.request("read", std::nullopt);
      ASSERT_TRUE(built) << built.error().Text();
      EXPECT_TRUE(av::VerifyRequest(built->request, key.public_key));
    }
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
