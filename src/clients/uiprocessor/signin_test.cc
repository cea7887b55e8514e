// The sign-in union: enabling it, the enrichment of v3 snapshots with the pending prompts, the
// account and the sync status, and its dispatch path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

using testing::Command;
using testing::FakeHost;
using testing::FakeWindow;

class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

std::string Text(const Status& s) { return s ? "" : s.error().Text(); }
template <typename T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

LoginSnapshotProvider Login(LoginProjection p) {
  return [p]() -> Result<LoginProjection> { return p; };
}
SyncSnapshotProvider Sync(SyncV3Status s) {
  return [s]() -> Result<SyncV3Status> { return s; };
}
SyncV3Status Idle() {
  SyncV3Status s;
  s.AccountEpoch = 9;
  s.State = "idle";
  s.RequestedEnabled = true;
  s.PendingCount = 2;
  s.SnapshotGeneration = 5;
  s.LastSuccessAt = "2026-12-31T17:00:00.000Z";
  return s;
}

// A version-3 processor with the unions its test asks for, then one registered document.
struct UnionRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  FakeClock clock;
  std::shared_ptr<Processor> processor;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>(7, "main");
  std::shared_ptr<NativeDocument> document;
  kiv::Context ctx = kiv::Context::Background();

  UnionRig(LoginSnapshotProvider login, SyncSnapshotProvider sync) {
    processor = *Processor::NewProcessorV3(nullptr, false, false, host, testing::DesktopAuthority, &clock,
                                           "desktop-ssh-v3",
                                           std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
    if (login) {
      EXPECT_TRUE(processor->EnableLoginUnion(std::move(login)));
    }
    if (sync) {
      EXPECT_TRUE(processor->EnableSyncUnion(std::move(sync)));
    }
    document = testing::Rig::NewDocument(window);
    EXPECT_TRUE(processor->RegisterDocument(document));
    ctx = WithCallingWindow(kiv::Context::Background(), window);
  }
};

// A snapshot reply as the reply record carries it, with a stale prompt list to be replaced.
std::string SnapshotReply() {
  json::Value snapshot = Parse(testing::kSnapshot);
  *snapshot.Find("prompts") = json::Value(json::Array{json::Value("stale")});
  json::Value reply(json::Object{{"v", json::Value(3)}, {"ok", json::Value(true)}, {"result", snapshot}});
  return json::Encode(reply, {});
}

TEST_F(SignInTest, EnablingTheUnions) {
  LoginProjection signed_in{"signedIn", 3, "Ann"};
  {
    testing::Rig v2;
    EXPECT_EQ(Text(v2.processor->EnableLoginUnion(Login(signed_in))), "login snapshot provider unavailable");
    EXPECT_EQ(Text(v2.processor->EnableSyncUnion(Sync(Idle()))), "sync snapshot provider unavailable");
  }
  {
    testing::Rig registered("desktop-ssh-v3");
    EXPECT_EQ(Text(registered.processor->EnableLoginUnion(nullptr)), "login snapshot provider unavailable");
    EXPECT_EQ(Text(registered.processor->EnableLoginUnion(Login(signed_in))),
              "login snapshot provider already installed");
  }
  auto p = *Processor::NewProcessorV3(nullptr, false, false, std::make_shared<FakeHost>(), nullptr, nullptr,
                                      "desktop-ssh-v3",
                                      std::shared_ptr<prompts::Broker>(prompts::Broker::New([](const prompts::Event&) {})));
  EXPECT_EQ(Text(p->EnableSyncUnion(Sync(Idle()))), "sync snapshot provider already installed");
  EXPECT_EQ(Text(p->EnableLoginUnion(Login(signed_in))), "");
  EXPECT_EQ(Text(p->EnableLoginUnion(Login(signed_in))), "login snapshot provider already installed");
  EXPECT_EQ(Text(p->EnableSyncUnion(nullptr)), "sync snapshot provider unavailable");
  EXPECT_EQ(Text(p->EnableSyncUnion(Sync(Idle()))), "");
  EXPECT_EQ(Text(p->EnableSyncUnion(Sync(Idle()))), "sync snapshot provider already installed");
}

