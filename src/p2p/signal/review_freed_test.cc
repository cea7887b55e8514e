// Demonstrations for review: what the signalling records and the transcript signer leave in
// freed memory. This binary runs on the scanning allocator and tests nothing else.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto/crypto.h"
#include "base/secret/freed_scan_testing.h"
#include "p2p/session/transcript.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::signal {
namespace {

const std::string kToken = "SIGNALLING-BEARER-TOKEN-0123456789abcdef";
const std::string kCredential = "TURN-CREDENTIAL-0123456789abcdef";

// The bearer token of a Hello: decoded, encoded and dropped.
TEST(ReviewTest, HelloLeavesNoTokenInFreedMemory) {
  std::string frame = R"({"v":1,"type":"hello","token":")" + kToken + "\"}";
  kiv::testing::FreedMemoryScan scan(AsBytes(kToken));
  {
    auto hello = Unmarshal<Hello>(frame);
    ASSERT_TRUE(hello);
    auto bytes = Marshal(*hello);
    ASSERT_TRUE(bytes);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

// The TURN credential of a connect-ok: decoded and dropped.
TEST(ReviewTest, ConnectOKLeavesNoTurnCredentialInFreedMemory) {
  std::string frame = R"({"v":1,"type":"connect-ok","gen":1,"turn":{"urls":["turns:relay.test:443"],"username":"u","credential":")" +
                      kCredential + R"(","ttlSec":60}})";
  kiv::testing::FreedMemoryScan scan(AsBytes(kCredential));
  {
    auto ok = Unmarshal<ConnectOK>(frame);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->Turn);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

// The transcript signer's private key, kept in a Secret by the caller.
TEST(ReviewTest, SignTranscriptLeavesNoPrivateKeyInFreedMemory) {
  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x40 + i);
  auto key = crypto::Ed25519FromSeed(Secret(seed));
  ASSERT_TRUE(key);
  session::TranscriptClaims claims{1,      "0123456789abcdef0123456789abcdef", 1, "client", std::string(64, 'a'),
                                   "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210",
                                   "0123456789abcdefghjkmnpqrstvwxyz", "rdp", 1000, 1120};
  kiv::testing::FreedMemoryScan scan(seed);
  {
    auto t = session::SignTranscript(key->secret_key, claims);
    ASSERT_TRUE(t) << t.error().Text();
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::signal
