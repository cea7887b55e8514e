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
