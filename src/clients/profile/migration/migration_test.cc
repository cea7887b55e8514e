#include "clients/profile/migration/migration.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::profile::migration {
namespace {

const char kBase[] = "https://contracts.kiv.invalid/contracts/client/";

std::string ReadTestFile(std::string_view path) {
  std::ifstream in(std::string(KIV_MIGRATION_TESTDATA) + "/" + std::string(path), std::ios::binary);
  if (!in.good()) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sha(std::string_view bytes) { return encoding::HexEncode(crypto::Sha256(AsBytes(bytes))); }

// The test's predecessor set, with files replaced where a test says so.
SchemaSource Source(std::map<std::string, std::string> replaced = {}) {
  SchemaSource s;
  s.IDBase = kBase;
  s.ReadFile = [replaced](std::string_view path) -> Result<std::string> {
    auto it = replaced.find(std::string(path));
    if (it != replaced.end()) return it->second;
    std::string bytes = ReadTestFile(path);
    if (bytes.empty()) return Fail(Error::New("missing"));
    return bytes;
  };
  s.PinnedManifestSHA256 = Sha(ReadTestFile("predecessor/manifest.json"));
  s.CurrentStreamSchema = ReadTestFile("stream.schema.json");
  return s;
}

const std::string kV1 =
    R"({"id":"s1","schemaVersion":1,"provider":"stream","name":"old","credential":{"credentialId":"c-shared"},)"
    R"("settings":{"display":{},"rdp":{"security":"nla"},"gateway":{"credential":{"mode":"credential","credential":{"credentialId":"c-gw"}}}}})";
const std::string kV2 =
    R"({"id":"s2","schemaVersion":2,"provider":"stream","name":"new","settings":{"kiv":{}},"credential_source":"kiv-link-ephemeral-v1"})";
const std::string kRdp =
    R"({"id":"r1","schemaVersion":1,"provider":"rdp","name":"rdp","credential":{"credentialId":"c-shared"},"settings":{}})";

std::string Image(const Plan& p) { return p.View().value_or("(none)"); }

TEST(StreamMigration, AlreadyCurrentIsLeftAlone) {
  Planner planner(Source());
  Result<Plan> plan = planner.Prepare(kV2, "entries/v1/connection-profile");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(plan->changed());
  EXPECT_EQ(Image(*plan), kV2);
  EXPECT_TRUE(plan->cleanup().Candidates.empty());
  EXPECT_EQ(plan->original(), crypto::Sha256(AsBytes(kV2)));
  // A blob whose only stream record is deleted needs no rewrite.
  std::string blob = R"({"v":1,"records":[{"type":"profile","id":"s1","revision":{"wallTime":"2026-01-01T00:00:00.000Z","counter":1,"actorId":"a"},"deleted":true,"doc":null}]})";
  plan = planner.Prepare(blob, "entries/v1/sync-blob");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->changed());
  EXPECT_EQ(Image(*plan), blob);
}

TEST(StreamMigration, RewritesAPredecessorProfile) {
  Planner planner(Source());
  Result<Plan> plan = planner.Prepare(kV1, "entries/v1/connection-profile");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->changed());
  EXPECT_EQ(Image(*plan),
            R"({"credential_source":"kiv-link-ephemeral-v1","id":"s1","name":"old","provider":"stream",)"
            R"("repair_required":true,"schemaVersion":2,"settings":{"display":{}}})");
  EXPECT_EQ(plan->cleanup().Candidates, (std::vector<std::string>{"c-gw", "c-shared"}));
  // One profile is not the library: another profile may still use its credentials.
  EXPECT_EQ(plan->cleanup().Retained, plan->cleanup().Candidates);
  for (const char* id : {"profile/v1/sync#/$defs/SyncConnectionProfile", "profile/v1/library#/$defs/SafeConnectionProfile",
                         "profile/v1/sync#/$defs/SyncTemplate", "profile/v1/library#/$defs/_SafeTemplate"}) {
    Result<Plan> p = planner.Prepare(kV1, id);
    ASSERT_TRUE(p) << id;
    EXPECT_TRUE(p->changed()) << id;
    EXPECT_EQ(p->cleanup().Retained, p->cleanup().Candidates) << id;
  }
}

