// The overlay manager's owner state (sequence admission, revocation, owner change, saturation,
// publication) and the "owner-" requests with the surface admission rules, over the real chrome
// lease, presentation owners, focus arbiter and document; polls on a fake clock.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <utility>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

wv3::Layout OnePane() {
  wv3::Layout l;
  l.Arrangement = "tabs";
  l.DevicePixelRatio = 1;
  l.Canvases = {{"s-1", 2, "native", {0, 40, 800, 560}}};
  l.Regions = {{"", "strip", {0, 0, 800, 40}}};
  return l;
}

struct managerWorld {
  explicit managerWorld(Clock& clock = SystemClock()) : f(clock) {
    f.chrome->SetManagerCallbacks([this] { ++geometry; },
                                  [this](const OverlayManagerOwnerState& s) { published.push_back(s); });
  }
  presentationFixture f;
  int geometry = 0;
  std::vector<OverlayManagerOwnerState> published;
};

TEST(ManagerOwnerTest, SequencesOnlyGrowAndEachAdmissionDisablesTheInstalledMap) {
  managerWorld w;
  auto& m = w.f.chrome->manager;
  m.enabled = true;
  w.f.chrome->protected_mode.enabled = true;
  ASSERT_TRUE(w.f.chrome->admitManagerSequence(5));
  EXPECT_FALSE(m.enabled);
  EXPECT_FALSE(w.f.chrome->protected_mode.enabled);
  EXPECT_EQ(m.version, 1u);
  EXPECT_FALSE(w.f.chrome->admitManagerSequence(5));
  EXPECT_FALSE(w.f.chrome->admitManagerSequence(4));
  EXPECT_EQ(m.version, 1u);
  EXPECT_TRUE(w.f.chrome->admitManagerSequence(6));
  m.closing = true;
  EXPECT_FALSE(w.f.chrome->admitManagerSequence(7));
  EXPECT_EQ(m.sequence, 6u);
}

TEST(ManagerOwnerTest, RevocationRestrictsAndPublishesOnceAndThenDoesNothing) {
  managerWorld w;
  auto& m = w.f.chrome->manager;
  m.enabled = true;
  w.f.chrome->revokeManager();
  EXPECT_FALSE(m.enabled);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.invalidation, 1u);
  EXPECT_TRUE(w.f.lease.Restricted());
  ASSERT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.published[0], (OverlayManagerOwnerState{"doc-1", 4, 1, true, true}));

  // Disabled over a restricted lease: nothing changes, nothing is published.
  w.f.chrome->revokeManager();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.invalidation, 1u);
  EXPECT_EQ(w.published.size(), 1u);
}

TEST(ManagerOwnerTest, TheInvalidationCounterSaturatesAndBlocksTheOwner) {
  managerWorld w;
  auto& m = w.f.chrome->manager;
  m.invalidation = kMaxPageCounter - 2;
  m.enabled = true;
  w.f.chrome->revokeManager();
  EXPECT_EQ(m.invalidation, kMaxPageCounter - 1);
  EXPECT_TRUE(w.f.chrome->managerOwnerState().OwnerUsable);
  m.enabled = true;
  w.f.chrome->revokeManager();
  EXPECT_EQ(m.invalidation, kMaxPageCounter);
  EXPECT_FALSE(w.f.chrome->managerOwnerState().OwnerUsable);
  m.enabled = true;
  w.f.chrome->revokeManager();
  EXPECT_EQ(m.invalidation, kMaxPageCounter);
  EXPECT_FALSE(w.published.back().OwnerUsable);
}

TEST(ManagerOwnerTest, AnOwnerChangeSuspendsTheOwnersBlocksAndRestrictsOnlyWhatWasLive) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "idle");
    managerWorld w;
    auto& m = w.f.chrome->manager;
    const uint64_t t = w.f.owners->begin(31, 1, 0, 0);
    ASSERT_NE(t, 0u);
    w.f.chrome->protected_mode.busy = live;
    w.f.chrome->managerOwnerChanging();
    EXPECT_TRUE(m.ownerBlocked);
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.invalidation, 1u);
    EXPECT_EQ(w.f.lease.Restricted(), live);
    EXPECT_FALSE(w.f.owners->current(t));  // suspended: the turn renumbered
    ASSERT_EQ(w.published.size(), 1u);
    EXPECT_FALSE(w.published[0].OwnerUsable);
  }
}

