#pragma once

// Ids, a generation, a credential setup of it, an install message and a binding frame the
// worker's tests share.

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/machineservice/frame.h"
#include "host/streamtypes/workerrecords.h"
#include "base/secret/secret.h"
#include "host/streamworker/gate.h"
#include "p2p/streamhost/ingress.h"

namespace kiv::host::streamworker::testing {

// N bytes counting up from first.
template <size_t N>
std::array<std::byte, N> Seq(int first) {
  std::array<std::byte, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = std::byte(static_cast<uint8_t>(first + static_cast<int>(i)));
  return out;
}

inline Generation Gen() {
  Generation g;
  g.BootID = Seq<16>(0x01);
  g.WorkerID = Seq<16>(0x11);
  g.PolicyRevision = 9;
  g.DesktopEpoch = 7;
  return g;
}

// A credential setup of Gen().
inline p2p::streamhost::Setup SetupOf() {
  p2p::streamhost::Setup s;
  s.BootID = Seq<16>(0x01);
  s.WorkerID = Seq<16>(0x11);
  s.PolicyRevision = 9;
  s.DesktopEpoch = 7;
  s.AccessRevision = 3;
  return s;
}

// The n-th "InstallIngress" of SetupOf()'s generation: its own id and ticket, 30 s to live.
inline p2p::streamhost::ingressData Install(int n) {
  p2p::streamhost::ingressData d;
  d.kind = IngressKind::kInstallIngress;
  d.connection = Seq<16>(0xa0 + n);
  d.setup = SetupOf();
  d.setup.HostID = "0123456789abcdefghjkmnpqrstvwxyz";
  d.setup.DeviceID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  d.setup.EnrollmentID = "enroll_ABC-0123456789";
  d.setup.SID = "fedcba9876543210fedcba9876543210";
  d.ttl = 30000;
  d.ticket = Seq<32>(0x21 + n);
  return d;
}

// A message's bytes; empty when the encoder refuses it.
inline Secret Encode(const p2p::streamhost::ingressData& d) {
  p2p::streamhost::ingressMessage m(d);
  Result<Secret> s = p2p::streamhost::encodeIngress(&m);
  return s ? std::move(*s) : Secret();
}

// A binding frame as a bootstrap record carries it.
inline machineservice::Frame Binding() {
  machineservice::Frame f;
  f.Operation = 1;
  f.Mode = 2;
  f.Flags = streamtypes::kStreamFlagBinding;
  f.Epoch.fill(0x41);
  f.Challenge.fill(0x42);
  f.RequestID.fill(0x43);
  f.Revision = 6;
  f.Generation = 7;
  f.Sequence = 1234;
  f.Value = 99;
  f.Window = 3000;
  return f;
}

}  // namespace kiv::host::streamworker::testing
