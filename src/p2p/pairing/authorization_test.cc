#include "p2p/pairing/authorization.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/authorization_testing.h"

namespace kiv::p2p::pairing {
namespace {

Bytes Seed(unsigned char first) {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(first + i);
  return s;
}

struct Keys {
  crypto::Ed25519KeyPair host = *crypto::Ed25519FromSeed(Secret(Seed(0x00)));
  crypto::Ed25519KeyPair device = *crypto::Ed25519FromSeed(Secret(Seed(0x81)));
};

AccessDeviceRequest Request(const Keys& k) {
  AccessDeviceRequest r;
  r.Capability = "host-access-device-v1";
  r.TransactionID = "txn-000000000001";
  r.Rendezvous = "rdv1";
  r.ExpiresAt = 1767225600;
  r.ExpectedRevision = 0;
  r.ExpectedHead = Bytes(32);
  r.Principal = "00000001-0000-4000-8000-000000000001:00000002-1111-4111-8111-000000000002";
  r.ConnectorPub = Bytes(k.host.public_key.begin(), k.host.public_key.end());
  r.HostID = hostid::deriveHostID(r.ConnectorPub);
  r.DevicePub = Bytes(k.device.public_key.begin(), k.device.public_key.end());
  r.Label = "Laptop";
  return r;
}

// testdata/authorization_vectors.py builds the same bytes from the layouts alone.
TEST(PairingAuthorization, BytesMatchTheIndependentOracle) {
  Keys k;
  const AccessDeviceRequest r = Request(k);
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(AccessDeviceRequestBytes(r))),
            "b2272dc2ad9273164dd52b736b25122323232cdfb98a51baf57596f7ca6ecbed");
  EXPECT_EQ(encoding::HexEncode(testing::SignWith(k.device.secret_key, AccessDeviceRequestBytes(r))),
            "e458e64352755f5051561cafc41fd89565dc5f99f69509b253638f940a279e63d27b47f190c70f66d50e199e330c239921cd579ee9d3df27c2f0502dc1d11e04");
  EXPECT_EQ(encoding::HexEncode(crypto::Sha256(
                ClaimBytes(kClaimClientDomain, r.Rendezvous, r.Principal, r.HostID, r.ConnectorPub, r.DevicePub))),
            "18b94a30b1aff5238f85e1add5295b6d748af47b91e06a8e8315b43b9f1dbea0");
}

