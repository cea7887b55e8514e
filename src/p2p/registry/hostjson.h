// The strict canonical JSON of every document that carries ledger records (the paired-access
// file, signalling messages with grants, events, receipts or management proofs, local device
// commands). One writer and one reader:
//
//   EncodeHostAccessJSON  compact, members in declaration order (none left out unless its record
//                         says so), maps in byte order of their keys, byte strings as standard
//                         padded base64, text escaped only as the canonical writer escapes ("\"",
//                         "\\", \b \t \n \f \r, \u00xx for the other controls, \u003c \u003e
//                         \u0026 \u2028 \u2029).
//   ScanHostAccessJSON    a single pass: at most `limit` bytes of UTF-8 holding one JSON value
//                         (white space around it allowed), numbers of digits only and at most
//                         2^53 - 1, no member name twice in an object, no value at depth 17 or
//                         more (the top value is at depth 0).
//   DecodeHostAccessJSON  the scan, a read of the record, and the record written again, which
//                         must give the input byte for byte: so names are spelled and ordered as
//                         declared, nothing undeclared occurs, and no white space appears.
//
// Every refusal is ErrInvalidAuthority; callers that report it map it to their own words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "p2p/registry/ledger.h"

namespace kiv::p2p::registry {

inline constexpr int kMaxHostAccessDepth = 16;
inline constexpr std::size_t kPairedAccessFileLimit = 1u << 20;  // the paired-access file
inline constexpr std::size_t kSignallingDocumentLimit = 64u << 10;
inline constexpr std::size_t kDeviceCommandLimit = 4096;

Status ScanHostAccessJSON(std::string_view document, std::size_t limit);

template <class T>
Result<std::string> EncodeHostAccessJSON(const T& record) {
  return json::EncodeCanonical(record);
}

template <class T>
Status DecodeHostAccessJSON(std::string_view document, T& out, std::size_t limit) {
  if (!ScanHostAccessJSON(document, limit)) return Fail(ErrInvalidAuthority());
  json::LenientLimits limits;
  limits.max_bytes = limit;
  limits.max_depth = kMaxHostAccessDepth + 1;  // the lenient reader counts the top value as 1
  T decoded{};
  if (!json::DecodeLenient(document, decoded, limits)) return Fail(ErrInvalidAuthority());
  Result<std::string> again = EncodeHostAccessJSON(decoded);
  if (!again || *again != document) return Fail(ErrInvalidAuthority());
  out = std::move(decoded);
  return Ok();
}

}  // namespace kiv::p2p::registry
