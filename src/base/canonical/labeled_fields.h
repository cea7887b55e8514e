// Labeled length-framed fields: the layout the link signs and hashes its ledger records, access
// proofs and pair claims in.
//
//   label bytes, exactly as written (no length before them, no terminator after them)
//   for each field: its length (64-bit little-endian), then its bytes
//
// A 64-bit integer field is its value as 8 bytes big-endian (so its length is always 8); an empty
// field is its zero length alone. Unlike Builder (canonical.h), nothing here is refused: a label
// may be empty, and text is taken as the bytes it is.
//
//   Bytes b = kiv::canonical::LabeledFields("kiv/example/v1").Text(id).Field(key).Take();
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"

namespace kiv::canonical {

class LabeledFields {
 public:
  explicit LabeledFields(std::string_view label);

  LabeledFields& Field(ByteView bytes);
  LabeledFields& Text(std::string_view text);
  LabeledFields& Uint64(std::uint64_t value);
  // Makes room for `bytes` more bytes at once, so that a buffer grown past a secret field is
  // never freed still holding it.
  LabeledFields& Reserve(std::size_t bytes);

  // The bytes built; the builder is left empty.
  kiv::Bytes Take() { return std::move(out_); }

 private:
  kiv::Bytes out_;
};

}  // namespace kiv::canonical
