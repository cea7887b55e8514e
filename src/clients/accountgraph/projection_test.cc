#include "clients/accountgraph/projection.h"

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/records.h"
#include "clients/profile/metadata.h"
#include "clients/profile/records_testing.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::Read;

constexpr std::string_view kRev = R"("revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"actor-a"})";

// The profile records' fixture library less its predecessor stream profile, which the current
// contract refuses.
profile::LibrarySnapshot FixtureLibrary() {
  profile::LibrarySnapshot lib = profile::Decode<profile::LibrarySnapshot>(profile::Fixture("library-snapshot.json"));
  std::erase_if(lib.Profiles, [](const profile::ConnectionProfile& p) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    return meta && meta->ID == "p-stream-old";
  });
  EXPECT_EQ(lib.Profiles.size(), 7u);
  return lib;
}

// The graph holding a snapshot's records.
GraphV2 GraphOf(const profile::LibrarySnapshot& lib) {
  GraphV2 g = EmptyGraph(testing::kScope);
  Result<ManagedLibraryRecords> records = librarySnapshotRecords(lib);
  EXPECT_TRUE(records) << records.error().Text();
  if (!records) return g;
  for (const auto& [key, record] : *records) putRecord(g.Records, key.kind, key.id, record);
  return g;
}

std::string Text(const profile::SyncRecord& r) {
  Result<std::string> t = EncodeSyncRecord(r);
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

profile::ConnectionProfile SshProfile() {
  return profile::Decode<profile::ConnectionProfile>(profile::Fixture("profile-ssh.json"));
}

profile::CredentialMetadata KeyMetadata(const std::string& name = "Key") {
  profile::CredentialMetadata m;
  m.ID = "cred-key";
  m.Name = name;
  m.Kind = "sshKey";
  m.UpdatedAt = "2026-03-02T10:00:00.000Z";
  return m;
}

// The whole fixture library projected into records, stored as a graph and read back is the same
// library record for record, in every one of the six lists.
TEST(LibraryProjectionTest, SnapshotRecordsAndGraphProjectionAgree) {
  profile::LibrarySnapshot lib = FixtureLibrary();
  // Members that stay on the device (a custom Spice program, a VNC tunnel profile) are required
  // by the library contract where they are set, so these entries' secret-free forms do not read
  // back as library entries; they are left out here.
  std::erase_if(lib.Profiles, [](const profile::ConnectionProfile& p) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    return meta && (meta->ID == "p-pve" || meta->ID == "p-vnc");
  });
  lib.ProviderFolderOverlays.clear();
  ASSERT_TRUE(validateManagedLibrarySnapshot(lib));
  Result<ManagedLibraryRecords> records = librarySnapshotRecords(lib);
  ASSERT_TRUE(records) << records.error().Text();
  Result<profile::LibrarySnapshot> read = managedGraphLibrary(GraphOf(lib));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Profiles.size(), lib.Profiles.size());
  EXPECT_EQ(read->Folders.size(), lib.Folders.size());
  EXPECT_EQ(read->Tags.size(), lib.Tags.size());
  EXPECT_EQ(read->Favorites.size(), lib.Favorites.size());
  EXPECT_EQ(read->Templates.size(), lib.Templates.size());
  EXPECT_EQ(read->ProviderFolderOverlays.size(), lib.ProviderFolderOverlays.size());
  ASSERT_EQ(read->Profiles.size(), 5u);
  Result<ManagedLibraryRecords> again = librarySnapshotRecords(*read);
  ASSERT_TRUE(again);
  Result<std::vector<profile::SyncRecord>> changes = managedLibraryChanges(*records, *again);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->empty()) << Text(changes->front());

  // An empty library encodes its six lists as arrays and is valid.
  Result<std::string> empty = json::EncodeCanonical(emptyMigrationLibrary());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"providerFolderOverlays":[]})");
  EXPECT_TRUE(validateManagedLibrarySnapshot(emptyMigrationLibrary()));
}

