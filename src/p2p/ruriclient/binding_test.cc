#include "p2p/ruriclient/binding.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/registry/ledger_testing.h"

#ifndef KIV_BINDING_ORACLE
#error "KIV_BINDING_ORACLE must name testdata/binding_oracle.py"
#endif

namespace kiv::p2p::ruriclient {
namespace {

using registry::testing::DevicePub;
using registry::testing::Id;
using registry::testing::KeyFromSeed;
using registry::testing::Principal;
using registry::testing::TestHost;
using registry::testing::TestKey;

std::string Hex(ByteView b) { return encoding::HexEncode(b); }

// The independent generator's values, one "name hex" line each; empty when it did not run, so
// tests asserting on a name fail.
std::map<std::string, std::string> Oracle() {
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen("/usr/bin/python3 " KIV_BINDING_ORACLE, "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return {};
  std::istringstream lines(text);
  for (std::string name, value; lines >> name >> value;) out[name] = value;
  return out;
}

TEST(BindingBytesTest, BytesAndSignatureEqualTheIndependentGenerator) {
  auto want = Oracle();
  ASSERT_FALSE(want.empty()) << "the generator did not run (/usr/bin/python3, python3-cryptography)";
  EXPECT_EQ(Hex(BindingBytes("", "", {}, "", 1)), want["empty"]);
  EXPECT_EQ(Hex(BindingBytes("", "", {}, "", -1)), want["before-epoch"]);
  Bytes connector;
  for (int i = 0; i < 32; ++i) connector.push_back(static_cast<std::byte>(i));
  const std::string host = "0123456789abcdefghjkmnpqrstvwxyz";
  const std::string principal = "principal-\xc3\xa9";
  EXPECT_EQ(Hex(BindingBytes(principal, host, connector, "windows", 1'800'000'000)), want["full"]);
  const TestKey device = KeyFromSeed(0x90);
  const Bytes sig = SignBinding(device.priv, principal, host, connector, "windows", 1'800'000'000);
  EXPECT_EQ(Hex(sig), want["full-sig"]);
  EXPECT_TRUE(VerifyBindingSig(device.pub, sig, principal, host, connector, "windows", 1'800'000'000));
}

TEST(BindingBytesTest, LabelThenFourFramedFieldsThenTheTimeBigEndian) {
  const Bytes key = {std::byte{0xAA}, std::byte{0xBB}};
  // Built by hand: the bare label, each field's 8-byte little-endian length, the time as 8
  // bytes big-endian.
  const std::string want = Hex(AsBytes("kiv-binding-v1")) +       // label
                           "0100000000000000" "70" +              // "p"
                           "0200000000000000" "6869" +            // "hi"
                           "0200000000000000" "aabb" +            // key
                           "0000000000000000" +                   // empty host OS
                           "0000000065f2a1b3";                    // 1710399923
  EXPECT_EQ(Hex(BindingBytes("p", "hi", key, "", 1710399923)), want);
  // A time before the epoch is its two's complement, not refused.
  const Bytes before = BindingBytes("p", "hi", key, "", -1);
  EXPECT_EQ(Hex(ByteView(before).last(8)), "ffffffffffffffff");
}

TEST(BindingBytesTest, SignBindingSignsTheBytesWithA64ByteKeyOnly) {
  const TestKey device = KeyFromSeed(0x90);
  const Bytes host = KeyFromSeed(0).pub;
  const Bytes sig = SignBinding(device.priv, Principal(1), "host", host, "windows", 1'800'000'000);
  ASSERT_EQ(sig.size(), crypto::kEd25519SignatureSize);
  EXPECT_TRUE(crypto::Ed25519Verify(device.pub, BindingBytes(Principal(1), "host", host, "windows", 1'800'000'000), sig));
  EXPECT_FALSE(crypto::Ed25519Verify(device.pub, BindingBytes(Principal(1), "host", host, "windows", 1'800'000'001), sig));

  const Secret seed_only(ByteView(device.priv.View()).first(32));
  const Secret long_key(Bytes(65, std::byte{1}));
  EXPECT_TRUE(SignBinding(seed_only, Principal(1), "host", host, "windows", 1).empty());
  EXPECT_TRUE(SignBinding(long_key, Principal(1), "host", host, "windows", 1).empty());
  EXPECT_TRUE(SignBinding(Secret(), Principal(1), "host", host, "windows", 1).empty());
}

TEST(BindingBytesTest, EmptyFieldsAreZeroLengthsAlone) {
  // The tag's 14 bytes, four zero lengths of 8 bytes, then the time 1.
  const Bytes b = BindingBytes("", "", {}, "", 1);
  ASSERT_EQ(b.size(), 54U);
  EXPECT_EQ(Hex(b), Hex(AsBytes("kiv-binding-v1")) + std::string(64, '0') + "0000000000000001");
}

TEST(BindingBytesTest, VerifyBindingSigAcceptsOnlyTheDeviceSignatureOfTheseFields) {
  const TestKey device = KeyFromSeed(0x90);
  const Bytes host = KeyFromSeed(0).pub;
  const Bytes sig = SignBinding(device.priv, Principal(1), "host", host, "windows", 1'800'000'000);
  ASSERT_EQ(sig.size(), crypto::kEd25519SignatureSize);
  EXPECT_TRUE(VerifyBindingSig(device.pub, sig, Principal(1), "host", host, "windows", 1'800'000'000));

  Bytes long_pub = device.pub;
  long_pub.push_back(std::byte{0});
  Bytes long_sig = sig;
  long_sig.push_back(std::byte{0});
  Bytes flipped = sig;
  flipped[63] ^= std::byte{0x01};
  struct Case {
    const char* name;
    Bytes pub;
    Bytes sig;
    std::string host_os;
    std::int64_t paired_at;
  };
  const std::vector<Case> cases = {
      {"33-byte key", long_pub, sig, "windows", 1'800'000'000},
      {"31-byte key", Bytes(device.pub.begin(), device.pub.end() - 1), sig, "windows", 1'800'000'000},
      {"another key", KeyFromSeed(0x91).pub, sig, "windows", 1'800'000'000},
      {"65-byte signature", device.pub, long_sig, "windows", 1'800'000'000},
      {"63-byte signature", device.pub, Bytes(sig.begin(), sig.end() - 1), "windows", 1'800'000'000},
      {"empty signature", device.pub, {}, "windows", 1'800'000'000},
      {"signature changed", device.pub, flipped, "windows", 1'800'000'000},
      {"another host OS", device.pub, sig, "linux", 1'800'000'000},
      {"another time", device.pub, sig, "windows", 1'800'000'001},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VerifyBindingSig(c.pub, c.sig, Principal(1), "host", host, c.host_os, c.paired_at)) << c.name;
  }
  // Moving a byte across the principal and host id fields changes the framed bytes.
  const std::string p = Principal(1);
  EXPECT_FALSE(VerifyBindingSig(device.pub, sig, p.substr(0, p.size() - 1), p.substr(p.size() - 1) + "host", host,
                                "windows", 1'800'000'000));
}

// One committed, receipted and acknowledged enrollment of device 3, and the inputs that check it.
struct Evidence {
  TestHost h;
  TestKey signal = KeyFromSeed(0x40);
  std::string principal = Principal(7);
  std::string transaction = Id("enroll", 3);
  AccessDeviceBundleCheck check;

  Evidence() {
    registry::HostAccessEvent e = h.Enroll(h.New(principal), DevicePub(3), transaction, "2026-02-03T04:05:06Z");
    check.Bundle.Event = e;
    check.Bundle.Receipt = registry::testing::SignReceipt(e, signal);
    check.Bundle.Acknowledgment.emplace(*registry::SignHostAcknowledgment(h.key.priv, e, check.Bundle.Receipt));
    check.DevicePub = DevicePub(3);
    check.SignalPub = signal.pub;
  }
  Status Validate() const { return ValidateAccessDeviceBundle(principal, h.host_id, h.key.pub, transaction, check); }
};

TEST(ValidateAccessDeviceBundleTest, ACompleteBundleForThisDevicePasses) {
  Evidence ev;
  EXPECT_TRUE(ev.Validate());
}

TEST(ValidateAccessDeviceBundleTest, EveryMissingOrMismatchedPieceIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Evidence&)> spoil;
  };
  const TestKey other_signal = KeyFromSeed(0x60);
  const std::vector<Case> cases = {
      {"no grant", [](Evidence& e) { e.check.Bundle.Event.Grant.reset(); }},
      {"empty transaction id", [](Evidence& e) { e.transaction.clear(); }},
      {"another transaction id", [](Evidence& e) { e.transaction = Id("enroll", 4); }},
      {"another device key", [](Evidence& e) { e.check.DevicePub = DevicePub(4); }},
      {"no acknowledgment", [](Evidence& e) { e.check.Bundle.Acknowledgment.reset(); }},
      {"another principal", [](Evidence& e) { e.principal = Principal(8); }},
      {"another host id", [](Evidence& e) { e.h.host_id[0] = e.h.host_id[0] == 'a' ? 'b' : 'a'; }},
      {"another connector key", [](Evidence& e) { e.h.key.pub = KeyFromSeed(0x20).pub; }},
      {"event signature spoilt",
       [](Evidence& e) { e.check.Bundle.Event.Signature[0] ^= std::byte{1}; }},
      {"receipt under another key", [&](Evidence& e) { e.check.SignalPub = other_signal.pub; }},
      {"receipt key of 31 bytes", [](Evidence& e) { e.check.SignalPub.pop_back(); }},
      {"receipt signature spoilt", [](Evidence& e) { e.check.Bundle.Receipt.Signature[5] ^= std::byte{1}; }},
      {"receipt for another revision", [](Evidence& e) { e.check.Bundle.Receipt.Revision += 1; }},
      {"acknowledgment signature spoilt",
       [](Evidence& e) { e.check.Bundle.Acknowledgment->Signature[9] ^= std::byte{1}; }},
      {"acknowledgment of another receipt",
       [](Evidence& e) { e.check.Bundle.Acknowledgment->ReceiptHash[0] ^= std::byte{1}; }},
  };
  for (const Case& c : cases) {
    Evidence ev;
    c.spoil(ev);
    Status s = ev.Validate();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrIncompleteAccessDeviceReceipt())) << c.name;
    EXPECT_EQ(s.error().Text(), "ruri: incomplete or mismatched access-device receipt") << c.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruriclient
