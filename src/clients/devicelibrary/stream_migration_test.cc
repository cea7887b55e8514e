#include "clients/devicelibrary/stream_migration.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/profile/migration/migration.h"
#include "clients/profile/migration/predecessor_set.h"

namespace kiv::clients::devicelibrary {
namespace {

// A stream profile in the predecessor shape, and the same document as the planner rewrites it.
const std::string kOld =
    R"({"id":"s1","schemaVersion":1,"provider":"stream","name":"Old","folderId":null,"tags":[],"favorite":false,)"
    R"("target":{"kind":"direct","host":"10.0.0.5","port":3391},"settings":{"rdp":{"security":"nla"}},)"
    R"("promptPolicy":"ifMissing","templateId":null,"session":{"reconnect":"auto","onClose":"ask",)"
    R"("reconnectAttempts":5,"reconnectBackoffMs":2000,"keepAwake":true,"autoConnectOnStart":false,)"
    R"("idleDisconnectMin":0,"openIn":"tab"},"automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
    R"("updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"c-shared"}})";
constexpr std::string_view kProfileEntry = "profile/v1/sync#/$defs/SyncConnectionProfile";

std::string RecordText() {
  return R"({"type":"profile","id":"s1","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,)"
         R"("actorId":"a1"},"deleted":false,"doc":)" + kOld + "}";
}

// The document as a stored record writes it (its members in the record's order): what an image of
// a stage replaces.
const std::string& Source() {
  static const std::string* source = [] {
    Result<SyncRecord> record = DecodeDeviceRecord(RecordText());
    Result<std::string> text = record ? EncodeDeviceRecord(*record) : Result<std::string>(Fail(ErrInvalidState()));
    std::string doc = text ? *text : std::string();
    std::size_t at = doc.find("\"doc\":");
    doc = at == std::string::npos ? std::string() : doc.substr(at + 6);
    // The record ends with the document (and the record's closing brace) or with "restore".
    if (!doc.empty()) doc.pop_back();
    return new std::string(doc);
  }();
  return *source;
}

std::string Sha(std::string_view bytes) {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(bytes));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

const std::string& Rewritten() {
  static const std::string* view = [] {
    profile::migration::Planner planner(profile::migration::ShippedSchemaSource());
    Result<profile::migration::Plan> plan = planner.Prepare(Source(), kProfileEntry);
    return new std::string(plan && plan->changed() ? plan->View().value_or("") : "");
  }();
  return *view;
}

deviceStreamImage Image(std::string key = IdentityKey("profile", "s1")) {
  deviceStreamImage i;
  i.Principal = "unassigned";
  i.Kind = "graph";
  i.Key = std::move(key);
  i.Entry = StreamContractBase() + std::string(kProfileEntry);
  i.SourceDigest = Sha(Source());
  i.View.bytes = Rewritten();
  return i;
}

deviceStreamCleanup Responsibility(std::string logical = "c-shared") {
  deviceStreamCleanup c;
  c.Principal = "unassigned";
  c.Scope = std::string(64, 'a');
  c.LogicalID = std::move(logical);
  c.DeviceIDs.Set({"device-1"});
  return c;
}

deviceStreamMigration Prepared() {
  deviceStreamMigration r;
  r.V = 1;
  r.SourceGeneration = 4;
  r.SourceSequence = 4;
  r.SourceDigest = std::string(64, 'b');
  r.LineageDigest = std::string(64, 'c');
  r.Images.Set({Image()});
  r.Cleanup.Set({Responsibility()});
  return r;
}

deviceStreamMigration Applied() {
  deviceStreamMigration r = Prepared();
  r.V = 2;
  r.Applied = true;
  deviceStreamOriginal o;
  o.Image = r.Images.value()[0];
  o.Source = Bytes(AsBytes(Source()).begin(), AsBytes(Source()).end());
  r.Originals = {o};
  deviceStreamPending p;
  p.Principal = "unassigned";
  p.Key = IdentityKey("profile", "s1");
  p.Sequence = 5;
  r.Pending.Set({p});
  return r;
}

enum class Want { kOk, kInvalid, kFull };

// The record stored in a snapshot at generation and sequence 5, checked by the whole snapshot
// check: what a load and a publication run.
void Check(const char* name, deviceStreamMigration r, const std::function<void(deviceStreamMigration&)>& change,
           Want want) {
  change(r);
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Generation = 5;
  s.Sequence = 5;
  ASSERT_TRUE(StoreStreamMigration(s, r)) << name;
  Status got = validateDeviceSnapshot(s);
  if (want == Want::kOk) {
    EXPECT_TRUE(got) << name << ": " << got.error().Text();
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(Is(got.error(), want == Want::kFull ? ErrFull() : ErrInvalidState()))
        << name << ": " << got.error().Text();
  }
}

TEST(DeviceStreamMigration, FixtureIsARealRewrite) {
  std::string view = Rewritten();
  ASSERT_FALSE(view.empty());
  ASSERT_FALSE(Source().empty());
  EXPECT_NE(view, Source());
}

TEST(DeviceStreamMigration, SnapshotWithoutRecordPasses) {
  EXPECT_TRUE(validateDeviceStreamMigration(EmptyDeviceSnapshot()));
}

TEST(DeviceStreamMigration, PreparedRecordInvariants) {
  using R = deviceStreamMigration;
  Check("prepared", Prepared(), [](R&) {}, Want::kOk);
  Check("pending stored as []", Prepared(), [](R& r) { r.Pending.Set({}); }, Want::kOk);
  Check("V 2, Applied false", Prepared(), [](R& r) { r.V = 2; }, Want::kInvalid);
  Check("V 1, Applied true", Prepared(), [](R& r) { r.Applied = true; }, Want::kInvalid);
  Check("V 3", Prepared(), [](R& r) { r.V = 3; }, Want::kInvalid);
  Check("source generation 0", Prepared(), [](R& r) { r.SourceGeneration = 0; }, Want::kInvalid);
  Check("source generation above", Prepared(), [](R& r) { r.SourceGeneration = 6; }, Want::kInvalid);
  Check("source sequence above", Prepared(), [](R& r) { r.SourceSequence = 6; }, Want::kInvalid);
  Check("source at the snapshot", Prepared(), [](R& r) { r.SourceGeneration = r.SourceSequence = 5; }, Want::kOk);
  Check("digest upper case", Prepared(), [](R& r) { r.LineageDigest = std::string(64, 'C'); }, Want::kInvalid);
  Check("images null", Prepared(), [](R& r) { r.Images.SetNull(); }, Want::kInvalid);
  Check("cleanup null", Prepared(), [](R& r) { r.Cleanup.SetNull(); }, Want::kInvalid);
  Check("bad principal", Prepared(), [](R& r) { r.Images.mutable_value()->at(0).Principal = "Unassigned"; },
        Want::kInvalid);
  Check("unknown kind", Prepared(), [](R& r) { r.Images.mutable_value()->at(0).Kind = "graphs"; }, Want::kInvalid);
  Check("entry does not fit kind", Prepared(), [](R& r) { r.Images.mutable_value()->at(0).Kind = "legacy"; },
        Want::kInvalid);
  Check("entry without the base", Prepared(),
        [](R& r) { r.Images.mutable_value()->at(0).Entry = std::string(kProfileEntry); }, Want::kInvalid);
  Check("empty key", Prepared(), [](R& r) { r.Images.mutable_value()->at(0).Key.clear(); }, Want::kInvalid);
  Check("key of 513", Prepared(), [](R& r) { r.Images.mutable_value()->at(0).Key = std::string(513, 'k'); },
        Want::kInvalid);
  Check("same image twice", Prepared(), [](R& r) { r.Images.mutable_value()->push_back(Image()); }, Want::kInvalid);
  Check("two images", Prepared(),
        [](R& r) { r.Images.mutable_value()->push_back(Image(IdentityKey("profile", "s2"))); }, Want::kOk);
  Check("view the planner would still rewrite", Prepared(),
        [](R& r) { r.Images.mutable_value()->at(0).View.bytes = Source(); }, Want::kInvalid);
  Check("same responsibility twice", Prepared(), [](R& r) { r.Cleanup.mutable_value()->push_back(Responsibility()); },
        Want::kInvalid);
  Check("no device ids, not unknown", Prepared(), [](R& r) { r.Cleanup.mutable_value()->at(0).DeviceIDs.Set({}); },
        Want::kInvalid);
  Check("no device ids, unknown", Prepared(),
        [](R& r) {
          r.Cleanup.mutable_value()->at(0).DeviceIDs.Set({});
          r.Cleanup.mutable_value()->at(0).Unknown = true;
        },
        Want::kOk);
  Check("device ids null", Prepared(), [](R& r) { r.Cleanup.mutable_value()->at(0).DeviceIDs.SetNull(); },
        Want::kInvalid);
  Check("repeated device id", Prepared(),
        [](R& r) { r.Cleanup.mutable_value()->at(0).DeviceIDs.Set({"d", "d"}); }, Want::kInvalid);
  Check("logical id of 256", Prepared(), [](R& r) { r.Cleanup.mutable_value()->at(0).LogicalID = std::string(256, 'l'); },
        Want::kInvalid);
  Check("originals in a prepared record", Prepared(), [](R& r) { r.Originals = Applied().Originals; },
        Want::kInvalid);
  Check("pending in a prepared record", Prepared(), [](R& r) { r.Pending = Applied().Pending; }, Want::kInvalid);
}