TEST_F(SignInTest, EnrichedSnapshotCarriesPromptsAccountAndSync) {
  UnionRig rig(Login({"signedIn", 3, "Ann"}), Sync(Idle()));
  auto out = rig.processor->enrichV3Snapshot(SnapshotReply(), *rig.document, "desktop.snapshot");
  ASSERT_TRUE(out) << out.error().Text();
  const json::Value v = Parse(*out);
  const json::Value& s = *v.Find("result");
  // No pending prompt: an empty list, not null and not what the record held.
  ASSERT_NE(s.Find("prompts"), nullptr);
  EXPECT_EQ(*s.Find("prompts"), json::Value(json::Array{}));
  EXPECT_EQ(json::Encode(*s.Find("account"), {}), R"({"accountEpoch":3,"displayLabel":"Ann","state":"signedIn"})");
  EXPECT_EQ(json::Encode(*s.Find("sync"), {}),
            R"({"conflictCount":0,"lastSuccessAt":"2026-12-31T17:00:00.000Z","pendingCount":2,)"
            R"("requestedEnabled":true,"snapshotGeneration":5,"state":"idle"})");
  EXPECT_EQ(*s.Find("topicWatermarks")->Find("account"), json::Value(0));
  EXPECT_EQ(*s.Find("topicWatermarks")->Find("sync"), json::Value(0));
  // Members in ascending name order at every level.
  const auto& top = *v.if_object();
  for (std::size_t i = 1; i < top.size(); ++i) EXPECT_LT(top[i - 1].name, top[i].name);
  const auto& members = *s.if_object();
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].name, members[i].name);
}

