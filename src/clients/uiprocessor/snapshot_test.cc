// Snapshot fences: subscribe, resync and snapshot install a snapshot only when nothing in the
// journal moved while it was taken, within eight attempts.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "clients/contract/desktopconnectv2/command.h"
#include "clients/uiprocessor/processor.h"
#include "clients/uiprocessor/processor_testing.h"
#include "contract/contract.h"

namespace kiv::clients::uiprocessor {
namespace {

namespace dc2 = contract::desktopconnectv2;
using testing::Command;
using testing::Rig;

class SnapshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(kiv::contract::InitializeContracts()); }
};

json::Value Parse(const std::string& text) {
  return *json::DecodeStrict(text, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                              json::DepthRule::Root::kLevel1}));
}

DesktopReplyResult SnapshotResult() {
  DesktopReplyResult r;
  r.Snapshot = Parse(testing::kSnapshot);
  return r;
}

Publication Sessions() {
  return Publication{"desktop.sessions", "sessions.snapshot", Parse(R"({"revision":1,"sessions":[]})"), false};
}

DesktopConnectCommand Decode(const std::string& text) { return *dc2::DecodeDesktopConnectCommand(text); }

std::string Subscribe() {
  return Command("desktop.subscribe",
                 R"({"contextGeneration":4,"topics":["desktop.sessions","desktop.library"],"requestNonce":"n-1"})");
}

std::string Resync(const journal& j, std::uint64_t generation) {
  return Command("desktop.resync", R"({"contextGeneration":4,"subscriptionId":")" + j.subscriptionID +
                                       R"(","subscriptionGeneration":)" + std::to_string(generation) +
                                       R"(,"requestNonce":"n-1"})");
}

std::string Text(const Result<DesktopReplyResult>& r) { return r ? "ok" : r.error().Text(); }

TEST_F(SnapshotTest, SubscribeInstallsASubscription) {
  Rig rig;
  rig.host->Script("desktop.snapshot", SnapshotResult());
  auto reply = rig.Dispatch("desktop.subscribe", Subscribe());
  ASSERT_TRUE(reply) << reply.error().Text();
  const json::Value v = Parse(*reply);
  const json::Value* result = v.Find("result");
  auto j = rig.Journal();
  EXPECT_EQ(*result->Find("subscriptionId")->if_string(), j->subscriptionID);
  EXPECT_EQ(j->subscriptionID.rfind("subscription-", 0), 0u);
  EXPECT_EQ(*result->Find("subscriptionGeneration")->ToInt64(), 3);
  EXPECT_EQ(j->subscriptionGeneration, 3u);
  EXPECT_EQ(rig.document->CurrentSubscriptionGeneration(), 3u);
  EXPECT_EQ(j->controlGeneration, 2u);
  EXPECT_TRUE(j->topics.contains("desktop.sessions"));
  EXPECT_TRUE(j->continuations.empty());
  // The fallback snapshot is a plain "desktop.snapshot" command executed for the document.
  EXPECT_EQ(rig.host->Calls("desktop.snapshot"), 1);
}

TEST_F(SnapshotTest, APublicationDuringTheSnapshotStartsAnotherAttempt) {
  Rig rig;
  rig.host->Script("desktop.snapshot", SnapshotResult());
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", Subscribe()));
  ASSERT_TRUE(rig.processor->Publish(rig.document, Sessions()));
  ASSERT_TRUE(rig.processor->Publish(rig.document, Sessions()));
  bool once = false;
  rig.host->OnCommand("desktop.snapshot", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
    if (!once) {
      ASSERT_TRUE(rig.processor->Publish(rig.document, Sessions()));
    }
    once = true;
  });
  auto j = rig.Journal();
  const std::uint64_t before = j->subscriptionGeneration;
  auto r = rig.processor->execute(rig.ctx, rig.document, Decode(Resync(*j, before)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rig.host->Calls("desktop.snapshot"), 3);  // the subscribe's, then two attempts
  const json::Value* marks = r->Subscription->Find("snapshot")->Find("topicWatermarks");
  EXPECT_EQ(*marks->Find("desktop.sessions")->ToInt64(), 3);
  EXPECT_EQ(*marks->Find("desktop.library")->ToInt64(), 0);
  EXPECT_TRUE(j->items.empty());
  EXPECT_EQ(j->completedResyncFrom, before);
  EXPECT_EQ(j->completedResyncTo, before + 1);
  EXPECT_EQ(j->completedResyncControl, j->controlGeneration);
  // Delivery numbers and sequences carry on.
  ASSERT_TRUE(rig.processor->Publish(rig.document, Sessions()));
  EXPECT_EQ(j->items.back().id, "journal-4");
  EXPECT_EQ(j->items.back().sequence, 4u);
}

