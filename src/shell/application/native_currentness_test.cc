#include "shell/application/native_currentness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "shell/application/app.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/window.h"

namespace kiv::shell::application {
namespace {

using namespace std::chrono_literals;

TEST(NativeCurrentness, AnApplicationHasAFrontierButNoWholeFrontierStamp) {
  auto app = App::Make(Options{}, AppDeps{});
  ASSERT_NE(app->nativeCurrentness(), nullptr);
  EXPECT_EQ(app->nativeCurrentness()->owner(), app.get());
  nativepublication::Stamp stamp;
  EXPECT_FALSE(app->CaptureNativeCurrentness(&stamp));
  EXPECT_EQ(stamp.revision, 0u);
  NativeActivity activity = app->NativeActivitySnapshot();
  EXPECT_GE(activity.sourceGeneration, 1u);
  EXPECT_EQ(activity, (NativeActivity{.sourceGeneration = activity.sourceGeneration}));
  auto other = App::Make(Options{}, AppDeps{});
  EXPECT_GT(other->NativeActivitySnapshot().sourceGeneration, activity.sourceGeneration);

  auto change = app->beginNativeCurrentness();
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->counted());
  change->End();

  NativeInputLifetimeStamp input;
  ASSERT_TRUE(app->CaptureNativeInputLifetime(&input));
  EXPECT_EQ(input.revision, 1u);
  EXPECT_EQ(input.owner, app.get());
  EXPECT_EQ(other->nativeCurrentness()->TryHold(input), nullptr) << "a stamp of another application";
  EXPECT_NE(app->nativeCurrentness()->TryHold(input), nullptr);

