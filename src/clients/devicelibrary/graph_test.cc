#include "clients/devicelibrary/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "base/clock/thread_time_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

LegacyMetadata Legacy(std::vector<std::string> tags, std::vector<std::string> favorites = {}) {
  LegacyMetadata l;
  l.Generation = 1;
  l.Profiles.Set({});
  l.Folders.Set({});
  l.Templates.Set({});
  l.Overlays.Set({});
  l.Credentials.Set({});
  std::vector<json::Raw> t, f;
  for (auto& s : tags) t.push_back(json::Raw{s});
  for (auto& s : favorites) f.push_back(json::Raw{s});
  l.Tags.Set(t);
  l.Favorites.Set(f);
  return l;
}

const std::string kTagWork = R"({"name":"work","updatedAt":"2026-03-01T09:15:00.250Z"})";

TEST(DeviceGraph, NoSourceMeansNoEffectiveGraph) {
  UseFakeGraphServices();
  DeviceCompartment c = NewDeviceCompartment("unassigned", std::string(kScope));
  c.ReverseReferences.SetNull();
  Result<std::optional<GraphV2>> g = deviceEffectiveGraph(c);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->has_value());
  ASSERT_TRUE(rebuildDeviceIndexes(c));
  EXPECT_TRUE(c.ReverseReferences.has_value() && c.ReverseReferences.value().empty());
}

TEST(DeviceGraph, LegacyProjection) {
  UseFakeGraphServices();
  Result<GraphV2> g = deviceLegacyGraph(
      Legacy({kTagWork, R"({"name":"old","updatedAt":"2026-03-01T09:15:00.250Z","deleted":true})"},
             {R"({"profileId":"p1","sort":0,"updatedAt":"2026-03-01T09:15:00.250Z"})"}));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->ScopeKey, kLegacyScopeKey);
  EXPECT_TRUE(g->Records.Favorite.value().count("p1"));
  const SyncRecord& old = g->Records.Tag.value().at("old");
  EXPECT_TRUE(old.Tag->Deleted);
  EXPECT_TRUE(old.Tag->Doc.is_null());
  EXPECT_TRUE(g->Records.Tag.value().at("work").Tag->Doc.has_value());
  Result<std::vector<DeviceIdentity>> ids = legacyIdentities(Legacy({kTagWork}, {R"({"profileId":"p1","sort":0,"updatedAt":"2026-03-01T09:15:00.250Z"})"}));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].Kind + "/" + (*ids)[0].ID, "favorite/p1");
  EXPECT_EQ((*ids)[1].Kind + "/" + (*ids)[1].ID, "tag/work");

  EXPECT_FALSE(deviceLegacyGraph(Legacy({kTagWork, kTagWork})));
  EXPECT_FALSE(deviceLegacyGraph(Legacy({R"({"name":"x","updatedAt":"2026-03-01T09:15:00.250Z","deleted":"yes"})"})));
  LegacyMetadata too_new = Legacy({kTagWork});
  too_new.Generation = kMaxCounter + 1;
  EXPECT_FALSE(deviceLegacyGraph(too_new));
  EXPECT_FALSE(legacyIdentities(Legacy({R"({"name":""})"})));
}

TEST(DeviceGraph, EffectiveGraphLaysCandidatesOver) {
  UseFakeGraphServices();
  DeviceCompartment c = GraphCompartment(std::string(kAccountA));
  AddRecord(c, FolderRecord("f1"));
  AddRecord(c, FolderRecord("f2", "f1"));
  DeviceCandidate del;
  del.Sequence = 1;
  del.EditedAt = std::string(kTime);
  del.Record = Tombstone("folder", "f1", Revision{});
  (*c.Candidates.mutable_value())[IdentityKey("folder", "f1")] = del;
  Result<std::optional<GraphV2>> g = deviceEffectiveGraph(c);
  ASSERT_TRUE(g && g->has_value());
  EXPECT_TRUE((*g)->Records.Folder.value().at("f1").Folder->Deleted);
  EXPECT_FALSE(c.Graph.value().Records.Folder.value().at("f1").Folder->Deleted) << "the source is not changed";
  EXPECT_FALSE(validateDeviceEffectiveClosure(**g));
}

TEST(DeviceGraph, FolderChains) {
  UseFakeGraphServices();
  auto graph = [](std::vector<SyncRecord> folders) {
    GraphV2 g = NewDeviceGraph(kScope);
    for (const SyncRecord& f : folders) devicePut(g, f);
    return g;
  };
  EXPECT_TRUE(validateDeviceClosure(graph({FolderRecord("a"), FolderRecord("b", "a")})));
  EXPECT_FALSE(validateDeviceClosure(graph({FolderRecord("a", "a")})));
  EXPECT_FALSE(validateDeviceClosure(graph({FolderRecord("a", "b"), FolderRecord("b", "a")})));
  EXPECT_FALSE(validateDeviceClosure(graph({Tombstone("folder", "a"), FolderRecord("b", "a")})));
  EXPECT_FALSE(validateDeviceClosure(graph({FolderRecord("b", "missing")})));
  // A deleted folder whose parent is missing is no chain at all.
  SyncRecord deleted = FolderRecord("b", "missing");
  deleted.Folder->Deleted = true;
  EXPECT_TRUE(validateDeviceClosure(graph({deleted})));
}

