// Every decoder either refuses its input or returns bytes that encode back to exactly that input.
#include <cstdlib>

#include "base/encoding/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kiv::encoding;
  if (auto r = HexDecode(text); r && HexEncode(*r) != text) std::abort();
  if (auto r = Base64Decode(text); r && Base64Encode(*r) != text) std::abort();
  if (auto r = Base64UrlDecode(text); r && Base64UrlEncode(*r) != text) std::abort();
  return 0;
}