TEST(ManagerOwnerTest, OnlySessionSurfacesRefreshTheirAdmission) {
  managerWorld w;
  w.f.chrome->refreshSessionAdmission(31);  // a session surface
  w.f.chrome->refreshSessionAdmission(38);  // the placeholder
  EXPECT_EQ(w.geometry, 2);
  EXPECT_EQ(w.f.neighbours->geometry_drops, 2);
  w.f.chrome->refreshSessionAdmission(1);  // the start-up manager
  w.f.chrome->refreshSessionAdmission(999);
  EXPECT_EQ(w.geometry, 2);
}

TEST(ManagerOwnerTest, TheInputRefusalCarriesItsFourFieldsAndItsLine) {
  managerWorld w;
  Error err = w.f.chrome->managerInputRefusal("owner-invalidation", 7, 3, 2);
  const auto* refusal = As<app::EmbeddedChromeInputRefusal>(err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Reason, "owner-invalidation");
  EXPECT_EQ(refusal->Sequence, 7u);
  EXPECT_EQ(refusal->Invalidation, 3u);
  EXPECT_EQ(refusal->Revision, 2u);
  EXPECT_EQ(w.f.neighbours->LastReason("manager-input"), "owner-invalidation");
}

TEST(EffectSlotTest, ANewerTurnDisplacesAnOlderOneAndAnEqualOneIsRefused) {
  presentationFixture f;
  const uint64_t t1 = f.owners->begin(31, 1, 0, 0);
  auto slot = f.owners->acquireEffects(Context::Background(SystemClock()), t1);
  ASSERT_TRUE(slot);
  // The same transition again while its effect is the latest registered: refused at once.
  EXPECT_FALSE(f.owners->acquireEffects(Context::Background(SystemClock()), t1));
  // A transition that is not the owners' current turn is refused.
  EXPECT_FALSE(f.owners->acquireEffects(Context::Background(SystemClock()), t1 + 5));
  // A newer turn cancels the running effect and runs once it is released.
  const uint64_t t2 = f.owners->begin(31, 2, 0, 0);
  ASSERT_GT(t2, t1);
  std::optional<ManagerPreparationSlot> second;
  std::thread newer([&] { second = f.owners->acquireEffects(Context::Background(SystemClock()), t2); });
  while (!slot->context.Done()) std::this_thread::yield();  // cancelled by the newer turn
  slot->release();
  newer.join();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->context.Done());
  second->release();
}

TEST(EffectSlotTest, RefuseAndRestrictFailsTheCurrentTurnOnce) {
  presentationFixture f;
  const uint64_t t = f.owners->begin(31, 1, 0, 0);
  ASSERT_TRUE(f.owners->installed(t, 1));
  EXPECT_FALSE(f.owners->refuseAndRestrict(Context::Background(SystemClock()), t + 1, f.lease));
  EXPECT_FALSE(f.lease.Restricted());
  EXPECT_TRUE(f.owners->refuseAndRestrict(Context::Background(SystemClock()), t, f.lease));
  EXPECT_EQ(f.owners->snapshot().Phase, "renderer-error");
  EXPECT_TRUE(f.lease.Restricted());
  EXPECT_FALSE(f.owners->refuseAndRestrict(Context::Background(SystemClock()), t, f.lease));
}

TEST(OwnerRequestTest, RegistryAndRecoveryAndTheFenceChecks) {
  managerWorld w;
  auto registry = w.f.Request("owner-registry");
  registry.DocumentID = "doc-2";  // answered whatever the document
  auto r = w.f.chrome->workspaceOwnerNative(registry);
  EXPECT_EQ(r.DocumentID, "doc-1");
  EXPECT_EQ(r.ContextGeneration, 4u);
  EXPECT_EQ(r.Surfaces.size(), wv3::PresentationSurfaces().size());
  EXPECT_FALSE(r.Surfaces.empty());

  auto recovery = w.f.Request("owner-recovery");
  recovery.SessionID = "s-1";
  recovery.Generation = 2;
  r = w.f.chrome->workspaceOwnerNative(recovery);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.DocumentID, "doc-1");
  recovery.ContextGeneration = 5;
  EXPECT_TRUE(w.f.chrome->workspaceOwnerNative(recovery).empty());

  for (uint64_t control : {0ull, 6ull}) {
    auto refuse = w.f.Request("owner-refuse");
    refuse.ControlGeneration = control;
    EXPECT_TRUE(w.f.chrome->workspaceOwnerNative(refuse).empty());
  }
  auto other = w.f.Request("owner-refuse");
  other.DocumentID = "doc-2";
  EXPECT_TRUE(w.f.chrome->workspaceOwnerNative(other).empty());
  w.f.neighbours->fence_ok = false;
  EXPECT_TRUE(w.f.chrome->workspaceOwnerNative(w.f.Request("owner-refuse")).empty());
  w.f.neighbours->fence_ok = true;

  w.f.document->Revoke();
  recovery.ContextGeneration = 4;
  EXPECT_TRUE(w.f.chrome->workspaceOwnerNative(recovery).empty());
}

