#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

bool IsConflict(const Status& s) { return !s && s.error().SameAs(ErrActivationStateConflict()); }

servingIdentity MarksOf(const LocalSnapshot& s) { return {s.HighWater, s.Server->HighWater}; }

// A rig holding a completed activation, and a marker that counts its calls.
struct Served {
  StoreRig rig;
  std::atomic<int> marked{0}, effects{0};
  Served() { rig.Put(Encoded(CompletedState())); }
  ServingMarker Marker() {
    return [this] {
      ++marked;
      return std::vector<ServingEffect>{[this] { ++effects; }};
    };
  }
  std::shared_ptr<ServingSubscription> Subscribe() {
    auto snap = rig.store->Snapshot();
    EXPECT_TRUE(snap) << snap.error().Text();
    auto sub = rig.store->SubscribeServing(Marker(), MarksOf(*snap));
    EXPECT_TRUE(sub) << sub.error().Text();
    return *sub;
  }
};

TEST(ServingSubscriptions, SnapshotCopiesTheValidatedState) {
  StoreRig rig;
  auto none = rig.store->Snapshot();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrActivationStateConflict()));
  for (const stateObject& s : {NeverState(), PendingState(), CompletedState()}) {
    rig.Put(Encoded(s));
    auto snap = rig.store->Snapshot();
    ASSERT_TRUE(snap) << snap.error().Text();
    ASSERT_EQ(snap->History.size(), s.History.size());
    EXPECT_EQ(snap->LastRecord.Encode(), snap->History.back().Encode());
    EXPECT_EQ(Stored(snap->LastRecord.Encode()), s.History.back());
    EXPECT_EQ(snap->HighWater, s.HighWater);
    EXPECT_EQ(snap->Head.Generation, s.HighWater.Observed);
    EXPECT_EQ(snap->Server.has_value(), s.Server.has_value());
    EXPECT_EQ(snap->Exchange.has_value(), s.Exchange.has_value());
  }
  rig.Put("{}");
  auto bad = rig.store->Snapshot();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "hostactivation: closed fields: state object fields");
}

TEST(ServingSubscriptions, SubscribeNeedsTheExactMarksOfACompletedActivation) {
  Served s;
  auto snap = s.rig.store->Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_TRUE(s.rig.store->SubscribeServing(s.Marker(), MarksOf(*snap)));
  EXPECT_FALSE(s.rig.store->SubscribeServing(nullptr, MarksOf(*snap)));
  servingIdentity off = MarksOf(*snap);
  off.local.Observed += 1;
  EXPECT_FALSE(s.rig.store->SubscribeServing(s.Marker(), off));
  off = MarksOf(*snap);
  off.server.Revision += 1;
  EXPECT_FALSE(s.rig.store->SubscribeServing(s.Marker(), off));
  // A state that is not a completed activation has no serving identity.
  s.rig.Put(Encoded(ActivatedState("ack")));
  auto activated = s.rig.store->Snapshot();
  ASSERT_TRUE(activated);
  EXPECT_FALSE(s.rig.store->SubscribeServing(s.Marker(), MarksOf(*activated)));
}

TEST(ServingSubscriptions, AtMostSixtyFourAreRegistered) {
  Served s;
  std::vector<std::shared_ptr<ServingSubscription>> subs;
  for (std::size_t i = 0; i < kMaxServingSubscriptions; ++i) subs.push_back(s.Subscribe());
  auto snap = s.rig.store->Snapshot();
  auto refused = s.rig.store->SubscribeServing(s.Marker(), MarksOf(*snap));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrActivationStateConflict()));
  subs.back()->Unsubscribe();
  EXPECT_TRUE(subs.back()->Lost());
  EXPECT_TRUE(s.rig.store->SubscribeServing(s.Marker(), MarksOf(*snap)));
  EXPECT_EQ(s.marked.load(), 0);
}

// A stored change and whether it keeps a subscription live.
TEST(ServingSubscriptions, OnlyCounterChangesKeepASubscriptionLive) {
  ct::ServerHistory server;
  struct Case {
    std::string name;
    std::function<void(stateObject&)> edit;
    bool live;
  };
  const std::vector<Case> cases = {
      {"mirror counters", [](stateObject& st) {
         st.Server->HighWater.Revision += 1;
         st.Server->HighWater.Accepted += 1;
         st.Server->HighWater.Observed += 1;
       }, true},
      {"local counters", [](stateObject& st) { st.HighWater.Observed += 1, st.HighWater.Accepted += 1; }, true},
      {"repair latch", [](stateObject& st) {
         auto head = decodeLocalRecordCanonical(AsText(*decodeStoredBytes(st.History.back())));
         st.Repair = persistedRepairLatch{"ack-unverifiable", *head->view.TransactionId, *localDigestText(head->record)};
       }, false},
      {"quarantine", [](stateObject& st) {
         st.Server->HighWater.Status = "quarantined";
         st.Server->QuarantineCause = "foreign-transaction";
       }, false},
      {"mirror source", [](stateObject& st) { st.Server->HighWater.Source = ct::Id16(11).if_string()->c_str(); }, false},
      {"not completed any more", [](stateObject& st) { st = ActivatedState("ack"); }, false},
  };
  for (const Case& c : cases) {
    Served s;
    auto sub = s.Subscribe();
    stateObject st = CompletedState();
    c.edit(st);
    st.Anchor = av::AnchorOf(st.HighWater);
    if (st.Server) st.Server->Anchor = av::AnchorOf(st.Server->HighWater);
    s.rig.Put(Encoded(st));
    (void)s.rig.store->Observe();
    EXPECT_EQ(sub->Lost(), !c.live) << c.name;
    EXPECT_EQ(s.marked.load(), c.live ? 0 : 1) << c.name;
    EXPECT_EQ(s.effects.load(), c.live ? 0 : 1) << c.name;
    // An ended subscription stays ended, and its marker is not called again.
    (void)s.rig.store->Observe();
    EXPECT_EQ(s.marked.load(), c.live ? 0 : 1) << c.name;
  }
}

