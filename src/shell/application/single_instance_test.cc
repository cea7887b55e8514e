#include "shell/application/single_instance.h"

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"

namespace kiv::shell::application {
namespace {

using encoding::Base64Decode;
using encoding::Base64Encode;

SingleInstanceKey Key(uint8_t fill) {
  SingleInstanceKey key{};
  key.fill(fill);
  return key;
}

TEST(SingleInstanceData, JsonOmitsEmptyAdditionalDataAndRoundTrips) {
  SecondInstanceData data{{"/usr/bin/prog", "--open", "a \"b\"\n"}, "/home/u", {}};
  EXPECT_EQ(EncodeSecondInstanceData(data), R"({"args":["/usr/bin/prog","--open","a \"b\"\n"],"workingDir":"/home/u"})");
  data.AdditionalData = {{"k", "v"}};
  EXPECT_EQ(EncodeSecondInstanceData(data), R"({"args":["/usr/bin/prog","--open","a \"b\"\n"],"workingDir":"/home/u","additionalData":{"k":"v"}})");
  auto back = DecodeSecondInstanceData(EncodeSecondInstanceData(data));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, data);
}

TEST(SingleInstanceData, MalformedTextsAreRefused) {
  for (const char* text : {"", "[]", R"({"args":"x"})", R"({"args":[1]})", R"({"workingDir":3})", R"({"additionalData":{"k":1}})",
                           R"({"args":[]}x)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeSecondInstanceData(text));
  }
  EXPECT_FALSE(DecodeSecondInstanceData("[" + std::string(2u << 20, ' ') + "]"));  // over the bound
}

TEST(SingleInstanceMessage, SealedWithAKeyAndOpenedOnlyWithTheSameKey) {
  SecondInstanceData data{{"/p", "x"}, "/w", {{"a", "b"}}};
  auto plain = SecondInstanceMessage(data, SingleInstanceKey{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, EncodeSecondInstanceData(data));

  auto sealed = SecondInstanceMessage(data, Key(7));
  ASSERT_TRUE(sealed);
  auto raw = Base64Decode(*sealed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + plain->size() + 16);
  auto again = SecondInstanceMessage(data, Key(7));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);  // a fresh nonce each time

  auto read = ReadSecondInstanceMessage(*sealed, Key(7));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, data);
  EXPECT_FALSE(ReadSecondInstanceMessage(*sealed, Key(8)));
  // The first instance has a key, the second sent plain JSON: dropped.
  EXPECT_FALSE(ReadSecondInstanceMessage(*plain, Key(7)));
  // A sealed text read without a key is not JSON.
  EXPECT_FALSE(ReadSecondInstanceMessage(*sealed, SingleInstanceKey{}));
}

TEST(SingleInstanceMessage, ShortOrTamperedCiphertextIsRefused) {
  auto short_text = decrypt(Base64Encode(AsBytes("eleven bytes")).substr(0, 12), Key(1));  // 9 bytes
  ASSERT_FALSE(short_text);
  EXPECT_EQ(short_text.error().Text(), "invalid encrypted data");
  EXPECT_FALSE(decrypt("not base64!", Key(1)));

  auto sealed = encrypt("hello", Key(1));
  ASSERT_TRUE(sealed);
  auto raw = Base64Decode(*sealed);
  ASSERT_TRUE(raw);
  (*raw)[14] ^= std::byte{1};
  EXPECT_FALSE(decrypt(Base64Encode(*raw), Key(1)));
  auto ok = decrypt(*sealed, Key(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
}

}  // namespace
}  // namespace kiv::shell::application
