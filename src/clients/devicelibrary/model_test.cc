#include "clients/devicelibrary/model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

std::string Encoded(const DeviceSnapshot& s) {
  Result<std::string> text = EncodeDeviceJSON(s);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

TEST(DeviceModel, GoldenEmptySnapshot) {
  EXPECT_EQ(Encoded(EmptyDeviceSnapshot()),
            R"({"Schema":2,"Generation":0,"Sequence":0,"Compartments":{},"UpgradeLocalCaptured":false,)"
            R"("Adoptions":[],"Aliases":[]})");
}

TEST(DeviceModel, GoldenNewGraphRecords) {
  GraphV2 g = NewDeviceGraph(kScope);
  EXPECT_EQ(*EncodeDeviceJSON(g.Records),
            R"({"profile":{},"folder":{},"tag":{},"favorite":{},"template":{},"broker":{},)"
            R"("credentialMetadata":{},"providerFolderOverlay":{}})");
  EXPECT_EQ(*EncodeDeviceJSON(g), std::string(R"({"v":2,"scopeKey":")") + std::string(kScope) +
                                      R"(","graphGeneration":0,"records":{"profile":{},"folder":{},"tag":{},)"
                                      R"("favorite":{},"template":{},"broker":{},"credentialMetadata":{},)"
                                      R"("providerFolderOverlay":{}}})");
}

TEST(DeviceModel, GoldenNewCompartmentAndAbsentVersusEmptyLists) {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Adoptions.Clear();  // absent: null
  (*s.Compartments.mutable_value())["unassigned"] = NewDeviceCompartment("unassigned", std::string(kScope));
  const std::string sync = R"({"GraphGeneration":0,"PendingThrough":0,"RescanRequired":false,"Pending":null,"Baseline":null})";
  EXPECT_EQ(Encoded(s),
            std::string(R"({"Schema":2,"Generation":0,"Sequence":0,"Compartments":{"unassigned":{"Principal":"unassigned",)") +
                R"("ScopeKey":")" + std::string(kScope) +
                R"(","Graph":null,"Legacy":null,"LegacyQuarantine":null,"SourceSync":)" + sync +
                R"(,"SourcePending":null,"Mappings":[],"ReverseMappings":{},"ReverseReferences":{},)"
                R"("CredentialReferences":{},"Candidates":{},"Conflicts":null,"Imports":[],"CloneLinks":[],)"
                R"("StageCursor":0,"UploadResolvedCursor":0,"Dirty":[],"RescanRequired":false,"Quarantine":null,)"
                R"("QuarantineSync":)" + sync +
                R"(,"QuarantinePending":null,"ImportError":"","CloudCapacityReached":false,"Stages":null,)"
                R"("Holds":null,"Issuing":{"wallTime":"","counter":0,"actorId":""},"Recovery":null}},)"
                R"("UpgradeLocalCaptured":false,"Adoptions":null,"Aliases":[]})");
}

TEST(DeviceModel, GoldenEscapesAndKeyOrder) {
  DeviceCompartment c = NewDeviceCompartment("unassigned", std::string(kScope));
  c.ImportError = std::string("q\" b\\ \b\f\n\r\t \x01 <>& \xe2\x80\xa8\xe2\x80\xa9 \xff");
  c.Holds.Set({});
  (*c.Holds.mutable_value())["z"] = "last";
  (*c.Holds.mutable_value())[std::string("a\0b", 3)] = "nul";
  (*c.Holds.mutable_value())["B"] = "upper";
  std::string text = *EncodeDeviceJSON(c);
  EXPECT_NE(text.find(R"("ImportError":"q\" b\\ \b\f\n\r\t \u0001 \u003c\u003e\u0026 \u2028\u2029 )"
                      "\xef\xbf\xbd\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("Holds":{"B":"upper","a\u0000b":"nul","z":"last"})"), std::string::npos) << text;
}

