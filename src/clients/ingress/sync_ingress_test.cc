#include "clients/ingress/sync_ingress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clients/ingress/ingress_testing.h"
#include "clients/signin/errors.h"

namespace kiv::clients::ingress {
namespace {

const std::string kDigest(64, 'c');
const std::string kID = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherID = "AQAAAAAAAAAAAAAAAAAAAA";

class FakeOwner : public SyncV3Owner {
 public:
  Result<SyncV3DeletionStatus> AccountDeletionStatus(const Context&, SyncV3CallContext c) override {
    calls.push_back("deleteStatus:" + c.requestNonce);
    return SyncV3DeletionStatus{"none", "", ""};
  }
  Result<SyncV3LocalSecretOutcome> RequestLocalSecret(const Context&, SyncV3CallContext, std::string_view) override {
    return SyncV3LocalSecretOutcome{};
  }
  Result<SyncV3Status> SyncNow(const Context&, SyncV3CallContext c) override {
    calls.push_back("now:" + c.requestNonce);
    return status;
  }
  Result<SyncV3Page> SyncPage(const Context&, SyncV3CallContext, SyncV3PageRequest request) override {
    page_request = request;
    return page;
  }
  Result<SyncV3PreparedIntent> SyncPrepare(const Context&, SyncV3CallContext, SyncV3PrepareRequest) override {
    ++prepares;
    return intent;
  }
  Result<SyncV3SettleOutcome> SyncSettle(const Context&, SyncV3CallContext, SyncV3SettleRequest r) override {
    settled.push_back(r);
    return outcome;
  }
  Result<SyncV3Status> SyncStatus(const Context&, SyncV3CallContext c) override {
    calls.push_back("status:" + c.requestNonce);
    return status;
  }

  Result<SyncV3Status> status = SyncV3Status{1, "idle", true, 0, 0, 5, std::nullopt, std::nullopt};
  Result<SyncV3Page> page = SyncV3Page{"pending", {}, {}, std::nullopt, 0, 5};
  Result<SyncV3PreparedIntent> intent;
  Result<SyncV3SettleOutcome> outcome = SyncV3SettleOutcome{"enable", false, 0, std::nullopt, 0};
  SyncV3PageRequest page_request;
  std::vector<std::string> calls;
  std::vector<SyncV3SettleRequest> settled;
  int prepares = 0;
};

using Triple = std::tuple<std::string, std::string, std::string>;

class SyncIngressTest : public ::testing::Test {
 protected:
  SyncIngressTest() : calls(Identity()) {
    owner = std::make_shared<FakeOwner>();
    auto made = NewSyncV3LandingIngress(owner, WindowsDocumentURL(), "doc-1", 3, kDigest, &clock,
                                        [this](std::string_view s, std::string_view c, std::string_view code) {
                                          reports.emplace_back(s, c, code);
                                        });
    EXPECT_TRUE(made);
    ingress = *made;
  }
  static nativeconnect::NativeDocumentIdentity Identity() {
    nativeconnect::NativeDocumentIdentity id;
    id.WindowID = 1;
    id.Name = "signin";
    id.DocumentURL = WindowsDocumentURL();
    id.ContextID = "doc-1";
    id.ContextGeneration = 3;
    return id;
  }
  static std::string Command(const std::string& command, const std::string& nonce, const std::string& extra = "") {
    return R"({"v":3,"messageType":"command","opId":"op","command":")" + command +
           R"(","request":{"contextGeneration":3,"requestNonce":")" + nonce + "\"" + extra + "}}";
  }
  Result<SyncV3Result> Send(const std::string& command, const std::string& nonce, const std::string& extra = "") {
    auto call = calls.Call(SyncV3CommandFor(command)->MethodID, command, Command(command, nonce, extra));
    return ingress->DispatchAdmitted(Context::Background(), *call, kDigest);
  }
  Result<SyncV3Result> Prepare(const std::string& nonce, std::chrono::milliseconds ahead) {
    SyncV3PreparedIntent i;
    i.IntentID = kID;
    i.Action = "enable";
    i.Summary = "Turn on";
    i.ExpiresAt = FormatSyncV3Timestamp(clock.Now() + ahead);
    owner->intent = i;
    return Send("sync.prepare", nonce, R"(,"action":"enable")");
  }
  Result<SyncV3Result> Settle(const std::string& nonce, const std::string& decision = "confirm") {
    return Send("sync.settle", nonce, R"(,"intentId":")" + kID + R"(","decision":")" + decision + "\"");
  }
  static bool Unavailable(const Result<SyncV3Result>& r) {
    return !r && Is(r.error(), ErrSignedSyncLandingUnavailable()) && r.error().Text() == "signed sync landing unavailable";
  }

