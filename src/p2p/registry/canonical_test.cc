#include "p2p/registry/canonical.h"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::p2p::registry {
namespace {

Bytes B(std::string_view s) {
  ByteView v = AsBytes(s);
  return Bytes(v.begin(), v.end());
}

HostAccessEvent Enroll() {
  HostDeviceGrant g;
  g.Principal = "p";
  g.HostID = "h";
  g.ConnectorPub = B("c");
  g.DeviceID = "d";
  g.DevicePub = B("k");
  g.EnrollmentID = "e";
  g.Revision = 1;
  g.Rights = "connect";
  g.Signature = B("s");
  HostAccessEvent e;
  e.Principal = "p";
  e.HostID = "h";
  e.ConnectorPub = B("c");
  e.Revision = 1;
  e.PreviousHead = Bytes(32, std::byte{0});
  e.Operation = "enroll";
  e.TransactionID = "e";
  e.DeviceID = "d";
  e.EnrollmentID = "e";
  e.Grant.emplace(g);
  e.Signature = B("s");
  return e;
}

HostAccessEvent Revoke() {
  HostAccessEvent e = Enroll();
  e.Revision = 2;
  e.PreviousHead = B("p");
  e.Operation = "revoke";
  e.TransactionID = "t";
  e.At.emplace("2026-01-01T00:00:00Z");
  e.Grant.reset();
  return e;
}

std::string Hex(const crypto::Sha256Digest& d) { return encoding::HexEncode(d); }

// The hashes come from testdata/event_hash.py, written from the layout alone.
TEST(RegistryCanonical, EventHashesMatchTheIndependentOracle) {
  EXPECT_EQ(Hex(HostEventHash(Enroll())),
            "9366b0dddb820312547fea88f13868e54fa703e941ff6e24478b5dffa80f028d");
  EXPECT_EQ(Hex(HostEventHash(Revoke())),
            "86d0738425a88479c1a505d3abe76b97f378f565f9f8291047a75cc44c377a1d");
}

TEST(RegistryCanonical, SignaturesAndOptionalTimesCount) {
  HostAccessEvent e = Enroll();
  Bytes base = HostEventBytes(e);
  HostAccessEvent own_sig = e;
  own_sig.Signature = B("z");
  EXPECT_EQ(HostEventBytes(own_sig), base);  // an event's own signature is not in its bytes
  EXPECT_NE(HostEventHash(own_sig), HostEventHash(e));
  HostAccessEvent grant_sig = e;
  grant_sig.Grant->Signature = B("z");
  EXPECT_NE(HostEventBytes(grant_sig), base);  // the embedded grant's is
  HostAccessEvent empty_time = e;
  empty_time.At.emplace("");
  EXPECT_NE(HostEventBytes(empty_time), base);  // present but empty differs from absent
}

}  // namespace
}  // namespace kiv::p2p::registry
