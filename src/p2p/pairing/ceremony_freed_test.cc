// A whole pairing, access-device offer included, leaves neither the pairing secret nor w in freed
// memory. Runs on the scanning allocator of freed_scan_testing.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/pairing/accessdevice.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/spake2.h"
#include "p2p/pairing/window_testing.h"

namespace kiv::p2p::pairing {
namespace {

using ::kiv::testing::FreedMemoryScan;
using testing::kStart;
using testing::Pair;

// Every step of the ceremony on both sides, through the claim, then both sides closed and released.
void RunCeremony(Pair& p) {
  const Time t = kStart + std::chrono::seconds(1);
  auto offer = p.Exchanged(t);
  ASSERT_TRUE(offer) << offer.error().Text();
  const AccessDeviceRequest request = p.Request();
  auto sealed = p.win().SealAccessDeviceOffer(t, request);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto opened = p.client->OpenAccessDeviceOffer(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto device_sig = crypto::Ed25519Sign(p.device.secret_key, AccessDeviceRequestBytes(*opened));
  ASSERT_TRUE(device_sig);
  ASSERT_TRUE(p.win().VerifyAccessDeviceOffer(*device_sig, t, request));
  const Bytes sig = p.DeviceSig();
  auto accept = p.win().VerifyClaimOffer(t, p.opened.code.Rendezvous, testing::kPrincipal, p.device.public_key, sig);
  ASSERT_TRUE(accept) << accept.error().Text();
  p.win().Invalidate();
  p.client->Destroy();
  p.client.reset();
  p.opened.window.reset();
}

TEST(CeremonyFreed, LeavesNoCopyOfThePairingSecretInFreedMemory) {
  Pair p;
  std::array<std::byte, 8> secret{};
  ASSERT_EQ(p.opened.code.Secret.size(), secret.size());
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::byte>(p.opened.code.Secret[i]);
  FreedMemoryScan scan(secret);
  RunCeremony(p);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

// w as it enters the transcript (big-endian) and as the scalar arithmetic holds it.
TEST(CeremonyFreed, LeavesNoCopyOfWInFreedMemory) {
  for (bool big_endian : {true, false}) {
    Pair p;
    auto w = DeriveW(p.opened.code.Rendezvous, p.opened.code.Secret);
    ASSERT_TRUE(w);
    const Bytes pattern = big_endian ? WTTBytes(*w) : Bytes(w->View().begin(), w->View().end());
    FreedMemoryScan scan(pattern);
    RunCeremony(p);
    EXPECT_EQ(scan.Hits(), 0u) << (big_endian ? "big-endian w: " : "w: ") << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
