// The native overlay manager over the real chrome lease, presentation owners, arbiter and document:
// "prepare" through its map and final fence, "visible" confirming it, the map's input guard,
// "revoke", and the refusal words row by row.
#include <gtest/gtest.h>

#include "clients/presentation/manager_dispatch.h"
#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

struct nativeWorld {
  explicit nativeWorld(Clock& clock = SystemClock()) : f(clock) { f.document->canvasPresentation = 1; }

  OverlayManagerRequest Prepare(uint64_t sequence = 1) {
    auto r = f.Request("prepare");
    r.Sequence = sequence;
    r.ReceiptID = "withdrawal-1";
    r.RetiredThroughIntent = 3;
    r.Invalidation = f.chrome->manager.invalidation;
    return r;
  }
  OverlayManagerRequest Visible(const OverlayManagerReceipt& prepared) {
    auto r = f.Request("visible");
    r.Sequence = prepared.Sequence;
    r.ReceiptID = prepared.ReceiptID;
    r.RetiredThroughIntent = prepared.RetiredThroughIntent;
    r.Invalidation = prepared.Invalidation;
    r.MapRevision = prepared.MapRevision;
    r.SurfaceID = prepared.SurfaceID;
    r.Regions = prepared.Regions;
    r.Mounted = r.Visible = r.InputReady = r.Rendered = true;
    return r;
  }
  std::vector<std::string> Stages() {
    std::lock_guard l(f.neighbours->mu);
    std::vector<std::string> out;
    for (const auto& line : f.neighbours->lines) out.push_back(line.stage + ":" + line.reason);
    return out;
  }
  presentationFixture f;
};

TEST(NativeManagerTest, PrepareCommitsTheManagerMapAndVisibleConfirmsIt) {
  nativeWorld w;
  auto prepared = w.f.chrome->NativeManagerNative(w.Prepare());
  ASSERT_TRUE(prepared.Ready) << prepared.Refusal;
  EXPECT_EQ(prepared.Scope, "manager-hidden-owners-v1");
  EXPECT_EQ(prepared.MapRevision, 1u);
  EXPECT_EQ(prepared.ReceiptID.rfind("manager-", 0), 0u);
  EXPECT_EQ(prepared.Owned.size(), 1u);
  EXPECT_TRUE(w.f.chrome->manager.enabled);
  EXPECT_FALSE(w.f.chrome->manager.busy);
  const auto turn = w.f.owners->snapshot();
  EXPECT_EQ(turn.Successor, 1u);
  EXPECT_EQ(turn.Phase, "map");
  EXPECT_EQ(prepared.OwnerTransition, turn.Transition);
  ASSERT_TRUE(w.f.shell->last);
  EXPECT_EQ(w.f.shell->last->Regions.at(0).ID, "manager");
  const auto stages = w.Stages();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "withdrawal-accepted:none"), stages.end());
  EXPECT_EQ(stages.back(), "prepare-settled:none");
  EXPECT_EQ(w.f.neighbours->fences, 1);
  EXPECT_EQ(w.f.neighbours->hides, 1);

  // Input through the map waits for the page's confirmation.
  EXPECT_FALSE(w.f.shell->BeforeInput());
  auto seen = w.f.chrome->NativeManagerNative(w.Visible(prepared));
  ASSERT_TRUE(seen.Ready) << seen.Refusal;
  EXPECT_EQ(seen.ReceiptID, prepared.ReceiptID);
  EXPECT_EQ(w.f.owners->snapshot().Phase, "ready");
  EXPECT_TRUE(w.f.chrome->manager.startupReady);
  ASSERT_TRUE(w.f.shell->BeforeInput());
  EXPECT_EQ(w.Stages().back(), "manager-input:none");

  // A local owner that shows again refuses input; a newer admission supersedes the map.
  w.f.neighbours->hidden = false;
  auto refused = w.f.shell->BeforeInput();
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<app::EmbeddedChromeInputRefusal>(refused.error())->Reason, "hidden-owners");
  w.f.neighbours->hidden = true;
  ASSERT_TRUE(w.f.chrome->admitManagerSequence(2));
  refused = w.f.shell->BeforeInput();
  ASSERT_FALSE(refused);
  const auto* refusal = As<app::EmbeddedChromeInputRefusal>(refused.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Reason, "superseded");
  EXPECT_EQ(refusal->Sequence, 1u);
  EXPECT_EQ(refusal->Revision, 1u);
}

