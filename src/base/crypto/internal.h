// Helpers shared by the crypto sources; not part of the module's interface.
#pragma once

#include <cstddef>

#include "base/bytes/bytes.h"

namespace kiv::crypto::internal {

// A pointer the C libraries accept for `bytes`, never null (some refuse null even for length 0).
inline const unsigned char* In(ByteView bytes) {
  static const unsigned char kNothing = 0;
  return bytes.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(bytes.data());
}
inline unsigned char* Out(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// Calls sodium_init once before the first libsodium call.
void Init();

}  // namespace kiv::crypto::internal
