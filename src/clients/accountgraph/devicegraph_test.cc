#include "clients/accountgraph/devicegraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "base/json/json.h"
#include "clients/accountgraph/graph.h"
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

std::vector<std::string> Texts(const std::vector<dl::SyncRecord>& records) {
  std::vector<std::string> out;
  for (const dl::SyncRecord& r : records) {
    Result<std::string> t = json::EncodeCanonical(r);
    EXPECT_TRUE(t);
    out.push_back(t ? *t : std::string());
  }
  return out;
}

// The library and the change lists the device library's tests rely on are those of the store's
// projection.
TEST(DeviceGraphAdapterTest, TheDeviceLibraryTestsLibraryAndChangesAgree) {
  dl::DeviceCompartment c = dl::testing::GraphCompartment(std::string(dl::testing::kAccountA));
  dl::testing::AddRecord(c, dl::testing::ProfileRecord("p1", "c1"));
  dl::testing::AddRecord(c, dl::testing::ProfileRecord("p3"));
  dl::testing::AddRecord(c, dl::testing::Tombstone("profile", "p-gone"));
  dl::testing::AddRecord(c, dl::testing::FolderRecord("f1"));
  dl::testing::AddRecord(c, dl::testing::FolderRecord("f2", "f1", "c1"));
  dl::testing::AddRecord(c, dl::testing::TagRecord("prod"));
  dl::testing::AddRecord(c, dl::testing::CredentialRecord("c1"));
  const dl::GraphV2& graph = c.Graph.value();

  Result<profile::LibrarySnapshot> fake = Fake().Library(graph);
  Result<profile::LibrarySnapshot> real = Real().Library(graph);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(*json::EncodeCanonical(*real), *json::EncodeCanonical(*fake));
  EXPECT_EQ(real->Profiles.size(), 2u);

  profile::CredentialMetadata c2;
  c2.ID = "c2";
  c2.Name = "Second";
  c2.Kind = "password";
  c2.UpdatedAt = std::string(dl::testing::kTime);
  struct Case {
    const char* name;
    std::function<void(profile::LibrarySnapshot&)> edit;
    std::vector<profile::CredentialMetadata> credentials;
    bool ok;
  };
  const Case cases[] = {
      {"nothing", [](profile::LibrarySnapshot&) {}, {}, true},
      {"tag removed", [](profile::LibrarySnapshot& l) { l.Tags.clear(); }, {}, true},
      {"folder renamed", [](profile::LibrarySnapshot& l) { l.Folders[0].Name = "Renamed"; }, {}, true},
      {"profile removed", [](profile::LibrarySnapshot& l) { l.Profiles.pop_back(); }, {}, true},
      {"supplied metadata of a credential nothing changed refers to", [](profile::LibrarySnapshot&) {}, {c2}, true},
  };
  for (const Case& k : cases) {
    profile::LibrarySnapshot after = *real;
    k.edit(after);
    Result<std::vector<dl::SyncRecord>> want = Fake().LibraryChanges(k.credentials, graph, *real, after);
    Result<std::vector<dl::SyncRecord>> got = Real().LibraryChanges(k.credentials, graph, *real, after);
    ASSERT_EQ(static_cast<bool>(want), k.ok) << k.name;
    ASSERT_EQ(static_cast<bool>(got), k.ok) << k.name << ": " << got.error().Text();
    EXPECT_EQ(Texts(*got), Texts(*want)) << k.name;
  }

  // A profile naming a credential the graph does not hold: refused by both without its
  // metadata, and by both given with it as one credential metadata record after the profile.
  dl::DeviceCompartment d = dl::testing::GraphCompartment(std::string(dl::testing::kAccountA));
  dl::testing::AddRecord(d, dl::testing::ProfileRecord("p1", "c1"));
  dl::testing::AddRecord(d, dl::testing::CredentialRecord("c1"));
  dl::DeviceCompartment e = dl::testing::GraphCompartment(std::string(dl::testing::kAccountA));
  dl::testing::AddRecord(e, dl::testing::ProfileRecord("p2", "c2"));
  Result<profile::LibrarySnapshot> with = Real().Library(e.Graph.value());
  ASSERT_TRUE(with) << with.error().Text();
  const profile::LibrarySnapshot before = *Real().Library(d.Graph.value());
  profile::LibrarySnapshot after = before;
  after.Profiles.push_back(with->Profiles[0]);
  EXPECT_FALSE(Fake().LibraryChanges({}, d.Graph.value(), before, after));
  Result<std::vector<dl::SyncRecord>> refused = Real().LibraryChanges({}, d.Graph.value(), before, after);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "managed account graph unavailable");
  Result<std::vector<dl::SyncRecord>> want = Fake().LibraryChanges({c2}, d.Graph.value(), before, after);
  Result<std::vector<dl::SyncRecord>> got = Real().LibraryChanges({c2}, d.Graph.value(), before, after);
  ASSERT_TRUE(want);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Texts(*got), Texts(*want));
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[1].CredentialMetadata);

  // Two entries of one id are refused (the stand-in keeps the last).
  profile::LibrarySnapshot twice = *real;
  twice.Profiles[1] = twice.Profiles[0];
  Result<std::vector<dl::SyncRecord>> duplicate = Real().LibraryChanges({}, graph, *real, twice);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Text(), "managed account graph unavailable");

  // A graph the store does not read (a tag stored under another name) gives no library.
  dl::GraphV2 other = graph;
  (*other.Records.Tag.mutable_value())["dev"] = dl::testing::TagRecord("prod");
  Result<profile::LibrarySnapshot> unread = Real().Library(other);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Text(), "managed account graph unavailable");
}

// A local edit keeps the zero revision until it is staged, while its document carries its edit
// time: the view's library lists it, although the store's own read refuses such a graph.
TEST(DeviceGraphAdapterTest, ALocalEditWithTheZeroRevisionIsListed) {
  dl::DeviceCompartment c = dl::testing::GraphCompartment(std::string(dl::testing::kAccountA));
  dl::SyncRecord edit = dl::testing::ProfileRecord("p1");
  static_cast<dl::SyncRecordFields&>(*edit.Profile).Revision = dl::Revision{};
  dl::testing::AddRecord(c, edit);
  const dl::GraphV2& graph = c.Graph.value();
  Result<std::string> bytes = json::EncodeCanonical(graph);
  ASSERT_TRUE(bytes);
  Result<GraphV2> stored = Decode(*bytes, graph.ScopeKey);
  ASSERT_FALSE(stored) << "the store holds its records to their revisions";
  EXPECT_TRUE(Is(stored.error(), ErrGraphUpdatedAtMismatch())) << stored.error().Text();

  Result<profile::LibrarySnapshot> library = Real().Library(graph);
  ASSERT_TRUE(library) << library.error().Text();
  ASSERT_EQ(library->Profiles.size(), 1u);
  Result<std::vector<dl::SyncRecord>> none = Real().LibraryChanges({}, graph, *library, *library);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kiv::clients::accountgraph
