#pragma once

// Ids and a generation the worker's gate and slot tests share.

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace kiv::host::streamworker::testing
