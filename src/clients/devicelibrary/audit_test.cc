#include "clients/devicelibrary/audit.h"

#include <gtest/gtest.h>

#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

const std::string kA(kAccountA);
const std::string kFree(kUnassigned);
const DeviceIdentifierSet kIds{"dev-1", "c1"};

std::string Doc(const SyncRecord& record) {
  Result<RecordEnvelope> e = ReadRecordEnvelope(*EncodeDeviceRecord(record));
  return json::Encode(e->doc, json::WriteOptions{});
}

// The stand-in inventory lists a folder's default credential as its one credential reference.
TEST(DeviceAuditTest, DocumentClasses) {
  UseFakeGraphServices();
  struct Case {
    const char* name;
    std::string credential;
    bool strict;
    DeviceAuditClass want;
  };
  const Case cases[] = {
      {"in the set", "c1", false, 2},     {"in the set, strict", "c1", true, 2},
      {"outside the set", "c9", false, 0}, {"outside the set, strict", "c9", true, 1},
      {"absent reference", "", false, 0},  {"absent reference, strict", "", true, 1},
  };
  for (const Case& c : cases) {
    Result<DeviceAuditClass> got = deviceDocumentAudit("folder", Doc(FolderRecord("f1", "", c.credential)), kIds,
                                                       c.strict, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(deviceDocumentAudit("folder", "[1]", kIds, false, false)) << "the inventory's error";
}

TEST(DeviceAuditTest, RecordWalk) {
  UseFakeGraphServices();
  SyncRecord referring = FolderRecord("f1", "", "c1");
  // Skipped: deleted records and kinds that are never audited.
  Result<DeviceAuditClass> skipped = deviceRecordsAuditClassified(
      nullptr, {Tombstone("folder", "f2"), CredentialRecord("c1"), TagRecord("work")}, kIds, true, false);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 0);
  EXPECT_EQ(*deviceRecordsAuditClassified(nullptr, {FolderRecord("f3", "", "c9"), referring}, kIds, true, false), 2);
  // The graph's records are audited after the list.
  GraphV2 graph = NewDeviceGraph(kScope);
  ASSERT_TRUE(devicePut(graph, referring));
  EXPECT_EQ(*deviceRecordsAuditClassified(&graph, {}, kIds, false, false), 2);
  // A live record without a document.
  Result<SyncRecord> no_doc = DecodeDeviceRecord(
      R"({"type":"folder","id":"f4","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,"actorId":"a"},"deleted":false,"doc":null})");
  ASSERT_TRUE(no_doc);
  Result<DeviceAuditClass> bad = deviceRecordsAuditClassified(nullptr, {*no_doc}, kIds, false, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidState()));
  EXPECT_TRUE(Is(deviceRecordsAuditClassified(nullptr, {SyncRecord{}}, kIds, false, false).error(), ErrInvalidState()));
}

std::string Blob(const std::vector<SyncRecord>& records) {
  std::string out = R"({"v":1,"generatedAt":"2026-03-01T09:15:00.250Z","deviceId":"d1","libraryVersion":1,"records":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + *EncodeDeviceRecord(records[i]);
  return out + "]}";
}

SyncSnapshot WithBaseline(const std::string& body, bool empty = false) {
  SyncSnapshot s;
  NativeBaselineInstall b;
  b.Empty = empty;
  b.Body = Bytes(AsBytes(body).begin(), AsBytes(body).end());
  s.Baseline.Set(b);
  return s;
}

TEST(DeviceAuditTest, BaselineRecords) {
  EXPECT_TRUE(deviceBaselineRecords(SyncSnapshot{})->empty());
  EXPECT_TRUE(deviceBaselineRecords(WithBaseline("", true))->empty()) << "an empty head is not validated";
  Result<std::vector<SyncRecord>> got = deviceBaselineRecords(WithBaseline(Blob({FolderRecord("f1")})));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::vector<SyncRecord>{FolderRecord("f1")});
  for (const std::string& body : {std::string("{}"), std::string("not json"), std::string()}) {
    Result<std::vector<SyncRecord>> r = deviceBaselineRecords(WithBaseline(body));
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(Is(r.error(), ErrInvalidState()));
  }
}

TEST(DeviceAuditTest, SourcesLibrariesAndTheUpgradeOption) {
  UseFakeGraphServices();
  MetadataSnapshot source;
  source.Graph = NewDeviceGraph(kScope);
  source.PendingRecords = {FolderRecord("f1", "", "c9")};
  EXPECT_EQ(*DeviceSourceAuditClassified(kIds, true, false, source), 1);
  EXPECT_EQ(*DeviceSourceAuditClassified(kIds, false, false, source), 0);
  source.Sync = WithBaseline(Blob({FolderRecord("f2", "", "dev-1")}));
  EXPECT_EQ(*DeviceSourceAuditClassified(kIds, false, false, source), 2) << "the head's records";

  profile::LibrarySnapshot lib;
  for (const SyncRecord& r : {FolderRecord("f1", "", "c1"), FolderRecord("f2", "", "c9")}) {
    lib.Folders.push_back(*json::DecodeLenient<profile::Folder>(Doc(r)));
  }
  EXPECT_EQ(*DeviceLibraryAuditClassified(kIds, true, false, lib), 2);
  lib.Folders.erase(lib.Folders.begin());
  EXPECT_EQ(*DeviceLibraryAuditClassified(kIds, true, false, lib), 1);

  // With the option a folder is audited as the migration's image; a refused preparation fails.
  EXPECT_EQ(*deviceDocumentAudit("folder", Doc(FolderRecord("f1", "", "c1")), kIds, false, true), 2);
  EXPECT_TRUE(Is(deviceDocumentAudit("folder", R"({"id":"f1"})", kIds, false, true).error(), ErrInvalidState()));
  EXPECT_EQ(*deviceDocumentAudit("broker", R"({"id":"b1"})", kIds, false, true), 0) << "a broker as stored";
}

