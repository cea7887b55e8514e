#include "clients/devicelibrary/admission.h"

#include <gtest/gtest.h>

#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

const std::string kTag = R"({"name":"work","updatedAt":"2026-03-01T09:15:00.250Z"})";

std::string Doc(const std::string& compartment_members) {
  return R"({"Schema":2,"Generation":0,"Sequence":0,"Compartments":{"unassigned":{"Principal":"unassigned")" +
         compartment_members + R"(}},"Adoptions":[],"Aliases":[]})";
}

std::string LegacyWith(const std::string& tags, const std::string& extra = "") {
  return R"(,"Legacy":{"generation":1,"profiles":[],"folders":[],"tags":)" + tags +
         R"(,"favorites":[],"templates":[],"overlays":[],"credentials":[])" + extra + "}";
}

TEST(DevicePayloadAdmission, Table) {
  UseFakeGraphServices();
  const std::string good_record = *EncodeDeviceRecord(TagRecord("work"));
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  } cases[] = {
      {"graph null", Doc(R"(,"Graph":null)"), true},
      {"graph absent", Doc(""), true},
      {"graph without records", Doc(R"(,"Graph":{"v":2})"), false},
      {"graph with records null", Doc(R"(,"Graph":{"v":2,"records":null})"), false},
      {"graph with a valid record", Doc(R"(,"Graph":{"v":2,"records":{"tag":{"work":)" + good_record + "}}}"), true},
      {"graph with an invalid record", Doc(R"(,"Graph":{"v":2,"records":{"tag":{"work":{"type":"tag"}}}})"), false},
      {"legacy", Doc(LegacyWith("[" + kTag + "]")), true},
      {"legacy with another member", Doc(LegacyWith("[]", R"(,"brokers":[])")), false},
      {"legacy overlays failing the contract",
       Doc(R"(,"Legacy":{"generation":1,"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"overlays":[{"x":1}],"credentials":[]})"),
       false},
      {"legacy tag twice", Doc(LegacyWith("[" + kTag + "," + kTag + "]")), false},
      {"legacy credential failing", Doc(R"(,"Legacy":{"generation":1,"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"overlays":[],"credentials":[{"id":"c"}]})"),
       false},
      {"pending record invalid", Doc(R"(,"SourcePending":[{"type":"tag","id":"x"}])"), false},
      {"candidate record valid", Doc(R"(,"Candidates":{"k":{"Record":)" + good_record + "}}"), true},
      {"candidate record invalid", Doc(R"(,"Candidates":{"k":{"Record":{"type":"nope"}}})"), false},
      {"stage record invalid", Doc(R"(,"Stages":{"k":{"Record":null}})"), false},
      {"conflict side invalid", Doc(R"(,"Conflicts":[{"Left":)" + good_record + R"(,"Right":{}}])"), false},
      {"stream migration stage null",
       R"({"StreamMigration":{"Originals":[{"Stage":null}]},"Schema":2,"Compartments":{}})", true},
      {"stream migration stage invalid",
       R"({"StreamMigration":{"Originals":[{"Stage":{"Record":{"type":"tag"}}}]},"Schema":2,"Compartments":{}})", false},
      {"compartments null", R"({"Schema":2,"Compartments":null})", false},
      {"duplicate member", R"({"Schema":2,"Schema":2,"Compartments":{}})", false},
      {"trailing data", R"({"Schema":2,"Compartments":{}} x)", false},
      // The reader matches names without regard to case, so the check does too.
      {"case-folded member names", R"({"Schema":2,"Compartments":{"unassigned":{"GRAPH":{"v":2}}}})", false},
      {"case-folded legacy", Doc(R"(,"LEGACY":{"generation":1,"Brokers":[]})"), false},
  };
  for (const Case& c : cases) {
    Status s = admitDeviceStreamPayload(c.doc);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name << (s ? "" : ": " + s.error().Text());
  }
}

// ---- Schema migration ----

DeviceMapping Historical(std::string id, std::uint64_t created) {
  DeviceMapping m;
  m.Identity = {"tag", std::move(id)};
  m.Handle = "h-" + m.Identity.ID;
  m.Affiliation = "unassigned";
  m.CreatedSequence = created;
  m.Historical = true;
  return m;
}

DeviceSnapshot SchemaOne() {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Schema = 1;
  s.Sequence = 30;
  return s;
}

TEST(DeviceSchemaMigration, LeavesSchemaTwoByteForByte) {
  DeviceSnapshot s = SnapshotWith({NewDeviceCompartment("unassigned", std::string(kScope))});
  s.Adoptions.Set({DeviceAdoption{std::string(kAccountA), 1, false, false}});
  std::string before = *EncodeDeviceJSON(s);
  migrateDeviceSnapshot(s);
  EXPECT_EQ(*EncodeDeviceJSON(s), before);
}

TEST(DeviceSchemaMigration, WithoutUnassignedOrAdoptions) {
  DeviceSnapshot none = SchemaOne();
  migrateDeviceSnapshot(none);
  EXPECT_EQ(none.Schema, 2);
  EXPECT_FALSE(none.UpgradeLocalCaptured);
  DeviceSnapshot with = SchemaOne();
  (*with.Compartments.mutable_value())["unassigned"] = NewDeviceCompartment("unassigned", std::string(kScope));
  DeviceSnapshot expected = with;
  migrateDeviceSnapshot(with);
  expected.Schema = 2;
  expected.UpgradeLocalCaptured = true;
  EXPECT_EQ(*EncodeDeviceJSON(with), *EncodeDeviceJSON(expected));
}

