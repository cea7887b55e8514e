#include "p2p/registry/receipts.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::p2p::registry {
namespace {

using testing::DevicePub;
using testing::Id;
using testing::KeyFromSeed;
using testing::Principal;
using testing::SignReceipt;
using testing::TestHost;

struct Chain {
  TestHost h;
  HostAccessState s0 = h.New(Principal(1));
  HostAccessEvent enroll = h.Enroll(s0, DevicePub(1), Id("enroll", 1), "2026-01-02T03:04:05Z");
  HostAccessState s1 = *ApplyHostAccess(s0, enroll);
  HostAccessEvent revoke = h.Revoke(s1, enroll.DeviceID, enroll.EnrollmentID, Id("revoke", 2));
  testing::TestKey signal = KeyFromSeed(0x40);
};

std::string Hex(ByteView b) { return encoding::HexEncode(b); }

// testdata/ledger_vectors.py computes the same records from the layouts alone.
TEST(RegistryReceipts, MatchTheIndependentOracle) {
  Chain c;
  EXPECT_EQ(Hex(HostGrantHash(*c.enroll.Grant)), "90085a877c5376f3ce1dc972b64eec93fabbb7cceb2faa0dbc0ae6466f5ce6f9");
  HostAccessReceipt r = SignReceipt(c.enroll, c.signal);
  EXPECT_EQ(Hex(ReceiptHash(r)), "bab3538c50824f4a7298ca3084e333918cee182fcdb401e806303ab0628fee73");
  Result<HostAccessAcknowledgment> a = SignHostAcknowledgment(c.h.key.priv, c.enroll, r);
  ASSERT_TRUE(a);
  EXPECT_EQ(Hex(a->Signature),
            "6623b5bb9929ad4f56666b3bf7078f8a77e0068cd717c4f2b559bbeac0754c9e5831eccdf36ceb44d0520bf441e0fafd9cdb5054a1bf815685f6eb1cf1016601");
}

TEST(RegistryReceipts, VerifyHostReceipt) {
  Chain c;
  const HostAccessReceipt good = SignReceipt(c.enroll, c.signal);
  ASSERT_TRUE(VerifyHostReceipt(c.signal.pub, good, c.enroll));
  const HostAccessReceipt of_revoke = SignReceipt(c.revoke, c.signal);
  EXPECT_TRUE(of_revoke.GrantHash.empty());
  EXPECT_TRUE(VerifyHostReceipt(c.signal.pub, of_revoke, c.revoke));

  // A receipt signed by another key, even one whose own signalPub matches its signature.
  const testing::TestKey other = KeyFromSeed(0x60);
  const HostAccessReceipt foreign = SignReceipt(c.enroll, other);
  EXPECT_TRUE(VerifyHostReceipt(other.pub, foreign, c.enroll));
  EXPECT_FALSE(VerifyHostReceipt(c.signal.pub, foreign, c.enroll));

  struct Case {
    const char* name;
    std::function<void(HostAccessReceipt&)> change;
  };
  const Case cases[] = {
      {"enroll receipt without a grant hash", [](HostAccessReceipt& r) { r.GrantHash.clear(); }},
      {"wrong grant hash", [](HostAccessReceipt& r) { r.GrantHash[0] ^= std::byte{1}; }},
      {"wrong event hash", [](HostAccessReceipt& r) { r.EventHash[0] ^= std::byte{1}; }},
      {"revision", [](HostAccessReceipt& r) { r.Revision = 2; }},
      {"transaction id", [](HostAccessReceipt& r) { r.TransactionID = Id("other", 3); }},
      {"enrollment id", [](HostAccessReceipt& r) { r.EnrollmentID = Id("other", 3); }},
      {"device id", [](HostAccessReceipt& r) { r.DeviceID = DeviceID(DevicePub(2)); }},
      {"principal", [](HostAccessReceipt& r) { r.Principal = Principal(2); }},
      {"host id", [](HostAccessReceipt& r) { r.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }},
  };
  for (const Case& k : cases) {
    HostAccessReceipt r = good;
    k.change(r);
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(c.signal.priv, HostReceiptBytes(r));
    r.Signature = Bytes(sig->begin(), sig->end());
    EXPECT_FALSE(VerifyHostReceipt(c.signal.pub, r, c.enroll)) << k.name;
  }
  HostAccessReceipt tampered = good;
  tampered.Signature[1] ^= std::byte{1};
  EXPECT_FALSE(VerifyHostReceipt(c.signal.pub, tampered, c.enroll));
  EXPECT_FALSE(VerifyHostReceipt(Bytes(31), good, c.enroll));
  // A revoke receipt carrying a grant hash.
  HostAccessReceipt revoke_with_hash = of_revoke;
  revoke_with_hash.GrantHash = good.GrantHash;
  EXPECT_FALSE(VerifyHostReceipt(c.signal.pub, revoke_with_hash, c.revoke));
}

TEST(RegistryReceipts, VerifyHostAcknowledgment) {
  Chain c;
  const HostAccessReceipt r = SignReceipt(c.enroll, c.signal);
  const HostAccessAcknowledgment a = *SignHostAcknowledgment(c.h.key.priv, c.enroll, r);
  const std::string p = c.s0.Principal;
  ASSERT_TRUE(VerifyHostAcknowledgment(p, c.h.host_id, c.h.key.pub, a, c.enroll, r));

  // A receipt hash computed without the receipt's signature.
  HostAccessAcknowledgment unsigned_hash = a;
  crypto::Sha256Digest d = crypto::Sha256(HostReceiptBytes(r));
  unsigned_hash.ReceiptHash = Bytes(d.begin(), d.end());
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(c.h.key.priv, HostAcknowledgmentBytes(unsigned_hash));
  unsigned_hash.Signature = Bytes(sig->begin(), sig->end());
  EXPECT_FALSE(VerifyHostAcknowledgment(p, c.h.host_id, c.h.key.pub, unsigned_hash, c.enroll, r));
  // Another authority, another event, another receipt, a forged signature.
  EXPECT_FALSE(VerifyHostAcknowledgment(Principal(2), c.h.host_id, c.h.key.pub, a, c.enroll, r));
  EXPECT_FALSE(VerifyHostAcknowledgment(p, c.h.host_id, c.h.key.pub, a, c.revoke, SignReceipt(c.revoke)));
  HostAccessReceipt other = r;
  other.Signature[0] ^= std::byte{1};
  EXPECT_FALSE(VerifyHostAcknowledgment(p, c.h.host_id, c.h.key.pub, a, c.enroll, other));
  HostAccessAcknowledgment forged = a;
  forged.Signature[0] ^= std::byte{1};
  EXPECT_FALSE(VerifyHostAcknowledgment(p, c.h.host_id, c.h.key.pub, forged, c.enroll, r));

  // Signing refuses a short key, a key of another host and a receipt of another event.
  EXPECT_TRUE(Is(SignHostAcknowledgment(Secret(Bytes(32)), c.enroll, r).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(SignHostAcknowledgment(KeyFromSeed(0x20).priv, c.enroll, r).error(), ErrInvalidAuthority()));
  EXPECT_TRUE(Is(SignHostAcknowledgment(c.h.key.priv, c.enroll, SignReceipt(c.revoke)).error(), ErrInvalidAuthority()));
}

TEST(RegistryReceipts, ValidExpiredAccessAbort) {
  Chain c;
  ASSERT_TRUE(ValidExpiredAccessAbort(c.enroll, c.revoke));
  EXPECT_FALSE(ValidExpiredAccessAbort(c.revoke, c.enroll));
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, c.enroll));
  // Two revisions after the enroll.
  HostAccessState s2 = *ApplyHostAccess(c.s1, c.h.Enroll(c.s1, DevicePub(2), Id("enroll", 2)));
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, c.h.Revoke(s2, c.enroll.DeviceID, c.enroll.EnrollmentID, Id("revoke", 3))));
  // A previous head that is not the enroll's hash.
  HostAccessEvent wrong_head = c.revoke;
  wrong_head.PreviousHead = Bytes(32, std::byte{1});
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, c.h.Sign(wrong_head)));
  // Another enrollment id, another device.
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, c.h.Revoke(c.s1, c.enroll.DeviceID, Id("enroll", 9), Id("revoke", 2))));
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, c.h.Revoke(c.s1, DeviceID(DevicePub(2)), c.enroll.EnrollmentID, Id("revoke", 2))));
  // Signed for another authority.
  TestHost other;
  other.key = KeyFromSeed(0x20);
  other.host_id = hostid::deriveHostID(other.key.pub);
  HostAccessEvent foreign = c.revoke;
  foreign.HostID = other.host_id;
  foreign.ConnectorPub = other.key.pub;
  EXPECT_FALSE(ValidExpiredAccessAbort(c.enroll, other.Sign(foreign)));
}

}  // namespace
}  // namespace kiv::p2p::registry
