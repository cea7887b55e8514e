// One-pass bounded scan of raw JSON, the base64 command wrapper of native route messages, and
// the canonical unsigned-integer parser.
//
// Every failure is an error whose text is one fixed code; the codes are sentinels, tested with
// kiv::Is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::contract::boundary {

// Limits of one scan; a value of 0 or less switches that limit off.
struct BoundedLimits {
  int64_t MaxBytes = 0;
  int64_t MaxDepth = 0;          // the top-level value is at depth 1
  int64_t MaxObjectMembers = 0;  // all objects of the document together
  int64_t MaxArrayElements = 0;  // all arrays of the document together
  int64_t MaxStringBytes = 0;    // decoded UTF-8 bytes of one string, member names included
};

// What a scan saw, filled whether it passed or not.
struct BoundedStats {
  int64_t Bytes = 0;
  int64_t MaxDepth = 0;
  int64_t ObjectMembers = 0;
  int64_t ArrayElements = 0;
  int64_t MaxStringBytes = 0;
};

// The deepest value any scan reads, also when MaxDepth is off or larger.
inline constexpr int64_t kMaxBoundedScanDepth = 1024;

// The JSON command carried inside a command wrapper.
inline constexpr BoundedLimits M1CommandLimits{16384, 24, 256, 256, 8192};
// The outer route message that carries the wrapper. 21,848 is the padded base64 length of
// 16,384 bytes.
inline constexpr BoundedLimits M1RouteLimits{65536, 8, 6, 1, 21848};

// Scan codes.
const Error& ErrBytesLimit();           // "BYTES_LIMIT"
const Error& ErrInvalidUTF8();          // "INVALID_UTF8"
const Error& ErrBOMForbidden();         // "BOM_FORBIDDEN"
const Error& ErrTrailingJSON();         // "TRAILING_JSON"
const Error& ErrDepthLimit();           // "DEPTH_LIMIT"
const Error& ErrMalformedJSON();        // "MALFORMED_JSON"
const Error& ErrObjectKey();            // "OBJECT_KEY"
const Error& ErrDuplicateKey();         // "DUPLICATE_KEY"
const Error& ErrObjectMembersLimit();   // "OBJECT_MEMBERS_LIMIT"
const Error& ErrArrayElementsLimit();   // "ARRAY_ELEMENTS_LIMIT"
const Error& ErrMalformedString();      // "MALFORMED_STRING"
const Error& ErrLoneSurrogate();        // "LONE_SURROGATE"
const Error& ErrStringBytesLimit();     // "STRING_BYTES_LIMIT"
const Error& ErrMalformedNumber();      // "MALFORMED_NUMBER"
// Wrapper codes.
const Error& ErrBase64Size();           // "BASE64_SIZE"
const Error& ErrBase64Padding();        // "BASE64_PADDING"
const Error& ErrBase64ASCII();          // "BASE64_ASCII"
const Error& ErrBase64Canonical();      // "BASE64_CANONICAL"
// Integer parser codes.
const Error& ErrNoncanonicalUnsignedInteger();  // "NONCANONICAL_UNSIGNED_INTEGER"
const Error& ErrUnsignedOutOfRange();           // "unsigned integer out of range"

// Scans raw once under the limits. stats (optional) is filled whether the scan passed or not.
Status ScanBoundedJSON(std::string_view raw, const BoundedLimits& limits,
                       BoundedStats* stats = nullptr);

// Decodes a command wrapper (padded standard base64 of a JSON command) and scans the command
// under M1CommandLimits. A scan failure is "decoded command: " wrapping the scan's code.
Result<Bytes> DecodeM1Wire(std::string_view wrapper, BoundedStats* stats = nullptr);

// Digits 1-9 then 0-9 only (so never zero), fitting in bit_size bits (1 to 64).
Result<uint64_t> ParseCanonicalUint(std::string_view text, int bit_size);

}  // namespace kiv::contract::boundary