  // A second initialisation closes the frontier in place.
  auto frontier = app->nativeCurrentness();
  app->initNativeCurrentness();
  EXPECT_EQ(app->nativeCurrentness(), frontier);
  EXPECT_FALSE(app->CaptureNativeInputLifetime(&input));
  EXPECT_EQ(app->nativeCurrentness()->TryHold(input), nullptr);
  auto late = app->beginNativeCurrentness();
  EXPECT_FALSE(late->counted());
  late->End();
}

TEST(NativeCurrentness, ARetiredWindowInvalidatesTheInputStampsTakenBefore) {
  int owner = 0;
  auto frontier = nativeCurrentnessFrontier::New(&owner);
  nativeWindowInvalidationState window;
  window.init(frontier);
  NativeInputLifetimeStamp before;
  ASSERT_TRUE(frontier->CaptureNativeInputLifetime(&before));
  window.invalidateOrigin();
  EXPECT_EQ(window.snapshot().revision, 1u);
  window.retire();
  window.retire();
  window.invalidateOrigin();
  NativeWindowInvalidation snap = window.snapshot();
  EXPECT_EQ(snap, (NativeWindowInvalidation{.sourceGeneration = snap.sourceGeneration, .revision = 2, .retired = true}));
  EXPECT_GE(snap.sourceGeneration, 1u);
  EXPECT_EQ(frontier->TryHold(before), nullptr);
  NativeInputLifetimeStamp after;
  ASSERT_TRUE(frontier->CaptureNativeInputLifetime(&after));
  EXPECT_EQ(after.revision, 3u) << "each retirement moves the input lifetime, also a repeated one";
  EXPECT_NE(frontier->TryHold(after), nullptr);
}

TEST(NativeCurrentness, ARetirementWaitsForInputHoldsAndCapturesFailMeanwhile) {
  int owner = 0;
  auto frontier = nativeCurrentnessFrontier::New(&owner);
  nativeWindowInvalidationState window;
  window.init(frontier);
  NativeInputLifetimeStamp stamp;
  ASSERT_TRUE(frontier->CaptureNativeInputLifetime(&stamp));
  auto hold = frontier->TryHold(stamp);
  ASSERT_NE(hold, nullptr);
  auto retirement = std::async(std::launch::async, [&] { window.retire(); });
  EXPECT_EQ(retirement.wait_for(30ms), std::future_status::timeout);
  EXPECT_FALSE(window.snapshot().retired);
  // Once the retirement waits for the lock, a capture, and a hold of a stamp still current, fail
  // at once (the retirement's thread may take a moment to arrive at the lock).
  NativeInputLifetimeStamp during;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (frontier->CaptureNativeInputLifetime(&during) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(frontier->CaptureNativeInputLifetime(&during)) << "a waiting retirement refuses captures";
  EXPECT_EQ(frontier->TryHold(stamp), nullptr);
  EXPECT_FALSE(window.snapshot().retired) << "still waiting for the hold";
  // The hold taken here ends on another task.
  std::thread([&] { hold->Release(); }).join();
  retirement.get();
  EXPECT_TRUE(window.snapshot().retired);
  // While a change of the input lifetime is in progress, captures fail at once.
  auto changing = frontier->beginInputLifetimeChange();
  auto capture = std::async(std::launch::async, [&] {
    NativeInputLifetimeStamp s;
    return frontier->CaptureNativeInputLifetime(&s);
  });
  EXPECT_FALSE(capture.get());
  changing.Release();
  frontier->SetInputRevisionForTest(std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(frontier->CaptureNativeInputLifetime(&stamp)) << "a saturated revision refuses every capture";
}

TEST(NativeCurrentness, DispatchCountsAndEveryRegistrationStepAreChangesOnTheFrontier) {
  int owner = 0;
  auto frontier = nativeCurrentnessFrontier::New(&owner);
  auto state = std::make_shared<nativeDispatchState>(frontier);
  uint64_t revision = frontier->core()->revision();
  auto first = state->acquire();
  auto second = state->acquire();
  first();
  first();
  DispatchReceipt r = state->snapshot();
  EXPECT_EQ(r.acquired, 2u);
  EXPECT_EQ(r.completed, 1u);
  EXPECT_EQ(r.outstanding, 1u);
  EXPECT_EQ(frontier->core()->revision(), revision + 3) << "two acquisitions and one completion";
  state->close();
  auto refused = state->acquire();
  refused();
  second();
  r = state->snapshot();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.acquired, 2u);
  EXPECT_EQ(r.outstanding, 0u);

  // An application's event registrations count theirs on the application's frontier.
  auto app = App::Make(Options{}, AppDeps{});
  uint64_t before = app->nativeCurrentness()->core()->revision();
  auto [cancel, receipt] = app->Event().OnApplicationEventWithDispatchReceipt(events::kThemeChanged, [](const auto&) {});
  uint64_t registered = app->nativeCurrentness()->core()->revision();
  EXPECT_EQ(registered, before + 2) << "the registration and its dispatch state's id";
  cancel();
  EXPECT_EQ(app->nativeCurrentness()->core()->revision(), registered + 2) << "the cancel and the close";
  EXPECT_EQ(app->nativeCurrentness()->core()->dirty(), 0u);
  EXPECT_TRUE(receipt().closed);
}

TEST(NativeCurrentness, ADestroyedWindowIsRetired) {
  FakeWindowApp env;
  auto window = env.app().window_manager().NewWithOptions({});
  ASSERT_TRUE(env.WaitFor([&] { return env.Impl(window->ID()) != nullptr; }));
  NativeInputLifetimeStamp before;
  ASSERT_TRUE(env.app().CaptureNativeInputLifetime(&before));
  EXPECT_EQ(window->NativeWindowInvalidationSnapshot().sourceGeneration, window->sourceGeneration());
  EXPECT_FALSE(window->NativeWindowInvalidationSnapshot().retired);
  window->Close();
  ASSERT_TRUE(env.WaitFor([&] { return window->isDestroyed(); }));
  // The retirement follows the destroyed mark on the UI thread.
  EXPECT_TRUE(env.WaitFor([&] { return window->NativeWindowInvalidationSnapshot().retired; }));
  EXPECT_EQ(env.app().nativeCurrentness()->TryHold(before), nullptr);
}


TEST(NativeCurrentness, OriginEventsAreCountedInFlightUntilCompletedAndNativeOnesAreRefused) {
  FakeWindowApp env;
  // A window that never runs raises no events of its own meanwhile.
  auto window = WebviewWindow::newWindowWithApp(&env.app(), {});
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{0, false}));
  auto first = window->acquireOriginEvent(events::kWindowFocus, kOriginWindow, false);
  auto second = window->acquireOriginEvent(events::kWindowFocus, kOriginWindow, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sourceGeneration, window->sourceGeneration());
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{2, false}));
  EXPECT_TRUE(window->OriginDeliverable(*first));
  first->complete();
  first->complete();  // counts once
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{1, false}));

  // A native-origin event of an ordinary window is refused and the count no longer trusted.
  EXPECT_FALSE(window->acquireOriginEvent(events::kWindowFocus, kOriginRouted, false));
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{1, true}));

  // An event of a window destroyed since reaches no one, yet its completion still runs.
  window->markAsDestroyed();
  EXPECT_FALSE(window->OriginDeliverable(*second));
  env.app().handleWindowEvent(std::move(*second));
  EXPECT_EQ(window->OriginEventsInFlight().first, 0u);
}

