// DecodeStrict on arbitrary bytes under small limits. Whatever it accepts must write out as JSON
// that reads back to an equal value and writes out again to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"

using namespace kiv::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the depth rule, the duplicate rule and the writer flags.
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  DepthRule rule{(mode & 1) ? DepthRule::Scalars::kCount : DepthRule::Scalars::kDoNotCount,
                 (mode & 2) ? DepthRule::Root::kLevel1 : DepthRule::Root::kLevel0};
  Limits limits(4096, 12, rule);
  if (mode & 4) limits.duplicates = Limits::Duplicates::kAsciiCaseFolded;
  WriteOptions write;
  write.short_escapes = (mode & 8) != 0;
  write.escape_html = (mode & 16) != 0;
  write.escape_line_separators = (mode & 32) != 0;

  kiv::Result<Value> first = DecodeStrict(text, limits);
  if (!first) return 0;
  std::string encoded = Encode(*first, write);
  // Escapes may make the text longer than the input; the depth is the same.
  Limits again = limits;
  again.max_bytes = encoded.size();
  kiv::Result<Value> second = DecodeStrict(encoded, again);
  if (!second) std::abort();
  if (!(*second == *first)) std::abort();
  if (Encode(*second, write) != encoded) std::abort();
  return 0;
}
