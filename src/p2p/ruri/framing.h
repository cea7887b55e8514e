// The framing of the policy's canonical bytes: every item behind its length as 8 bytes little
// endian, integers inside items 8 bytes big endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes/bytes.h"

namespace kiv::p2p::ruri::framing {

inline std::array<std::byte, 8> BigEndian(std::uint64_t n) {
  std::array<std::byte, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::byte>(n >> (8 * (7 - i)));
  return b;
}

inline void AppendFramed(Bytes& out, ByteView item) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(static_cast<std::uint64_t>(item.size()) >> (8 * i)));
  out.insert(out.end(), item.begin(), item.end());
}

inline void AppendU64(Bytes& out, std::uint64_t n) { AppendFramed(out, BigEndian(n)); }

}  // namespace kiv::p2p::ruri::framing