// Graph records that do not project: every one fails the whole projection.
TEST(LibraryProjectionTest, GraphRecordsThatDoNotProject) {
  struct Case {
    const char* name;
    std::function<void(GraphV2&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"deleted profile left out",
       [](GraphV2& g) {
         (*g.Records.Profiles)["p-gone"] = Read<profile::ProfileSyncRecord>(
             R"({"type":"profile","id":"p-gone",)" + std::string(kRev) + R"(,"deleted":true,"doc":null})");
       },
       true},
      {"profile document id differs from its record id",
       [](GraphV2& g) {
         profile::ProfileSyncRecord r = testing::SshProfile();
         r.ID = "p-other";
         (*g.Records.Profiles)["p-other"] = r;
       },
       false},
      {"folder document id differs", [](GraphV2& g) { (*g.Records.Folders)["f9"] = testing::Folder("f8"); }, false},
      {"tag stored under another name", [](GraphV2& g) { (*g.Records.Tags)["dev"] = testing::Tag("prod"); }, false},
      {"favorite of another profile",
       [](GraphV2& g) {
         (*g.Records.Favorites)["p-x"] = Read<profile::FavoriteSyncRecord>(
             R"({"type":"favorite","id":"p-x",)" + std::string(kRev) +
             R"(,"deleted":false,"doc":{"profileId":"p-y","sort":0,"updatedAt":"2026-03-02T10:00:00.000Z"}})");
       },
       false},
      {"overlay with no alternative",
       [](GraphV2& g) {
         profile::ProviderFolderOverlaySyncRecord r;
         r.Type = "providerFolderOverlay";
         r.ID = "o-9";
         r.Doc = json::Field<profile::SyncProviderFolderOverlay>(profile::SyncProviderFolderOverlay{});
         (*g.Records.ProviderFolderOverlays)["o-9"] = r;
       },
       false},
      // Broker and credential metadata records never reach a snapshot.
      {"credential metadata is no library entry",
       [](GraphV2& g) { (*g.Records.CredentialMetadata)["cred-key"] = testing::Credential("cred-key"); }, true},
  };
  for (const Case& c : cases) {
    GraphV2 g = EmptyGraph(testing::kScope);
    (*g.Records.Profiles)["p-ssh"] = testing::SshProfile();
    c.change(g);
    Result<profile::LibrarySnapshot> lib = managedGraphLibrary(g);
    ASSERT_EQ(static_cast<bool>(lib), c.ok) << c.name;
    if (c.ok) {
      ASSERT_EQ(lib->Profiles.size(), 1u) << c.name;
      Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&lib->Profiles[0]);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->ID, "p-ssh");
    } else {
      EXPECT_EQ(lib.error().Text(), "managed account graph unavailable") << c.name;
    }
  }
}

TEST(LibraryProjectionTest, SnapshotRecordsLeaveOutDeletedEntriesAndRefuseDuplicates) {
  profile::LibrarySnapshot lib = emptyMigrationLibrary();
  profile::Tag live;
  live.Name = "prod";
  live.UpdatedAt = "2026-03-02T10:00:00.000Z";
  profile::Tag gone = live;
  gone.Name = "old";
  gone.Deleted = json::Field<bool>(true);
  profile::Tag kept = live;
  kept.Name = "kept";
  kept.Deleted = json::Field<bool>(false);
  lib.Tags = {live, gone, kept};
  lib.ProviderFolderOverlays.emplace_back();  // no alternative: left out
  Result<ManagedLibraryRecords> records = librarySnapshotRecords(lib);
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE(records->count({"tag", "prod"}));
  EXPECT_TRUE(records->count({"tag", "kept"}));

  lib.Tags.push_back(live);
  EXPECT_FALSE(librarySnapshotRecords(lib));
  lib.Tags = {live};
  lib.Tags[0].Name.clear();
  EXPECT_FALSE(librarySnapshotRecords(lib));
}

