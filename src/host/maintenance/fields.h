// The field form of the boundary's digests: each field is its length as an unsigned 64-bit
// big-endian number followed by its bytes.
#pragma once

#include <cstdint>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"

namespace kiv::host::maintenance {

inline void writeField(crypto::Sha256Hasher& hasher, ByteView field) {
  std::byte length[8];
  const uint64_t size = field.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::byte>(size >> (8 * (7 - i)));
  hasher.Update(ByteView(length, 8));
  hasher.Update(field);
}

}  // namespace kiv::host::maintenance
