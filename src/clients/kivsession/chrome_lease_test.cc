#include "clients/kivsession/chrome_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "base/clock/clock.h"
#include "clients/automation/automation.h"
#include "clients/kivsession/chrome_lease_testing.h"
#include "shell/application/embedded_chrome.h"

namespace kiv::clients::kivsession {

// Holds the lease's lock from a test, as another task would.
class ChromeLeaseTestPeer {
 public:
  static std::mutex& Lock(ChromeLease& lease) { return lease.mu_; }
};

namespace {

namespace app = shell::application;
using app::ChromeRect;

EmbeddedChromeSample BaseSample() { return ReadyPaneSample(); }

// A shell lease whose answers the test scripts: receipts report `state` (or the next of
// `states`); a "completed" receipt makes the live sample report its revision, as the shell does.
struct ScriptedShell : ShellChromeLease {
  std::mutex mu;
  EmbeddedChromeSample now = BaseSample();
  std::optional<Error> sampleErr, commitErr;
  std::string state = "completed";
  std::deque<std::string> states;
  WithError<bool> routed{true, std::nullopt};
  bool offers = true, gesture = false;
  Status closeResult = Ok();
  std::deque<Status> pending;
  int commits = 0, receipts = 0, routes = 0, recoveryRoutes = 0, closes = 0, restricts = 0, focuses = 0;
  std::function<void()> recoveryInput;

  WithError<EmbeddedChromeSample> Sample() override {
    std::lock_guard l(mu);
    return {now, sampleErr};
  }
  WithError<EmbeddedChromeReceipt> Commit(const EmbeddedChromeCommit& c) override {
    std::lock_guard l(mu);
    ++commits;
    if (commitErr) return {EmbeddedChromeReceipt{}, commitErr};
    return {EmbeddedChromeReceipt{c.OwnerEpoch, c.DocumentEpoch, c.GeometryEpoch, c.ChromeRevision, "pending"}, std::nullopt};
  }
  WithError<EmbeddedChromeReceipt> Receipt(const EmbeddedChromeReceipt& given) override {
    std::lock_guard l(mu);
    ++receipts;
    if (!states.empty()) {
      state = states.front();
      states.pop_front();
    }
    EmbeddedChromeReceipt out = given;
    out.State = state;
    if (state == "completed") now.ChromeRevision = given.ChromeRevision;
    return {out, std::nullopt};
  }
  WithError<bool> RouteMouse(const EmbeddedChromeMouse&) override {
    std::lock_guard l(mu);
    ++routes;
    return routed;
  }
  Status FocusChrome() override {
    std::lock_guard l(mu);
    ++focuses;
    return Ok();
  }
  Status Close() override {
    std::lock_guard l(mu);
    ++closes;
    return closeResult;
  }
  bool Offers(Optional) const override { return offers; }
  WithError<bool> RouteRecoveryMouse(const EmbeddedChromeMouse&) override {
    std::lock_guard l(mu);
    ++recoveryRoutes;
    return {true, std::nullopt};
  }
  void BindRecoveryInput(std::function<void()> fn) override { recoveryInput = std::move(fn); }
  bool RecoveryGestureActive() override {
    std::lock_guard l(mu);
    return gesture;
  }
  void Restrict() override {
    std::lock_guard l(mu);
    ++restricts;
  }
  Status PendingSettlement() override {
    std::lock_guard l(mu);
    if (pending.empty()) return Ok();
    Status s = pending.front();
    pending.pop_front();
    return s;
  }
  void Set(std::function<void(EmbeddedChromeSample&)> f) {
    std::lock_guard l(mu);
    f(now);
  }
};

EmbeddedChromeRegion Hud() { return {"hud", "hud", "reserved", {0, 0, 100, 50}, ChromeRect{0, 0, 100, 50}}; }

struct ChromeLeaseTest : ::testing::Test {
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::shared_ptr<currentstate::Frontier> frontier = currentstate::NewFrontier();
  ChromeLease lease{frontier, shell, BaseSample()};
  std::mutex heard_mu;  // the listener may be called from several tasks
  std::vector<std::string> heard;

  void SetUp() override {
    ASSERT_TRUE(lease.BindRestrictionOwner([this](const std::string& reason) {
      std::lock_guard l(heard_mu);
      heard.push_back(reason);
    }));
  }

  // A commit built as the presentation manager builds one: from a fresh sample, one past the
  // watermark.
  EmbeddedChromeCommit Build(std::vector<EmbeddedChromeRegion> regions, std::optional<EmbeddedChromeProtectedBoundary> boundary = std::nullopt) {
    auto [s, err] = lease.Sample();
    EXPECT_FALSE(err);
    EmbeddedChromeCommit c;
    c.OwnerEpoch = s.OwnerEpoch;
    c.DocumentEpoch = s.DocumentEpoch;
    c.GeometryEpoch = 1;
    c.ChromeRevision = lease.RevisionWatermark() + 1;
    c.Sample = s;
    c.Regions = std::move(regions);
    c.ProtectedBoundary = std::move(boundary);
    return c;
  }