TEST(PairingAuthorization, RequestRules) {
  Keys k;
  struct Case {
    const char* name;
    std::function<void(AccessDeviceRequest&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as made", [](AccessDeviceRequest&) {}, true},
      {"expected revision 2^53 - 2", [](AccessDeviceRequest& r) { r.ExpectedRevision = 9007199254740990ull; }, true},
      {"expected revision 2^53 - 1", [](AccessDeviceRequest& r) { r.ExpectedRevision = 9007199254740991ull; }, false},
      {"label of 128 bytes", [](AccessDeviceRequest& r) { r.Label = std::string(128, 'a'); }, true},
      {"label of 129 bytes", [](AccessDeviceRequest& r) { r.Label = std::string(129, 'a'); }, false},
      // One rule for every label a device pairs with: at most 128 bytes, and an access label.
      {"label of 128 characters in 256 bytes", [](AccessDeviceRequest& r) {
         r.Label.clear();
         for (int i = 0; i < 128; ++i) r.Label += "\u00e9";
       }, false},
      {"label with a TAB", [](AccessDeviceRequest& r) { r.Label = "Lap\ttop"; }, false},
      {"label with a zero-width space", [](AccessDeviceRequest& r) { r.Label = "Lap\u200btop"; }, false},
      {"label of invalid UTF-8", [](AccessDeviceRequest& r) { r.Label = "Lap\xfftop"; }, false},
      {"empty label", [](AccessDeviceRequest& r) { r.Label.clear(); }, true},
      {"expiry 0", [](AccessDeviceRequest& r) { r.ExpiresAt = 0; }, false},
      {"expiry 2^53", [](AccessDeviceRequest& r) { r.ExpiresAt = 9007199254740992ll; }, false},
      {"capability", [](AccessDeviceRequest& r) { r.Capability = "host-access-device-v2"; }, false},
      {"rendezvous of 5 bytes", [](AccessDeviceRequest& r) { r.Rendezvous = "rdv12"; }, false},
      {"short transaction id", [](AccessDeviceRequest& r) { r.TransactionID = "txn"; }, false},
      {"head of 31 bytes", [](AccessDeviceRequest& r) { r.ExpectedHead.pop_back(); }, false},
      {"principal", [](AccessDeviceRequest& r) { r.Principal = "someone"; }, false},
      {"host id not derived", [](AccessDeviceRequest& r) { r.HostID = "0123456789abcdefghjkmnpqrstvwxyz"; }, false},
      {"device key of 31 bytes", [](AccessDeviceRequest& r) { r.DevicePub.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    AccessDeviceRequest r = Request(k);
    c.change(r);
    EXPECT_EQ(ValidAccessDeviceRequest(r), c.ok) << c.name;
    // A valid request with all four signatures verifies; an invalid one never does.
    EXPECT_EQ(VerifyAccessDeviceAuthorization(testing::Authorize(r, k.host.secret_key, k.device.secret_key)), c.ok)
        << c.name;
  }
}

// Each signed member changed after signing, the request still valid: some signature fails.
TEST(PairingAuthorization, EverySignedMemberIsCovered) {
  Keys k;
  const AccessDeviceRequest r = Request(k);
  const AccessDeviceAuthorization good = testing::Authorize(r, k.host.secret_key, k.device.secret_key);
  ASSERT_TRUE(VerifyAccessDeviceAuthorization(good));
  const crypto::Ed25519KeyPair other = *crypto::Ed25519FromSeed(Secret(Seed(0x40)));
  const Bytes other_pub(other.public_key.begin(), other.public_key.end());
  struct Case {
    const char* name;
    std::function<void(AccessDeviceRequest&)> change;
  };
  const Case cases[] = {
      {"transaction id", [](AccessDeviceRequest& r) { r.TransactionID = "txn-000000000002"; }},
      {"rendezvous", [](AccessDeviceRequest& r) { r.Rendezvous = "rdv2"; }},
      {"expiry", [](AccessDeviceRequest& r) { r.ExpiresAt += 1; }},
      {"expected revision", [](AccessDeviceRequest& r) { r.ExpectedRevision = 1; }},
      {"expected head", [](AccessDeviceRequest& r) { r.ExpectedHead[0] = std::byte{1}; }},
      {"principal", [](AccessDeviceRequest& r) { r.Principal[0] = '1'; }},
      {"connector key and host id", [&](AccessDeviceRequest& r) {
         r.ConnectorPub = other_pub;
         r.HostID = hostid::deriveHostID(other_pub);
       }},
      {"device key", [&](AccessDeviceRequest& r) { r.DevicePub = other_pub; }},
      {"label", [](AccessDeviceRequest& r) { r.Label = "Laptoq"; }},
  };
  for (const Case& c : cases) {
    AccessDeviceAuthorization a = good;
    c.change(a.Request);
    ASSERT_TRUE(ValidAccessDeviceRequest(a.Request)) << c.name;
    EXPECT_NE(AccessDeviceRequestBytes(a.Request), AccessDeviceRequestBytes(r)) << c.name;
    EXPECT_FALSE(VerifyAccessDeviceAuthorization(a)) << c.name;
    // The two signatures over the request each fail on their own: the claim pair alone does not
    // cover the transaction, expiry, ledger position or label.
    AccessDeviceAuthorization device_only = testing::Authorize(a.Request, k.host.secret_key, k.device.secret_key);
    device_only.DeviceSignature = good.DeviceSignature;
    EXPECT_FALSE(VerifyAccessDeviceAuthorization(device_only)) << c.name;
    AccessDeviceAuthorization host_only = testing::Authorize(a.Request, k.host.secret_key, k.device.secret_key);
    host_only.HostSignature = good.HostSignature;
    EXPECT_FALSE(VerifyAccessDeviceAuthorization(host_only)) << c.name;
  }
}

TEST(PairingAuthorization, EachOfTheFourSignaturesCounts) {
  Keys k;
  const AccessDeviceRequest r = Request(k);
  const AccessDeviceAuthorization good = testing::Authorize(r, k.host.secret_key, k.device.secret_key);
  ASSERT_TRUE(VerifyAccessDeviceAuthorization(good));
  const auto claim = [&](std::string_view domain) {
    return ClaimBytes(domain, r.Rendezvous, r.Principal, r.HostID, r.ConnectorPub, r.DevicePub);
  };
  struct Case {
    const char* name;
    std::function<void(AccessDeviceAuthorization&)> change;
  };
  const Case cases[] = {
      {"device signature by the host", [&](AccessDeviceAuthorization& a) {
         a.DeviceSignature = testing::SignWith(k.host.secret_key, AccessDeviceRequestBytes(r));
       }},
      {"host signature by the device", [&](AccessDeviceAuthorization& a) {
         a.HostSignature = testing::SignWith(k.device.secret_key, AccessDeviceRequestBytes(r));
       }},
      {"claim under the connector domain", [&](AccessDeviceAuthorization& a) {
         a.ClaimSignature = testing::SignWith(k.device.secret_key, claim(kClaimConnectorDomain));
       }},
      {"acceptance made by the device key", [&](AccessDeviceAuthorization& a) {
         a.AcceptSignature = testing::SignWith(k.device.secret_key, claim(kClaimConnectorDomain));
       }},
      {"request changed after signing", [](AccessDeviceAuthorization& a) { a.Request.Label = "Other"; }},
      {"empty claim signature", [](AccessDeviceAuthorization& a) { a.ClaimSignature.clear(); }},
  };
  for (const Case& c : cases) {
    AccessDeviceAuthorization a = good;
    c.change(a);
    EXPECT_FALSE(VerifyAccessDeviceAuthorization(a)) << c.name;
  }
  EXPECT_TRUE(Is(VerifyClaim(r.DevicePub, kClaimClientDomain, good.AcceptSignature, r.Rendezvous, r.Principal,
                             r.HostID, r.ConnectorPub, r.DevicePub)
                     .error(),
                 ErrPairingFailed()));
}

}  // namespace
}  // namespace kiv::p2p::pairing
