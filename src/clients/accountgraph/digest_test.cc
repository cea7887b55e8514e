#include "clients/accountgraph/digest.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {
namespace {

json::Value J(std::string_view text) {
  Result<json::Value> v = contract::validation::DecodeJSONValue(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Sha256Hex(std::string_view s) {
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(s.data()), s.size()));
  return encoding::HexEncode(ByteView(d));
}

TEST(MigrationDigest, OrderFreeAndDomainSeparated) {
  json::Value a = J(R"({"b":[1,{"y":true,"x":null}],"a":"<t>"})");
  json::Value b = J(R"({"a":"<t>","b":[1,{"x":null,"y":true}]})");
  Result<std::string> da = managedMigrationDomainDigest("KIV-MIGRATION-SOURCE-INDEX-V2", a);
  Result<std::string> db = managedMigrationDomainDigest("KIV-MIGRATION-SOURCE-INDEX-V2", b);
  ASSERT_TRUE(da && db);
  EXPECT_EQ(*da, *db);
  Result<std::string> other = managedMigrationDomainDigest("KIV-MIGRATION-NORMALIZATIONS-V2", a);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *da);
  // The exact bytes hashed: tag, zero byte, canonical JSON with "<" escaped.
  EXPECT_EQ(*da, Sha256Hex(std::string("KIV-MIGRATION-SOURCE-INDEX-V2") + std::string(1, '\0') +
                           R"({"a":"\u003ct\u003e","b":[1,{"x":null,"y":true}]})"));
}

TEST(MigrationDigest, Refusals) {
  EXPECT_TRUE(Is(managedMigrationDomainDigest("", J("{}")).error(), ErrMigrationUnavailable()));
  EXPECT_TRUE(Is(managedMigrationDomainDigest(std::string("a\0b", 3), J("{}")).error(), ErrMigrationUnavailable()));
  for (std::string_view n : {"1.5", "-1", "1e3", "9007199254740992"}) {
    EXPECT_TRUE(Is(managedMigrationDomainDigest("T", J(std::string(R"({"n":)") + std::string(n) + "}")).error(),
                   ErrMigrationUnavailable()))
        << n;
  }
  EXPECT_TRUE(managedMigrationDomainDigest("T", J(R"({"n":9007199254740991})")));
  EXPECT_EQ(*encodeMigrationCanonicalValue(J("[\"\u2028&\",0]")), R"(["\u2028\u0026",0])");
}

}  // namespace
}  // namespace kiv::clients::accountgraph