TEST(ServingSubscriptions, LockOrReadFailureEndsEverySubscription) {
  for (int which = 0; which < 3; ++which) {
    Served s;
    auto a = s.Subscribe(), b = s.Subscribe();
    (which == 0 ? s.rig.probe->fail_lock : which == 1 ? s.rig.probe->nil_release : s.rig.probe->fail_load) = true;
    EXPECT_EQ(int(s.rig.store->Observe()), int(kObservedUnreadable));
    EXPECT_TRUE(a->Lost()) << which;
    EXPECT_TRUE(b->Lost()) << which;
    EXPECT_EQ(s.effects.load(), 2) << which;
  }
}

TEST(ServingSubscriptions, EffectsRunAfterTheLocksBeforeTheWriteReturns) {
  Served s;
  std::atomic<int> seen{-1};
  auto snap = s.rig.store->Snapshot();
  auto sub = s.rig.store->SubscribeServing(
      [&] {
        return std::vector<ServingEffect>{[&] {
          // Both locks are free again: a store operation from the effect runs.
          seen = s.rig.store->Observe();
        }};
      },
      MarksOf(*snap));
  ASSERT_TRUE(sub);
  const std::string pending = Encoded(PendingState());
  ASSERT_TRUE(s.rig.store->writeTransaction(
      [&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> { return BuildResult{pending}; }));
  EXPECT_EQ(seen.load(), int(kObservedPending));
  EXPECT_TRUE((*sub)->Lost());
}

TEST(ServingSubscriptions, WithServingRunsTheStepOnlyOnTheExactMarks) {
  Served s;
  auto sub = s.Subscribe();
  auto snap = s.rig.store->Snapshot();
  const servingIdentity marks = MarksOf(*snap);
  int ran = 0;
  ServingStep step = [&](const LocalSnapshot& in) -> Status {
    ++ran;
    EXPECT_EQ(in.HighWater, marks.local);
    return Ok();
  };
  EXPECT_TRUE(sub->WithServingSnapshot(step, marks));
  EXPECT_TRUE(sub->WithServingState(step, marks.local));
  EXPECT_EQ(ran, 2);

  servingIdentity off = marks;
  off.local.Observed += 1;
  EXPECT_TRUE(IsConflict(sub->WithServingState(step, off.local)));
  EXPECT_TRUE(IsConflict(sub->WithServingSnapshot(step, off)));
  off = marks;
  off.server.Revision += 1;
  EXPECT_TRUE(IsConflict(sub->WithServingSnapshot(step, off)));
  EXPECT_TRUE(sub->WithServingState(step, off.local));  // no mirror check
  EXPECT_EQ(ran, 3);

  const Error mine = Error::New("step failed");
  auto failed = sub->WithServingState([&](const LocalSnapshot&) -> Status { return Fail(mine); }, marks.local);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(mine));
  EXPECT_FALSE(sub->Lost());

  // Once the state changes the subscription ends and no step runs.
  s.rig.Put(Encoded(PendingState()));
  EXPECT_TRUE(IsConflict(sub->WithServingState(step, marks.local)));
  EXPECT_TRUE(sub->Lost());
  EXPECT_EQ(s.effects.load(), 1);
  EXPECT_EQ(ran, 3);
  sub->Unsubscribe();
  EXPECT_TRUE(IsConflict(sub->WithServingState(step, marks.local)));
}

TEST(ServingSubscriptions, UnsubscribeWaitsForRunningEffects) {
  Served s;
  std::atomic<bool> started{false}, release{false}, unsubscribed{false}, unsubscribed_early{false};
  auto snap = s.rig.store->Snapshot();
  auto sub = s.rig.store->SubscribeServing(
      [&] {
        return std::vector<ServingEffect>{[&] {
          started = true;
          while (!release) std::this_thread::yield();
        }};
      },
      MarksOf(*snap));
  ASSERT_TRUE(sub);
  s.rig.Put(Encoded(PendingState()));
  std::thread observer([&] { (void)s.rig.store->Observe(); });
  while (!started) std::this_thread::yield();
  std::thread leaver([&] {
    (*sub)->Unsubscribe();
    unsubscribed = true;
  });
  // Give the leaver time to reach its wait; it must still be waiting when the effect ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsubscribed_early = unsubscribed.load();
  release = true;
  leaver.join();
  observer.join();
  EXPECT_FALSE(unsubscribed_early);
  EXPECT_TRUE(unsubscribed);
  (*sub)->Unsubscribe();  // a second one returns at once
  EXPECT_TRUE((*sub)->Lost());
}

#if KIV_DEBUG_CHECKS
TEST(ServingSubscriptionsDeathTest, AMarkerOrAStepCallingTheStoreAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Served s;
        auto snap = s.rig.store->Snapshot();
        auto sub = s.rig.store->SubscribeServing(
            [&] {
              (void)s.rig.store->Observe();
              return std::vector<ServingEffect>{};
            },
            MarksOf(*snap));
        s.rig.Put(Encoded(PendingState()));
        (void)s.rig.store->Observe();
      },
      "servingFence");
  EXPECT_DEATH(
      {
        Served s;
        auto sub = s.Subscribe();
        auto snap = s.rig.store->Snapshot();
        (void)sub->WithServingState(
            [&](const LocalSnapshot&) -> Status {
              (void)s.rig.store->Snapshot();
              return Ok();
            },
            snap->HighWater);
      },
      "servingFence");
}
#endif

}  // namespace
}  // namespace kiv::p2p::hostactivation
