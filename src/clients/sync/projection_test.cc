#include "clients/sync/projection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kiv::clients::sync {
namespace {

profile::LibrarySnapshot Fixture() {
  std::ifstream in(std::string(KIV_PROFILE_TESTDATA) + "/library-snapshot.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<profile::LibrarySnapshot> lib = json::DecodeLenient<profile::LibrarySnapshot>(text.str());
  EXPECT_TRUE(lib) << "fixture: " << (lib ? "" : lib.error().Text());
  return lib ? *lib : profile::LibrarySnapshot{};
}

std::vector<std::string> Keys(const Projection& p) {
  std::vector<std::string> out;
  for (const auto& [key, record] : p) out.push_back(key.kind + "/" + key.id);
  return out;
}

std::string Text(const profile::SyncRecord& r) { return json::EncodeCanonical(r).value_or("?"); }

// The lookup of a stored credential: every id but "cred-missing" has metadata; the ids asked for
// are recorded.
struct Lookup {
  std::vector<std::string> asked;
  CredentialMetadataLookup fn() {
    return [this](const std::string& id) -> Result<profile::CredentialMetadata> {
      asked.push_back(id);
      if (id == "cred-missing") return Fail(Error::New("invalid or unavailable credential"));
      profile::CredentialMetadata m;
      m.ID = id;
      m.Name = "Name of " + id;
      m.Kind = "password";
      m.UpdatedAt = "2026-01-01T00:00:00.000Z";
      return m;
    };
  }
};

TEST(SnapshotProjection, OneRecordPerLiveItemWithoutSecrets) {
  profile::LibrarySnapshot lib = Fixture();
  Result<Projection> p = projectSnapshot(lib);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Keys(*p), (std::vector<std::string>{
                          "favorite/p-rdp", "folder/f-work", "profile/p-avd", "profile/p-pve", "profile/p-rdp",
                          "profile/p-ssh", "profile/p-stream", "profile/p-stream-old", "profile/p-vnc",
                          "profile/p-w365", "providerFolderOverlay/o-1", "tag/prod", "template/t-ssh",
                          "template/t-stream"}));
  const projectedRecord& vnc = p->at({"profile", "p-vnc"});
  EXPECT_EQ(vnc.canonical, Text(vnc.record));
  EXPECT_EQ(vnc.canonical.find("p-ssh"), std::string::npos) << "the tunnel's profile is not a safe member";
  EXPECT_EQ(vnc.credentials, (std::set<std::string>{"cred-vnc"}));
  EXPECT_NE(vnc.canonical.find(R"("revision":{"wallTime":"","counter":0,"actorId":""})"), std::string::npos)
      << vnc.canonical;
  EXPECT_EQ(p->at({"folder", "f-work"}).credentials, (std::set<std::string>{"cred-admin"}));
  EXPECT_EQ(p->at({"folder", "f-work"}).canonical.find("\"deleted\":true"), std::string::npos);
}

TEST(SnapshotProjection, DeletedItemsAreLeftOutAndOverlaysAlwaysKept) {
  profile::LibrarySnapshot lib = Fixture();
  lib.Tags[0].Deleted.Set(true);
  lib.Folders[0].Deleted.Set(false);
  lib.Favorites[0].Deleted = json::Field<bool>::Null();
  Result<Projection> p = projectSnapshot(lib);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->count({"tag", "prod"})) << "deleted true";
  EXPECT_TRUE(p->count({"folder", "f-work"})) << "deleted false";
  EXPECT_TRUE(p->count({"favorite", "p-rdp"})) << "deleted null";
  EXPECT_TRUE(p->count({"providerFolderOverlay", "o-1"}));
}