TEST(DeviceStreamMigration, Limits) {
  using R = deviceStreamMigration;
  Check("2,049 responsibilities", Prepared(),
        [](R& r) {
          std::vector<deviceStreamCleanup> many;
          for (int i = 0; i < 2049; ++i) many.push_back(Responsibility("c" + std::to_string(i)));
          r.Cleanup.Set(std::move(many));
        },
        Want::kInvalid);
  // Refused before any image is read: the count alone decides (checked on the record, so the test
  // does not write 65,537 documents into a snapshot).
  R many = Prepared();
  deviceStreamImage small = Image();
  small.View.bytes = "{}";
  many.Images.Set(std::vector<deviceStreamImage>(65537, small));
  Status got = ValidateStreamMigrationRecord(many, 5, 5);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidState()));
  // 17 responsibilities of 2,048 ids of 255 bytes: about 8.9 MB of record.
  auto big = [](R& r, int count) {
    std::vector<deviceStreamCleanup> many;
    for (int i = 0; i < count; ++i) {
      deviceStreamCleanup c = Responsibility("c" + std::to_string(i));
      std::vector<std::string> ids;
      for (int j = 0; j < 2048; ++j) {
        std::string id = fmt::format("{:05}", j);
        id.resize(255, 'x');
        ids.push_back(std::move(id));
      }
      c.DeviceIDs.Set(std::move(ids));
      many.push_back(std::move(c));
    }
    r.Cleanup.Set(std::move(many));
  };
  Check("record JSON above 8 MiB", Prepared(), [&](R& r) { big(r, 17); }, Want::kFull);
  Check("record JSON below 8 MiB", Prepared(), [&](R& r) { big(r, 15); }, Want::kOk);
}

