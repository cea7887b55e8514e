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

// Prepare's byte limits are inclusive: a document of exactly the limit is read, one byte more is
// refused; the sync blob's limit is 1 MiB, every other document's 8 MiB.
TEST(ReviewMigrationTest, ByteLimitsAreExact) {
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

// Every single-record document keeps every dropped credential: it does not know who else names it.
TEST(ReviewMigrationTest, SingleRecordDocumentsRetainEveryCandidate) {
  Planner planner(Source());
  const char* ids[] = {"entries/v1/connection-profile", "profile/v1/sync#/$defs/SyncConnectionProfile",
                       "profile/v1/library#/$defs/SafeConnectionProfile"};
  int planned = 0;
  for (const char* id : ids) {
    Result<Plan> plan = planner.Prepare(kV1, id);
    if (!plan) continue;  // the document is not of this kind
    ++planned;
    EXPECT_TRUE(plan->changed()) << id;
    EXPECT_FALSE(plan->cleanup().Candidates.empty()) << id;
    EXPECT_EQ(plan->cleanup().Retained, plan->cleanup().Candidates) << id;
  }
  EXPECT_GT(planned, 0);
}

// A library snapshot holds no broker profiles (the stores keep them beside it), yet brokers name
// credentials ("ticketCredential", "tokenCredential", "credential"). A credential the rewrite
// dropped from a stream profile and that only a broker still names is offered for deletion.
TEST(ReviewMigrationTest, SnapshotCleanupDoesNotOfferWhatABrokerMayName) {
  Planner planner(Source());
  std::string alone = R"({"profiles":[)" + kV1 + R"(],"folders":[],"templates":[]})";
  Result<Plan> plan = planner.Prepare(alone, "entries/v1/library-snapshot");
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->cleanup().Candidates, (std::vector<std::string>{"c-gw", "c-shared"}));
  EXPECT_EQ(plan->cleanup().Retained, plan->cleanup().Candidates)
      << "c-shared and c-gw are offered for deletion though a broker beside the snapshot may name them";
}

}  // namespace
}  // namespace kiv::clients::profile::migration