TEST(SnapshotProjection, RefusedLibraries) {
  struct Case {
    const char* name;
    std::function<void(profile::LibrarySnapshot&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"two folders with one id", [](profile::LibrarySnapshot& l) { l.Folders.push_back(l.Folders[0]); }, false},
      {"a tag name of 256 bytes", [](profile::LibrarySnapshot& l) { l.Tags[0].Name = std::string(256, 't'); }, false},
      {"a tag name of 255 bytes", [](profile::LibrarySnapshot& l) { l.Tags[0].Name = std::string(255, 't'); }, true},
      {"a favorite of an empty id", [](profile::LibrarySnapshot& l) { l.Favorites[0].ProfileID.clear(); }, false},
      {"a tag and a folder of one name", [](profile::LibrarySnapshot& l) { l.Tags[0].Name = "f-work"; }, true},
  };
  for (const Case& c : cases) {
    profile::LibrarySnapshot lib = Fixture();
    c.change(lib);
    Result<Projection> p = projectSnapshot(lib);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!p) {
      EXPECT_TRUE(Is(p.error(), ErrRepositoryUnavailable())) << c.name;
    }
  }
}

TEST(ProjectionDelta, ChangesTombstonesAndTheirCredentials) {
  profile::LibrarySnapshot lib = Fixture();
  const Projection before = *projectSnapshot(lib);
  Lookup lookup;
  // Nothing changed.
  Result<std::vector<profile::SyncRecord>> none = projectionDelta(before, before, lookup.fn());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Only a member the safe form drops: no mutation.
  profile::LibrarySnapshot secret = lib;
  for (profile::ConnectionProfile& p : secret.Profiles) {
    if (p.VNC) p.VNC->Settings.VNC.mutable_value()->SSHTunnel.mutable_value()->ProfileID = "p-other";
  }
  Result<std::vector<profile::SyncRecord>> hidden = projectionDelta(before, *projectSnapshot(secret), lookup.fn());
  ASSERT_TRUE(hidden) << hidden.error().Text();
  EXPECT_TRUE(hidden->empty());
  EXPECT_TRUE(lookup.asked.empty());

  // A renamed folder, a deleted tag and a new tag: in key order, then the folder's credential.
  profile::LibrarySnapshot edited = lib;
  edited.Folders[0].Name = "Renamed";
  edited.Tags[0].Deleted.Set(true);
  profile::Tag added;
  added.Name = "added";
  added.UpdatedAt = "2026-01-03T00:00:00.000Z";
  edited.Tags.push_back(added);
  Result<std::vector<profile::SyncRecord>> delta = projectionDelta(before, *projectSnapshot(edited), lookup.fn());
  ASSERT_TRUE(delta) << delta.error().Text();
  ASSERT_EQ(delta->size(), 4u);
  EXPECT_NE(Text((*delta)[0]).find("\"Renamed\""), std::string::npos) << Text((*delta)[0]);
  EXPECT_NE(Text((*delta)[1]).find(R"("type":"tag","id":"added")"), std::string::npos) << Text((*delta)[1]);
  EXPECT_NE(Text((*delta)[2]).find(R"("type":"tag","id":"prod")"), std::string::npos) << Text((*delta)[2]);
  EXPECT_NE(Text((*delta)[2]).find(R"("deleted":true)"), std::string::npos) << Text((*delta)[2]);
  EXPECT_NE(Text((*delta)[2]).find(R"("doc":null)"), std::string::npos) << Text((*delta)[2]);
  ASSERT_TRUE((*delta)[3].CredentialMetadata);
  EXPECT_EQ((*delta)[3].CredentialMetadata->ID, "cred-admin");
  EXPECT_EQ((*delta)[3].CredentialMetadata->Doc.value().Name, "Name of cred-admin");
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"cred-admin"})) << "an unchanged record's credential is not sent";

  // A changed record naming a credential that cannot be read fails the whole delta.
  profile::LibrarySnapshot missing = lib;
  missing.Folders[0].DefaultCredential.mutable_value()->CredentialID = "cred-missing";
  Result<std::vector<profile::SyncRecord>> failed = projectionDelta(before, *projectSnapshot(missing), lookup.fn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "invalid or unavailable credential");
}

TEST(ProjectionDelta, TombstoneKinds) {
  for (const char* kind : {"tag", "folder", "profile", "favorite", "template", "providerFolderOverlay"}) {
    const std::string text = Text(tombstone(kind, "x1"));
    EXPECT_NE(text.find(std::string(R"("type":")") + kind + R"(","id":"x1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("deleted":true)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("doc":null)"), std::string::npos) << text;
  }
  EXPECT_EQ(tombstone("credentialMetadata", "c1"), profile::SyncRecord{}) << "no member set";
}

}  // namespace
}  // namespace kiv::clients::sync