TEST(NativeCurrentness, AHoldReleasedTwiceReleasesOnceAndAChangeWaitsForTheLastHold) {
  int owner = 0;
  auto frontier = nativeCurrentnessFrontier::New(&owner);
  NativeInputLifetimeStamp stamp;
  ASSERT_TRUE(frontier->CaptureNativeInputLifetime(&stamp));
  auto first = frontier->TryHold(stamp);
  auto second = frontier->TryHold(stamp);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->Release();
  first->Release();  // must not give back the second hold's share
  std::atomic<bool> changed{false};
  std::thread change([&] {
    auto c = frontier->beginInputLifetimeChange();
    changed = true;
    c.Release();
  });
  // Once the change waits for the lock captures fail; it waits while the second hold is unreleased.
  NativeInputLifetimeStamp during;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!changed.load() && frontier->CaptureNativeInputLifetime(&during) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(frontier->CaptureNativeInputLifetime(&during));
  EXPECT_FALSE(changed.load());
  second->Release();
  change.join();
  EXPECT_TRUE(changed.load());
  EXPECT_EQ(frontier->TryHold(stamp), nullptr) << "the change moved the input lifetime";
}

TEST(NativeCurrentness, RacingCompletionsSettleEachAcquisitionOnce) {
  int owner = 0;
  auto frontier = nativeCurrentnessFrontier::New(&owner);
  auto state = std::make_shared<nativeDispatchState>(frontier);
  FakeWindowApp env;
  auto window = WebviewWindow::newWindowWithApp(&env.app(), {});
  constexpr int kAcquisitions = 8;
  std::vector<std::function<void()>> dispatches;
  std::vector<windowEvent> events;
  for (int i = 0; i < kAcquisitions; ++i) {
    dispatches.push_back(state->acquire());
    auto event = window->acquireOriginEvent(events::kWindowFocus, kOriginWindow, false);
    ASSERT_TRUE(event);
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{kAcquisitions, false}));
  // Every acquisition completed from four tasks at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAcquisitions; ++i) {
        dispatches[i]();
        events[i].complete();
      }
    });
  }
  for (auto& t : threads) t.join();
  DispatchReceipt r = state->snapshot();
  EXPECT_EQ(r.acquired, static_cast<uint64_t>(kAcquisitions));
  EXPECT_EQ(r.completed, static_cast<uint64_t>(kAcquisitions));
  EXPECT_EQ(r.outstanding, 0u);
  EXPECT_EQ(window->OriginEventsInFlight(), (std::pair<uint64_t, bool>{0, false}))
      << "no completion counted twice, so none found the count at zero";
}

}  // namespace
}  // namespace kiv::shell::application
