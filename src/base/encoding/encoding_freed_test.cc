// A text refused by a decoder leaves no copy of what it had decoded in freed memory: the texts
// decoded carry secrets (a pairing QR's payload, keys). This binary runs on the scanning
// allocator of freed_scan_testing, which searches each freed block for the secret.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"

namespace kiv::encoding {
namespace {

using ::kiv::testing::FreedMemoryScan;

// 25 bytes: three symbols short of a whole group, so the base64 texts end in a symbol with spare
// bits ("==" padded in the standard form).
constexpr std::string_view kSecret = "pairing secret of a QR..!";

TEST(DecodeFreed, ARefusedTextLeavesNoCopyOfWhatItDecodedInFreedMemory) {
  static_assert(kSecret.size() % 3 == 1);
  const std::string url = Base64UrlEncode(AsBytes(kSecret));
  const std::string std64 = Base64Encode(AsBytes(kSecret));
  const std::string hex = HexEncode(AsBytes(kSecret));
  ASSERT_EQ(std64.substr(std64.size() - 2), "==");
  using Decoder = std::function<Result<Bytes>(std::string_view)>;
  const Decoder url_decode = [](std::string_view t) { return Base64UrlDecode(t); };
  const Decoder std_decode = [](std::string_view t) { return Base64Decode(t); };
  const Decoder hex_decode = [](std::string_view t) { return HexDecode(t); };
  struct Case {
    const char* what;
    Decoder decode;
    std::string intact;
    std::string refused;  // refused only once every byte of the secret was decoded
  };
  const Case cases[] = {
      {"base64url, spare bits in the last symbol", url_decode, url, url.substr(0, url.size() - 1) + "B"},
      {"base64url, a symbol outside the alphabet", url_decode, url, url + "A!"},
      {"base64, spare bits in the last symbol", std_decode, std64, std64.substr(0, std64.size() - 3) + "B=="},
      {"base64, a symbol outside the alphabet", std_decode, std64, std64.substr(0, std64.size() - 2) + "A!"},
      {"hex, a digit outside the alphabet", hex_decode, hex, hex + "0g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Result<Bytes> whole = c.decode(c.intact);
      ASSERT_TRUE(whole) << whole.error().Text();
      ASSERT_EQ(ToString(*whole), kSecret);
      kiv::Wipe(*whole);
    }
    FreedMemoryScan scan(AsBytes(kSecret));
    {
      Result<Bytes> refused = c.decode(c.refused);
      EXPECT_FALSE(refused);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::encoding