  // Commits and waits for the completion: the map is current afterwards.
  uint64_t Live(std::vector<EmbeddedChromeRegion> regions = {Hud()}, std::optional<EmbeddedChromeProtectedBoundary> boundary = std::nullopt) {
    auto c = Build(std::move(regions), std::move(boundary));
    auto [r, err] = lease.WaitCommit(Context::Background(), c);
    EXPECT_FALSE(err) << err->Text();
    EXPECT_EQ(r.State, "completed");
    return c.ChromeRevision;
  }
};

TEST_F(ChromeLeaseTest, ACompletedCommitMakesTheMapCurrentAndAdvancesTheFrontier) {
  EXPECT_FALSE(lease.CanvasMapCurrent());  // nothing committed yet
  auto [before, ok] = lease.CurrentnessStamp();
  ASSERT_TRUE(ok);
  heard.clear();
  uint64_t rev = Live();
  EXPECT_EQ(rev, 1u);
  EXPECT_TRUE(lease.CanvasMapCurrent());
  EXPECT_FALSE(lease.Restricted());
  EXPECT_EQ(lease.RevisionWatermark(), 1u);
  EXPECT_EQ(heard, std::vector<std::string>{"restriction"});  // every commit restricts first
  EXPECT_FALSE(currentstate::TryHold(std::span(&before, 1)).has_value());
  auto [after, ok2] = lease.CurrentnessStamp();
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(currentstate::TryHold(std::span(&after, 1)).has_value());
  EXPECT_TRUE(lease.FocusChrome());
  EXPECT_EQ(shell->focuses, 1);
}

TEST_F(ChromeLeaseTest, ACommitForAnotherOwnerIsRefusedBeforeAnythingChanges) {
  Live();
  auto [stamp, ok] = lease.CurrentnessStamp();
  ASSERT_TRUE(ok);
  auto c = Build({Hud()});
  c.OwnerEpoch = 8;
  heard.clear();
  auto [r, err] = lease.Commit(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, app::ErrEmbeddedCompositionStale()));
  EXPECT_EQ(shell->commits, 1);
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(lease.Restricted());
  EXPECT_TRUE(currentstate::TryHold(std::span(&stamp, 1)).has_value());
}

TEST_F(ChromeLeaseTest, AShellRefusalLeavesTheLeaseRestrictedWithNothingPending) {
  uint64_t rev = Live();
  shell->commitErr = app::ErrEmbeddedCompositionUnresolved();
  auto c = Build({Hud()});
  auto [r, err] = lease.Commit(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, app::ErrEmbeddedCompositionUnresolved()));
  EXPECT_TRUE(lease.Restricted());
  EXPECT_EQ(lease.RevisionWatermark(), rev);  // a refused commit does not raise the watermark
  EXPECT_FALSE(lease.ManagerMapMatches(rev));
  EXPECT_FALSE(lease.CanvasMapCurrent());
  // A completion for the refused commit finds nothing pending and is not trusted.
  EmbeddedChromeReceipt given{c.OwnerEpoch, c.DocumentEpoch, c.GeometryEpoch, c.ChromeRevision, "pending"};
  auto [s, e] = lease.Receipt(given);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(*e, app::ErrEmbeddedCompositionStale()));
  EXPECT_TRUE(lease.Restricted());
}

TEST_F(ChromeLeaseTest, ACompletionAfterARestrictionIsReportedStale) {
  Live();
  shell->state = "pending";
  auto c = Build({Hud()});
  auto [r, err] = lease.Commit(c);
  ASSERT_FALSE(err);
  EXPECT_EQ(lease.OwnerMoved().error().Text(), "automation unavailable");  // restricts first, nothing bound
  shell->state = "completed";
  auto [s, e] = lease.Receipt(r);
  EXPECT_EQ(s.State, "completed");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(*e, app::ErrEmbeddedCompositionStale()));
  EXPECT_TRUE(lease.Restricted());
  EXPECT_FALSE(lease.CanvasMapCurrent());
}

TEST_F(ChromeLeaseTest, AnOlderCommitsCompletionIsStale) {
  auto first = Build({Hud()});
  auto [r1, e1] = lease.WaitCommit(Context::Background(), first);
  ASSERT_FALSE(e1);
  Live();
  auto [s, e] = lease.Receipt(r1);  // the shell still calls the first one completed
  EXPECT_EQ(s.State, "completed");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(*e, app::ErrEmbeddedCompositionStale()));
}

TEST_F(ChromeLeaseTest, ACompletionOtherThanCompletedIsStaleAndKeepsTheRestriction) {
  for (const std::string state : {"superseded", "failed", "unresolved"}) {
    SCOPED_TRACE(state);
    shell->states = {"pending", state};
    auto c = Build({Hud()});
    auto [r, err] = lease.WaitCommit(Context::Background(), c);
    EXPECT_EQ(r.State, state);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, app::ErrEmbeddedCompositionStale()));
    EXPECT_TRUE(lease.Restricted());
    EXPECT_FALSE(lease.CanvasMapCurrent());
  }
  shell->state = "completed";
  Live();
  EXPECT_FALSE(lease.Restricted());
}

TEST_F(ChromeLeaseTest, WaitCommitEndsWithTheContextAndLeavesTheCommitPending) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::milliseconds(50));
  shell->state = "pending";
  auto c = Build({Hud()});
  std::atomic<bool> done{false};
  // Each tick once the poll's sleep is waiting beside the deadline.
  std::thread ticker([&] {
    while (!done) {
      if (clock.WaitForTimers(2, std::chrono::milliseconds(50))) clock.Advance(std::chrono::milliseconds(10));
    }
  });
  auto [r, err] = lease.WaitCommit(ctx, c);
  done = true;
  ticker.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), ctx.Err()->Text());
  EXPECT_EQ(r.State, "pending");
  EXPECT_GE(shell->receipts, 5);  // polled at 0, 10, ... 40 ms, and maybe once more at 50
  // The commit stayed pending: its later completion lifts the restriction.
  shell->state = "completed";
  auto [s, e] = lease.Receipt(r);
  EXPECT_FALSE(e);
  EXPECT_FALSE(lease.Restricted());
}

