#include "clients/sync/coordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "clients/sync/fixture_testing.h"

namespace kiv::clients::sync {
namespace {

namespace outbound = p2p::outbound;

const std::string kAccount = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-000000000000";
const std::string kETag = "\"AAAAAAAAAAAAAAAAAAAAAA\"";

// The account graph's rules for a summary.
class GraphRules final : public ConflictSummaryValidator {
 public:
  Status Validate(const ConflictSummaryV3& s) const override {
    static const std::vector<std::string> kinds = {"concurrent", "graph"};
    static const std::vector<std::string> actions = {"repairConflict", "abandonConflict", "restoreRecord"};
    static const std::vector<std::string> types = {"profile", "folder", "tag", "favorite", "template", "broker",
                                                   "credentialMetadata", "providerFolderOverlay"};
    auto in = [](const std::vector<std::string>& set, const std::string& v) {
      return std::find(set.begin(), set.end(), v) != set.end();
    };
    bool ok = canonicalServiceID(s.ID) && in(kinds, s.Kind) && CanonicalTimestamp(s.CreatedAt) &&
              !s.AllowedActions.empty() && s.AllowedActions.size() <= 3;
    for (std::size_t i = 0; ok && i < s.AllowedActions.size(); ++i) {
      ok = in(actions, s.AllowedActions[i]) &&
           std::count(s.AllowedActions.begin(), s.AllowedActions.end(), s.AllowedActions[i]) == 1;
    }
    if (ok && s.RecordType) ok = in(types, *s.RecordType);
    if (ok && s.DisplayName) ok = s.DisplayName->size() <= 256 && s.DisplayName->find_first_of("\r\n") == std::string::npos;
    if (!ok) return Fail(Error::New("invalid desktop connect v3 clone contract"));
    return Ok();
  }
};

class ScriptedCycle final : public SyncCycle {
 public:
  Status Push(const Context&) override { return push; }
  Result<bool> RefreshAndPull(const Context&) override {
    if (!pull) return Fail(pull.error());
    return true;
  }
  Status push = Ok();
  Status pull = Ok();
};

Error MergeConflict(const std::string& id) {
  return decodeServiceFailure(409, {{"Content-Type", "application/json"}},
                              R"({"v":1,"code":"MERGE_CONFLICT","conflictId":")" + id + "\"}");
}

Candidate Version(int64_t counter, std::string doc) {
  return Candidate{profile::Revision{"2026-03-01T09:15:00.250Z", counter, "actor"}, false, "tag\x1ft1", std::move(doc)};
}

class CoordinatorTest : public ::testing::Test {
 protected:
  FakeClock clock_{Time::FromUnixMillis(1'772'356'500'250)};
  std::shared_ptr<ScriptedCycle> cycle_ = std::make_shared<ScriptedCycle>();
  NativeCoordinator coordinator_{cycle_, [this] { return clock_.Now(); }, std::make_shared<GraphRules>()};
  Context ctx_ = Context::Background(clock_);
};

TEST_F(CoordinatorTest, SnapshotAfterTheFirstSync) {
  auto before = coordinator_.Snapshot();
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), ErrConflictSourceUnavailable()));
  ASSERT_TRUE(coordinator_.RefreshAndPull(ctx_));
  ASSERT_TRUE(coordinator_.Push(ctx_));
  auto after = coordinator_.Snapshot();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Generation, 1u);
  EXPECT_TRUE(after->Conflicts.empty());
}

TEST_F(CoordinatorTest, MergeConflictsBecomeGraphConflicts) {
  const std::string id = testing::NewServiceID();
  cycle_->push = Fail(Error::Wrap("push: ", MergeConflict(id)));
  auto failed = coordinator_.Push(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrRevisionConflict()));
  auto snap = coordinator_.Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Conflicts.size(), 1u);
  const ConflictSummaryV3& c = snap->Conflicts[0];
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Kind, "graph");
  EXPECT_EQ(c.AllowedActions, (std::vector<std::string>{"repairConflict", "abandonConflict"}));
  EXPECT_FALSE(c.RecordType);
  EXPECT_EQ(c.CreatedAt, "2026-03-01T09:15:00.250Z");
  // Reported again: one conflict, the generation unchanged.
  EXPECT_FALSE(coordinator_.Push(ctx_));
  EXPECT_EQ(coordinator_.Snapshot()->Generation, snap->Generation);
  EXPECT_EQ(coordinator_.Snapshot()->Conflicts.size(), 1u);
  // Resolved: gone, one generation more; unknown ids are refused.
  ASSERT_TRUE(coordinator_.ResolveConflict(id));
  EXPECT_TRUE(coordinator_.Snapshot()->Conflicts.empty());
  EXPECT_EQ(coordinator_.Snapshot()->Generation, snap->Generation + 1);
  EXPECT_FALSE(coordinator_.ResolveConflict(id));
}

