// An "InstallIngress" message whose every member passes the decoder, for the codec's tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "p2p/streamhost/ingress.h"

namespace kiv::p2p::streamhost::testing {

// N bytes counting up from first.
template <size_t N>
std::array<std::byte, N> Seq(int first) {
  std::array<std::byte, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = std::byte(static_cast<uint8_t>(first + static_cast<int>(i)));
  return out;
}

inline ingressData Install() {
  ingressData d;
  d.kind = IngressKind::kInstallIngress;
  d.connection = Seq<16>(0xa0);
  d.setup.HostID = "0123456789abcdefghjkmnpqrstvwxyz";
  d.setup.DeviceID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  d.setup.EnrollmentID = "enroll_ABC-0123456789";
  d.setup.SID = "fedcba9876543210fedcba9876543210";
  d.setup.BootID = Seq<16>(0x01);
  d.setup.WorkerID = Seq<16>(0x11);
  d.setup.DesktopEpoch = 7;
  d.setup.PolicyRevision = 9007199254740991;
  d.setup.AccessRevision = 3;
  d.ttl = 30000;
  d.ticket = Seq<32>(0x21);
  return d;
}

}  // namespace kiv::p2p::streamhost::testing