TEST(DeviceAuditTest, SnapshotSettledLenientUnsettledStrict) {
  UseFakeGraphServices();
  auto pending = [](std::string principal, std::vector<SyncRecord> records) {
    DeviceCompartment c = GraphCompartment(std::move(principal));
    c.SourcePending.Set(std::move(records));
    return c;
  };
  const DeviceAliases none;
  // Pending records referring outside the set: lenient in the signed-out library, strict else.
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({pending(kFree, {FolderRecord("f", "", "c9")})})), 0);
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({pending(kA, {FolderRecord("f", "", "c9")})})), 1);
  // The aliases name the compartment's logical ids; an entry mapped to false is no member.
  DeviceAliases aliases{{kA, {{"c9", true}, {"c8", false}}}};
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", aliases, false, SnapshotWith({pending(kA, {FolderRecord("f", "", "c9")})})), 2);
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", aliases, false, SnapshotWith({pending(kA, {FolderRecord("f", "", "c8")})})), 1);

  // A conflict's right side.
  DeviceCompartment conflicted = GraphCompartment(kA);
  DeviceConflict conflict;
  conflict.Identity = DeviceIdentity{"folder", "f"};
  conflict.Left = FolderRecord("f");
  conflict.Right = FolderRecord("f", "", "dev-1");
  conflicted.Conflicts.Set({conflict});
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({conflicted})), 2);

  // The head's records: settled when equal to the graph's, strict otherwise.
  DeviceCompartment headed = GraphCompartment(kA);
  AddRecord(headed, FolderRecord("f", "", "c9"));
  Rebuild(headed);
  headed.SourceSync = WithBaseline(Blob({FolderRecord("f", "", "c9")}));
  Result<DeviceAuditClass> settled = DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({headed}));
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ(*settled, 0);
  headed.SourceSync = WithBaseline(Blob({FolderRecord("f", "", "c9", Rev(kTime, 2))}));
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({headed})), 1);

  // Candidates are audited leniently when there is no effective graph.
  DeviceCompartment bare = NewDeviceCompartment(kA, std::string(kScope));
  DeviceCandidate candidate;
  candidate.Record = FolderRecord("f", "", "c9");
  (*bare.Candidates.mutable_value())[IdentityKey("folder", "f")] = candidate;
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({bare})), 0);
  candidate.Record = FolderRecord("f", "", "dev-1");
  (*bare.Candidates.mutable_value())[IdentityKey("folder", "f")] = candidate;
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({bare})), 2);

  // An import error fails the audit unless the compartment's own lists found the credential.
  DeviceCompartment failed = pending(kA, {FolderRecord("f", "", "c9")});
  failed.ImportError = "Library could not be imported";
  EXPECT_TRUE(Is(DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({failed})).error(), ErrInvalidState()));
  failed.SourcePending.Set({FolderRecord("f", "", "dev-1")});
  EXPECT_EQ(*DeviceSnapshotAuditClassified("dev-1", none, false, SnapshotWith({failed})), 2);

  // The upgrade option needs an applied stream migration.
  EXPECT_TRUE(Is(DeviceSnapshotAuditClassified("dev-1", none, true, SnapshotWith({conflicted})).error(), ErrInvalidState()));
}

// ---- The stream migration record ---------------------------------------------------------------

deviceStreamImage StreamImage(std::string principal, std::string kind, std::string key, std::string_view entry,
                              std::string view) {
  deviceStreamImage i;
  i.Principal = std::move(principal);
  i.Kind = std::move(kind);
  i.Key = std::move(key);
  i.Entry = StreamContractBase() + std::string(entry);
  i.SourceDigest = std::string(64, 'd');
  i.View.bytes = std::move(view);
  return i;
}

deviceStreamCleanup Responsibility(std::string principal, std::string logical, std::vector<std::string> devices,
                                   bool unknown = false) {
  deviceStreamCleanup c;
  c.Principal = std::move(principal);
  c.Scope = std::string(kScope);
  c.LogicalID = std::move(logical);
  c.DeviceIDs.Set(std::move(devices));
  c.Unknown = unknown;
  return c;
}

