// Strict JSON bodies of the broker's pipes and the host's durable files.
//
// StrictJSON(bytes, target, limit):
//   1. refuses an empty input or one longer than `limit` bytes;
//   2. reads the whole input once: depth 0 is the top-level value and every member or element is
//      one deeper than its container; a value deeper than 16 is refused. Within one object a
//      member name that repeats an earlier one is refused, and so is one that differs from an
//      earlier one only in ASCII letter case (names are matched to fields without regard to
//      case, so {"Flags":1,"flags":0} would otherwise let one value win silently);
//   3. refuses anything after the top-level value;
//   4. decodes into the target through its field table, refusing members the target does not
//      have. Targets' tables match names without regard to case (json::NameMatch::
//      kAsciiCaseInsensitive) and refuse unknown members.
// Every refusal is ErrAuthorityRefused(), never the reader's own message; the reader's error is
// kept only as a payload for local diagnostics.
#pragma once

#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {

inline constexpr int kStrictJSONMaxDepth = 16;
// The limit for bodies of the broker's pipes.
inline constexpr size_t kPublicBodyLimit = 32768;

// Steps 1 to 3: the checked value.
Result<json::Value> StrictJSONValue(ByteView bytes, size_t limit);

template <class T>
Status StrictJSON(ByteView bytes, T& target, size_t limit) {
  Result<json::Value> v = StrictJSONValue(bytes, limit);
  if (!v) return Fail(v.error());
  T decoded{};
  Status s = json::Codec<T>::Decode(*v, decoded, json::Path(), json::CodecOptions{});
  if (!s) return Fail(ErrAuthorityRefused().WithPayload(s.error()));
  target = std::move(decoded);
  return Ok();
}

}  // namespace kiv::host::machineservice