TEST(DeviceGraph, ReverseReferencesAndRecordChecks) {
  UseFakeGraphServices();
  GraphV2 g = NewDeviceGraph(kScope);
  devicePut(g, FolderRecord("f1"));
  devicePut(g, FolderRecord("f3", "f1", "c1"));
  devicePut(g, FolderRecord("f2", "f1", "c1"));
  devicePut(g, CredentialRecord("c1"));
  SyncRecord gone = FolderRecord("f4", "f1");
  gone.Folder->Deleted = true;
  gone.Folder->Doc.SetNull();
  devicePut(g, gone);
  Result<ReverseReferenceMap> refs = deviceReverseReferences(g);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  const auto& to_f1 = refs->at(IdentityKey("folder", "f1"));
  ASSERT_EQ(to_f1.size(), 2u) << "the deleted referrer is left out";
  EXPECT_EQ(to_f1[0].ID, "f2");
  EXPECT_EQ(to_f1[1].ID, "f3");
  EXPECT_EQ(refs->at(IdentityKey("credentialMetadata", "c1")).size(), 2u);
  EXPECT_TRUE(validateDeviceGraph(kScope, g));
  EXPECT_FALSE(validateDeviceGraph(std::string(64, 'f'), g)) << "another scope";
  GraphV2 missing_map = g;
  missing_map.Records.Broker.Clear();
  EXPECT_FALSE(validateDeviceGraphRecords(kScope, missing_map));
}

TEST(DeviceGraph, RewriteRecord) {
  UseFakeGraphServices();
  TypedMapping mapping{{{"folder", "f2"}, "v2"}, {{"folder", "f1"}, "v1"}, {{"credentialMetadata", "c1"}, "vc"},
                       {{"tag", "work"}, "play"}};
  Result<SyncRecord> folder = rewriteDeviceRecord(FolderRecord("f2", "f1", "c1"), mapping);
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->Folder->ID, "v2");
  // The document's own id is the inventory's to map (the stand-in lists it, as the embedded one does).
  EXPECT_EQ(folder->Folder->Doc.value().ID, "v2");
  EXPECT_EQ(folder->Folder->Doc.value().ParentID.value(), "v1");
  EXPECT_EQ(*EncodeDeviceJSON(folder->Folder->Doc.value().DefaultCredential.value()), R"({"credentialId":"vc"})");
  Result<SyncRecord> tag = rewriteDeviceRecord(TagRecord("work"), mapping);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->Tag->ID, "play");
  EXPECT_EQ(tag->Tag->Doc.value().Name, "play");
  Result<SyncRecord> unmapped = rewriteDeviceRecord(FolderRecord("f9"), mapping);
  EXPECT_TRUE(!unmapped && Is(unmapped.error(), ErrInvalidState()));
  Result<SyncRecord> dangling = rewriteDeviceRecord(FolderRecord("f2", "f7"), mapping);
  EXPECT_FALSE(dangling);
  Result<SyncRecord> deleted = rewriteDeviceRecord(Tombstone("folder", "f2"), mapping);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Folder->ID, "v2");
  EXPECT_TRUE(deleted->Folder->Deleted);
}


// The thread's CPU time of one call, in seconds.
double CpuSecondsOf(const std::function<void()>& f) {
  const double start = kiv::testing::ThreadSeconds();
  f();
  return kiv::testing::ThreadSeconds() - start;
}

// A pulled head or a compartment may hold one folder chain as deep as its records allow: the
// closure check walks it in time that grows with the folders, not with their square. Measured
// against the same number of folders that are all roots, on CPU time, the best of three rounds.
TEST(DeviceGraph, ADeepFolderChainIsCheckedInLinearTime) {
  UseFakeGraphServices();
  constexpr int kFolders = 3000;
  GraphV2 deep = NewDeviceGraph(kScope);
  GraphV2 flat = NewDeviceGraph(kScope);
  for (int i = 0; i < kFolders; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(devicePut(deep, FolderRecord(id, i ? "f" + std::to_string(i - 1) : "")));
    ASSERT_TRUE(devicePut(flat, FolderRecord(id)));
  }
  double deep_best = 1e9, flat_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    deep_best = std::min(deep_best, CpuSecondsOf([&] { EXPECT_TRUE(validateDeviceClosure(deep)); }));
    flat_best = std::min(flat_best, CpuSecondsOf([&] { EXPECT_TRUE(validateDeviceClosure(flat)); }));
  }
  EXPECT_LT(deep_best, 4 * flat_best) << "deep " << deep_best << " s, flat " << flat_best << " s";
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
