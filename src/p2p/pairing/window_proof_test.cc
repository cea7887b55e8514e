// The window of the longest lifetime, the bytes the host signs to register it, and the digest that
// names an enrolment request for the owner's local approval; the byte forms against what
// testdata/window_vectors.py prints from their layouts alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/pairing/window.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT

std::string Hex(ByteView b) { return encoding::HexEncode(b); }

TEST(PairingWindowProofBytes, MatchTheOracle) {
  const Bytes small = PairingWindowProofBytes(*encoding::HexDecode("0102"), "h", "7K3M", 1);
  EXPECT_EQ(small.size(), 61u);
  EXPECT_EQ(Hex(small),
            "6b69762d7061697277696e2d7631020000000000000001020100000000000000680400000000000000374b334d08000000000000"
            "000000000000000001");
  Bytes nonce(32);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::byte>(i);
  EXPECT_EQ(Hex(PairingWindowProofBytes(nonce, "4kvettpbzr80kg1gtz55cz1ks943148m", "7K3M", 1'800'000'600)),
            "6b69762d7061697277696e2d76312000000000000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
            "1e1f2000000000000000346b7665747470627a7238306b673167747a3535637a316b733934333134386d0400000000000000374b"
            "334d0800000000000000000000006b49d458");
}

TEST(PairingWindowProofBytes, EmptyItemsKeepTheirZeroLengths) {
  const Bytes b = PairingWindowProofBytes({}, "", "", 0);
  ASSERT_EQ(b.size(), 14u + 8 + 8 + 8 + 16);
  EXPECT_EQ(Hex(b), Hex(AsBytes("kiv-pairwin-v1")) + std::string(48, '0') + "0800000000000000" + std::string(16, '0'));
}

AccessDeviceRequest Request() {
  AccessDeviceRequest r;
  r.Capability = "host-access-device-v1";
  r.TransactionID = "tx-0123456789abcdef";
  r.Rendezvous = "7K3M";
  r.ExpiresAt = 1'800'000'600;
  r.ExpectedRevision = 4;
  r.ExpectedHead = Bytes(32, std::byte{0x11});
  r.Principal = std::string(kPrincipal);
  r.HostID = "4kvettpbzr80kg1gtz55cz1ks943148m";
  r.ConnectorPub = Bytes(32, std::byte{0x22});
  r.DevicePub = Bytes(32, std::byte{0x33});
  r.Label = "Laptop";
  return r;
}

TEST(AccessDeviceRequestDigest, MatchesTheOracleAndDependsOnEveryMember) {
  const AccessDeviceRequest base = Request();
  const std::string digest = Hex(AccessDeviceRequestDigest(base));
  EXPECT_EQ(digest, "8fc18091848bf448de462f49a7fd85ccc7f767402dd995df5e89307e31786398");
  struct Case {
    const char* name;
    std::function<void(AccessDeviceRequest&)> change;
  };
  const Case cases[] = {
      {"capability", [](auto& r) { r.Capability += "x"; }},
      {"transaction", [](auto& r) { r.TransactionID[0] = 'u'; }},
      {"rendezvous", [](auto& r) { r.Rendezvous = "7K3N"; }},
      {"expiry", [](auto& r) { r.ExpiresAt += 1; }},
      {"revision", [](auto& r) { r.ExpectedRevision += 1; }},
      {"head", [](auto& r) { r.ExpectedHead[31] = std::byte{0x12}; }},
      {"principal", [](auto& r) { r.Principal[0] = '1'; }},
      {"host id", [](auto& r) { r.HostID[0] = '5'; }},
      {"connector key", [](auto& r) { r.ConnectorPub[0] = std::byte{0}; }},
      {"device key", [](auto& r) { r.DevicePub[0] = std::byte{0}; }},
      {"label by one character", [](auto& r) { r.Label = "Laptoq"; }},
      {"the two keys swapped", [](auto& r) { std::swap(r.ConnectorPub, r.DevicePub); }},
      {"a byte moved between items", [](auto& r) {
         r.Label = "aptop";
         r.DevicePub.push_back(std::byte{'L'});
       }},
  };
  for (const Case& c : cases) {
    AccessDeviceRequest r = base;
    c.change(r);
    EXPECT_NE(Hex(AccessDeviceRequestDigest(r)), digest) << c.name;
  }
}

TEST(NewWindow, LastsSixHundredSecondsForTheKeysHost) {
  const crypto::Ed25519KeyPair key = KeyFromSeed(0x20);
  Window::Opened opened = NewWindow(key.secret_key, kStart, "ignored", "1.4.0", "linux", "Lab Box", {"rdp", "vnc"},
                                    "linux");
  ASSERT_TRUE(opened.window);
  EXPECT_EQ(opened.window->HostID(), DeriveHostID(key.public_key)) << "the id comes from the key";
  EXPECT_EQ(opened.window->State(), WindowState::kOpen);
  EXPECT_EQ(opened.code.Typed.size(), 14u);
  EXPECT_EQ(opened.code.QR.rfind(kQRPrefix, 0), 0u);
  // The invitation ends with the window, 600 s on: it may be shortened to that time, not beyond.
  EXPECT_FALSE(opened.window->LimitInvitationUntil(kStart + std::chrono::seconds(601)));
  EXPECT_TRUE(opened.window->LimitInvitationUntil(kStart + std::chrono::seconds(600)));
  Window::Opened other = NewWindow(key.secret_key, kStart, "", "", "", "", {}, "");
  EXPECT_NE(other.code.Secret, opened.code.Secret) << "each window mints its own code";
}

}  // namespace
}  // namespace kiv::p2p::pairing
