// The shipped predecessor set: its manifest matches the pin and lists the fourteen resources, the
// unchanged ones are the current contract set's bytes, and the planner over it moves the record
// corpus's predecessor stream profile into the current shape, which the current set accepts.
#include "clients/profile/migration/predecessor_set.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/contractset/contractset.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"
#include "clients/profile/contract_testing.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::profile::migration {
namespace {

using contract::contractset::ContractId;
using contract::validation::DecodeJSONValue;

std::string Sha(std::string_view bytes) {
  return encoding::HexEncode(crypto::Sha256(AsBytes(bytes)));
}

TEST(PredecessorSet, ManifestIsPinnedAndListsTheFourteenResources) {
  SchemaSource source = ShippedSchemaSource();
  auto manifest = source.ReadFile("predecessor/manifest.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(Sha(*manifest), kPinnedManifestSHA256);
  auto doc = DecodeJSONValue(*manifest);
  ASSERT_TRUE(doc);
  const json::Array& resources = *doc->Find("resources")->if_array();
  ASSERT_EQ(resources.size(), 14u);
  std::set<std::string> ids;
  for (const json::Value& r : resources) {
    const std::string id = *r.Find("id")->if_string();
    const std::string path = *r.Find("path")->if_string();
    ids.insert(id);
    auto bytes = source.ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(Sha(*bytes), *r.Find("sha256")->if_string()) << path;
    auto parsed = DecodeJSONValue(*bytes);
    ASSERT_TRUE(parsed) << path;
    EXPECT_EQ(*parsed->Find("$id")->if_string(), ContractId("/contracts/client/" + id)) << path;
    // Every resource but the library and sync definitions is the current set's own bytes.
    if (id != "profile/v1/library" && id != "profile/v1/sync") {
      std::string current = "schemas/" + path.substr(std::string("predecessor/").size());
      auto cur = contract::contractset::Find(current);
      ASSERT_TRUE(cur) << current;
      EXPECT_EQ(*cur, *bytes) << path;
    } else {
      EXPECT_NE(path.rfind("predecessor/", 0), 0u) << path;
    }
  }
  EXPECT_EQ(ids.size(), 14u);
  EXPECT_FALSE(source.CurrentStreamSchema.empty());
}

// The predecessor definitions judge stored documents before the records read them, so they bound
// every integer to what the records hold, as the current set does.
TEST(PredecessorSet, EveryIntegerIsBoundedToWhatItsRecordHolds) {
  SchemaSource source = ShippedSchemaSource();
  auto manifest = DecodeJSONValue(*source.ReadFile("predecessor/manifest.json"));
  ASSERT_TRUE(manifest);
  for (const json::Value& r : *manifest->Find("resources")->if_array()) {
    const std::string path = *r.Find("path")->if_string();
    auto bytes = source.ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    auto schema = DecodeJSONValue(*bytes);
    ASSERT_TRUE(schema) << path;
    EXPECT_EQ(profile::UnboundedIntegers(*schema), std::vector<std::string>{}) << path;
  }
}

TEST(PredecessorSet, PlansTheCorpusPredecessorProfileIntoTheCurrentShape) {
  Planner planner(ShippedSchemaSource());
  const std::string lib = Fixture("library-snapshot.json");
  const std::string snapshot_id = "entries/v1/library-snapshot";
  EXPECT_TRUE(planner.NativeMetadataValid(lib, snapshot_id));
  auto reg = contract::validation::DefaultRegistry();
  ASSERT_TRUE(reg);
  const std::string entry = ContractId("/contracts/client/" + snapshot_id);
  EXPECT_FALSE((*reg)->Validate(entry, *DecodeJSONValue(lib)).OK);

  auto plan = planner.Prepare(lib, snapshot_id);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->changed());
  auto image = plan->View();
  ASSERT_TRUE(image);
  EXPECT_TRUE((*reg)->Validate(entry, *DecodeJSONValue(*image)).OK) << *image;
  EXPECT_FALSE(plan->cleanup().Candidates.empty());

  // Each single predecessor profile of the corpus: old valid, refused by the current set, and
  // its rewrite accepted there.
  const std::string v1 = Fixture("profile-stream-v1.json");
  EXPECT_TRUE(planner.PredecessorDocumentValid(v1, "profile") ||
              planner.NativeMetadataValid(v1, "entries/v1/connection-profile"));
  auto one = planner.Prepare(v1, "entries/v1/connection-profile");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_TRUE(one->changed());
  const std::string profile_entry = ContractId("/contracts/client/entries/v1/connection-profile");
  EXPECT_TRUE((*reg)->Validate(profile_entry, *DecodeJSONValue(*one->View())).OK) << *one->View();
  // A current document needs no rewrite.
  auto current = planner.Prepare(Fixture("profile-rdp.json"), "entries/v1/connection-profile");
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->changed());
}

TEST(PredecessorSet, AChangedResourceFailsTheLoad) {
  SchemaSource source = ShippedSchemaSource();
  auto read = source.ReadFile;
  source.ReadFile = [read](std::string_view path) -> Result<std::string> {
    auto bytes = read(path);
    if (bytes && path == "predecessor/profile/v1/common.schema.json") bytes->back() = ' ';
    return bytes;
  };
  Planner planner(std::move(source));
  EXPECT_FALSE(planner.NativeMetadataValid(Fixture("profile-rdp.json"), "entries/v1/connection-profile"));
  auto plan = planner.Prepare(Fixture("profile-rdp.json"), "entries/v1/connection-profile");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Text(), "STREAM_PROFILE_MIGRATION_REFUSED");
}

}  // namespace
}  // namespace kiv::clients::profile::migration