// A snapshot holds no brokers (the stores keep them beside it), and brokers name credentials: a
// credential the rewrite dropped that no profile of the snapshot names any more may still serve a
// broker, so it is retained like every other candidate.
TEST(StreamMigration, SnapshotRetainsEveryCandidate) {
  Planner planner(Source());
  std::string alone = R"({"profiles":[)" + kV1 + R"(],"folders":[],"templates":[]})";
  std::string shared = R"({"profiles":[)" + kV1 + "," + kRdp + R"(],"folders":[],"templates":[]})";
  for (const std::string& snapshot : {alone, shared}) {
    SCOPED_TRACE(snapshot);
    Result<Plan> plan = planner.Prepare(snapshot, "entries/v1/library-snapshot");
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(plan->cleanup().Candidates, (std::vector<std::string>{"c-gw", "c-shared"}));
    EXPECT_EQ(plan->cleanup().Retained, plan->cleanup().Candidates);
    EXPECT_NE(Image(*plan).find(R"("schemaVersion":2)"), std::string::npos);
  }
}

// Prepare's byte limits are inclusive: a document of exactly the limit is read, one byte more is
// refused; the sync blob's limit is 1 MiB, every other document's 8 MiB.
TEST(StreamMigration, ByteLimitsAreInclusive) {
  Planner planner(Source());
  auto padded = [](const std::string& doc, std::size_t size) {
    std::string out = doc;
    out.append(size - doc.size(), ' ');
    return out;
  };
  const std::string blob =
      R"({"v":1,"generatedAt":"2026-01-01T00:00:00.000Z","deviceId":"d","libraryVersion":1,"records":[]})";
  struct Case {
    std::string doc;
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {padded(kV2, 8u << 20), "entries/v1/connection-profile", true},
      {padded(kV2, (8u << 20) + 1), "entries/v1/connection-profile", false},
      {padded(blob, 1u << 20), "entries/v1/sync-blob", true},
      {padded(blob, (1u << 20) + 1), "entries/v1/sync-blob", false},
  };
  for (const Case& c : cases) {
    Result<Plan> plan = planner.Prepare(c.doc, c.id);
    EXPECT_EQ(static_cast<bool>(plan), c.ok) << c.id << " " << c.doc.size();
    if (!plan) {
      EXPECT_EQ(plan.error().Text(), "STREAM_PROFILE_MIGRATION_REFUSED");
    } else {
      EXPECT_FALSE(plan->changed());
      EXPECT_EQ(Image(*plan), c.doc);
    }
  }
}

TEST(StreamMigration, Folders) {
  Planner planner(Source());
  std::string display_only = R"({"id":"f","defaults":{"stream":{"display":{}}}})";
  Result<Plan> plan = planner.Prepare(display_only, "profile/v1/library#/$defs/_SafeFolder");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(plan->changed());
  EXPECT_EQ(Image(*plan), display_only);
  std::string with_rdp = R"({"id":"f","defaults":{"stream":{"display":{},"ssh":{"certificates":[{"credentialId":"c-cert"}]}}}})";
  plan = planner.Prepare(with_rdp, "profile/v1/sync#/$defs/SyncFolder");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->changed());
  EXPECT_EQ(Image(*plan), R"({"defaults":{"stream":{"display":{}}},"id":"f"})");
  EXPECT_EQ(plan->cleanup().Candidates, (std::vector<std::string>{"c-cert"}));
  EXPECT_EQ(plan->cleanup().Retained, (std::vector<std::string>{"c-cert"}));
}