TEST_F(ChromeLeaseTest, WaitPendingPollsUntilTheShellSettles) {
  shell->pending = {Fail(app::ErrEmbeddedCompositionUnresolved()), Fail(app::ErrEmbeddedCompositionUnresolved()), Ok()};
  FakeClock clock;
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) clock.Advance(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(lease.WaitPending(Context::Background(clock)));
  done = true;
  ticker.join();
  EXPECT_TRUE(shell->pending.empty());
  // Another error ends the wait with it; a shell without the operation settles at once.
  shell->pending = {Fail(app::ErrEmbeddedCompositionStale())};
  auto stale = lease.WaitPending(Context::Background());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), app::ErrEmbeddedCompositionStale()));
  shell->offers = false;
  shell->pending = {Fail(app::ErrEmbeddedCompositionUnresolved())};
  EXPECT_TRUE(lease.WaitPending(Context::Background()));
}

TEST_F(ChromeLeaseTest, ResumingRemoteInputDoesNotLiftTheRestriction) {
  Live();
  lease.SuspendRemote();
  EXPECT_TRUE(lease.RemoteSuspended());
  EXPECT_TRUE(lease.Restricted());
  lease.ResumeRemote();
  EXPECT_FALSE(lease.RemoteSuspended());
  EXPECT_TRUE(lease.Restricted());
  EXPECT_FALSE(lease.CanvasMapCurrent());
  Live();
  EXPECT_TRUE(lease.CanvasMapCurrent());
}

TEST_F(ChromeLeaseTest, AChangedLiveSampleRestrictsTheLeaseItself) {
  Live();
  int restricts = shell->restricts;
  heard.clear();
  shell->Set([](EmbeddedChromeSample& s) { s.Bounds.Right = 640; });
  EXPECT_FALSE(lease.CanvasMapCurrent());
  EXPECT_TRUE(lease.Restricted());
  EXPECT_EQ(heard, std::vector<std::string>{"currentness"});
  EXPECT_EQ(shell->restricts, restricts);  // the shell is not asked in this path
  EXPECT_FALSE(lease.CanvasMapCurrent());
  EXPECT_EQ(heard.size(), 1u);  // once restricted, nothing more to tell
  EXPECT_EQ(lease.FocusChrome().error().Text(), app::ErrEmbeddedCompositionStale().Text());
}

