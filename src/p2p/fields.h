// The link's signed-field layout: a domain label's bytes (no length, no terminator), then each
// field as an 8-byte little-endian length followed by its bytes; a 64-bit integer field is its
// 8 bytes big-endian (so its length is 8). An empty field is its zero length alone. The host-access
// ledger, receipts, acknowledgments, access-device requests and proofs, and pair claims are all
// built this way.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"

namespace kiv::p2p {

class FieldBytes {
 public:
  explicit FieldBytes(std::string_view label);

  FieldBytes& Field(ByteView bytes);
  FieldBytes& Text(std::string_view text);
  FieldBytes& Uint64(std::uint64_t value);

  // The bytes built; the builder is left empty.
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace kiv::p2p
