// A parser of canonical signing bytes, for tests and fuzzing only: production code builds these
// bytes and never needs to read them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::canonical::testing {

struct Parsed {
  std::string tag;
  std::uint16_t version = 0;
  std::vector<Bytes> fields;
};

const Error& ErrMalformed();  // "malformed canonical bytes"

// Accepts exactly what Builder can produce (with raw-byte fields): a non-empty UTF-8 tag, the
// zero byte, the version, then whole fields and nothing after them.
Result<Parsed> Parse(ByteView bytes);

}  // namespace kiv::canonical::testing
