#include "clients/ingress/sync_records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace kiv::clients::ingress {
namespace {

std::string Command(const std::string& command, const std::string& request) {
  return R"({"v":3,"messageType":"command","opId":"op-1","command":")" + command + R"(","request":)" + request + "}";
}

std::string Op(const std::string& command) { return std::string(SyncV3CommandFor(command)->Operation); }

const std::string kID = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes

struct CommandCase {
  std::string name;
  std::string command;
  std::string request;
  bool ok;
};

TEST(SyncLandingCommand, RequestShapes) {
  const std::string base = R"("contextGeneration":1,"requestNonce":"n-1")";
  const CommandCase cases[] = {
      {"status", "sync.status", "{" + base + "}", true},
      {"status with extra member", "sync.status", "{" + base + R"(,"kind":"pending"})", false},
      {"page without cursor", "sync.page", "{" + base + R"(,"kind":"pending"})", true},
      {"page with cursor", "sync.page", "{" + base + R"(,"kind":"conflicts","cursor":"c1"})", true},
      {"page with limit", "sync.page", "{" + base + R"(,"kind":"pending","limit":5})", false},
      {"page of unknown kind", "sync.page", "{" + base + R"(,"kind":"all"})", true /* kind is checked on decode */},
      {"prepare enable", "sync.prepare", "{" + base + R"(,"action":"enable"})", true},
      {"prepare enable with selection", "sync.prepare",
       "{" + base + R"(,"action":"enable","selection":{"mode":"allBookmarksAndOrganization"}})", false},
      {"prepare cloneLocal without selection", "sync.prepare", "{" + base + R"(,"action":"cloneLocal"})", false},
      {"prepare cloneLocal with selection", "sync.prepare",
       "{" + base + R"(,"action":"cloneLocal","selection":{"mode":"roots","roots":[{"kind":"profile","id":"p"}]}})",
       true},
      {"prepare cloneLocal repeated root", "sync.prepare",
       "{" + base +
           R"(,"action":"cloneLocal","selection":{"mode":"roots","roots":[{"kind":"profile","id":"p"},{"kind":"profile","id":"p"}]}})",
       false},
      {"prepare unknown action", "sync.prepare", "{" + base + R"(,"action":"explode"})", false},
      {"prepare restore with one id", "sync.prepare", "{" + base + R"(,"action":"restoreRecord","selectionIds":["a"]})",
       true},
      {"prepare restore repeated id", "sync.prepare",
       "{" + base + R"(,"action":"restoreRecord","selectionIds":["a","a"]})", false},
      {"settle", "sync.settle", "{" + base + R"(,"intentId":")" + kID + R"(","decision":"confirm"})", true},
      {"generation 0", "sync.status", R"({"contextGeneration":0,"requestNonce":"n"})", false},
      {"generation 2^53-1", "sync.status", R"({"contextGeneration":9007199254740991,"requestNonce":"n"})", true},
      {"generation 2^53", "sync.status", R"({"contextGeneration":9007199254740992,"requestNonce":"n"})", false},
      {"empty nonce", "sync.status", R"({"contextGeneration":1,"requestNonce":""})", false},
      {"nonce with line feed", "sync.status", R"({"contextGeneration":1,"requestNonce":"a\nb"})", false},
      {"nonce of 129 code points", "sync.status",
       R"({"contextGeneration":1,"requestNonce":")" + std::string(129, 'n') + R"("})", false},
      {"repeated member nested", "sync.prepare",
       "{" + base + R"(,"action":"cloneLocal","selection":{"mode":"roots","mode":"roots","roots":[{"kind":"profile","id":"p"}]}})",
       false},
      {"authority name at depth, any case", "sync.prepare",
       "{" + base +
           R"(,"action":"cloneLocal","selection":{"mode":"roots","roots":[{"kind":"profile","id":"p","Token":"x"}]}})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ValidateSyncV3LandingCommand(Command(c.command, c.request), Op(c.command))), c.ok) << c.name;
  }
  // A 33-entry selection id list.
  std::string ids;
  for (int i = 0; i < 33; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  EXPECT_FALSE(ValidateSyncV3LandingCommand(
      Command("sync.prepare", "{" + base + R"(,"action":"repairConflict","selectionIds":[)" + ids + "]}"),
      Op("sync.prepare")));
}

TEST(SyncLandingCommand, EnvelopeAndOperation) {
  const std::string ok = Command("sync.status", R"({"contextGeneration":1,"requestNonce":"n"})");
  ASSERT_TRUE(ValidateSyncV3LandingCommand(ok, Op("sync.status")));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(ok, Op("sync.now")));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(ok + " {}", Op("sync.status")));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(
      R"({"v":2,"messageType":"command","opId":"o","command":"sync.status","request":{"contextGeneration":1,"requestNonce":"n"}})",
      Op("sync.status")));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(
      R"({"v":3,"messageType":"command","opId":"o","command":"desktop.snapshot","request":{"contextGeneration":1,"requestNonce":"n"}})",
      Op("sync.status")));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(
      R"({"v":3,"messageType":"command","opId":"o","command":"sync.status","extra":1,"request":{"contextGeneration":1,"requestNonce":"n"}})",
      Op("sync.status")));
  std::string big = Command("sync.status", R"({"contextGeneration":1,"requestNonce":"n"})");
  big.insert(big.size() - 1, std::string(kMaxSyncCommandBytes, ' '));
  EXPECT_FALSE(ValidateSyncV3LandingCommand(big, Op("sync.status")));
  auto err = ValidateSyncV3LandingCommand("", Op("sync.status"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrSignedSyncLandingUnavailable()));
}