TEST_F(ChromeLeaseTest, ClosingTwiceClosesTheShellOnceAndRetiresTheLease) {
  Live();
  shell->closeResult = Fail(app::ErrEmbeddedCompositionUnresolved());
  auto first = lease.Close();
  auto second = lease.Close();
  EXPECT_EQ(shell->closes, 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(first.error().SameAs(second.error()));
  EXPECT_TRUE(Is(lease.Sample().second.value(), app::ErrEmbeddedCompositionStale()));
  EXPECT_TRUE(lease.Restricted());
  EXPECT_TRUE(Is(lease.BindOwnerMoved([] { return Ok(); }).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(lease.OwnerUsable().error(), ErrOwnerMeasurementInactive()));
  // The default CloseSettlement of a shell without one answers the close result.
  shell->offers = false;
  EXPECT_TRUE(lease.CloseSettlement(true).error().SameAs(first.error()));
}

TEST_F(ChromeLeaseTest, MapChecksDoNotWaitForTheLeaseLock) {
  EmbeddedChromeRegion manager{"manager", "library", "reserved", {0, 0, 800, 600}, ChromeRect{0, 0, 800, 600}};
  uint64_t rev = Live({manager});
  std::mutex& mu = ChromeLeaseTestPeer::Lock(lease);
  std::atomic<bool> held{false}, release{false};
  std::thread other([&] {
    std::lock_guard l(mu);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(lease.ManagerMapMatches(rev));
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {manager}));
  release = true;
  other.join();
  EXPECT_TRUE(lease.ManagerMapMatches(rev));
  EXPECT_TRUE(lease.HiddenControlsMapMatches(rev, {manager}));
}

TEST_F(ChromeLeaseTest, ManagerMapChecks) {
  EmbeddedChromeRegion manager{"manager", "library", "reserved", {0, 0, 800, 600}, ChromeRect{0, 0, 800, 600}};
  struct Case {
    const char* name;
    std::function<void(EmbeddedChromeRegion&)> spoil;
    bool matches;
  } cases[] = {
      {"exact", [](EmbeddedChromeRegion&) {}, true},
      {"other id", [](EmbeddedChromeRegion& r) { r.ID = "hud"; }, false},
      {"other kind", [](EmbeddedChromeRegion& r) { r.Kind = "menu"; }, false},
      {"visual not the bounds", [](EmbeddedChromeRegion& r) { r.Visual.Right = 799; r.Hit = r.Visual; }, false},
      {"hit differs", [](EmbeddedChromeRegion& r) { r.Hit = ChromeRect{0, 0, 10, 10}; }, false},
      {"no hit", [](EmbeddedChromeRegion& r) { r.Hit.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto region = manager;
    c.spoil(region);
    uint64_t rev = Live({region});
    EXPECT_EQ(lease.ManagerMapMatches(rev), c.matches);
    EXPECT_FALSE(lease.ManagerMapMatches(rev + 1));
  }
  uint64_t rev = Live({manager, Hud()});
  EXPECT_FALSE(lease.ManagerMapMatches(rev));  // two regions
  rev = Live({manager}, EmbeddedChromeProtectedBoundary{"p", 1, {0, 0, 10, 10}, {0, 0, 10, 10}});
  EXPECT_FALSE(lease.ManagerMapMatches(rev));
}

TEST_F(ChromeLeaseTest, ProtectedMapChecksScaleCssRectangles) {
  shell->Set([](EmbeddedChromeSample& s) { s.RasterizationScale = 1.5; });
  // Visual: CSS (10.2, 20.5, 100.4, 50.5) at 1.5 is device (15, 31, 166, 107), the bottom's
  // 106.5 rounding away from zero; input: 300 x 150 device pixels are 200 x 100 CSS pixels.
  EmbeddedChromeProtectedBoundary boundary{"guard", 4, {15, 31, 166, 107}, {40, 60, 340, 210}};
  uint64_t rev = Live({Hud()}, boundary);
  CssRect visual{10.2, 20.5, 100.4, 50.5}, input{0, 0, 200, 100};
  struct Case {
    const char* name;
    uint64_t revision;
    std::string id;
    uint64_t cycle;
    CssRect visual, input;
    bool matches;
  } cases[] = {
      {"exact", rev, "guard", 4, visual, input, true},
      {"other id", rev, "other", 4, visual, input, false},
      {"other cycle", rev, "guard", 5, visual, input, false},
      {"other revision", rev + 1, "guard", 4, visual, input, false},
      {"input not at the origin", rev, "guard", 4, visual, {1, 0, 200, 100}, false},
      {"input width off", rev, "guard", 4, visual, {0, 0, 200.5, 100}, false},
      {"visual rounds elsewhere", rev, "guard", 4, {10.4, 20.5, 100.4, 50.5}, input, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lease.ProtectedMapMatches(c.revision, c.id, c.cycle, c.visual, c.input), c.matches);
    EXPECT_EQ(lease.ProtectedMapCurrent(c.revision, c.id, c.cycle, c.visual, c.input), c.matches);
  }
  // A map with a protected boundary is never the plain canvas map.
  EXPECT_FALSE(lease.CanvasMapCurrent());
  // Current also needs a visible controller in the committed sample.
  shell->Set([](EmbeddedChromeSample& s) { s.ControllerVisible = false; });
  rev = Live({Hud()}, boundary);
  EXPECT_TRUE(lease.ProtectedMapMatches(rev, "guard", 4, visual, input));
  EXPECT_FALSE(lease.ProtectedMapCurrent(rev, "guard", 4, visual, input));
}

TEST_F(ChromeLeaseTest, HiddenControlsMapChecks) {
  EmbeddedChromeRegion strip{"strip", "strip", "controls", {0, 550, 800, 600}, std::nullopt};
  uint64_t rev = Live({Hud(), strip});
  EXPECT_TRUE(lease.HiddenControlsMapMatches(rev, {Hud(), strip}));
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {strip, Hud()}));
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {Hud()}));
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {}));
  auto hit = strip;
  hit.Hit = strip.Visual;
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {Hud(), hit}));
  // While a commit is pending no map matches.
  shell->state = "pending";
  auto c = Build({Hud(), strip});
  ASSERT_FALSE(lease.Commit(c).second);
  EXPECT_FALSE(lease.HiddenControlsMapMatches(rev, {Hud(), strip}));
}

