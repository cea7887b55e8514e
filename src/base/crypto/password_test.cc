#include <set>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/crypto/crypto_testing.h"

namespace kiv::crypto {
namespace {

using testing::Repeat;
using testing::ToHex;

// RFC 7914 section 12, the three small vectors.
TEST(ScryptTest, Rfc7914Vectors) {
  struct Case {
    std::string password, salt;
    ScryptParams params;
    std::string key;
  } const cases[] = {
      {"", "", {16, 1, 1, 64},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17"
       "e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", {1024, 8, 16, 64},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830da"
       "c727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1, 64},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9"
       "e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    auto key = Scrypt(AsBytes(c.password), AsBytes(c.salt), c.params);
    ASSERT_TRUE(key.has_value()) << c.password;
    EXPECT_EQ(ToHex(key->View()), c.key) << c.password;
  }
}

TEST(ScryptTest, RefusesParametersTheAlgorithmDoesNotAllow) {
  const ScryptParams bad[] = {
      {0, 1, 1, 32},  {1, 1, 1, 32},  {3, 1, 1, 32},       {1000, 1, 1, 32},
      {16, 0, 1, 32}, {16, 1, 0, 32}, {16, 1, 1, 0},       {16, 1u << 15, 1u << 15, 32},
      {1u << 16, 1, 1, 32},  // N must stay below 2^(16 r)
  };
  for (const auto& p : bad) {
    auto r = Scrypt(AsBytes("pw"), AsBytes("salt"), p);
    ASSERT_FALSE(r.has_value()) << p.n << " " << p.r << " " << p.p << " " << p.length;
    EXPECT_TRUE(Is(r.error(), ErrInvalidParameters()));
  }
  // The largest N that r = 1 allows is accepted.
  EXPECT_TRUE(Scrypt(AsBytes("pw"), AsBytes("salt"), {1u << 15, 1, 1, 16}).has_value());
}

// RFC 9106 section 5.3.
TEST(Argon2idTest, Rfc9106Vector) {
  auto tag = Argon2id(Repeat(0x01, 32), Repeat(0x02, 16), {3, 32, 4, 32}, Repeat(0x03, 8),
                      Repeat(0x04, 12));
  ASSERT_TRUE(tag.has_value()) << tag.error().Text();
  EXPECT_EQ(ToHex(tag->View()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2idTest, EveryParameterAndInputChangesTheResult) {
  const Bytes pw = ToBytes("password"), salt = ToBytes("somesalt");
  const Argon2idParams base{2, 64, 2, 32};
  struct Variant {
    const char* name;
    Bytes pw, salt, secret, ad;
    Argon2idParams params;
  } const variants[] = {
      {"base", pw, salt, {}, {}, base},
      {"time cost", pw, salt, {}, {}, {3, 64, 2, 32}},
      {"memory", pw, salt, {}, {}, {2, 128, 2, 32}},
      {"lanes", pw, salt, {}, {}, {2, 64, 1, 32}},
      {"password", ToBytes("Password"), salt, {}, {}, base},
      {"salt", pw, ToBytes("somesalu"), {}, {}, base},
      {"secret", pw, salt, ToBytes("k"), {}, base},
      {"associated data", pw, salt, {}, ToBytes("x"), base},
  };
  std::set<std::string> seen;
  for (const auto& v : variants) {
    auto tag = Argon2id(v.pw, v.salt, v.params, v.secret, v.ad);
    ASSERT_TRUE(tag.has_value()) << v.name;
    EXPECT_EQ(tag->size(), 32u);
    EXPECT_TRUE(seen.insert(ToHex(tag->View())).second) << v.name << " did not change the result";
    // Deterministic.
    EXPECT_TRUE(*tag == *Argon2id(v.pw, v.salt, v.params, v.secret, v.ad)) << v.name;
  }
  auto longer = Argon2id(pw, salt, {2, 64, 2, 64});
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->size(), 64u);
}

TEST(Argon2idTest, RefusesParametersOutOfRange) {
  const Bytes pw = ToBytes("password"), salt = ToBytes("somesalt");
  struct Case {
    const char* name;
    Bytes salt;
    Argon2idParams params;
  } const cases[] = {
      {"no passes", salt, {0, 64, 1, 32}},
      {"no lanes", salt, {1, 64, 0, 32}},
      {"memory below 8 KiB per lane", salt, {1, 31, 4, 32}},
      {"output too short", salt, {1, 64, 1, 3}},
      {"salt too short", ToBytes("short"), {1, 64, 1, 32}},
  };
  for (const auto& c : cases) {
    auto r = Argon2id(pw, c.salt, c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidParameters())) << c.name;
  }
}

}  // namespace
}  // namespace kiv::crypto
