#include "platform/bootid/bootid.h"

#include <algorithm>

#include "base/durable/durable.h"

namespace kiv::platform {

const Error& ErrBootIDUnavailable() {
  static const Error e = Error::New("boot id unavailable");
  return e;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<BootID> ParseBootID(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 36) return Fail(ErrBootIDUnavailable());
  BootID id{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Fail(ErrBootIDUnavailable());
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || out >= id.size()) return Fail(ErrBootIDUnavailable());
    id[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (out != id.size() || std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
    return Fail(ErrBootIDUnavailable());
  }
  return id;
}

Result<BootID> ReadBootID(const std::string& path) {
  Result<Bytes> bytes = durable::ReadFileBounded(path, 64);
  if (!bytes) return Fail(Error::Join({ErrBootIDUnavailable(), bytes.error()}));
  return ParseBootID(AsText(*bytes));
}

}  // namespace kiv::platform
