#include "clients/accountgraph/devicegraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include "base/json/json.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::accountgraph {
namespace {

namespace dl = devicelibrary;

const DeviceGraphAdapter& Real() {
  static const DeviceGraphAdapter adapter([] {
    Result<ValidatedInventory> r = LoadEmbeddedInventory();
    if (!r) std::abort();
    return *r;
  }());
  return adapter;
}

const dl::DeviceGraphServices& Fake() {
  static const dl::DeviceGraphServices* fake = [] {
    dl::testing::UseFakeGraphServices();
    Result<const dl::DeviceGraphServices*> s = dl::deviceRelationshipInventory();
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }();
  return *fake;
}

std::string DocOf(const dl::SyncRecord& record) {
  Result<std::string> text = dl::EncodeDeviceRecord(record);
  EXPECT_TRUE(text);
  Result<dl::RecordEnvelope> e = dl::ReadRecordEnvelope(*text);
  EXPECT_TRUE(e);
  return json::Encode(e->doc, json::WriteOptions{});
}

// What a reference is, present or null (the fake also lists absent places, the inventory lists
// nothing below a missing member).
std::set<std::tuple<std::string, std::string, bool>> Present(const std::vector<dl::InventoryOccurrence>& os) {
  std::set<std::tuple<std::string, std::string, bool>> out;
  for (const dl::InventoryOccurrence& o : os) {
    if (!o.Absent) out.insert({o.TargetKind, o.TargetID, o.Null});
  }
  return out;
}

// The references the device library's tests rely on are those of the real inventory.
TEST(DeviceGraphAdapterTest, TheDeviceLibraryTestsReferencesAgree) {
  struct Case {
    const char* kind;
    std::string doc;
  };
  const Case cases[] = {
      {"folder", DocOf(dl::testing::FolderRecord("f2", "f1", "c1"))},
      {"folder", DocOf(dl::testing::FolderRecord("f1"))},
      {"folder", DocOf(dl::testing::FolderRecord("f3", "", "c2"))},
      {"favorite", R"({"profileId":"p1","sort":0,"updatedAt":"2026-03-01T09:15:00.250Z"})"},
      {"tag", DocOf(dl::testing::TagRecord("prod"))},
      {"credentialMetadata", DocOf(dl::testing::CredentialRecord("c1"))},
  };
  for (const Case& c : cases) {
    Result<std::vector<dl::InventoryOccurrence>> fake = Fake().Enumerate(c.kind, c.doc);
    Result<std::vector<dl::InventoryOccurrence>> real = Real().Enumerate(c.kind, c.doc);
    ASSERT_TRUE(fake) << c.doc;
    ASSERT_TRUE(real) << c.doc << ": " << real.error().Text();
    EXPECT_EQ(Present(*fake), Present(*real)) << c.kind << " " << c.doc;
  }
  // Both refuse a reference that is no text.
  EXPECT_FALSE(Real().Enumerate("folder", R"({"id":"f","parentId":7,"defaultCredential":null})"));
  EXPECT_FALSE(Fake().Enumerate("folder", R"({"id":"f","parentId":7,"defaultCredential":null})"));
}

TEST(DeviceGraphAdapterTest, ClosureEncodeAndRewriteOverTheDeviceGraph) {
  dl::DeviceCompartment c = dl::testing::GraphCompartment(std::string(dl::testing::kAccountA));
  dl::testing::AddRecord(c, dl::testing::FolderRecord("f2", "f1", "c1"));
  dl::testing::AddRecord(c, dl::testing::CredentialRecord("c1"));
  Status open = Real().Closure(c.Graph.value());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "invalid clone closure");
  dl::testing::AddRecord(c, dl::testing::FolderRecord("f1"));
  Status closed = Real().Closure(c.Graph.value());
  EXPECT_TRUE(closed) << closed.error().Text();
  dl::testing::AddRecord(c, dl::testing::Tombstone("folder", "f1"));
  EXPECT_FALSE(Real().Closure(c.Graph.value()));

  Status encoded = Real().Encode(dl::testing::kScope, c.Graph.value());
  EXPECT_TRUE(encoded) << encoded.error().Text();
  EXPECT_FALSE(Real().Encode(std::string(64, '2'), c.Graph.value()));

  dl::TypedMapping mapping{{{"folder", "f2"}, "g2"}, {{"folder", "f1"}, "g1"}, {{"credentialMetadata", "c1"}, "d1"}};
  Result<std::string> rewritten = Real().Rewrite("folder", DocOf(dl::testing::FolderRecord("f2", "f1", "c1")), mapping);
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  Result<std::vector<dl::InventoryOccurrence>> refs = Real().Enumerate("folder", *rewritten);
  ASSERT_TRUE(refs);
  std::set<std::tuple<std::string, std::string, bool>> want{{"folder", "g1", false}, {"credentialMetadata", "d1", false}};
  EXPECT_EQ(Present(*refs), want);
  EXPECT_NE(rewritten->find(R"("id":"g2")"), std::string::npos);
}

}  // namespace
}  // namespace kiv::clients::accountgraph