TEST(DeviceModel, EncodeDecodeEncodeIsStable) {
  UseFakeGraphServices();
  DeviceCompartment a = GraphCompartment(std::string(kAccountA));
  AddRecord(a, FolderRecord("f1"));
  AddRecord(a, FolderRecord("f2", "f1", "c1"));
  AddRecord(a, CredentialRecord("c1"));
  AddRecord(a, TagRecord("t\xc3\xa9"));
  AddRecord(a, Tombstone("profile", "gone"));
  (*a.CredentialReferences.mutable_value())["c1"] = "device-cred-1";
  DeviceCandidate cand;
  cand.Sequence = 3;
  cand.EditedAt = std::string(kTime);
  cand.Record = TagRecord("new");
  (*a.Candidates.mutable_value())[IdentityKey("tag", "new")] = cand;
  NativeBaselineInstall baseline;
  baseline.Empty = true;
  a.SourceSync.Baseline.Set(baseline);
  Rebuild(a);
  DeviceSnapshot s = SnapshotWith({a, NewDeviceCompartment("unassigned", std::string(kScope))});
  s.Adoptions.Clear();
  s.StreamMigration.Set(json::Raw{R"({"x":1})"});
  std::string first = Encoded(s);
  Result<DeviceSnapshot> back = DecodeDeviceSnapshot(first);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Encoded(*back), first);
  // A candidate made for a new record writes no BaseRevision at all.
  EXPECT_EQ(first.find("BaseRevision"), std::string::npos);
}

TEST(DeviceModel, StrictReadRefusesUnknownMembersAndTrailingData) {
  const std::string good = Encoded(EmptyDeviceSnapshot());
  EXPECT_TRUE(DecodeDeviceSnapshot(good));
  EXPECT_TRUE(DecodeDeviceSnapshot(good + " \n"));
  // Names are matched without regard to case.
  Result<DeviceSnapshot> folded = DecodeDeviceSnapshot(R"({"schema":2,"GENERATION":7,"Compartments":{}})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Generation, 7u);
  for (const std::string& bad : {good + "{}", std::string(R"({"Schema":2,"Extra":1})"),
                                 std::string(R"({"Compartments":{"unassigned":{"Principal":"unassigned","Nope":0}}})"),
                                 std::string(R"({"Generation":-1})"), std::string("[]")}) {
    Result<DeviceSnapshot> r = DecodeDeviceSnapshot(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidState()));
  }
}

TEST(DeviceModel, LibraryContentFormatsAsAFixedText) {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  (*s.Compartments.mutable_value())["unassigned"] = NewDeviceCompartment("unassigned", "secret-scope");
  std::ostringstream out;
  out << s << " " << s.Compartments.value().at("unassigned") << " " << NewDeviceGraph("secret-scope");
  EXPECT_EQ(out.str(), "DeviceSnapshot{redacted} DeviceCompartment{redacted} GraphV2{redacted}");
  EXPECT_EQ(fmt::format("{}", s), "DeviceSnapshot{redacted}");
}

TEST(DeviceModel, Principals) {
  EXPECT_TRUE(ValidDevicePrincipal("unassigned"));
  EXPECT_TRUE(ValidDevicePrincipal(kAccountA));
  EXPECT_FALSE(ValidAccountPrincipal("unassigned"));
  for (std::string bad : {"Unassigned", "unassigned ", "", ":",
                          "11111111-2222-3333-4444-55555555555A:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                          "{11111111-2222-3333-4444-555555555555}:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",
                          "11111111-2222-3333-4444-555555555555:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee ",
                          "11111111-2222-3333-4444-555555555555aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}) {
    EXPECT_FALSE(ValidDevicePrincipal(bad)) << bad;
  }
}

TEST(DeviceModel, IdentityKeysSortByteWise) {
  EXPECT_EQ(IdentityKey("tag", "a"), std::string("tag\0a", 5));
  std::vector<DeviceIdentity> ids{{"favorite", "a"}, {"credentialMetadata", "z"}, {"tag", "b"}, {"tag", "a"},
                                  {"folder", "x"}, {"folder", "x2"}};
  SortIdentities(ids);
  std::vector<std::string> keys;
  for (const DeviceIdentity& id : ids) keys.push_back(id.Kind + "/" + id.ID);
  EXPECT_EQ(keys, (std::vector<std::string>{"credentialMetadata/z", "favorite/a", "folder/x", "folder/x2", "tag/a",
                                            "tag/b"}));
}

TEST(DeviceModel, DigestIgnoresMapFillOrderAndRefusesAnEmptyUnion) {
  DeviceCompartment one = NewDeviceCompartment("unassigned", std::string(kScope));
  one.Holds.Set({});
  DeviceCompartment two = one;
  (*one.Holds.mutable_value())["a"] = "1";
  (*one.Holds.mutable_value())["b"] = "2";
  (*two.Holds.mutable_value())["b"] = "2";
  (*two.Holds.mutable_value())["a"] = "1";
  Result<std::string> d1 = digestDevice(one), d2 = digestDevice(two);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_TRUE(ValidHex64(*d1));
  EXPECT_EQ(*digestDevice(TagRecord("a")), *DigestJSON(*EncodeDeviceRecord(TagRecord("a"))));
  Result<std::string> empty = digestDevice(SyncRecord{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid SyncRecord union");
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