TEST_F(ChromeLeaseTest, OwnerCallbacks) {
  EXPECT_TRUE(Is(lease.BindOwnerChanging(nullptr).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(lease.OwnerChanging(false).error(), automation::ErrUnavailable()));
  std::vector<bool> calls;
  ASSERT_TRUE(lease.BindOwnerChanging([&](bool restrict) {
    calls.push_back(restrict);
    return Ok();
  }));
  EXPECT_TRUE(Is(lease.BindOwnerChanging([](bool) { return Ok(); }).error(), automation::ErrActionInvalid()));
  EXPECT_TRUE(Is(lease.BindRestrictionOwner([](const std::string&) {}).error(), automation::ErrActionInvalid()));
  Live();
  EXPECT_TRUE(lease.OwnerChanging(false));
  EXPECT_FALSE(lease.Restricted());
  EXPECT_TRUE(lease.OwnerChanging(true));
  EXPECT_TRUE(lease.Restricted());
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(Is(lease.OwnerUsable().error(), ErrOwnerMeasurementInactive()));
  ASSERT_TRUE(lease.BindOwnerUsable([] { return Fail(ErrOwnerMeasurementRefused()); }));
  EXPECT_TRUE(Is(lease.OwnerUsable().error(), ErrOwnerMeasurementRefused()));
}

TEST(ChromeLeaseAbsent, AnswersWithoutAComposition) {
  ChromeLease& none = ChromeLease::Absent();
  auto stale = [](const std::optional<Error>& e) { return e && Is(*e, app::ErrEmbeddedCompositionStale()); };
  auto unsupported = [](const std::optional<Error>& e) { return e && Is(*e, app::ErrEmbeddedCompositionUnsupported()); };
  none.Restrict();
  none.ResumeRemote();
  EXPECT_FALSE(none.Restricted());
  EXPECT_FALSE(none.RemoteSuspended());
  EXPECT_FALSE(none.CurrentnessStamp().second);
  EXPECT_FALSE(none.CanvasMapCurrent());
  EXPECT_FALSE(none.ManagerMapMatches(1));
  EXPECT_FALSE(none.HiddenControlsMapMatches(1, {Hud()}));
  EXPECT_FALSE(none.ProtectedMapCurrent(1, "p", 1, {}, {}));
  EXPECT_TRUE(none.OwnerChanging(true));
  EXPECT_TRUE(none.OwnerMoved());
  EXPECT_TRUE(Is(none.OwnerUsable().error(), automation::ErrUnavailable()));
  EXPECT_TRUE(stale(none.FocusChrome().error()));
  EXPECT_TRUE(unsupported(none.Sample().second));
  EXPECT_TRUE(unsupported(none.Commit(EmbeddedChromeCommit{}).second));
  EXPECT_TRUE(unsupported(none.Receipt(EmbeddedChromeReceipt{}).second));
  EXPECT_TRUE(unsupported(none.WaitCommit(Context::Background(), EmbeddedChromeCommit{}).second));
  EXPECT_TRUE(unsupported(none.Close().error()));
  // Input: everything is canvas.
  EXPECT_EQ(none.ClassifyChild(1, 513, 1, 5, 5), kRouteCanvas);
  EXPECT_TRUE(none.CanvasInputAllowed(9, std::pair{5, 5}));
  EXPECT_TRUE(none.CanvasRoutingCurrent());
  EXPECT_FALSE(none.RecoveryGestureActive());
  EXPECT_TRUE(stale(none.RouteMouse({513, 1, 0}).second));
  EXPECT_TRUE(unsupported(none.RouteRecoveryMouse({513, 1, 0}).second));
}

TEST(ChromeLeaseLayout, SameRoutingLayout) {
  EmbeddedChromeCommit a;
  a.Sample = BaseSample();
  a.Regions = {Hud()};
  a.ChromeRevision = 1;
  struct Case {
    const char* name;
    std::function<void(EmbeddedChromeCommit&)> change;
    bool same;
  } cases[] = {
      {"revisions, epochs and visibility differ", [](EmbeddedChromeCommit& c) { c.ChromeRevision = 9; c.GeometryEpoch = 4; c.Sample.ControllerVisible = false; }, true},
      {"client bounds", [](EmbeddedChromeCommit& c) { c.Sample.ClientBounds.Bottom = 1; }, false},
      {"zoom NaN", [](EmbeddedChromeCommit& c) { c.Sample.Zoom = std::nan(""); }, false},
      {"bounds mode", [](EmbeddedChromeCommit& c) { c.Sample.BoundsMode = 1; }, false},
      {"region role", [](EmbeddedChromeCommit& c) { c.Regions[0].Role = "x"; }, false},
      {"hit dropped", [](EmbeddedChromeCommit& c) { c.Regions[0].Hit.reset(); }, false},
      {"boundary added", [](EmbeddedChromeCommit& c) { c.ProtectedBoundary = EmbeddedChromeProtectedBoundary{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = a;
    c.change(b);
    EXPECT_EQ(sameChromeRoutingLayout(&a, &b), c.same);
  }
  EXPECT_FALSE(sameChromeRoutingLayout(&a, nullptr));
  auto nan = a;
  nan.Sample.RasterizationScale = std::nan("");
  EXPECT_FALSE(sameChromeRoutingLayout(&nan, &nan));
}

// ---- input routing ----

TEST(ChromeButton, MessagesMapToMasks) {
  struct Case {
    uint32_t message;
    uintptr_t w;
    uint32_t mask;
    bool pressed;
  } cases[] = {
      {513, 0, 1, true}, {515, 0, 1, true}, {514, 0, 1, false}, {516, 0, 2, true}, {518, 0, 2, true}, {517, 0, 2, false},
      {519, 0, 4, true}, {521, 0, 4, true}, {520, 0, 4, false}, {523, 1u << 16, 8, true}, {525, 2u << 16, 16, true},
      {524, 2u << 16, 16, false}, {524, 3u << 16, 8, false}, {512, 1, 0, false}, {675, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto facts = chromeButton(c.message, c.w);
    EXPECT_EQ(facts.mask, c.mask);
    EXPECT_EQ(facts.pressed, c.pressed);
  }
  EXPECT_EQ(chromePhysicalButtons(0x1), 1u);
  EXPECT_EQ(chromePhysicalButtons(0x2), 2u);
  EXPECT_EQ(chromePhysicalButtons(0x10), 4u);
  EXPECT_EQ(chromePhysicalButtons(0x20), 8u);
  EXPECT_EQ(chromePhysicalButtons(0x40), 16u);
  EXPECT_EQ(chromePhysicalButtons(0x7F), 31u);  // shift (4) and ctrl (8) are not buttons
}

using ChromeRoutingTest = ChromeLeaseTest;

TEST_F(ChromeRoutingTest, ACanvasPressCapturesUntilItsButtonEnds) {
  Live();
  EXPECT_EQ(lease.ClassifyChild(1, 513, 0x1, 400, 300), kRouteCanvas);
  EXPECT_EQ(lease.ClassifyChild(2, 512, 0x1, 400, 300), kRouteNeither);  // another token
  EXPECT_FALSE(lease.CanvasInputAllowed(2, std::nullopt));
  EXPECT_TRUE(lease.CanvasInputAllowed(1, std::pair{10, 10}));  // the capture holds even over the hud
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0x1, 10, 10), kRouteCanvas);  // captured: over the hud too
  EXPECT_EQ(lease.ClassifyChild(1, 514, 0, 400, 300), kRouteCanvas);
  lease.EndCanvasButton(1, 1);
  EXPECT_EQ(lease.ClassifyChild(2, 512, 0, 400, 300), kRouteCanvas);
  EXPECT_EQ(lease.ClassifyChild(2, 512, 0, 10, 10), kRouteChrome);
  EXPECT_FALSE(lease.CanvasInputAllowed(2, std::pair{10, 10}));
}

TEST_F(ChromeRoutingTest, ARestrictionOrphansTheCapturedButtons) {
  Live();
  ASSERT_EQ(lease.ClassifyChild(1, 513, 0x1, 400, 300), kRouteCanvas);
  lease.Restrict();
  Live();
  EXPECT_FALSE(lease.CanvasInputAllowed(1, std::nullopt));  // an orphaned button is held
  EXPECT_EQ(lease.ClassifyChild(1, 514, 0, 400, 300), kRouteNeither);
  EXPECT_TRUE(lease.CanvasInputAllowed(1, std::nullopt));
  EXPECT_EQ(lease.ClassifyChild(1, 514, 0, 400, 300), kRouteCanvas);  // the orphan bit was cleared
  // A later press keeps only the orphans its key-state bits still hold.
  for (auto [w, leftStillHeld] : {std::pair<uintptr_t, bool>{0x2, false}, {0x3, true}}) {
    SCOPED_TRACE(w);
    ASSERT_EQ(lease.ClassifyChild(1, 513, 0x1, 400, 300), kRouteCanvas);
    lease.Restrict();
    Live();
    ASSERT_EQ(lease.ClassifyChild(1, 516, w, 400, 300), kRouteCanvas);  // right press
    EXPECT_EQ(lease.CanvasInputAllowed(1, std::nullopt), !leftStillHeld);
    EXPECT_EQ(lease.ClassifyChild(1, 514, 0, 400, 300), leftStillHeld ? kRouteNeither : kRouteCanvas);
    lease.CancelCanvasCapture(1);  // the right button becomes an orphan
    EXPECT_FALSE(lease.CanvasInputAllowed(1, std::nullopt));
    EXPECT_EQ(lease.ClassifyChild(1, 517, 0, 400, 300), kRouteNeither);
  }
}

TEST_F(ChromeRoutingTest, TheSecondExtraButtonUsesItsOwnMask) {
  Live();
  ASSERT_EQ(lease.ClassifyChild(5, 523, (2u << 16) | 0x40, 400, 300), kRouteCanvas);
  lease.EndCanvasButton(5, 4);  // the first extra button is not held
  EXPECT_EQ(lease.ClassifyChild(6, 512, 0, 400, 300), kRouteNeither);
  lease.EndCanvasButton(5, 5);
  EXPECT_EQ(lease.ClassifyChild(6, 512, 0, 400, 300), kRouteCanvas);
}

TEST_F(ChromeRoutingTest, AProtectedBoundaryTakesAllInput) {
  Live({Hud()}, EmbeddedChromeProtectedBoundary{"guard", 1, {0, 0, 800, 600}, {0, 0, 800, 600}});
  for (uint32_t message : {512u, 513u, 514u, 522u, 675u}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(lease.ClassifyChild(1, message, 0, 400, 300), kRouteChrome);
  }
  EXPECT_EQ(lease.ClassifyChild(1, 580, 0, 400, 300), kRouteNeither);  // touch and pointer messages
  EXPECT_FALSE(lease.CanvasInputAllowed(1, std::nullopt));
  EXPECT_FALSE(lease.CanvasRoutingCurrent());
}

TEST_F(ChromeRoutingTest, BoundsAndMouseLeave) {
  Live();
  // Ordinary routing off: a mouse leave goes to the chrome wherever it lies.
  EXPECT_EQ(lease.ClassifyChild(1, 675, 0, 5000, -3), kRouteChrome);
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 800, 300), kRouteCanvas);
  lease.SetOrdinaryRouting(true);
  EXPECT_TRUE(lease.CanvasRoutingCurrent());
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 800, 300), kRouteNeither);  // the right edge is outside
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 799, 599), kRouteCanvas);
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 99, 49), kRouteChrome);
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 100, 49), kRouteCanvas);
  EXPECT_FALSE(lease.CanvasInputAllowed(1, std::pair{800, 300}));
  EXPECT_TRUE(lease.CanvasInputAllowed(1, std::pair{799, 300}));
}