TEST(LibraryProjectionTest, ChangesBetweenTwoSnapshots) {
  profile::LibrarySnapshot base = FixtureLibrary();
  GraphV2 graph = GraphOf(base);
  // Every credential the fixture's profiles name is held in the graph.
  for (const char* id : {"cred-admin", "cred-vnc", "cred-key", "cred-stream", "cred-gw"}) {
    (*graph.Records.CredentialMetadata)[id] = testing::Credential(id);
  }
  struct Case {
    const char* name;
    std::function<void(profile::LibrarySnapshot&)> edit;
    std::vector<std::string> want;  // the changes' encodings, or {"!"} for a failure
  };
  const Case cases[] = {
      {"nothing changed", [](profile::LibrarySnapshot&) {}, {}},
      {"tag removed", [](profile::LibrarySnapshot& l) { l.Tags.clear(); },
       {R"({"type":"tag","id":"prod","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":true,"doc":null})"}},
      {"only a favorite's updatedAt", [](profile::LibrarySnapshot& l) { l.Favorites[0].UpdatedAt = "2027-01-01T00:00:00.000Z"; },
       {}},
      {"a favorite's sort",
       [](profile::LibrarySnapshot& l) { l.Favorites[0].Sort = 7; },
       {R"({"type":"favorite","id":"p-rdp","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":false,"doc":{"profileId":"p-rdp","sort":7,"updatedAt":"2026-01-01T00:00:00.000Z"}})"}},
      {"a tag marked deleted is a tombstone",
       [](profile::LibrarySnapshot& l) { l.Tags[0].Deleted = json::Field<bool>(true); },
       {R"({"type":"tag","id":"prod","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":true,"doc":null})"}},
  };
  for (const Case& c : cases) {
    profile::LibrarySnapshot after = base;
    c.edit(after);
    Result<std::vector<profile::SyncRecord>> changes = SafeLibraryChanges({}, graph, base, after);
    ASSERT_TRUE(changes) << c.name << ": " << changes.error().Text();
    std::vector<std::string> got;
    for (const profile::SyncRecord& r : *changes) got.push_back(Text(r));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LibraryProjectionTest, CredentialMetadataOfChangedProfiles) {
  GraphV2 graph = EmptyGraph(testing::kScope);
  const profile::LibrarySnapshot before = emptyMigrationLibrary();
  profile::LibrarySnapshot after = before;
  after.Profiles.push_back(SshProfile());  // names "cred-key"

  // Not held and not supplied.
  Result<std::vector<profile::SyncRecord>> missing = SafeLibraryChanges({}, graph, before, after);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "managed account graph unavailable");

  // Supplied: appended after the profile.
  Result<std::vector<profile::SyncRecord>> added = SafeLibraryChanges({KeyMetadata()}, graph, before, after);
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_EQ(added->size(), 2u);
  EXPECT_TRUE((*added)[0].Profile);
  ASSERT_TRUE((*added)[1].CredentialMetadata);
  EXPECT_EQ((*added)[1].CredentialMetadata->ID, "cred-key");
  EXPECT_EQ((*added)[1].CredentialMetadata->Doc.value().Name, "Key");

  // Supplied twice.
  Result<std::vector<profile::SyncRecord>> twice =
      SafeLibraryChanges({KeyMetadata(), KeyMetadata("Other")}, graph, before, after);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "managed account graph unavailable");

  // Held as supplied: nothing added; held otherwise: the supplied one replaces it; held and not
  // supplied: nothing added.
  profile::CredentialMetadataSyncRecord held;
  held.Type = "credentialMetadata";
  held.ID = "cred-key";
  held.Doc = json::Field<profile::SyncCredentialMetadata>(*decodeJSONValue<profile::SyncCredentialMetadata>(KeyMetadata()));
  (*graph.Records.CredentialMetadata)["cred-key"] = held;
  Result<std::vector<profile::SyncRecord>> same = SafeLibraryChanges({KeyMetadata()}, graph, before, after);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  Result<std::vector<profile::SyncRecord>> renamed = SafeLibraryChanges({KeyMetadata("Renamed")}, graph, before, after);
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->size(), 2u);
  EXPECT_EQ((*renamed)[1].CredentialMetadata->Doc.value().Name, "Renamed");
  Result<std::vector<profile::SyncRecord>> unsupplied = SafeLibraryChanges({}, graph, before, after);
  ASSERT_TRUE(unsupplied);
  EXPECT_EQ(unsupplied->size(), 1u);

  // A tombstone for the credential in the graph counts as not held.
  (*graph.Records.CredentialMetadata)["cred-key"] = Read<profile::CredentialMetadataSyncRecord>(
      R"({"type":"credentialMetadata","id":"cred-key",)" + std::string(kRev) + R"(,"deleted":true,"doc":null})");
  EXPECT_FALSE(SafeLibraryChanges({}, graph, before, after));

  // An empty supplied id.
  profile::CredentialMetadata blank = KeyMetadata();
  blank.ID.clear();
  EXPECT_FALSE(SafeLibraryChanges({blank}, graph, before, before));
}

TEST(LibraryProjectionTest, Tombstones) {
  for (std::string_view kind : {"profile", "folder", "tag", "favorite", "template", "providerFolderOverlay"}) {
    profile::SyncRecord t = managedLibraryTombstone(kind, "x1");
    Result<RecordFields> f = syncRecordFields(t);
    ASSERT_TRUE(f) << kind;
    EXPECT_EQ(f->kind, kind);
    EXPECT_TRUE(f->fields->Deleted);
    EXPECT_EQ(Text(t), R"({"type":")" + std::string(kind) +
                           R"(","id":"x1","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":true,"doc":null})");
  }
  for (std::string_view kind : {"broker", "credentialMetadata", "widget"}) {
    EXPECT_EQ(managedLibraryTombstone(kind, "x1"), profile::SyncRecord{}) << kind;
  }
}

TEST(LibraryProjectionTest, MigrationLibraryReading) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"the fixture less its predecessor profile", *json::EncodeCanonical(FixtureLibrary()), true},
      {"a predecessor stream profile", profile::Fixture("library-snapshot.json"), false},
      {"empty lists", R"({"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"providerFolderOverlays":[]})", true},
      {"not an object", "[]", false},
      {"a list of the wrong type", R"({"profiles":{},"folders":[],"tags":[],"favorites":[],"templates":[],"providerFolderOverlays":[]})", false},
      {"trailing data", R"({"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"providerFolderOverlays":[]} {})", false},
      {"too deep", std::string(49, '[') + std::string(49, ']'), false},
  };
  for (const Case& c : cases) {
    Result<profile::LibrarySnapshot> r = decodeMigrationLibrary(c.bytes);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "managed account graph unavailable") << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