TEST_F(SnapshotTest, EightAttemptsThenTheFenceHasChanged) {
  Rig rig;
  rig.host->Script("desktop.snapshot", SnapshotResult());
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", Subscribe()));
  rig.host->OnCommand("desktop.snapshot", [&](const kiv::Context&, NativeDocument&, const DesktopConnectCommand&) {
    ASSERT_TRUE(rig.processor->Publish(rig.document, Sessions()));
  });
  auto snapshot = Decode(Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})"));
  EXPECT_EQ(Text(rig.processor->execute(rig.ctx, rig.document, snapshot)), "desktop snapshot fence changed");
  EXPECT_EQ(rig.host->Calls("desktop.snapshot"), 1 + 8);
  // A snapshot advances no control generation.
  EXPECT_EQ(rig.Journal()->controlGeneration, 2u);

  // A revision-advancing command in flight fails every capture before the host is asked.
  rig.host->OnCommand("desktop.snapshot", nullptr);
  auto j = rig.Journal();
  auto held = MutationContinuation::newMutationContinuation(nullptr, rig.document, "sessions.disconnect", "", "",
                                                            ContinuationCapture{{}, {}, nullptr, j->controlGeneration});
  held->journal_ref = j;
  {
    std::lock_guard lock(j->mu);
    j->continuations.insert(held);
  }
  EXPECT_EQ(Text(rig.processor->execute(rig.ctx, rig.document, snapshot)), "desktop snapshot fence changed");
  EXPECT_EQ(rig.host->Calls("desktop.snapshot"), 1 + 8);
  rig.processor->finishMutationContinuation(*j, held);
  EXPECT_EQ(Text(rig.processor->execute(rig.ctx, rig.document, snapshot)), "ok");
}

TEST_F(SnapshotTest, AStaleResyncAdvancesNothing) {
  Rig rig;
  rig.host->Script("desktop.snapshot", SnapshotResult());
  ASSERT_TRUE(rig.Dispatch("desktop.subscribe", Subscribe()));
  auto j = rig.Journal();
  const std::uint64_t control = j->controlGeneration;
  EXPECT_EQ(Text(rig.processor->execute(rig.ctx, rig.document, Decode(Resync(*j, j->subscriptionGeneration - 1)))),
            "desktop resync rejected");
  EXPECT_EQ(j->controlGeneration, control);
  auto no_request = Decode(Command("desktop.subscribe", R"({"contextGeneration":4,"topics":[],"requestNonce":"n-1"})"));
  no_request.Request.Subscribe.reset();
  EXPECT_EQ(Text(rig.processor->execute(rig.ctx, rig.document, no_request)), "desktop subscription rejected");
}

// A host with sealed snapshots whose seal answers without running the check, or gives none.
class SealedHost final : public testing::FakeHost, public FencedSnapshotHost {
 public:
  class Seal final : public SnapshotSeal {
   public:
    explicit Seal(bool run) : run_(run) {}
    Status Apply(const std::function<Status()>& fn) override { return run_ ? fn() : Ok(); }
    bool run_;
  };
  Result<SealedSnapshot> SnapshotForIPC(const kiv::Context&, NativeDocument&, bool) override {
    ++calls;
    SealedSnapshot s;
    s.snapshot = Parse(testing::kSnapshot);
    if (mode != 2) s.seal = std::make_shared<Seal>(mode == 0);
    return s;
  }
  int mode = 0;  // 0 a seal that checks, 1 one that does not run the check, 2 none
  int calls = 0;
};

TEST_F(SnapshotTest, SealsMustRunTheFenceCheck) {
  auto host = std::make_shared<SealedHost>();
  FakeClock clock;
  auto p = *Processor::NewProcessor(nullptr, false, false, host, testing::DesktopAuthority, &clock);
  auto window = std::make_shared<testing::FakeWindow>(7, "main");
  auto doc = Rig::NewDocument(window);
  ASSERT_TRUE(p->RegisterDocument(doc));
  const kiv::Context ctx = WithCallingWindow(kiv::Context::Background(), window);
  auto snapshot = Decode(Command("desktop.snapshot", R"({"contextGeneration":4,"requestNonce":"n-1"})"));
  EXPECT_EQ(Text(p->execute(ctx, doc, snapshot)), "ok");
  host->mode = 1;
  host->calls = 0;
  EXPECT_EQ(Text(p->execute(ctx, doc, snapshot)), "desktop snapshot fence changed");
  EXPECT_EQ(host->calls, 8);
  host->mode = 2;
  EXPECT_EQ(Text(p->execute(ctx, doc, snapshot)), "desktop snapshot seal unavailable");
  EXPECT_EQ(host->Calls("desktop.snapshot"), 0);
}

}  // namespace
}  // namespace kiv::clients::uiprocessor