TEST(DeviceStreamMigration, AppliedRecordInvariants) {
  using R = deviceStreamMigration;
  Check("applied", Applied(), [](R&) {}, Want::kOk);
  Check("pending null", Applied(), [](R& r) { r.Pending.SetNull(); }, Want::kInvalid);
  Check("originals missing", Applied(), [](R& r) { r.Originals.clear(); }, Want::kInvalid);
  Check("original image differs", Applied(), [](R& r) { r.Originals[0].Image.SourceDigest = std::string(64, 'd'); },
        Want::kInvalid);
  Check("source hashes to another digest", Applied(),
        [](R& r) {
          std::string other = Source();
          other[other.find("Old")] = 'o';
          r.Originals[0].Source = Bytes(AsBytes(other).begin(), AsBytes(other).end());
        },
        Want::kInvalid);
  Check("source already current", Applied(),
        [](R& r) {
          std::string view = Rewritten();
          r.Originals[0].Source = Bytes(AsBytes(view).begin(), AsBytes(view).end());
          r.Images.mutable_value()->at(0).SourceDigest = Sha(view);
          r.Originals[0].Image = r.Images.value()[0];
        },
        Want::kInvalid);
  // The apply of a stage keeps the stage record it removed; its document is the original's source.
  auto staged = [](R& r) {
    Result<SyncRecord> record = DecodeDeviceRecord(RecordText());
    ASSERT_TRUE(record);
    DeviceStage stage;
    stage.SourceGeneration = 3;
    stage.Sequence = 3;
    stage.Record = *record;
    stage.Actor = "a1";
    stage.CredentialEpoch = 1;
    r.Images.mutable_value()->at(0).Kind = "stage";
    r.Originals[0].Image = r.Images.value()[0];
    r.Originals[0].Stage.Set(stage);
  };
  Check("stage original", Applied(), staged, Want::kOk);
  Check("stage on an image of another kind", Applied(),
        [&](R& r) {
          staged(r);
          r.Images.mutable_value()->at(0).Kind = "candidate";
          r.Originals[0].Image = r.Images.value()[0];
        },
        Want::kInvalid);
  Check("stage above the sequence", Applied(),
        [&](R& r) {
          staged(r);
          r.Originals[0].Stage.mutable_value()->Sequence = 6;
        },
        Want::kInvalid);
  Check("stage of another record", Applied(),
        [&](R& r) {
          staged(r);
          r.Images.mutable_value()->at(0).Key = IdentityKey("profile", "s2");
          r.Originals[0].Image = r.Images.value()[0];
        },
        Want::kInvalid);
  Check("pending twice", Applied(), [](R& r) { r.Pending.mutable_value()->push_back(r.Pending.value()[0]); },
        Want::kInvalid);
  Check("pending above the sequence", Applied(), [](R& r) { r.Pending.mutable_value()->at(0).Sequence = 6; },
        Want::kInvalid);
  Check("pending with empty key", Applied(), [](R& r) { r.Pending.mutable_value()->at(0).Key.clear(); },
        Want::kInvalid);
}

TEST(DeviceStreamMigration, StoredFormReadsBackAndFormatsAsAFixedText) {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Generation = s.Sequence = 5;
  ASSERT_TRUE(StoreStreamMigration(s, Applied()));
  Result<std::string> text = EncodeDeviceJSON(s);
  ASSERT_TRUE(text);
  Result<DeviceSnapshot> back = DecodeDeviceSnapshot(*text);
  ASSERT_TRUE(back);
  Result<std::optional<deviceStreamMigration>> record = DecodeStreamMigration(*back);
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ(**record, Applied());
  EXPECT_TRUE(validateDeviceSnapshot(*back));
  // A prepared record writes Pending as null and leaves Applied and Originals out.
  Result<std::string> prepared = EncodeDeviceJSON(Prepared());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->rfind(R"({"V":1,"Pending":null,"SourceGeneration":4,)", 0), 0u) << *prepared;

  deviceStreamMigration r = Applied();
  EXPECT_EQ(fmt::format("{}", r), "Stream native migration preparation");
  EXPECT_EQ(fmt::format("{:>40}", r), "     Stream native migration preparation");
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(), "Stream native migration preparation");
}

}  // namespace
}  // namespace kiv::clients::devicelibrary