TEST(DeviceSchemaMigration, ReaffiliatesByAdoptionAndFiltersAliases) {
  UseFakeGraphServices();
  DeviceSnapshot s = SchemaOne();
  DeviceCompartment u = NewDeviceCompartment("unassigned", std::string(kScope));
  u.Mappings.Set({Historical("a", 5), Historical("b", 15), Historical("c", 25)});
  (*s.Compartments.mutable_value())["unassigned"] = u;
  s.Adoptions.Set({DeviceAdoption{std::string(kAccountA), 10, false, false},
                   DeviceAdoption{std::string(kAccountB), 20, false, false}});
  DeviceAlias keep, drop, unmatched;
  keep.Source = {"tag", "a"};
  drop.Source = {"tag", "b"};
  unmatched.Source = {"tag", "zzz"};
  s.Aliases.Set({keep, drop, unmatched});
  migrateDeviceSnapshot(s);
  const std::vector<DeviceMapping>& m = s.Compartments.value().at("unassigned").Mappings.value();
  EXPECT_TRUE(m[0].Historical);
  EXPECT_EQ(m[0].Affiliation, "unassigned");
  EXPECT_FALSE(m[1].Historical);
  EXPECT_EQ(m[1].Affiliation, std::string(kAccountB));
  EXPECT_FALSE(m[2].Historical);
  EXPECT_EQ(m[2].Affiliation, "unassigned");
  ASSERT_EQ(s.Aliases.value().size(), 2u);
  EXPECT_EQ(s.Aliases.value()[0].Source.ID, "a");
  EXPECT_EQ(s.Aliases.value()[1].Source.ID, "zzz");
}

TEST(DeviceSchemaMigration, CrossingAffiliationsSetTheGraphAside) {
  UseFakeGraphServices();
  DeviceSnapshot s = SchemaOne();
  DeviceCompartment u = GraphCompartment("unassigned");
  AddRecord(u, CredentialRecord("c1"), "unassigned", 1);
  AddRecord(u, FolderRecord("f1", "", "c1"), "unassigned", 15);
  u.Mappings.mutable_value()->at(1).Historical = true;
  Rebuild(u);
  const GraphV2 graph = u.Graph.value();
  (*s.Compartments.mutable_value())["unassigned"] = u;
  s.Adoptions.Set({DeviceAdoption{std::string(kAccountA), 10, false, false},
                   DeviceAdoption{std::string(kAccountA), 20, false, false}});
  migrateDeviceSnapshot(s);
  const DeviceCompartment& after = s.Compartments.value().at("unassigned");
  EXPECT_EQ(after.Mappings.value().at(1).Affiliation, std::string(kAccountA));
  EXPECT_FALSE(after.Graph.present());
  ASSERT_TRUE(after.Quarantine.has_value());
  EXPECT_EQ(*EncodeDeviceJSON(after.Quarantine.value()), *EncodeDeviceJSON(graph));
  EXPECT_EQ(after.ImportError, "Library affiliation review required");
  EXPECT_TRUE(after.ReverseReferences.has_value() && after.ReverseReferences.value().empty());
  // The migrated snapshot is one the invariants accept.
  EXPECT_TRUE(validateDeviceSnapshot(s));
}

TEST(DeviceSchemaMigration, SettingALegacyLibraryAsideKeepsAQuarantinedGraph) {
  UseFakeGraphServices();
  DeviceSnapshot s = SchemaOne();
  DeviceCompartment u = NewDeviceCompartment("unassigned", std::string(kScope));
  LegacyMetadata legacy;
  legacy.Generation = 1;
  legacy.Profiles.Set({});
  legacy.Tags.Set({});
  legacy.Favorites.Set({});
  legacy.Templates.Set({});
  legacy.Overlays.Set({});
  legacy.Folders.Set({json::Raw{R"({"id":"f1","name":"Folder","parentId":null,"sort":0,"defaults":{},)"
                                R"("createdAt":"2026-03-01T09:15:00.250Z","updatedAt":"2026-03-01T09:15:00.250Z",)"
                                R"("defaultCredential":{"credentialId":"c1"}})"}});
  legacy.Credentials.Set({json::Raw{R"({"id":"c1","name":"Work","kind":"password","updatedAt":"2026-03-01T09:15:00.250Z"})"}});
  u.Legacy.Set(legacy);
  DeviceMapping folder = Historical("f1", 15);
  folder.Identity.Kind = "folder";
  DeviceMapping credential = Historical("c1", 1);
  credential.Identity.Kind = "credentialMetadata";
  u.Mappings.Set({folder, credential});
  // A managed graph set aside at an earlier import, waiting for review.
  GraphV2 set_aside = NewDeviceGraph(kScope);
  devicePut(set_aside, TagRecord("kept"));
  u.Quarantine.Set(set_aside);
  Rebuild(u);
  (*s.Compartments.mutable_value())["unassigned"] = u;
  s.Adoptions.Set({DeviceAdoption{std::string(kAccountA), 10, false, false},
                   DeviceAdoption{std::string(kAccountA), 20, false, false}});
  migrateDeviceSnapshot(s);
  const DeviceCompartment& after = s.Compartments.value().at("unassigned");
  EXPECT_EQ(after.ImportError, "Library affiliation review required");
  EXPECT_FALSE(after.Legacy.present());
  ASSERT_TRUE(after.LegacyQuarantine.has_value());
  ASSERT_TRUE(after.Quarantine.has_value()) << "the quarantined graph was dropped";
  EXPECT_EQ(*EncodeDeviceJSON(after.Quarantine.value()), *EncodeDeviceJSON(set_aside));
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
