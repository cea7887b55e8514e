#pragma once

// Ids, a generation, a credential setup of it and a binding frame the worker's tests share.

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/machineservice/frame.h"
#include "host/streamtypes/workerrecords.h"
#include "host/streamworker/gate.h"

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