TEST_F(ChromeRoutingTest, TheRoutingMapOutlivesRestrictionsWhileItsLayoutHolds) {
  Live();
  lease.SetOrdinaryRouting(true);
  lease.Restrict();
  EXPECT_TRUE(lease.CanvasRoutingCurrent());
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 10, 10), kRouteChrome);
  // A commit with another layout in flight makes it unusable until it completes.
  shell->state = "pending";
  auto c = Build({Hud(), EmbeddedChromeRegion{"menu", "menu", "reserved", {0, 60, 50, 90}, ChromeRect{0, 60, 50, 90}}});
  auto [r, err] = lease.Commit(c);
  ASSERT_FALSE(err);
  EXPECT_FALSE(lease.CanvasRoutingCurrent());
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 400, 300), kRouteChrome);  // recovery classification
  shell->state = "completed";
  ASSERT_FALSE(lease.Receipt(r).second);
  EXPECT_TRUE(lease.CanvasRoutingCurrent());
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 10, 70), kRouteChrome);
  // A hidden controller makes it unusable too.
  shell->Set([](EmbeddedChromeSample& s) { s.ControllerVisible = false; });
  EXPECT_FALSE(lease.CanvasRoutingCurrent());
}

TEST_F(ChromeRoutingTest, RecoveryOnlyAndGesturesClassifyForRecovery) {
  Live();
  lease.SuspendRemote();
  Live();
  EXPECT_EQ(lease.ClassifyChild(1, 513, 0x1, 400, 300), kRouteChrome);
  EXPECT_FALSE(lease.CanvasInputAllowed(1, std::nullopt));
  EXPECT_FALSE(lease.CanvasMapCurrent());
  lease.ResumeRemote();
  shell->gesture = true;
  EXPECT_EQ(lease.ClassifyChild(1, 512, 0, 400, 300), kRouteChrome);
  EXPECT_EQ(lease.ClassifyChild(1, 580, 0, 400, 300), kRouteNeither);
  EXPECT_TRUE(lease.RecoveryGestureActive());
  shell->gesture = false;
  // A failing sample classifies recovery input as neither.
  shell->sampleErr = app::ErrEmbeddedCompositionStale();
  EXPECT_EQ(lease.ClassifyRecovery(512, 0), kRouteNeither);
}

