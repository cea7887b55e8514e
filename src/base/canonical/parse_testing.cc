#include "base/canonical/parse_testing.h"

#include <algorithm>

#include "base/encoding/utf8.h"

namespace kiv::canonical::testing {

const Error& ErrMalformed() {
  static const Error e = Error::New("malformed canonical bytes");
  return e;
}

Result<Parsed> Parse(ByteView bytes) {
  const auto zero = std::find(bytes.begin(), bytes.end(), std::byte{0});
  if (zero == bytes.end() || zero == bytes.begin()) return Fail(ErrMalformed());
  Parsed out;
  out.tag = std::string(AsText(bytes.first(static_cast<std::size_t>(zero - bytes.begin()))));
  if (!encoding::IsValidUtf8(out.tag)) return Fail(ErrMalformed());
  ByteView rest = bytes.subspan(out.tag.size() + 1);
  if (rest.size() < 2) return Fail(ErrMalformed());
  out.version = static_cast<std::uint16_t>((std::to_integer<unsigned>(rest[0]) << 8) |
                                           std::to_integer<unsigned>(rest[1]));
  rest = rest.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(ErrMalformed());
    std::uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | std::to_integer<unsigned>(rest[i]);
    rest = rest.subspan(4);
    if (n > rest.size()) return Fail(ErrMalformed());
    out.fields.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
  }
  return out;
}

}  // namespace kiv::canonical::testing