TEST(OwnerRequestTest, RefuseFailsOnlyTheNamedTurn) {
  managerWorld w;
  const uint64_t t = w.f.owners->begin(31, 1, 0, 0);
  auto refuse = w.f.Request("owner-refuse");
  auto r = w.f.chrome->workspaceOwnerNative(refuse);  // transition 0: nothing refused
  EXPECT_EQ(r.OwnerTransition, t);
  EXPECT_EQ(w.f.owners->snapshot().Phase, "pending");
  EXPECT_FALSE(w.f.lease.Restricted());
  refuse.OwnerTransition = t;
  r = w.f.chrome->workspaceOwnerNative(refuse);
  EXPECT_EQ(w.f.owners->snapshot().Phase, "renderer-error");
  EXPECT_TRUE(w.f.lease.Restricted());
  EXPECT_EQ(r.DocumentID, "doc-1");
}

TEST(OwnerRequestTest, EnterInheritsWithoutACanvasAndAdmitsAReadySessionTurn) {
  managerWorld w;
  auto enter = w.f.Request("owner-enter");
  enter.SurfaceID = 38;
  auto r = w.f.chrome->workspaceOwnerNative(enter);
  EXPECT_EQ(r.Scope, "presentation-inherited-v1");
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.OwnerTransition, 0u);

  // Protected UI up: no inheritance.
  w.f.arbiter.ProtectedUI();
  r = w.f.chrome->workspaceOwnerNative(enter);
  EXPECT_FALSE(r.Ready);
  w.f.arbiter.DismissProtectedUI();

  // A canvas presented: the session turn must be ready over a current canvas map.
  w.f.document->canvasPresentation = 1;
  ASSERT_TRUE(w.f.chrome->commitLayoutChrome(Context::Background(SystemClock()), 12, {}, OnePane()));
  const auto turn = w.f.owners->snapshot();
  ASSERT_TRUE(w.f.owners->acknowledge(turn.Transition, turn.Revision));
  enter.SurfaceID = 31;
  r = w.f.chrome->workspaceOwnerNative(enter);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Scope, "presentation-inherited-v1");
  EXPECT_EQ(r.OwnerTransition, turn.Transition);
  EXPECT_EQ(r.MapRevision, turn.Revision);
  EXPECT_EQ(r.Invalidation, turn.Invalidation);
  EXPECT_EQ(r.Sequence, 12u);

  // Ready, but protected UI is up: given up at the first poll, the turn failed.
  w.f.arbiter.ProtectedUI();
  r = w.f.chrome->workspaceOwnerNative(enter);
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.OwnerTransition, turn.Transition);
  EXPECT_TRUE(r.DocumentID.empty());
  EXPECT_EQ(w.f.owners->snapshot().Phase, "renderer-error");
  EXPECT_TRUE(w.f.lease.Restricted());
}

TEST(OwnerRequestTest, EnterForATaskSurfaceWaitsAcrossTurnsUntilItsBudgetEnds) {
  FakeClock clock;
  managerWorld w(clock);
  w.f.document->canvasPresentation = 1;
  const uint64_t t = w.f.owners->begin(31, 1, 0, 0);
  ASSERT_NE(t, 0u);
  auto enter = w.f.Request("owner-enter");
  enter.SurfaceID = 34;
  const MonoTime start = clock.Monotonic();
  OverlayManagerReceipt r;
  PollOnFakeClock(clock, clock.PendingTimers(), [&] { r = w.f.chrome->workspaceOwnerNative(enter); });
  EXPECT_GE(clock.Monotonic() - start, std::chrono::seconds(2));
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.OwnerTransition, t);
}