std::string Reply(const std::string& command, const std::string& result, const std::string& reply_name = "",
                  bool ok = true) {
  auto row = SyncV3CommandFor(command);
  return R"({"v":3,"messageType":"reply","reply":")" + (reply_name.empty() ? command + ".reply" : reply_name) +
         R"(","command":")" + command + R"(","method":")" + std::string(row->MethodName) +
         R"(","requestNonce":"n","ok":)" + (ok ? "true" : "false") + R"(,"result":)" + result + "}";
}

TEST(SyncLandingReply, Table) {
  const std::string status =
      R"({"state":"idle","requestedEnabled":true,"pendingCount":0,"conflictCount":0,"snapshotGeneration":4})";
  struct Case {
    std::string name, command, reply;
    bool ok;
  } cases[] = {
      {"status", "sync.status", Reply("sync.status", status), true},
      {"reply without .reply", "sync.status", Reply("sync.status", status, "sync.status"), false},
      {"ok false", "sync.status", Reply("sync.status", status, "", false), false},
      {"status with accountEpoch", "sync.status",
       Reply("sync.status",
             R"({"state":"idle","requestedEnabled":true,"pendingCount":0,"conflictCount":0,"snapshotGeneration":4,"accountEpoch":1})"),
       false},
      {"status generation 0", "sync.status",
       Reply("sync.status",
             R"({"state":"idle","requestedEnabled":true,"pendingCount":0,"conflictCount":0,"snapshotGeneration":0})"),
       false},
      {"pending count 2^31", "sync.status",
       Reply("sync.status",
             R"({"state":"idle","requestedEnabled":true,"pendingCount":2147483648,"conflictCount":0,"snapshotGeneration":1})"),
       false},
      {"failure code with dash", "sync.now",
       Reply("sync.now",
             R"({"state":"offline","requestedEnabled":true,"pendingCount":0,"conflictCount":0,"snapshotGeneration":1,"failureCode":"NET-DOWN"})"),
       true},
      {"pending page 3 rows count 2", "sync.page",
       Reply("sync.page",
             R"({"kind":"pending","pending":[{"id":"a","recordType":"tag","operation":"upsert","updatedAt":"2026-01-01T00:00:00.000Z"},{"id":"b","recordType":"tag","operation":"upsert","updatedAt":"2026-01-01T00:00:00.000Z"},{"id":"c","recordType":"tag","operation":"delete","updatedAt":"2026-01-01T00:00:00.000Z"}],"count":2,"snapshotGeneration":1})"),
       false},
      {"pending page 3 rows count 3", "sync.page",
       Reply("sync.page",
             R"({"kind":"pending","pending":[{"id":"a","recordType":"tag","operation":"upsert","updatedAt":"2026-01-01T00:00:00.000Z"},{"id":"b","recordType":"tag","operation":"upsert","updatedAt":"2026-01-01T00:00:00.000Z"},{"id":"c","recordType":"tag","operation":"delete","updatedAt":"2026-01-01T00:00:00.000Z"}],"count":3,"snapshotGeneration":1})"),
       true},
      {"conflicts page with a pending row", "sync.page",
       Reply("sync.page",
             R"({"kind":"conflicts","pending":[{"id":"a","recordType":"tag","operation":"upsert","updatedAt":"2026-01-01T00:00:00.000Z"}],"conflicts":[],"count":1,"snapshotGeneration":1})"),
       false},
      {"deletion complete without completedAt", "account.deleteStatus",
       Reply("account.deleteStatus", R"({"state":"complete","jobId":")" + kID + R"("})"), false},
      {"deletion complete", "account.deleteStatus",
       Reply("account.deleteStatus",
             R"({"state":"complete","jobId":")" + kID + R"(","completedAt":"2026-02-28T23:59:59.999Z"})"),
       true},
      {"deletion none with jobId", "account.deleteStatus",
       Reply("account.deleteStatus", R"({"state":"none","jobId":")" + kID + R"("})"), false},
      {"settle enable with reusedTagCount", "sync.settle",
       Reply("sync.settle", R"({"action":"enable","cancelled":false,"reusedTagCount":1})"), false},
      {"settle enable", "sync.settle", Reply("sync.settle", R"({"action":"enable","cancelled":false})"), true},
      {"prepared enable without time check", "sync.prepare",
       Reply("sync.prepare", R"({"intentId":")" + kID +
                                 R"(","action":"enable","expiresAt":"2020-01-01T00:00:00.000Z","summary":"Turn on"})"),
       true},
      {"result carrying a secret member", "sync.settle",
       Reply("sync.settle", R"({"action":"enable","cancelled":false,"SECRET":1})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(ValidateSyncV3LandingReply(c.reply, Op(c.command))), c.ok) << c.name;
  }
}

