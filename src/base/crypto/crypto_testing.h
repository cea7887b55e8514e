// Helpers for the crypto tests.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "base/secret/secret.h"

namespace kiv::crypto::testing {

inline Bytes Hex(std::string_view hex) {
  auto r = encoding::HexDecode(hex);
  EXPECT_TRUE(r.has_value()) << "bad hex in test: " << hex;
  return r ? *r : Bytes{};
}
inline Secret SecretHex(std::string_view hex) { return Secret(Hex(hex)); }
inline std::string ToHex(ByteView b) { return encoding::HexEncode(b); }
inline Bytes Repeat(unsigned char value, std::size_t n) { return Bytes(n, std::byte{value}); }
// 0x00, 0x01, ... from `first` to `last` inclusive.
inline Bytes Range(unsigned first, unsigned last) {
  Bytes out;
  for (unsigned i = first; i <= last; ++i) out.push_back(static_cast<std::byte>(i));
  return out;
}

}  // namespace kiv::crypto::testing