TEST(OwnerRequestTest, EnterStopsWaitingWhenTheTurnIsRefused) {
  FakeClock clock;
  managerWorld w(clock);
  w.f.document->canvasPresentation = 1;
  const uint64_t t = w.f.owners->begin(31, 1, 0, 0);
  auto enter = w.f.Request("owner-enter");
  enter.SurfaceID = 35;
  // A new turn while it waits does not end the wait for a task surface; its refusal does.
  const MonoTime start = clock.Monotonic();
  OverlayManagerReceipt r;
  PollOnFakeClock(
      clock, clock.PendingTimers(), [&] { r = w.f.chrome->workspaceOwnerNative(enter); },
      [&] {
        const uint64_t next = w.f.owners->begin(31, 2, 0, 0);
        ASSERT_GT(next, t);
        ASSERT_TRUE(w.f.owners->failForTimer(next, "forwarding", 0));
      });
  EXPECT_LT(clock.Monotonic() - start, std::chrono::seconds(2));
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.OwnerTransition, t);
  EXPECT_EQ(w.f.owners->snapshot().Phase, "refusal");
}

TEST(SurfaceAdmissionTest, NativeNeedsLiveControlsAndAnInteraction) {
  presentationFixture f;
  const uint64_t t = f.owners->beginNativeSecret();
  ASSERT_NE(t, 0u);
  f.owners->nativeSecretShown(t);
  ASSERT_EQ(f.owners->snapshot().Phase, "native-controls");
  EXPECT_FALSE(f.chrome->presentationSurfaceAdmissible(kSurfaceNativeSecret));
  f.neighbours->interaction = true;
  EXPECT_TRUE(f.chrome->presentationSurfaceAdmissible(kSurfaceNativeSecret));
  f.owners->nativeSecretControlsEnded(t);
  EXPECT_FALSE(f.chrome->presentationSurfaceAdmissible(kSurfaceNativeSecret));
  EXPECT_FALSE(f.chrome->presentationSurfaceAdmissible(999));
}

}  // namespace
}  // namespace kiv::clients::presentation

namespace kiv::clients::presentation {
namespace {

TEST(ManagerOwnerTest, ADeadlineOnASessionTurnDisablesTheManagerAndRefreshesItsAdmission) {
  FakeClock clock;
  managerWorld w(clock);
  auto& m = w.f.chrome->manager;
  m.enabled = true;
  const uint64_t t = w.f.owners->begin(31, 1, 0, 0);
  ASSERT_NE(t, 0u);
  // The start-up deadline first (no preparation had started before this turn).
  clock.Advance(std::chrono::seconds(146));
  EXPECT_FALSE(m.enabled);
  EXPECT_EQ(m.invalidation, 1u);
  EXPECT_TRUE(w.f.lease.Restricted());
  ASSERT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.published[0].Invalidation, 1u);
  EXPECT_EQ(w.geometry, 1);
}

}  // namespace
}  // namespace kiv::clients::presentation