TEST_F(ChromeRoutingTest, ForwardingToTheChrome) {
  Live();
  auto [first, firstErr] = lease.RouteMouse({513, 1, 0});
  EXPECT_TRUE(first);
  EXPECT_FALSE(firstErr);
  // A refusal of the commit's input check leaves the lease as it was.
  shell->routed = {false, app::EmbeddedChromeInputRefusal{"owner", 1, 2, 3}.ToError()};
  auto [routed, err] = lease.RouteMouse({513, 1, 0});
  EXPECT_FALSE(routed);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, app::ErrEmbeddedChromeInputRefused()));
  EXPECT_FALSE(lease.Restricted());
  // A message the shell did not route restricts the lease.
  heard.clear();
  shell->routed = {false, std::nullopt};
  auto [routed2, err2] = lease.RouteMouse({513, 1, 0});
  EXPECT_FALSE(routed2);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(Is(*err2, ErrNativeChromeForwarding()));
  EXPECT_TRUE(lease.Restricted());
  EXPECT_EQ(heard, std::vector<std::string>{"forwarding"});
  EXPECT_TRUE(Is(lease.RouteMouse({513, 1, 0}).second.value(), app::ErrEmbeddedCompositionStale()));
  // With ordinary routing on every message goes the recovery way.
  int routes = shell->routes;
  lease.SetOrdinaryRouting(true);
  EXPECT_TRUE(lease.RouteMouse({513, 1, 0}).first);
  EXPECT_EQ(shell->routes, routes);
  EXPECT_EQ(shell->recoveryRoutes, 1);
  shell->offers = false;
  EXPECT_TRUE(Is(lease.RouteRecoveryMouse({513, 1, 0}).second.value(), app::ErrEmbeddedCompositionUnsupported()));
}

// The ordinary source (token 0) holds a canvas capture like any other: another source's press
// goes nowhere while it is held, and neither takes the capture over nor leaves its own button
// waiting for a release the other source will send.
TEST_F(ChromeRoutingTest, AnOrdinarySourcesCaptureHoldsAgainstOtherSources) {
  Live();
  ASSERT_EQ(lease.ClassifyChild(0, 516, 0x2, 400, 300), kRouteCanvas);  // right down, ordinary
  EXPECT_EQ(lease.ClassifyChild(2, 513, 0x3, 400, 300), kRouteNeither);  // left down, another source
  EXPECT_FALSE(lease.CanvasInputAllowed(2, std::pair{400, 300}));
  EXPECT_TRUE(lease.CanvasInputAllowed(0, std::pair{400, 300}));
  EXPECT_EQ(lease.ClassifyChild(2, 514, 0x2, 400, 300), kRouteNeither);
  // The right release reaches the canvas that saw its press, and ends the capture.
  EXPECT_EQ(lease.ClassifyChild(0, 517, 0, 400, 300), kRouteCanvas);
  lease.EndCanvasButton(0, 3);
  EXPECT_TRUE(lease.CanvasInputAllowed(0, std::pair{400, 300}));
  EXPECT_TRUE(lease.CanvasInputAllowed(2, std::pair{400, 300}));
  EXPECT_EQ(lease.ClassifyChild(0, 512, 0, 400, 300), kRouteCanvas);
}

