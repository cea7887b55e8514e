#include "clients/profile/metadata.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "clients/profile/records_testing.h"

#include "base/json/lenient.h"

namespace kiv::clients::profile {
namespace {

bool Unavailable(const Status& s) { return !s && Is(s.error(), ErrProfileMetadataUnavailable()); }

TEST(ProfileMetadata, ReadsTheSetBranchWithoutAliasing) {
  for (const char* f : {"profile-rdp.json", "profile-stream.json", "profile-stream-v1.json"}) {
    SCOPED_TRACE(f);
    ConnectionProfile p = Decode<ConnectionProfile>(Fixture(f));
    Result<ConnectionProfileMetadata> m = ConnectionProfileMetadataOf(&p);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Tags, (std::vector<std::string>{"prod", "windows"}));
    EXPECT_EQ(m->UpdatedAt, "2026-03-02T10:00:00.000Z");
    std::string md = EncodeOrError(*m);
    EXPECT_EQ(md.find("credential"), std::string::npos) << md;
    EXPECT_EQ(md.find("settings"), std::string::npos) << md;
    EXPECT_EQ(md.find("repair_required"), std::string::npos) << md;
    std::string before = EncodeOrError(p);
    m->Tags.push_back("changed");
    EXPECT_EQ(EncodeOrError(p), before);
  }
  ConnectionProfile rdp = Decode<ConnectionProfile>(Fixture("profile-rdp.json"));
  EXPECT_TRUE(ConnectionProfileMetadataOf(&rdp)->SecurityPolicy.has_value());
  // Safe metadata has no securityPolicy; template metadata has six members.
  SafeConnectionProfile safe = Decode<SafeConnectionProfile>(EncodeOrError(rdp));
  Result<SafeConnectionProfileMetadata> sm = SafeConnectionProfileMetadataOf(&safe);
  ASSERT_TRUE(sm);
  EXPECT_EQ(EncodeOrError(*sm).find("securityPolicy"), std::string::npos);
  Template t = Decode<Template>(
      R"({"id":"t","schemaVersion":2,"provider":"stream","name":"n","settings":{},"updatedAt":"u","credential_source":"kiv-link-ephemeral-v1"})");
  Result<TemplateMetadata> tm = TemplateMetadataOf(&t);
  ASSERT_TRUE(tm);
  EXPECT_EQ(EncodeOrError(*tm), R"({"id":"t","schemaVersion":2,"provider":"stream","name":"n","updatedAt":"u"})");
  SafeTemplate st = Decode<SafeTemplate>(EncodeOrError(t));
  EXPECT_TRUE(SafeTemplateMetadataOf(&st));
}

TEST(ProfileMetadata, RefusalsAreOneText) {
  ConnectionProfile none;
  ConnectionProfile two = Decode<ConnectionProfile>(Fixture("profile-ssh.json"));
  two.RDP.emplace();
  ConnectionProfile no_target = Decode<ConnectionProfile>(Fixture("profile-ssh.json"));
  no_target.SSH->Target = Target{};
  auto edit = [](ConnectionProfileMetadata& m) -> Status {
    m.Name = "x";
    return Ok();
  };
  for (ConnectionProfile* p : {static_cast<ConnectionProfile*>(nullptr), &none, &two, &no_target}) {
    Result<ConnectionProfileMetadata> m = ConnectionProfileMetadataOf(p);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "PROFILE_METADATA_UNAVAILABLE");
    std::string before = p ? EncodeOrError(*p) : "";
    EXPECT_TRUE(Unavailable(EditConnectionProfileMetadata(p, edit)));
    if (p) {
      EXPECT_EQ(EncodeOrError(*p), before);
    }
  }
  EXPECT_EQ(TemplateMetadataOf(nullptr).error().Text(), "PROFILE_METADATA_UNAVAILABLE");
  ConnectionProfile ok = Decode<ConnectionProfile>(Fixture("profile-ssh.json"));
  EXPECT_TRUE(Unavailable(EditConnectionProfileMetadata(&ok, nullptr)));
  SafeTemplate empty;
  EXPECT_FALSE(SafeTemplateMetadataOf(&empty));
  EXPECT_TRUE(Unavailable(EditSafeTemplateMetadata(&empty, [](SafeTemplateMetadata&) { return Ok(); })));
}

TEST(ProfileMetadata, EditWritesBackIntoTheSameBranchOnly) {
  ConnectionProfile p = Decode<ConnectionProfile>(Fixture("profile-stream.json"));
  p.Stream->FolderID.Clear();
  Status s = EditConnectionProfileMetadata(&p, [](ConnectionProfileMetadata& m) -> Status {
    m.Name = "Renamed";
    m.UpdatedAt = "2026-04-01T00:00:00.000Z";
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(p.Stream->Name, "Renamed");
  EXPECT_EQ(p.Stream->UpdatedAt, "2026-04-01T00:00:00.000Z");
  EXPECT_TRUE(p.Stream->FolderID.is_null());  // absent became null through the clone
  EXPECT_EQ(p.Stream->CredentialSource, "kiv-link-ephemeral-v1");
  EXPECT_TRUE(p.Stream->RepairRequired);
  ConnectionProfile original = Decode<ConnectionProfile>(Fixture("profile-stream.json"));
  EXPECT_EQ(p.Stream->Settings, original.Stream->Settings);

  // A failing callback leaves the profile byte for byte as it was, and its error is returned.
  const Error oops = Error::New("oops");
  std::string before = EncodeOrError(p);
  s = EditConnectionProfileMetadata(&p, [&](ConnectionProfileMetadata& m) -> Status {
    m.Name = "half";
    return Fail(oops);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), oops));
  EXPECT_EQ(EncodeOrError(p), before);
  // A callback that leaves the metadata unwritable changes nothing either.
  s = EditConnectionProfileMetadata(&p, [](ConnectionProfileMetadata& m) -> Status {
    m.Target = Target{};
    return Ok();
  });
  EXPECT_TRUE(Unavailable(s));
  EXPECT_EQ(EncodeOrError(p), before);

  // The safe edits: a sync profile and a sync template.
  SyncConnectionProfile sp = Decode<SyncConnectionProfile>(Fixture("profile-vnc.json"));
  ASSERT_TRUE(EditSafeConnectionProfileMetadata(&sp, [](SafeConnectionProfileMetadata& m) -> Status {
    m.UpdatedAt = "later";
    return Ok();
  }));
  EXPECT_EQ(sp.VNC->UpdatedAt, "later");
  EXPECT_TRUE(sp.VNC->Credential.has_value());
  SyncTemplate st = Decode<SyncTemplate>(R"({"provider":"vnc","name":"a","settings":{"vnc":{"shared":true}}})");
  ASSERT_TRUE(EditSafeTemplateMetadata(&st, [](SafeTemplateMetadata& m) -> Status {
    m.Name = "b";
    return Ok();
  }));
  EXPECT_EQ(st.VNC->Name, "b");
  EXPECT_TRUE(st.VNC->Settings.VNC.value().Shared.value());
}

}  // namespace
}  // namespace kiv::clients::profile