namespace kiv::clients::presentation {
namespace {

TEST(ManagerRenewalTest, StopClosesTheManagerOnceAndFiresWhenEverythingEnded) {
  managerWorld w;
  auto& m = w.f.chrome->manager;
  auto open = w.f.Request("pairing-open");
  open.OwnerKind = "pairing";
  open.OwnerID = "pair-1";
  ASSERT_FALSE(w.f.chrome->workspacePairingNative(open).empty());
  ASSERT_TRUE(w.f.chrome->pairingOwner("pair-1"));
  ASSERT_EQ(w.f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionDepth, 1u);
  // A preparation is running: the stop's signal waits for it.
  auto running = m.preparations.acquireItem(Context::Background(SystemClock()), {1});
  ASSERT_TRUE(running);
  auto observer = std::make_shared<managerStartupObserver>(Context::Background(SystemClock()),
                                                           std::make_shared<sync::Signal>());
  w.f.chrome->SetManagerStartupObserver(observer);

  auto stopped = w.f.chrome->stopManagerRenewal();
  EXPECT_TRUE(m.closing);
  EXPECT_TRUE(m.ownerBlocked);
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(observer->StopReason(), "close");
  EXPECT_TRUE(observer->ctx.Done());
  EXPECT_TRUE(running->context.Done());
  EXPECT_EQ(w.f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionDepth, 0u);
  EXPECT_FALSE(w.f.chrome->pairingOwner("pair-1"));
  // Both gates are closed for good.
  EXPECT_FALSE(m.preparations.acquireItem(Context::Background(SystemClock()), {2}));
  EXPECT_FALSE(w.f.owners->acquireEffects(Context::Background(SystemClock()), w.f.owners->snapshot().Transition));

  // A second stop changes the owner no more; both stops answer the same join.
  auto again = w.f.chrome->stopManagerRenewal();
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(again, stopped);

  EXPECT_FALSE(stopped->Fired());
  running->release();
  observer->done->Fire();
  EXPECT_TRUE(stopped->Wait(Context::Background(SystemClock())));
}

TEST(ManagerRenewalTest, WithoutAnObserverTheJoinIsTheGivenSignal) {
  managerWorld w;
  auto given = std::make_shared<sync::Signal>();
  EXPECT_EQ(w.f.chrome->joinManagerStartupObserver(given), given);
  auto stopped = w.f.chrome->stopManagerRenewal();
  EXPECT_TRUE(stopped->Wait(Context::Background(SystemClock())));
}


// Seeded random sequences of the owner's operations, with what must hold after each step: the
// sequence and the invalidation only grow, a revocation or an owner change leaves the manager
// disabled, a block is for good, every publication shows the state as it then stood, and a stop
// closes admission and its signal fires once nothing runs.
TEST(ManagerOwnerTest, RandomOperationSequencesKeepTheOwnerStateSound) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    managerWorld w;
    auto& m = w.f.chrome->manager;
    std::uint64_t sequence = 0, invalidation = 0;
    bool blocked = false, closing = false;
    std::shared_ptr<sync::Signal> stopped;
    for (int step = 0; step < 60; ++step) {
      const std::size_t published = w.published.size();
      switch (rng() % 6) {
        case 0: {
          const std::uint64_t asked = rng() % 24;
          const bool admitted = w.f.chrome->admitManagerSequence(asked);
          ASSERT_EQ(admitted, !closing && asked > sequence) << "step " << step;
          if (admitted) {
            sequence = asked;
            ASSERT_FALSE(m.enabled.load());
          }
          break;
        }
        case 1:
          w.f.chrome->revokeManager();
          ASSERT_FALSE(m.enabled.load());
          ASSERT_TRUE(w.f.lease.Restricted());
          break;
        case 2:
          w.f.chrome->managerOwnerChanging();
          ASSERT_FALSE(m.enabled.load());
          blocked = true;
          ASSERT_GT(w.published.size(), published);
          break;
        case 3:
          m.enabled = true;  // a map was installed
          break;
        case 4:
          w.f.chrome->protected_mode.busy = (rng() % 2) == 0;
          break;
        case 5:
          if (rng() % 4 != 0) break;
          stopped = w.f.chrome->stopManagerRenewal();
          closing = true;
          blocked = true;
          ASSERT_NE(stopped, nullptr);
          break;
      }
      ASSERT_EQ(m.sequence.load(), sequence);
      ASSERT_GE(m.invalidation.load(), invalidation);
      ASSERT_LE(m.invalidation.load(), kMaxPageCounter);
      invalidation = m.invalidation.load();
      ASSERT_EQ(m.ownerBlocked.load(), blocked);
      ASSERT_EQ(m.closing.load(), closing);
      const OverlayManagerOwnerState now = w.f.chrome->managerOwnerState();
      ASSERT_EQ(now.Invalidation, invalidation);
      ASSERT_EQ(now.OwnerUsable, !blocked);
      for (std::size_t i = published; i < w.published.size(); ++i) {
        ASSERT_LE(w.published[i].Invalidation, invalidation);
        if (i > 0) {
          ASSERT_GE(w.published[i].Invalidation, w.published[i - 1].Invalidation);
        }
      }
      if (published < w.published.size()) {
        ASSERT_EQ(w.published.back(), now);
      }
    }
    if (!stopped) stopped = w.f.chrome->stopManagerRenewal();
    ASSERT_FALSE(w.f.chrome->admitManagerSequence(sequence + 1));
    ASSERT_TRUE(stopped->Wait(Context::Background(SystemClock())));
  }
}

}  // namespace
}  // namespace kiv::clients::presentation
