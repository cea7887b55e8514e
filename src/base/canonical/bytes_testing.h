// Byte strings written out in the canonical tests: bytes by value and parts put end to end.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "base/bytes/bytes.h"

namespace kiv::canonical::testing {

inline Bytes B(std::initializer_list<unsigned> values) {
  Bytes out;
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kiv::canonical::testing