  FakeClock clock{Time::FromUnixMillis(1'767'225'600'000)};
  AdmittedCalls calls;
  std::shared_ptr<FakeOwner> owner;
  std::shared_ptr<SyncV3LandingIngress> ingress;
  std::vector<Triple> reports;
};

TEST(SyncIngressConstruction, Checks) {
  auto owner = std::make_shared<FakeOwner>();
  struct Case {
    std::string name;
    std::shared_ptr<SyncV3Owner> owner;
    std::string url, id;
    std::uint64_t generation;
    std::string digest;
    bool ok;
  } cases[] = {
      {"valid", owner, WindowsDocumentURL(), "doc", 1, kDigest, true},
      {"generation 2^53-1", owner, WindowsDocumentURL(), "doc", kMaxSafeInteger, kDigest, true},
      {"generation 2^53", owner, WindowsDocumentURL(), "doc", kMaxSafeInteger + 1, kDigest, false},
      {"generation 0", owner, WindowsDocumentURL(), "doc", 0, kDigest, false},
      {"no owner", nullptr, WindowsDocumentURL(), "doc", 1, kDigest, false},
      {"not a product origin", owner, "https://example.com/", "doc", 1, kDigest, false},
      {"document id with line feed", owner, WindowsDocumentURL(), "do\nc", 1, kDigest, false},
      {"empty document id", owner, WindowsDocumentURL(), "", 1, kDigest, false},
      {"document id of 256 code points", owner, WindowsDocumentURL(), std::string(256, 'd'), 1, kDigest, false},
      {"upper-case digest", owner, WindowsDocumentURL(), "doc", 1, std::string(64, 'C'), false},
      {"short digest", owner, WindowsDocumentURL(), "doc", 1, std::string(63, 'c'), false},
  };
  for (const auto& c : cases) {
    auto made = NewSyncV3LandingIngress(c.owner, c.url, c.id, c.generation, c.digest);
    EXPECT_EQ(bool(made), c.ok) << c.name;
    if (!made) {
      EXPECT_TRUE(Is(made.error(), ErrSignedSyncLandingUnavailable())) << c.name;
    }
  }
}

TEST_F(SyncIngressTest, CallsFromElsewhereAreRefusedAndReleased) {
  const std::string bytes = Command("sync.status", "n");
  struct Case {
    std::string name;
    nativeconnect::NativeDocumentIdentity id;
    std::uint32_t method;
    std::string digest;
  };
  std::vector<Case> cases;
  auto id = Identity();
  id.DocumentURL = "dravo://localhost/";
  cases.push_back({"other document URL", id, 0xC3030024, kDigest});
  id = Identity();
  id.ContextID = "doc-2";
  cases.push_back({"other context id", id, 0xC3030024, kDigest});
  id = Identity();
  id.ContextGeneration = 4;
  cases.push_back({"other generation", id, 0xC3030024, kDigest});
  cases.push_back({"other catalogue", Identity(), 0xC3030024, std::string(64, 'd')});
  cases.push_back({"method id of another command", Identity(), 0xC3030028, kDigest});
  for (const auto& c : cases) {
    auto call = calls.CallAs(c.id, c.method, "sync.status", bytes);
    EXPECT_TRUE(Unavailable(ingress->DispatchAdmitted(Context::Background(), *call, c.digest))) << c.name;
  }
  EXPECT_EQ(calls.Released(), calls.Admitted());
  EXPECT_TRUE(owner->calls.empty());
  // A command whose generation is not the document's, and a consumed call offered again.
  auto call = calls.CallAs(Identity(), 0xC3030024, "sync.status",
                           R"({"v":3,"messageType":"command","opId":"op","command":"sync.status","request":{"contextGeneration":2,"requestNonce":"n"}})");
  EXPECT_TRUE(Unavailable(ingress->DispatchAdmitted(Context::Background(), *call, kDigest)));
  EXPECT_TRUE(Unavailable(ingress->DispatchAdmitted(Context::Background(), *call, kDigest)));
  EXPECT_TRUE(owner->calls.empty());
  // A document that is no longer current.
  calls.SetCurrent(false);
  auto stale = calls.Call(0xC3030024, "sync.status", bytes);
  EXPECT_TRUE(Unavailable(ingress->DispatchAdmitted(Context::Background(), *stale, kDigest)));
  EXPECT_EQ(calls.Released(), calls.Admitted());
}

TEST_F(SyncIngressTest, NonceIsSpentOnceAcrossCommands) {
  ASSERT_TRUE(Send("sync.status", "n-1"));
  EXPECT_TRUE(Unavailable(Send("sync.now", "n-1")));
  EXPECT_EQ(owner->calls, std::vector<std::string>{"status:n-1"});
  // Spent even when the owner fails.
  owner->status = Fail(Error::New("graph down"));
  EXPECT_TRUE(Unavailable(Send("sync.status", "n-2")));
  owner->status = SyncV3Status{1, "idle", true, 0, 0, 5, std::nullopt, std::nullopt};
  EXPECT_TRUE(Unavailable(Send("sync.status", "n-2")));
  EXPECT_TRUE(Send("sync.now", "n-3"));
  EXPECT_EQ(calls.Released(), calls.Admitted());
}

TEST_F(SyncIngressTest, PageFromAnotherSnapshotNeedsResync) {
  auto ok = Send("sync.page", "p-1", R"(,"kind":"pending")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(owner->page_request.SnapshotGeneration, 5u);
  owner->page = SyncV3Page{"pending", {}, {}, std::nullopt, 0, 6};
  auto moved = Send("sync.page", "p-2", R"(,"kind":"pending")");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), ErrSignedSyncResyncRequired()));
  owner->page = SyncV3Page{"conflicts", {}, {}, std::nullopt, 0, 5};
  auto kind = Send("sync.page", "p-3", R"(,"kind":"pending")");
  ASSERT_FALSE(kind);
  EXPECT_TRUE(Is(kind.error(), ErrSignedSyncResyncRequired()));
  EXPECT_TRUE(reports.empty());
}

