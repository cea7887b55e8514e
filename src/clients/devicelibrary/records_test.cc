#include "clients/devicelibrary/records.h"

#include <gtest/gtest.h>

#include "clients/devicelibrary/graph_testing.h"

namespace kiv::clients::devicelibrary {
namespace {

using namespace testing;

TEST(DeviceRecords, CanonicalDeviceTime) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-03-01T09:15:00.250Z", true},     {"2024-02-29T23:59:59.999Z", true},
      {"2026-03-01T09:15:00.250000Z", false}, {"2026-03-01T09:15:00.250", false},
      {"2026-13-01T09:15:00.250Z", false},    {"2026-03-01T09:15:60.250Z", false},
      {"2025-02-29T00:00:00.000Z", false},    {"2026-03-01 09:15:00.250Z", false},
      {"2026-03-01T09:15:00.25Z", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalDeviceTime(c.text), c.ok) << c.text;
}

TEST(DeviceRecords, StoredRecordNeedsMatchingKeyAndUpdatedAt) {
  EXPECT_TRUE(validateDeviceRecord(FolderRecord("f1")));
  EXPECT_TRUE(validateDeviceRecord(TagRecord("work")));
  // updatedAt one character off the revision's wall time.
  SyncRecord off = FolderRecord("f1", "", "", Rev("2026-03-01T09:15:00.251Z"));
  off.Folder->Revision.WallTime = std::string(kTime);
  EXPECT_FALSE(validateDeviceRecord(off));
  off.Folder->Deleted = true;
  off.Folder->Doc.SetNull();
  EXPECT_TRUE(validateDeviceRecord(off));
  // A tag whose document names another tag.
  SyncRecord tag = TagRecord("work");
  tag.Tag->ID = "play";
  EXPECT_FALSE(validateDeviceRecord(tag));
  EXPECT_FALSE(validateDeviceCandidateRecord(tag));
  // A live record with the zero revision is no stored record (its updatedAt cannot match).
  SyncRecord never_issued = TagRecord("t");
  never_issued.Tag->Revision = Revision{};
  EXPECT_FALSE(validateDeviceRecord(never_issued));
  EXPECT_TRUE(validateDeviceCandidateRecord(never_issued));
}

TEST(DeviceRecords, CandidateRecordTable) {
  SyncRecord with_restore = TagRecord("t");
  profile::RestoreGrant grant;
  grant.TombstoneRevision = Rev();
  grant.GrantID = "g1";
  with_restore.Tag->Restore.Set(grant);
  SyncRecord long_id = CredentialRecord(std::string(256, 'c'));
  SyncRecord deleted_with_doc = TagRecord("t");
  deleted_with_doc.Tag->Deleted = true;
  SyncRecord zero_live = TagRecord("t");
  zero_live.Tag->Revision = Revision{};
  SyncRecord bad_revision = TagRecord("t", Rev("2026-03-01T09:15:00Z"));
  struct Case {
    const char* name;
    SyncRecord record;
    bool ok;
  } cases[] = {
      {"live", TagRecord("t"), true},
      {"zero-revision tombstone", Tombstone("profile", "p1", Revision{}), true},
      {"zero-revision live", zero_live, true},
      {"restore member", with_restore, false},
      {"id of 256 bytes", long_id, false},
      {"deleted with a document", deleted_with_doc, false},
      {"malformed revision", bad_revision, false},
      {"empty union", SyncRecord{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(validateDeviceCandidateRecord(c.record)), c.ok) << c.name;
}

TEST(DeviceRecords, FieldsPutAndRecords) {
  EXPECT_FALSE(deviceFields(SyncRecord{}).has_value());
  GraphV2 g = NewDeviceGraph(kScope);
  EXPECT_FALSE(devicePut(g, SyncRecord{}));
  ASSERT_TRUE(devicePut(g, TagRecord("a")));
  ASSERT_TRUE(devicePut(g, FolderRecord("f")));
  ASSERT_TRUE(devicePut(g, TagRecord("a", Rev(kTime, 2))));
  Result<std::map<std::string, SyncRecord>> all = deviceRecords(g);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(deviceFields(all->at(IdentityKey("tag", "a")))->Revision.Counter, 2);
  EXPECT_TRUE(all->count(IdentityKey("folder", "f")));
  g.Records.Tag.mutable_value()->emplace("broken", SyncRecord{});
  Result<std::map<std::string, SyncRecord>> broken = deviceRecords(g);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "invalid SyncRecord union");
}

TEST(DeviceRecords, PayloadRoundTripAndLimits) {
  const std::string json = R"({"Schema":2})";
  Result<Bytes> payload = encodeDevicePayload(json);
  ASSERT_TRUE(payload);
  EXPECT_EQ(AsText(*payload).substr(0, 27), kPayloadMagic);
  EXPECT_EQ(*decodeDevicePayload(*payload), json);
  // A payload without the framing is the JSON itself.
  EXPECT_EQ(*decodeDevicePayload(AsBytes(json)), json);
  // A broken stream after the framing.
  Bytes broken(payload->begin(), payload->begin() + 30);
  Result<std::string> bad = decodeDevicePayload(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidState()));
}

TEST(DeviceRecords, EncodedSizeRefusesJSONAboveSixteenMiBForACompartment) {
  DeviceCompartment c = NewDeviceCompartment("unassigned", std::string(kScope));
  std::string base = *EncodeDeviceJSON(c);
  // ImportError of n 'a' bytes adds exactly n bytes to the JSON.
  c.ImportError = std::string(kCompartmentJSONLimit - base.size(), 'a');
  Result<std::size_t> at_limit = deviceEncodedSize(c);
  ASSERT_TRUE(at_limit);
  EXPECT_LT(*at_limit, 100000u);  // it compresses well
  c.ImportError.push_back('a');
  Result<std::size_t> over = deviceEncodedSize(c);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrFull()));
}

TEST(DeviceRecords, MetadataSchemaThroughTheRegistry) {
  const std::string tag = R"({"name":"work","updatedAt":"2026-03-01T09:15:00.250Z"})";
  EXPECT_TRUE(validateDeviceMetadataSchema(tag, "profile/v1/sync#/$defs/SyncTag", 1024));
  EXPECT_FALSE(validateDeviceMetadataSchema(R"({"name":"work"})", "profile/v1/sync#/$defs/SyncTag", 1024));
  EXPECT_FALSE(validateDeviceMetadataSchema(tag, "profile/v1/sync#/$defs/SyncTag", 10));  // byte limit
  EXPECT_FALSE(validateDeviceMetadataSchema(tag, "profile/v1/sync#/$defs/NoSuchThing", 1024));
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