TEST(NativeManagerTest, TheMapIsAbsentOnceTheWatermarkMovedOn) {
  nativeWorld w;
  auto prepared = w.f.chrome->NativeManagerNative(w.Prepare());
  ASSERT_TRUE(prepared.Ready) << prepared.Refusal;
  ASSERT_TRUE(w.f.chrome->NativeManagerNative(w.Visible(prepared)).Ready);
  auto gate = w.f.shell->last->BeforeInput;
  // Another map commits at the next revision.
  app::EmbeddedChromeCommit next = *w.f.shell->last;
  next.GeometryEpoch = next.ChromeRevision = 2;
  next.BeforeInput = [] { return Ok(); };
  ASSERT_FALSE(w.f.lease.WaitCommit(Context::Background(SystemClock()), next).second);
  auto refused = gate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(As<app::EmbeddedChromeInputRefusal>(refused.error())->Reason, "map-absent");
}

TEST(NativeManagerTest, PrepareRefusalsRowByRow) {
  struct Case {
    const char* name;
    std::function<void(nativeWorld&, OverlayManagerRequest&)> change;
    const char* word;
  };
  const Case cases[] = {
      {"surface 7", [](nativeWorld&, OverlayManagerRequest& r) { r.SurfaceID = 7; }, "control-mismatch"},
      {"surface 0 with regions", [](nativeWorld&, OverlayManagerRequest& r) {
         r.Regions = {wv3::ChromeRegion{"a", "strip", "reserved", {0, 0, 10, 10}}};
       }, "control-mismatch"},
      {"control 0", [](nativeWorld&, OverlayManagerRequest& r) { r.ControlGeneration = 0; }, "control-mismatch"},
      {"no placement record", [](nativeWorld& w, OverlayManagerRequest&) { w.f.neighbours->record.reset(); },
       "control-mismatch"},
      {"invalidation moved", [](nativeWorld&, OverlayManagerRequest& r) { r.Invalidation = 1; }, "owner-invalidation"},
      {"owner blocked", [](nativeWorld& w, OverlayManagerRequest&) { w.f.chrome->manager.ownerBlocked = true; },
       "owner-invalidation"},
      {"no local withdrawal", [](nativeWorld&, OverlayManagerRequest& r) { r.ReceiptID = "withdrawal-2"; },
       "withdrawal-refused"},
      {"capture refused", [](nativeWorld& w, OverlayManagerRequest&) { w.f.neighbours->capture_word = "unknown-canvas"; },
       "unknown-canvas"},
      {"owners not hidden", [](nativeWorld& w, OverlayManagerRequest&) { w.f.neighbours->hidden = false; },
       "hidden-owners"},
      {"focus unsettled", [](nativeWorld& w, OverlayManagerRequest&) { w.f.neighbours->focus_complete = false; },
       "unsettled-focus"},
      {"hold refused", [](nativeWorld& w, OverlayManagerRequest&) { w.f.neighbours->hold_busy = true; }, "final-hold"},
      {"zoomed placeholder", [](nativeWorld& w, OverlayManagerRequest& r) {
         w.f.shell->now.Zoom = 1.25;
         r.SurfaceID = 38;
         r.Regions = {wv3::ChromeRegion{"a", "strip", "reserved", {0, 0, 10, 10}}};
       }, "lease-sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nativeWorld w;
    auto request = w.Prepare();
    c.change(w, request);
    auto r = w.f.chrome->NativeManagerNative(request);
    EXPECT_FALSE(r.Ready);
    EXPECT_EQ(r.Refusal, c.word);
    EXPECT_FALSE(w.f.chrome->manager.enabled);
    EXPECT_FALSE(w.f.chrome->manager.busy);
    if (std::string(c.word) == "withdrawal-refused") {
      const auto stages = w.Stages();
      EXPECT_EQ(std::find(stages.begin(), stages.end(), "withdrawal-accepted:none"), stages.end());
    }
  }
}

// Runs a native "prepare" on a thread over a busy placement record and advances the fake clock by
// 10 ms each time the idleness wait sleeps (the third read of the record on is the wait's);
// `on_wait` runs at the wait's first read.
OverlayManagerReceipt PrepareWhileBusy(FakeClock& clock, nativeWorld& w, std::function<void()> on_wait = {}) {
  w.f.neighbours->record->pendingMutations = true;
  std::atomic<int> reads{0};
  std::atomic<size_t> before_sleep{0};
  w.f.neighbours->on_placement = [&] {
    before_sleep = clock.PendingTimers();
    if (++reads == 3 && on_wait) on_wait();
  };
  std::atomic<bool> done{false};
  OverlayManagerReceipt r;
  std::thread t([&] {
    r = w.f.chrome->NativeManagerNative(w.Prepare());
    done = true;
  });
  int advanced_for = 0;
  while (!done) {
    const int n = reads;
    if (n >= 3 && n > advanced_for && clock.PendingTimers() > before_sleep) {
      advanced_for = n;
      clock.Advance(std::chrono::milliseconds(10));
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  w.f.neighbours->on_placement = nullptr;
  return r;
}

TEST(NativeManagerTest, ABusyRecordRefusesThePrepareAfterTwoSeconds) {
  FakeClock clock;
  nativeWorld w(clock);
  const MonoTime start = clock.Monotonic();
  auto r = PrepareWhileBusy(clock, w);
  EXPECT_EQ(r.Refusal, "withdrawal-refused");
  EXPECT_GE(clock.Monotonic() - start, std::chrono::seconds(2));
  EXPECT_LT(clock.Monotonic() - start, std::chrono::seconds(3));
}

TEST(NativeManagerTest, ANewerSequenceWhileWaitingSupersedesThePrepare) {
  FakeClock clock;
  nativeWorld w(clock);
  auto r = PrepareWhileBusy(clock, w, [&] { EXPECT_TRUE(w.f.chrome->admitManagerSequence(2)); });
  EXPECT_EQ(r.Refusal, "superseded");
}

TEST(NativeManagerTest, VisibleRefusals) {
  nativeWorld w;
  auto prepared = w.f.chrome->NativeManagerNative(w.Prepare());
  ASSERT_TRUE(prepared.Ready) << prepared.Refusal;
  auto no_id = w.Visible(prepared);
  no_id.ReceiptID.clear();
  EXPECT_EQ(w.f.chrome->NativeManagerNative(no_id).Refusal, "visible-facts");
  auto unrendered = w.Visible(prepared);
  unrendered.Rendered = false;
  EXPECT_EQ(w.f.chrome->NativeManagerNative(unrendered).Refusal, "visible-facts");
  auto other_regions = w.Visible(prepared);
  other_regions.Regions = {wv3::ChromeRegion{"a", "strip", "reserved", {0, 0, 10, 10}}};
  EXPECT_EQ(w.f.chrome->NativeManagerNative(other_regions).Refusal, "receipt-mismatch");
  auto other_map = w.Visible(prepared);
  other_map.MapRevision = 2;
  EXPECT_EQ(w.f.chrome->NativeManagerNative(other_map).Refusal, "receipt-mismatch");
  EXPECT_NE(w.f.owners->snapshot().Phase, "ready");
}

TEST(NativeManagerTest, ARevokeTakesEffectButIsNeverReady) {
  nativeWorld w;
  auto revoke = w.f.Request("revoke");
  revoke.Sequence = 1;
  auto r = w.f.chrome->NativeManagerNative(revoke);
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Refusal, "revoked");
  EXPECT_TRUE(w.f.lease.Restricted());
  EXPECT_EQ(w.f.chrome->manager.sequence, 1u);
  // Another owner transition than the owners' current one.
  revoke.Sequence = 2;
  revoke.OwnerTransition = 9;
  EXPECT_EQ(w.f.chrome->NativeManagerNative(revoke).Refusal, "superseded");
  // A successor that is not a manager surface.
  w.f.owners->begin(31, 1, 0, 0);
  revoke.OwnerTransition = 0;
  EXPECT_EQ(w.f.chrome->NativeManagerNative(revoke).Refusal, "superseded");
}

}  // namespace
}  // namespace kiv::clients::presentation