TEST(SyncLandingValues, TimestampsAndIDs) {
  struct Case {
    std::string text;
    bool ok;
  } stamps[] = {
      {"2026-01-01T00:00:00.000Z", true},   {"2024-02-29T12:30:59.123Z", true},
      {"2023-02-29T12:30:59.123Z", false},  {"2026-01-01T00:00:00.00Z", false},
      {"2026-01-01T00:00:00.000+00:00", false}, {"2026-01-01T24:00:00.000Z", false},
      {"2026-13-01T00:00:00.000Z", false},  {"2026-01-01 00:00:00.000Z", false},
  };
  for (const auto& s : stamps) EXPECT_EQ(validSyncV3Timestamp(s.text), s.ok) << s.text;
  EXPECT_TRUE(canonicalSyncV3ID(kID));
  EXPECT_FALSE(canonicalSyncV3ID("AAAAAAAAAAAAAAAAAAAAAB"));  // non-zero spare bits
  EXPECT_FALSE(canonicalSyncV3ID("AAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(canonicalSyncV3ID("AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_TRUE(ValidSyncV3FailureCode("A"));
  EXPECT_FALSE(ValidSyncV3FailureCode("a"));
  EXPECT_FALSE(ValidSyncV3FailureCode("A" + std::string(128, 'B')));
  EXPECT_TRUE(ValidSyncV3FailureCode("A" + std::string(127, 'B')));
}

TEST(SyncLandingValues, PreparedIntentExpiryWindow) {
  const Time now = Time::FromUnixMillis(1'767'225'600'000);  // 2026-01-01T00:00:00.000Z
  SyncV3PreparedIntent intent;
  intent.IntentID = kID;
  intent.Action = "enable";
  intent.Summary = "Turn sync on";
  struct Case {
    std::string name;
    std::int64_t after_ms;
    bool ok;
  } cases[] = {
      {"300 s", 300'000, true}, {"300.001 s", 300'001, false}, {"at now", 0, false}, {"1 ms", 1, true},
      {"before now", -1, false},
  };
  for (const auto& c : cases) {
    intent.ExpiresAt = FormatSyncV3Timestamp(now + std::chrono::milliseconds(c.after_ms));
    auto verdict = validateSyncV3Prepared("enable", now, intent);
    EXPECT_EQ(verdict.ok, c.ok) << c.name;
    EXPECT_EQ(verdict.expires, now + std::chrono::milliseconds(c.after_ms)) << c.name;
  }
  intent.ExpiresAt = FormatSyncV3Timestamp(now + std::chrono::seconds(10));
  EXPECT_FALSE(validateSyncV3Prepared("disable", now, intent).ok);
  SyncV3PreparedIntent clone = intent;
  clone.Action = "cloneLocal";
  EXPECT_FALSE(validateSyncV3Prepared("cloneLocal", now, clone).ok);  // a summary and no closure
  clone.Summary.clear();
  clone.SelectionMode = "roots";
  clone.ClosureCounts = SyncV3CloneCounts{};
  clone.ClosureDigest = std::string(64, 'a');
  clone.FirstRoots = {{"profile", "p1"}};
  clone.RootCount = 1;
  EXPECT_TRUE(validateSyncV3Prepared("cloneLocal", now, clone).ok);
  clone.ReusedTagCount = kMaxSafeInteger + 1;
  EXPECT_FALSE(validateSyncV3Prepared("cloneLocal", now, clone).ok);
  clone.ReusedTagCount = kMaxSafeInteger;
  clone.RootCount = 0;
  EXPECT_FALSE(validateSyncV3Prepared("cloneLocal", now, clone).ok);
}

TEST(SyncLandingValues, WrittenForms) {
  SyncV3Page page;
  page.Kind = "pending";
  page.Count = 0;
  page.SnapshotGeneration = 2;
  EXPECT_EQ(json::Encode(MarshalJSON(page), {}), R"({"kind":"pending","pending":[],"count":0,"snapshotGeneration":2})");
  page.Kind = "conflicts";
  page.NextCursor = "c";
  EXPECT_EQ(json::Encode(MarshalJSON(page), {}),
            R"({"kind":"conflicts","conflicts":[],"nextCursor":"c","count":0,"snapshotGeneration":2})");
  SyncV3SettleOutcome settle{"cloneLocal", false, 3, std::nullopt, 1};
  EXPECT_EQ(json::Encode(MarshalJSON(settle), {}),
            R"({"action":"cloneLocal","cancelled":false,"destinationGeneration":3,"createdCounts":null,"reusedTagCount":1})");
  settle.Cancelled = true;
  EXPECT_EQ(json::Encode(MarshalJSON(settle), {}), R"({"action":"cloneLocal","cancelled":true})");
  SyncV3PreparedIntent clone;
  clone.IntentID = kID;
  clone.Action = "cloneLocal";
  clone.ExpiresAt = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(json::Encode(MarshalJSON(clone), {}),
            R"({"intentId":")" + kID +
                R"(","action":"cloneLocal","expiresAt":"2026-01-01T00:00:00.000Z","selectionMode":"","rootCount":0,"closureCounts":null,"closureDigest":"","sourceGeneration":0,"destinationGeneration":0,"sourceLabel":"","destinationLabel":"","reusedTagCount":0,"firstRoots":[]})");
  // What is written reads back through the strict decoder.
  auto back = DecodeSyncV3PreparedIntent(MarshalJSON(clone));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ClosureCounts);
}

}  // namespace
}  // namespace kiv::clients::ingress
