// Canonical signing bytes: the system's one framing for content that is signed or hashed.
//
//   tag bytes (UTF-8 text, no zero byte, not empty)
//   0x00
//   version (16-bit big-endian)
//   for each field: its length (32-bit big-endian), then its bytes
//
// A field is either UTF-8 text (checked strictly: no overlong forms, no surrogates, nothing above
// U+10FFFF; U+0000 is allowed, since every field carries its length) or raw bytes. A field holds
// at most 2^32 - 1 bytes.
//
//   auto bytes = kiv::canonical::Builder("kiv/example", 1).Text(id).Bytes(key).Finish();
//
// The builder remembers the first error it meets; later calls do nothing and Finish returns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::canonical {

const Error& ErrEmptyTag();       // "canonical tag is empty"
const Error& ErrTagHasZeroByte(); // "canonical tag contains a zero byte"
const Error& ErrInvalidUtf8();    // "canonical text is not valid UTF-8"
const Error& ErrFieldTooLong();   // "canonical field is too long"

inline constexpr std::uint64_t kMaxFieldSize = 0xffffffffu;

class Builder {
 public:
  Builder(std::string_view tag, std::uint16_t version);

  Builder& Text(std::string_view text);
  Builder& Bytes(ByteView bytes);

  // The signing bytes, or the first error met.
  Result<kiv::Bytes> Finish() const;

 private:
  void Field(ByteView bytes);

  kiv::Bytes out_;
  std::optional<Error> error_;
};

}  // namespace kiv::canonical
