#include "p2p/signal/proofs.h"

#include <string>

#include <gtest/gtest.h>

#include "p2p/registry/canonical.h"

namespace kiv::p2p::signal {
namespace {

std::string S(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string Le(std::uint8_t n) { return std::string(1, static_cast<char>(n)) + std::string(7, '\0'); }

TEST(SignalProofs, WindowProofLayout) {
  Bytes b = AccessDeviceWindowProofBytes({}, "h", "r", 1);
  const std::string want = std::string("ruzozar/access-device-window/v1") + Le(0) + Le(1) + "h" +
                           Le(1) + "r" + Le(8) + std::string(7, '\0') + "\x01" + Le(21) +
                           "host-access-device-v1";
  EXPECT_EQ(b.size(), 102u);
  EXPECT_EQ(S(b), want);
}

TEST(SignalProofs, CapabilityProofDiffersOnlyInItsLabel) {
  Bytes nonce{std::byte{1}, std::byte{2}};
  std::string window = S(AccessDeviceWindowProofBytes(nonce, "host", "rdvz", 0x0102030405060708));
  std::string cap = S(AccessDeviceSignalProofBytes(nonce, "host", "rdvz", 0x0102030405060708));
  const std::string wl = "ruzozar/access-device-window/v1";
  const std::string cl = "ruzozar/access-device-capability/v1";
  ASSERT_EQ(window.substr(0, wl.size()), wl);
  ASSERT_EQ(cap.substr(0, cl.size()), cl);
  EXPECT_EQ(window.substr(wl.size()), cap.substr(cl.size()));
  // The expiry is big-endian inside its little-endian length.
  EXPECT_NE(window.find(Le(8) + "\x01\x02\x03\x04\x05\x06\x07\x08"), std::string::npos);
}

TEST(SignalProofs, WatchProofLayout) {
  Bytes nonce{std::byte{0xaa}};
  Bytes b = AccessDeviceWatchProofBytes(nonce, "pr", "h", "", "enr", 0xffffffffffffffffu);
  const std::string want = std::string("ruzozar/access-device-watch/v1") + Le(1) + "\xaa" + Le(2) +
                           "pr" + Le(1) + "h" + Le(0) + Le(3) + "enr" + Le(8) +
                           std::string(8, '\xff');
  EXPECT_EQ(S(b), want);
}

TEST(SignalProofs, SyncProofCarriesTheEventHeadHash) {
  registry::HostAccessEvent event;
  event.Operation = "revoke";
  event.Signature = Bytes(64, std::byte{1});
  Bytes nonce(32, std::byte{9});
  Bytes b = AccessDeviceSyncProofBytes(nonce, event);
  crypto::Sha256Digest head = registry::HostEventHash(event);
  const std::string want = std::string("ruzozar/access-device-sync/v1") + Le(32) +
                           std::string(32, '\x09') + Le(32) +
                           std::string(reinterpret_cast<const char*>(head.data()), head.size());
  EXPECT_EQ(S(b), want);
  event.Signature[0] = std::byte{2};  // the head hash covers the event's signature
  EXPECT_NE(AccessDeviceSyncProofBytes(nonce, event), b);
}

}  // namespace
}  // namespace kiv::p2p::signal