// A snapshot with an account compartment and a prepared record of these images and cleanup.
DeviceSnapshot Prepared(std::vector<deviceStreamImage> images, std::vector<deviceStreamCleanup> cleanup) {
  DeviceSnapshot s = SnapshotWith({GraphCompartment(kA)});
  deviceStreamMigration r;
  r.SourceGeneration = s.Generation;
  r.SourceSequence = s.Sequence;
  r.SourceDigest = std::string(64, 'b');
  r.LineageDigest = std::string(64, 'c');
  r.Images.Set(std::move(images));
  r.Cleanup.Set(std::move(cleanup));
  if (!StoreStreamMigration(s, r) || !validateDeviceStreamMigration(s)) std::abort();
  return s;
}

constexpr std::string_view kFolderEntry = "profile/v1/sync#/$defs/SyncFolder";

TEST(DeviceAuditTest, StreamMigrationRecord) {
  UseFakeGraphServices();
  const std::string folder_key = IdentityKey("folder", "f");
  auto folder_image = [&](std::string principal, const std::string& credential) {
    return StreamImage(std::move(principal), "graph", folder_key, kFolderEntry, Doc(FolderRecord("f", "", credential)));
  };
  auto blob_image = [&](std::vector<SyncRecord> records) {
    return StreamImage(kA, "baseline", "body", kSyncBlobSchema, Blob(records));
  };
  const DeviceAliases none;
  struct Case {
    const char* name;
    DeviceSnapshot snapshot;
    DeviceAliases aliases;
    DeviceAuditClass want;
  };
  const Case cases[] = {
      {"a record that gives no reason", Prepared({}, {Responsibility(kA, "c-shared", {"dev-9"})}), none, 0},
      {"a responsibility listing the device id", Prepared({}, {Responsibility(kA, "c-shared", {"dev-1"})}), none, 1},
      {"a responsibility for an aliased logical id", Prepared({}, {Responsibility(kA, "c-shared", {"dev-9"})}),
       DeviceAliases{{kA, {{"c-shared", true}}}}, 1},
      {"an alias mapped to false", Prepared({}, {Responsibility(kA, "c-shared", {"dev-9"})}),
       DeviceAliases{{kA, {{"c-shared", false}}}}, 0},
      {"an alias under another principal", Prepared({}, {Responsibility(kA, "c-shared", {"dev-9"})}),
       DeviceAliases{{kFree, {{"c-shared", true}}}}, 0},
      {"unresolved without device ids", Prepared({}, {Responsibility(kA, "c-shared", {}, true)}), none, 1},
      {"unresolved with device ids", Prepared({}, {Responsibility(kA, "c-shared", {"dev-9"}, true)}), none, 0},
      {"an image referring to the device id", Prepared({folder_image(kA, "dev-1")}, {}), none, 2},
      {"an image referring to an alias", Prepared({folder_image(kA, "c1")}, {}), DeviceAliases{{kA, {{"c1", true}}}}, 2},
      {"an account image referring elsewhere (strict)", Prepared({folder_image(kA, "c9")}, {}), none, 1},
      {"a signed-out image referring elsewhere", Prepared({folder_image(kFree, "c9")}, {}), none, 0},
      {"the alias table takes the device id out", Prepared({folder_image(kA, "dev-1")}, {}),
       DeviceAliases{{kA, {{"dev-1", false}}}}, 1},
      {"a blob image: tags and deleted records skipped",
       Prepared({blob_image({TagRecord("work"), Tombstone("folder", "g"), FolderRecord("h", "", "c9")})}, {}), none, 1},
      {"a blob image's live folder referring to the device id",
       Prepared({blob_image({TagRecord("work"), FolderRecord("h", "", "dev-1")})}, {}), none, 2},
      {"the walk goes on past class 2 to a responsibility's 1 and an image's 2",
       Prepared({folder_image(kA, "dev-1"), folder_image(kFree, "c9")}, {Responsibility(kA, "c-shared", {"dev-1"})}),
       none, 2},
  };
  for (const Case& c : cases) {
    Result<DeviceAuditClass> got = deviceStreamPreparationAudit("dev-1", c.aliases, c.snapshot);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    // The snapshot audit starts from the record's class; the compartment itself holds nothing.
    Result<DeviceAuditClass> whole = DeviceSnapshotAuditClassified("dev-1", c.aliases, false, c.snapshot);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().Text();
    EXPECT_EQ(*whole, c.want) << c.name;
  }
  EXPECT_EQ(*deviceStreamPreparationAudit("dev-1", none, SnapshotWith({GraphCompartment(kA)})), 0) << "no record";

  // A record that fails its invariants (its source generation above the snapshot's).
  DeviceSnapshot ahead = Prepared({}, {});
  ahead.Generation -= 1;
  ahead.Sequence -= 1;
  EXPECT_TRUE(Is(deviceStreamPreparationAudit("dev-1", none, ahead).error(), ErrInvalidState()));
  EXPECT_TRUE(Is(DeviceSnapshotAuditClassified("dev-1", none, false, ahead).error(), ErrInvalidState()));
  // The upgrade option needs an applied record: a prepared one is refused.
  EXPECT_TRUE(Is(DeviceSnapshotAuditClassified("dev-1", none, true, Prepared({}, {})).error(), ErrInvalidState()));
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