TEST(StreamMigration, SyncBlobRewritesLiveRecordsByType) {
  Planner planner(Source());
  std::string rev = R"("revision":{"wallTime":"2026-01-01T00:00:00.000Z","counter":1,"actorId":"a"})";
  std::string blob = R"({"v":1,"records":[{"type":"profile","id":"s1",)" + rev + R"(,"deleted":false,"doc":)" + kV1 +
                     R"(},{"type":"tag","id":"t",)" + rev + R"(,"deleted":false,"doc":{"name":"t"}}]})";
  Result<Plan> plan = planner.Prepare(blob, "entries/v1/sync-blob");
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->changed());
  EXPECT_NE(Image(*plan).find(R"("repair_required":true)"), std::string::npos);
  EXPECT_EQ(plan->cleanup().Retained, plan->cleanup().Candidates);
  // More than 1 MiB: refused for a blob, not for a snapshot of the same size.
  std::string pad(1u << 20, ' ');
  EXPECT_FALSE(planner.Prepare(blob + pad, "entries/v1/sync-blob"));
  std::string snapshot = R"({"profiles":[)" + kV1 + R"(],"folders":[],"templates":[]})" + pad;
  EXPECT_TRUE(planner.Prepare(snapshot, "entries/v1/library-snapshot"));
}

TEST(StreamMigration, EveryRefusalIsOneText) {
  Planner planner(Source());
  std::string rev = R"("revision":{"wallTime":"2026-01-01T00:00:00.000Z","counter":1,"actorId":"a"})";
  struct Case {
    const char* what;
    std::string doc;
    const char* id;
  };
  const Case cases[] = {
      {"an id outside the ten, for a valid document", kV2, "profile/v2/stream#/$defs/ConnectionProfile"},
      {"a scan failure (duplicate member)", R"({"id":"a","id":"b"})", "entries/v1/connection-profile"},
      {"a byte-order mark", "\xEF\xBB\xBF" + kV1, "entries/v1/connection-profile"},
      {"trailing data", kV1 + " x", "entries/v1/connection-profile"},
      {"neither current nor predecessor", R"({"id":"x","schemaVersion":3,"provider":"stream","settings":{}})",
       "entries/v1/connection-profile"},
      {"not an object", "[]", "entries/v1/connection-profile"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "entries/v1/connection-profile"},
      {"a live record without an object doc",
       R"({"v":1,"records":[{"type":"profile","id":"s1",)" + rev + R"(,"deleted":false,"doc":)" + kV1 +
           R"(},{"type":"tag","id":"t",)" + rev + R"(,"deleted":false,"doc":null}]})",
       "entries/v1/sync-blob"},
  };
  for (const Case& c : cases) {
    Result<Plan> plan = planner.Prepare(c.doc, c.id);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().Text(), "STREAM_PROFILE_MIGRATION_REFUSED") << c.what;
  }
}

TEST(StreamMigration, ValidationModes) {
  Planner planner(Source());
  // old: the predecessor shape only.
  EXPECT_TRUE(planner.PredecessorDocumentValid(kV1, "profile"));
  EXPECT_FALSE(planner.PredecessorDocumentValid(kV2, "profile"));
  EXPECT_TRUE(planner.PredecessorDocumentValid(R"({"name":"t"})", "tag"));
  EXPECT_FALSE(planner.PredecessorDocumentValid(R"({"name":"t"})", "label"));
  // mixed: either shape, at one of the ten ids only.
  EXPECT_TRUE(planner.NativeMetadataValid(kV1, "entries/v1/connection-profile"));
  EXPECT_TRUE(planner.NativeMetadataValid(kV2, "entries/v1/connection-profile"));
  EXPECT_FALSE(planner.NativeMetadataValid(kV2, "profile/v2/stream#/$defs/ConnectionProfile"));
  EXPECT_FALSE(planner.NativeMetadataValid("{", "entries/v1/connection-profile"));
  // native-next: the all-zero revision too, in either shape.
  std::string zero = R"({"type":"profile","id":"s2","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":false,"doc":)" + kV2 + "}";
  EXPECT_TRUE(planner.NativeRecordValid(zero));
  std::string zero_old = R"({"type":"profile","id":"s1","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":false,"doc":)" + kV1 + "}";
  EXPECT_TRUE(planner.NativeRecordValid(zero_old));
  std::string half_zero = R"({"type":"tag","id":"t","revision":{"wallTime":"","counter":1,"actorId":""},"deleted":true,"doc":null})";
  EXPECT_FALSE(planner.NativeRecordValid(half_zero));
  // next (through Prepare) refuses the all-zero revision: not current, not mixed.
  std::string blob = R"({"v":1,"records":[)" + zero + "]}";
  EXPECT_FALSE(planner.Prepare(blob, "entries/v1/sync-blob"));
}