TEST_F(CoordinatorTest, ReconcileStoresTheLoser) {
  ConflictRecord record{"t1", "tag", ""};
  auto same = coordinator_.Reconcile(record, Version(1, R"({"a":1})"), Version(1, R"({ "a" : 1 })"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->loser);
  EXPECT_FALSE(coordinator_.Snapshot());  // nothing stored

  auto r = coordinator_.Reconcile(record, Version(1, R"({"a":1})"), Version(2, R"({"a":2})"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->loser);
  auto snap = coordinator_.Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Conflicts.size(), 1u);
  EXPECT_EQ(snap->Conflicts[0].Kind, "concurrent");
  EXPECT_EQ(snap->Conflicts[0].RecordType, std::optional<std::string>("tag"));
  EXPECT_FALSE(snap->Conflicts[0].DisplayName);
  // The same pair again: the same id, nothing added.
  ASSERT_TRUE(coordinator_.Reconcile(record, Version(1, R"({"a":1})"), Version(2, R"({"a":2})")));
  EXPECT_EQ(coordinator_.Snapshot()->Generation, snap->Generation);
  EXPECT_EQ(*NativeCoordinator::conflictID(record, Version(1, "x"), Version(2, "y")),
            *NativeCoordinator::conflictID(record, Version(1, "x"), Version(2, "y")));
  EXPECT_NE(*NativeCoordinator::conflictID(record, Version(1, "x"), Version(2, "y")),
            *NativeCoordinator::conflictID(record, Version(1, "x"), Version(2, "z")));

  // An empty record type fails the graph's rules; a bad record id is refused.
  auto untyped = coordinator_.Reconcile({"t1", "", "T"}, Version(1, "1"), Version(2, "2"));
  ASSERT_FALSE(untyped);
  EXPECT_TRUE(Is(untyped.error(), ErrConflictSourceUnavailable()));
  EXPECT_FALSE(coordinator_.Reconcile({"a\nb", "tag", ""}, Version(1, "1"), Version(2, "2")));
  // A service conflict whose id a concurrent conflict holds: the failure is joined to the error.
  const std::string held = snap->Conflicts[0].ID;
  cycle_->pull = Fail(MergeConflict(held));
  auto joined = coordinator_.RefreshAndPull(ctx_);
  ASSERT_FALSE(joined);
  EXPECT_TRUE(Is(joined.error(), ErrRevisionConflict()));
  EXPECT_TRUE(Is(joined.error(), ErrConflictSourceUnavailable()));
}

// The conflict id's input: its members in order, HTML characters and line separators escaped.
TEST(CoordinatorID, PinnedInput) {
  ConflictRecord record{"<a&b>\u2028", "tag", ""};
  Candidate left{profile::Revision{"2026-03-01T09:15:00.250Z", 1, "x"}, false, "inc", std::string("{}")};
  Candidate right{profile::Revision{"2026-03-01T09:15:00.250Z", 2, "x"}, true, "inc", std::nullopt};
  const std::string text =
      R"({"record":{"ID":"\u003ca\u0026b\u003e\u2028","RecordType":"tag","DisplayName":""},)"
      R"("left":{"Revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,"actorId":"x"},"Deleted":false,)"
      R"("Incarnation":"inc","Document":"e30="},)"
      R"("right":{"Revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":2,"actorId":"x"},"Deleted":true,)"
      R"("Incarnation":"inc","Document":null}})";
  const auto digest = crypto::Sha256(AsBytes(text));
  EXPECT_EQ(*NativeCoordinator::conflictID(record, left, right),
            encoding::Base64UrlEncode(ByteView(digest.data(), 16)));
}

class RecordingRepository final : public devicelibrary::DeviceRepository {
 public:
  Status InstallDeviceHead(const Context&, const std::string& principal, const std::string& scope_key, bool option,
                           const devicelibrary::BaselineInstall& baseline) override {
    installs.push_back({principal, scope_key, option, baseline.ETag, baseline.Empty});
    return Ok();
  }
  struct Install {
    std::string principal, scope;
    bool option;
    std::string etag;
    bool empty;
  };
  std::vector<Install> installs;
};

class EmptyHead final : public outbound::Transport {
 public:
  Result<outbound::Response> RoundTrip(const Context&, outbound::Request& r) override {
    outbound::Response out;
    out.status = 204;
    out.headers = {{"X-Kiv-Generation", "3"}, {"X-Kiv-Config-Epoch", "1"}, {"ETag", kETag}};
    for (const auto& [n, v] : r.headers) {
      if (n == "X-Kiv-Request-Id" || n == "X-Kiv-Attempt-Id") out.headers.emplace_back(n, v);
    }
    return out;
  }
};

TEST(AdmitDevicePullTest, OnlyTheExpectedAuthorityOnce) {
  auto credential = std::make_shared<testing::TestCredential>();
  const std::string actor = testing::NewServiceID();
  auto identity = std::make_shared<testing::TestIdentity>(
      ActorSession{"tok", kAccount, "1", "https://sync.example/billing/sync/v1", actor, 4, credential});
  auto transport = *SecureTransport::NewSecure("https://sync.example/", identity,
                                               SyncHttpClient{std::make_shared<EmptyHead>(), Duration{0}});
  Context ctx = Context::Background();
  RecordingRepository repo;
  auto pull = [&] { return transport->PullVerified(ctx, "")->token; };

  auto token = pull();
  ASSERT_TRUE(AdmitDevicePull(ctx, &repo, kAccount, "scope", actor, 4, token, true));
  ASSERT_EQ(repo.installs.size(), 1u);
  EXPECT_EQ(repo.installs[0].etag, kETag);
  EXPECT_TRUE(repo.installs[0].empty);
  EXPECT_TRUE(repo.installs[0].option);
  // Consumed already; another account, actor or epoch.
  for (Status s : {AdmitDevicePull(ctx, &repo, kAccount, "scope", actor, 4, token, true),
                   AdmitDevicePull(ctx, &repo, kAccount + "x", "scope", actor, 4, pull(), true),
                   AdmitDevicePull(ctx, &repo, kAccount, "scope", testing::NewServiceID(), 4, pull(), true),
                   AdmitDevicePull(ctx, &repo, kAccount, "scope", actor, 5, pull(), true)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthenticationRequired()));
  }
  EXPECT_EQ(repo.installs.size(), 1u);
}

}  // namespace
}  // namespace kiv::clients::sync