TEST_F(SyncIngressTest, PrepareRefusals) {
  EXPECT_TRUE(Unavailable(Send("sync.prepare", "c-1",
                               R"(,"action":"cloneLocal","selection":{"mode":"allBookmarksAndOrganization"})")));
  EXPECT_EQ(owner->prepares, 0);
  EXPECT_TRUE(Unavailable(Prepare("c-2", std::chrono::seconds(301))));
  EXPECT_TRUE(Unavailable(Prepare("c-3", std::chrono::milliseconds(300'001))));
  EXPECT_TRUE(Unavailable(Settle("c-4")));  // nothing was stored
  ASSERT_TRUE(Prepare("c-5", std::chrono::seconds(300)));
  EXPECT_TRUE(Unavailable(Prepare("c-6", std::chrono::seconds(100))));  // the same intent id again
  owner->status = Fail(Error::New("down"));
  EXPECT_TRUE(Unavailable(Prepare("c-7", std::chrono::seconds(100))));
  owner->status = SyncV3Status{1, "bogus", true, 0, 0, 5, std::nullopt, std::nullopt};
  EXPECT_TRUE(Unavailable(Prepare("c-8", std::chrono::seconds(100))));
  owner->status = SyncV3Status{1, "idle", true, 0, 0, 5, std::nullopt, std::nullopt};
  owner->intent = Fail(Error::New("owner refused").WithPayload(SyncV3FailureStage{"SYNC_OPEN_CYCLE_FAILED"}));
  EXPECT_TRUE(Unavailable(Send("sync.prepare", "c-9", R"(,"action":"enable")")));
  const std::vector<Triple> want = {
      {"prepare", "rejected", "SYNC_PREPARE_ACTION_RETIRED"},
      {"prepare", "validation", "SYNC_PREPARE_INTENT_INVALID"},
      {"prepare", "validation", "SYNC_PREPARE_INTENT_INVALID"},
      {"settle", "rejected", "SYNC_SETTLE_INTENT_UNKNOWN"},
      {"prepare", "rejected", "SYNC_PREPARE_INTENT_DUPLICATE"},
      {"prepare", "unavailable", "SYNC_PREPARE_STATUS_FAILED"},
      {"prepare", "validation", "SYNC_PREPARE_STATUS_FAILED"},
      {"prepare", "unavailable", "SYNC_PREPARE_OWNER_FAILED"},
      {"owner_open", "unavailable", "SYNC_OPEN_CYCLE_FAILED"},
  };
  EXPECT_EQ(reports, want);
}

TEST_F(SyncIngressTest, SettleRefusals) {
  // Expiry: at the exact instant refused, a millisecond before accepted.
  ASSERT_TRUE(Prepare("e-1", std::chrono::seconds(300)));
  clock.Advance(std::chrono::seconds(300));
  EXPECT_TRUE(Unavailable(Settle("e-2")));
  ASSERT_TRUE(Prepare("e-3", std::chrono::seconds(300)));
  clock.Advance(std::chrono::milliseconds(299'999));
  ASSERT_TRUE(Settle("e-4"));
  EXPECT_TRUE(Unavailable(Settle("e-5")));  // gone after one settle
  // A cancel the owner answers as not cancelled; the intent is gone afterwards.
  ASSERT_TRUE(Prepare("e-6", std::chrono::seconds(60)));
  EXPECT_TRUE(Unavailable(Settle("e-7", "cancel")));
  EXPECT_TRUE(Unavailable(Settle("e-8", "cancel")));
  // The account epoch moved (a sign-out and sign-in), then the snapshot generation.
  ASSERT_TRUE(Prepare("e-9", std::chrono::seconds(60)));
  owner->status = SyncV3Status{2, "idle", true, 0, 0, 5, std::nullopt, std::nullopt};
  EXPECT_TRUE(Unavailable(Settle("e-10")));
  ASSERT_TRUE(Prepare("e-11", std::chrono::seconds(60)));
  owner->status = SyncV3Status{2, "idle", true, 0, 0, 6, std::nullopt, std::nullopt};
  EXPECT_TRUE(Unavailable(Settle("e-12")));
  // An invalid request, then an owner failure, then an outcome of another action.
  EXPECT_TRUE(Unavailable(Send("sync.settle", "e-13", R"(,"intentId":"short","decision":"confirm")")));
  ASSERT_TRUE(Prepare("e-14", std::chrono::seconds(60)));
  owner->outcome = Fail(Error::New("settle failed"));
  EXPECT_TRUE(Unavailable(Settle("e-15")));
  ASSERT_TRUE(Prepare("e-16", std::chrono::seconds(60)));
  owner->outcome = SyncV3SettleOutcome{"disable", false, 0, std::nullopt, 0};
  EXPECT_TRUE(Unavailable(Settle("e-17")));
  const std::vector<Triple> want = {
      {"settle", "rejected", "SYNC_SETTLE_INTENT_EXPIRED"},
      {"settle", "rejected", "SYNC_SETTLE_INTENT_UNKNOWN"},
      {"settle", "validation", "SYNC_SETTLE_OUTCOME_REJECTED"},
      {"settle", "rejected", "SYNC_SETTLE_INTENT_UNKNOWN"},
      {"settle", "rejected", "SYNC_SETTLE_ACCOUNT_CHANGED"},
      {"settle", "rejected", "SYNC_SETTLE_GENERATION_CHANGED"},
      {"settle", "validation", "SYNC_SETTLE_REQUEST_INVALID"},
      {"settle", "unavailable", "SYNC_SETTLE_OWNER_FAILED"},
      {"settle", "validation", "SYNC_SETTLE_OUTCOME_REJECTED"},
  };
  EXPECT_EQ(reports, want);
  ASSERT_EQ(owner->settled.size(), 4u);
  EXPECT_EQ(owner->settled[0].Action, "enable");
  EXPECT_EQ(owner->settled[1].Decision, "cancel");
}

TEST_F(SyncIngressTest, ConcurrentSettlesFindTheIntentOnce) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Prepare("cc-p" + std::to_string(round), std::chrono::seconds(60)));
    std::vector<std::unique_ptr<nativeconnect::ValidatedProductCall>> admitted;
    for (int i = 0; i < 2; ++i) {
      const std::string nonce = "cc-" + std::to_string(round) + "-" + std::to_string(i);
      admitted.push_back(calls.Call(0xC3030027, "sync.settle",
                                    Command("sync.settle", nonce, R"(,"intentId":")" + kID + R"(","decision":"confirm")")));
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (auto& call : admitted) {
      threads.emplace_back([&, c = call.get()] {
        if (ingress->DispatchAdmitted(Context::Background(), *c, kDigest)) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << round;
  }
  EXPECT_EQ(owner->settled.size(), 20u);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), Triple{"settle", "rejected", "SYNC_SETTLE_INTENT_UNKNOWN"}), 20);
}

TEST_F(SyncIngressTest, StatusOwnerFailureReports) {
  struct Case {
    std::string name;
    Error err;
    std::vector<Triple> want;
  } cases[] = {
      {"session lapsed with a stage",
       Error::Wrap("status: ", signin::ErrSessionLapsed(), "")
           .WithPayload(SyncV3FailureStage{"SYNC_OPEN_GRAPH_BUSY"}),
       {{"owner", "session", "SESSION_LAPSED"}, {"owner_open", "unavailable", "SYNC_OPEN_GRAPH_BUSY"}}},
      {"unknown activation stage", Error::New("x").WithPayload(SyncV3FailureStage{"SYNC_ACTIVATION_NEW_THING"}),
       {{"owner", "unavailable", "SYNC_STATUS_OWNER_FAILED"}, {"activation", "unavailable", "SYNC_STAGE_UNKNOWN"}}},
      {"known activation stage", Error::New("x").WithPayload(SyncV3FailureStage{"SYNC_ACTIVATION_PUSH_DENIED"}),
       {{"owner", "unavailable", "SYNC_STATUS_OWNER_FAILED"}, {"activation", "unavailable", "SYNC_ACTIVATION_PUSH_DENIED"}}},
      {"cancelled", Canceled(), {{"owner", "cancelled", "ATTEMPT_CANCELLED"}}},
      {"attempt cancelled", signin::ErrAttemptCancelled(), {{"owner", "cancelled", "ATTEMPT_CANCELLED"}}},
      {"deadline", DeadlineExceeded(), {{"owner", "cancelled", "CONTEXT_DEADLINE"}}},
      {"invalid token", signin::ErrInvalidIDToken(), {{"owner", "validation", "INVALID_ID_TOKEN"}}},
      {"custody", signin::ErrCustodyUnavailable(), {{"owner", "custody", "CUSTODY_UNAVAILABLE"}}},
      {"recovery", signin::ErrRecoveryRequired(), {{"owner", "recovery", "RECOVERY_REQUIRED"}}},
      {"contract", signin::ErrContractUnavailable(), {{"owner", "unavailable", "IDENTITY_CONTRACT_UNAVAILABLE"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    reports.clear();
    owner->status = Fail(c.err);
    EXPECT_TRUE(Unavailable(Send("sync.status", "s-" + std::to_string(n++)))) << c.name;
    EXPECT_EQ(reports, c.want) << c.name;
  }
  reports.clear();
  owner->status = SyncV3Status{1, "idle", true, 0, 0, 0, std::nullopt, std::nullopt};
  EXPECT_TRUE(Unavailable(Send("sync.status", "s-shape")));
  EXPECT_EQ(reports, (std::vector<Triple>{{"status_validation", "validation", "SYNC_STATUS_SHAPE_REJECTED"}}));
  // sync.now and account.deleteStatus refuse without a report.
  reports.clear();
  EXPECT_TRUE(Unavailable(Send("sync.now", "s-now")));
  EXPECT_TRUE(reports.empty());
}

TEST_F(SyncIngressTest, SnapshotSpendsNoNonce) {
  auto s = ingress->Snapshot(Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(owner->calls, std::vector<std::string>{"status:native-sync-event"});
  EXPECT_TRUE(Send("sync.status", "native-sync-event"));
  owner->status = Fail(Error::New("private owner text"));
  auto failed = ingress->Snapshot(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "signed sync landing unavailable");
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kiv::clients::ingress
