// Kind-tagged fields framed by 32-bit lengths: the layout the link's access-device admissions are
// signed in.
//
//   "ruzozar/", the kind, "/v1", one zero byte
//   for each field: its length (32-bit big-endian), then its bytes
//
// An integer field is its decimal text (no sign for unsigned values, no leading zeros); a field
// longer than 2^32 - 1 bytes cannot be framed and makes Take fail.
//
//   auto b = kiv::canonical::RuzozarFields("access-device-admission").Text(sid).Decimal(gen).Take();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::canonical {

class RuzozarFields {
 public:
  explicit RuzozarFields(std::string_view kind);

  RuzozarFields& Field(ByteView bytes);
  RuzozarFields& Text(std::string_view text);
  RuzozarFields& Decimal(std::uint64_t value);
  RuzozarFields& Decimal(std::int64_t value);

  // The bytes built, or ErrFieldTooLong (canonical.h); the builder is left empty.
  Result<kiv::Bytes> Take();

 private:
  kiv::Bytes out_;
  bool too_long_ = false;
};

}  // namespace kiv::canonical