// Random button traffic from three input sources (each button released by the source that
// pressed it), with restrictions and cancelled captures in between, the pane ending each button
// the canvas was given. Whatever came before, once every
// button is up and one plain click has gone to the canvas, the canvas takes input again: no
// capture or orphaned button is left that nothing can clear.
TEST_F(ChromeRoutingTest, RandomButtonTrafficNeverLeavesTheCanvasShut) {
  struct Button {
    uint32_t mask, down, up;
    uintptr_t keyState;
    uint8_t number;
  };
  const Button buttons[] = {{1, 513, 514, 0x1, 1}, {2, 516, 517, 0x2, 3}, {4, 519, 520, 0x10, 2}};
  Live();
  std::mt19937 rng(43112);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    uint32_t held = 0;
    std::map<uint32_t, uint64_t> pressedBy;
    auto keyState = [&] {
      uintptr_t w = 0;
      for (const Button& b : buttons) {
        if ((held & b.mask) != 0) w |= b.keyState;
      }
      return w;
    };
    auto release = [&](const Button& b, int32_t x, int32_t y) {
      held &= ~b.mask;
      const uint64_t token = pressedBy[b.mask];
      if (lease.ClassifyChild(token, b.up, keyState(), x, y) == kRouteCanvas) lease.EndCanvasButton(token, b.number);
    };
    for (int step = 0; step < 24; ++step) {
      const Button& b = buttons[rng() % 3];
      const uint64_t token = rng() % 3;
      const bool overHud = rng() % 4 == 0;
      const int32_t x = overHud ? 10 : 400, y = overHud ? 10 : 300;
      switch (rng() % 6) {
        case 0:
        case 1:
          if ((held & b.mask) != 0) break;
          held |= b.mask;
          pressedBy[b.mask] = token;
          (void)lease.ClassifyChild(token, b.down, keyState(), x, y);
          break;
        case 2:
          if ((held & b.mask) != 0) release(b, x, y);
          break;
        case 3: (void)lease.ClassifyChild(token, 512, keyState(), x, y); break;
        case 4:
          lease.Restrict();
          Live();
          break;
        case 5: lease.CancelCanvasCapture(token); break;
      }
    }
    // Every held button comes up.
    for (const Button& b : buttons) {
      if ((held & b.mask) != 0) release(b, 400, 300);
    }
    // One plain click on the canvas.
    ASSERT_EQ(lease.ClassifyChild(0, 513, 0x1, 400, 300), kRouteCanvas);
    ASSERT_EQ(lease.ClassifyChild(0, 514, 0, 400, 300), kRouteCanvas);
    lease.EndCanvasButton(0, 1);
    ASSERT_TRUE(lease.CanvasInputAllowed(0, std::pair{400, 300}));
    ASSERT_TRUE(lease.CanvasInputAllowed(1, std::pair{400, 300}));
    ASSERT_EQ(lease.ClassifyChild(2, 512, 0, 400, 300), kRouteCanvas);
  }
}

TEST_F(ChromeRoutingTest, RecoveryFenceBindsOnlyWhereOffered) {
  int fenced = 0;
  lease.BindRecoveryFence([&] { ++fenced; });
  ASSERT_TRUE(shell->recoveryInput);
  shell->recoveryInput();
  EXPECT_EQ(fenced, 1);
  shell->recoveryInput = nullptr;
  shell->offers = false;
  lease.BindRecoveryFence([&] { ++fenced; });
  EXPECT_FALSE(shell->recoveryInput);
}

}  // namespace
}  // namespace kiv::clients::kivsession

namespace kiv::clients::kivsession {
namespace {

// Commits, restrictions and completions race input classification and a frontier holder. The
// holder only uses what a hold allows (the map checks, which never wait for the lease lock): a
// full lock there could deadlock against a self-restriction, which ends its change while holding
// the lease lock.
TEST_F(ChromeLeaseTest, CommitsRestrictionsInputAndFrontierHoldsRace) {
  Live();
  std::atomic<bool> stop{false};
  std::atomic<int> holds{0};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      if (i % 3 == 0) {
        lease.Restrict();
      } else {
        auto c = Build({Hud()});
        (void)lease.WaitCommit(Context::Background(), c);
      }
    }
    stop = true;
  });
  std::thread input([&] {
    uint64_t token = 1;
    while (!stop) {
      (void)lease.ClassifyChild(token, 513, 0x1, 400, 300);
      (void)lease.CanvasInputAllowed(token, std::pair{400, 300});
      (void)lease.ClassifyChild(token, 514, 0, 400, 300);
      lease.EndCanvasButton(token, 1);
      token = token % 3 + 1;
    }
  });
  // On a loaded machine the writer can finish before this thread took a single hold; the lease
  // is settled then, so the holder goes on (for a bounded time) until it has taken one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop || (holds.load() == 0 && std::chrono::steady_clock::now() < deadline)) {
    uint64_t watermark = lease.RevisionWatermark();
    auto [stamp, ok] = lease.CurrentnessStamp();
    if (!ok) continue;
    auto hold = currentstate::TryHold(std::span(&stamp, 1));
    if (!hold) continue;
    ++holds;
    (void)lease.HiddenControlsMapMatches(watermark, {Hud()});
    (void)lease.ManagerMapMatches(watermark);
    hold->Release();
  }
  writer.join();
  input.join();
  EXPECT_GT(holds.load(), 0);
  // Whatever interleaving happened, the lease still settles on the next completed commit.
  uint64_t rev = Live();
  EXPECT_TRUE(lease.CanvasMapCurrent());
  EXPECT_TRUE(lease.HiddenControlsMapMatches(rev, {Hud()}));
}

}  // namespace
}  // namespace kiv::clients::kivsession