TEST(StreamMigration, AFailedLoadRefusesEverythingForTheLifeOfThePlanner) {
  std::string tampered = ReadTestFile("sync-legacy.schema.json") + " ";
  const std::map<std::string, std::string> variants[] = {
      {{"sync-legacy.schema.json", tampered}},                   // a digest mismatch
      {{"predecessor/manifest.json", "{\"v\":1,\"resources\":[]}"}},  // not the pinned manifest
  };
  for (const auto& replaced : variants) {
    Planner planner(Source(replaced));
    EXPECT_FALSE(planner.NativeMetadataValid(kV2, "entries/v1/connection-profile"));
    EXPECT_FALSE(planner.NativeRecordValid(R"({})"));
    EXPECT_FALSE(planner.PredecessorDocumentValid(kV1, "profile"));
    Result<Plan> plan = planner.Prepare(kV2, "entries/v1/connection-profile");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Text(), "STREAM_PROFILE_MIGRATION_REFUSED");
  }
  // A patch target missing (no stream branch in the library's profiles) fails the load too.
  std::string lib = ReadTestFile("library-legacy.schema.json");
  std::string broken = lib;
  std::size_t at = broken.find("\"const\": \"stream\"");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 17, "\"const\": \"strea_\"");
  std::string manifest = ReadTestFile("predecessor/manifest.json");
  std::size_t digest = manifest.find(Sha(lib));
  ASSERT_NE(digest, std::string::npos);
  manifest.replace(digest, 64, Sha(broken));
  SchemaSource source = Source({{"library-legacy.schema.json", broken}, {"predecessor/manifest.json", manifest}});
  source.PinnedManifestSHA256 = Sha(manifest);
  Planner planner(source);
  EXPECT_FALSE(planner.NativeMetadataValid(kV2, "entries/v1/connection-profile"));
}

TEST(StreamMigration, ViewAndClose) {
  Planner planner(Source());
  Result<Plan> plan = planner.Prepare(kV1, "entries/v1/connection-profile");
  ASSERT_TRUE(plan);
  std::optional<std::string> view = plan->View();
  ASSERT_TRUE(view);
  (*view)[0] = 'X';  // a copy: the plan's image is not changed through it
  EXPECT_EQ(plan->View()->front(), '{');
  plan->Close();
  EXPECT_FALSE(plan->View());
  EXPECT_FALSE(plan->changed());
  EXPECT_TRUE(plan->cleanup().Candidates.empty());
  EXPECT_EQ(plan->original(), crypto::Sha256Digest{});
  Plan empty(std::string(), crypto::Sha256Digest{}, Cleanup{}, false);
  ASSERT_TRUE(empty.View());
  EXPECT_EQ(*empty.View(), "");
}

TEST(StreamMigration, ConcurrentCallersShareOneLoad) {
  Planner planner(Source());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (planner.NativeMetadataValid(kV1, "entries/v1/connection-profile") &&
            planner.Prepare(kV1, "entries/v1/connection-profile")) {
          ++ok;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace kiv::clients::profile::migration
