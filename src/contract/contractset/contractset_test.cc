#include "contract/contractset/contractset.h"

#include <gtest/gtest.h>

namespace kiv::contract::contractset {
namespace {

TEST(ContractSetTest, EmbedsRegistryPolicyAndSchemas) {
  ASSERT_TRUE(Find("schemas/tooling/schema-registry.json"));
  ASSERT_TRUE(Find("schemas/tooling/numeric-policy.json"));
  std::optional<std::string_view> doc = Find("schemas/ruzozar/v1/pairing.schema.json");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("/contracts/client/ruzozar/v1/pairing"), std::string_view::npos);
  EXPECT_FALSE(Find("schemas/ruzozar/v1/nothing.schema.json"));
  EXPECT_FALSE(Find("manifest.json"));  // only the build reads the manifest
  // The framing document of the v3 codec sits beside the link documents, outside the registry.
  std::optional<std::string_view> framing = Find("schemas/ruzozar/v1/signal-framing.schema.json");
  ASSERT_TRUE(framing);
  EXPECT_NE(framing->find("\"x-kiv-version\": 3"), std::string_view::npos);
  EXPECT_EQ(std::string_view(*Find("schemas/tooling/schema-registry.json")).find("signal-framing"), std::string_view::npos);
  std::vector<std::string_view> paths = Paths();
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // 167 registered schema files plus the registry and the numeric policy, at least.
  EXPECT_GE(paths.size(), 168u);
}

TEST(ContractSetTest, InMemorySource) {
  FileSource src = InMemory({{"a/b.json", "{}"}});
  ASSERT_TRUE(src("a/b.json"));
  EXPECT_EQ(*src("a/b.json"), "{}");
  EXPECT_FALSE(src("a/c.json"));
}

TEST(ContractSetTest, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"schemas//ruzozar/./v1/x.json", "schemas/ruzozar/v1/x.json"},
      {"schemas/a/../b.json", "schemas/b.json"},
      {"schemas/a/", "schemas/a"},
      {"/schemas/a", "schemas/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::contract::contractset