TEST_F(SignInTest, EnrichmentEdges) {
  const std::string label256(256, 'a');
  const std::string label257(257, 'a');
  // 256 characters of two bytes each are still 256 characters.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
  struct Case {
    const char* name;
    LoginSnapshotProvider login;
    SyncSnapshotProvider sync;
    std::string command;
    std::string reply;
    std::string error;  // empty: enriched
    std::string sync_state = "idle";
  };
  const SyncSnapshotProvider failing = []() -> Result<SyncV3Status> { return Fail(Error::New("sync down")); };
  SyncV3Status invalid = Idle();
  invalid.SnapshotGeneration = 0;
  const std::vector<Case> cases = {
      {"256-character label", Login({"signedIn", 3, label256}), Sync(Idle()), "desktop.snapshot", SnapshotReply(), ""},
      {"256 two-byte characters", Login({"signedIn", 3, wide}), Sync(Idle()), "desktop.snapshot", SnapshotReply(), ""},
      {"257-character label", Login({"signedIn", 3, label257}), Sync(Idle()), "desktop.snapshot", SnapshotReply(),
       "login snapshot unavailable"},
      {"state in another case", Login({"SignedIn", 3, ""}), Sync(Idle()), "desktop.snapshot", SnapshotReply(),
       "login snapshot unavailable"},
      {"unknown state", Login({"signedin ", 3, ""}), Sync(Idle()), "desktop.snapshot", SnapshotReply(),
       "login snapshot unavailable"},
      {"epoch above 2^53-1", Login({"signedOut", 9007199254740992ULL, ""}), Sync(Idle()), "desktop.snapshot",
       SnapshotReply(), "login snapshot unavailable"},
      {"failing sign-in provider", []() -> Result<LoginProjection> { return Fail(Error::New("down")); }, Sync(Idle()),
       "desktop.snapshot", SnapshotReply(), "login snapshot unavailable"},
      {"no sync provider", Login({"signedIn", 3, ""}), nullptr, "desktop.snapshot", SnapshotReply(),
       "login snapshot unavailable"},
      {"failing sync provider", Login({"signedIn", 3, ""}), failing, "desktop.snapshot", SnapshotReply(), "",
       "disabled"},
      {"invalid sync status", Login({"signedIn", 3, ""}), Sync(invalid), "desktop.snapshot", SnapshotReply(), "",
       "disabled"},
      {"no result object", Login({"signedIn", 3, ""}), Sync(Idle()), "desktop.snapshot", R"({"result":[]})",
       "desktop snapshot unavailable"},
      {"subscribe without a snapshot object", Login({"signedIn", 3, ""}), Sync(Idle()), "desktop.subscribe",
       R"({"result":{"snapshot":1}})", "desktop snapshot unavailable"},
      {"no watermark object", Login({"signedIn", 3, ""}), Sync(Idle()), "desktop.subscribe",
       R"({"result":{"snapshot":{"prompts":[]}}})", "login snapshot unavailable"},
      {"not JSON", Login({"signedIn", 3, ""}), Sync(Idle()), "desktop.snapshot", "{", "desktop snapshot unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnionRig rig(c.login, c.sync);
    auto out = rig.processor->enrichV3Snapshot(c.reply, *rig.document, c.command);
    EXPECT_EQ(Text(out), c.error);
    if (!out || !c.error.empty()) continue;
    const json::Value v = Parse(*out);
    const json::Value& sync = *v.Find("result")->Find("sync");
    EXPECT_EQ(*sync.Find("state"), json::Value(c.sync_state));
    if (c.sync_state == "disabled") {
      // The stand-in: generation 1, every other member zero or absent; the epoch is not written.
      EXPECT_EQ(json::Encode(sync, {}),
                R"({"conflictCount":0,"pendingCount":0,"requestedEnabled":false,"snapshotGeneration":1,"state":"disabled"})");
    }
  }
}

TEST_F(SignInTest, DisabledStatusTakesTheAccountEpoch) {
  EXPECT_EQ(DisabledSyncStatus(3).AccountEpoch, 3u);
  EXPECT_TRUE(validateSyncV3Status(DisabledSyncStatus(3)));
  struct Case {
    const char* name;
    std::function<void(SyncV3Status&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as it is", [](SyncV3Status&) {}, true},
      {"unknown state", [](SyncV3Status& s) { s.State = "Idle"; }, false},
      {"pending count 2^31", [](SyncV3Status& s) { s.PendingCount = 2147483648ULL; }, false},
      {"conflict count 2^31-1", [](SyncV3Status& s) { s.ConflictCount = 2147483647ULL; }, true},
      {"generation 0", [](SyncV3Status& s) { s.SnapshotGeneration = 0; }, false},
      {"timestamp without milliseconds", [](SyncV3Status& s) { s.LastSuccessAt = "2026-12-31T17:00:00Z"; }, false},
      {"lower-case failure code", [](SyncV3Status& s) { s.FailureCode = "offline"; }, false},
      {"failure code", [](SyncV3Status& s) { s.FailureCode = "SYNC_OFFLINE_2"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncV3Status s = Idle();
    c.edit(s);
    EXPECT_EQ(static_cast<bool>(validateSyncV3Status(s)), c.ok);
  }
}

// The snapshot shows the sync status that the sync landing itself accepts, and stands the disabled
// status in for one it refuses: a failure code may carry a hyphen, a last-success time must be a
// real UTC instant, not only the right shape.
TEST_F(SignInTest, SnapshotSyncMemberFollowsTheSyncStatusRules) {
  struct Case {
    const char* name;
    std::function<void(SyncV3Status&)> edit;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"hyphenated failure code", [](SyncV3Status& s) { s.FailureCode = "SYNC-OFFLINE"; }, "idle"},
      {"30 February", [](SyncV3Status& s) { s.LastSuccessAt = "2026-02-30T17:00:00.000Z"; }, "disabled"},
      {"hour 25", [](SyncV3Status& s) { s.LastSuccessAt = "2026-12-31T25:00:00.000Z"; }, "disabled"},
      {"month 13", [](SyncV3Status& s) { s.LastSuccessAt = "2026-13-01T17:00:00.000Z"; }, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncV3Status status = Idle();
    c.edit(status);
    UnionRig rig(Login({"signedIn", 3, "Ann"}), Sync(status));
    auto out = rig.processor->enrichV3Snapshot(SnapshotReply(), *rig.document, "desktop.snapshot");
    ASSERT_TRUE(out) << out.error().Text();
    const json::Value v = Parse(*out);
    const json::Value* sync = v.Find("result")->Find("sync");
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(json::Encode(*sync->Find("state"), {}), std::string("\"") + c.state + "\"");
  }
}

// Every snapshot-carrying reply of the union passes the reply check with what the enrichment
// adds: the account, the sync status, their watermarks and the kinded prompt list.
TEST_F(SignInTest, EnrichedRepliesPassTheReplyCheck) {
  UnionRig rig(Login({"signedIn", 3, "Ann"}), Sync(Idle()));
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  rig.host->Script("desktop.snapshot", snapshot);
  auto snap = rig.processor->Dispatch(
      rig.ctx, "desktop.snapshot",
      testing::Wire(Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})", 3)));
  ASSERT_TRUE(snap) << snap.error().Text();
  const json::Value s = Parse(*snap);
  EXPECT_EQ(json::Encode(*s.Find("result")->Find("account"), {}),
            R"({"accountEpoch":3,"displayLabel":"Ann","state":"signedIn"})");
  EXPECT_EQ(*s.Find("result")->Find("sync")->Find("state"), json::Value("idle"));

  auto sub = rig.processor->Dispatch(
      rig.ctx, "desktop.subscribe",
      testing::Wire(Command("desktop.subscribe",
                            R"({"contextGeneration":4,"topics":["desktop.sessions","account","sync"],"requestNonce":"n-2"})",
                            3)));
  ASSERT_TRUE(sub) << sub.error().Text();
  const json::Value v = Parse(*sub);
  const json::Value& result = *v.Find("result");
  const json::Value& watermarks = *result.Find("snapshot")->Find("topicWatermarks");
  EXPECT_EQ(*watermarks.Find("account"), json::Value(0));
  EXPECT_EQ(*watermarks.Find("sync"), json::Value(0));
  auto resync = rig.processor->Dispatch(
      rig.ctx, "desktop.resync",
      testing::Wire(Command("desktop.resync",
                            R"({"contextGeneration":4,"subscriptionId":")" + *result.Find("subscriptionId")->if_string() +
                                R"(","subscriptionGeneration":)" +
                                json::Encode(*result.Find("subscriptionGeneration"), {}) + R"(,"requestNonce":"n-3"})",
                            3)));
  ASSERT_TRUE(resync) << resync.error().Text();
  EXPECT_NE(Parse(*resync).Find("result")->Find("snapshot")->Find("sync"), nullptr);
}

// Every v3 reply the processor builds is checked against the contract its page speaks: with the
// sign-in union a snapshot must carry the account and sync members, without it must not.
TEST_F(SignInTest, TheReplyCheckFollowsTheProcessorsUnion) {
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  const std::string request = Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})", 3);
  UnionRig sign_in(Login({"signedIn", 3, "Ann"}), Sync(Idle()));
  sign_in.host->Script("desktop.snapshot", snapshot);
  auto enriched = sign_in.processor->Dispatch(sign_in.ctx, "desktop.snapshot", testing::Wire(request));
  ASSERT_TRUE(enriched) << enriched.error().Text();
  testing::Rig plain("desktop-ssh-v3");
  plain.host->Script("desktop.snapshot", snapshot);
  auto ordinary = plain.processor->Dispatch(plain.ctx, "desktop.snapshot", testing::Wire(request));
  ASSERT_TRUE(ordinary) << ordinary.error().Text();
  ASSERT_EQ(Parse(*ordinary).Find("result")->Find("account"), nullptr);

  const auto contexts = testing::DesktopAuthority(sign_in.document->TransportIdentity());
  struct Row {
    const char* name;
    Processor* processor;
    const std::string* reply;
    bool accepted;
  };
  const Row rows[] = {
      {"the sign-in union's own snapshot", sign_in.processor.get(), &*enriched, true},
      {"a snapshot without the account on the sign-in union", sign_in.processor.get(), &*ordinary, false},
      {"the plain processor's own snapshot", plain.processor.get(), &*ordinary, true},
      {"a snapshot with the account on the plain processor", plain.processor.get(), &*enriched, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<bool>(row.processor->validateV3Reply(AsBytes(*row.reply), contexts.first, contexts.second)),
              row.accepted);
  }
}

TEST_F(SignInTest, DispatchThroughTheUnionRefusals) {
  UnionRig rig(Login({"signedIn", 3, "Ann"}), Sync(Idle()));
  DesktopReplyResult snapshot;
  snapshot.Snapshot = Parse(testing::kSnapshot);
  rig.host->Script("desktop.snapshot", snapshot);
  struct Case {
    const char* name;
    std::string command;
    std::string document;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another generation", "desktop.snapshot", Command("desktop.snapshot", R"({"contextGeneration":5,"requestNonce":"n-1"})", 3),
       "desktop context generation mismatch"},
      {"a version-2 document", "desktop.snapshot", Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})", 2),
       "desktop command rejected"},
      // The entry selection's refusal passes unchanged.
      {"no request nonce", "desktop.snapshot", Command("desktop.snapshot", R"({"contextGeneration":4})", 3),
       "semantic-before-commit:ENTRY_SELECTION_REJECTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rig.processor->Dispatch(rig.ctx, c.command, testing::Wire(c.document));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), c.error);
  }
  EXPECT_EQ(rig.host->Calls("desktop.snapshot"), 0);
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
