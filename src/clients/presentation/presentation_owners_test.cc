// The presentation owners on a fake clock: turns, the input gate, deadlines (retry on manager and
// session surfaces, refusal elsewhere), the renderer error once, the native secret sheet round
// trip, the start-up deadline and the bounded trace lines.
#include "clients/presentation/presentation_owners.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::clients::presentation {
namespace {

struct PresentationOwnersTest : ::testing::Test {
  FakeClock clock;
  std::vector<std::string> lines;
  std::vector<uint64_t> retries, refusals;
  bool usable = true;
  std::optional<Time> startup;
  std::shared_ptr<presentationOwners> owners;

  void SetUp() override {
    presentationOwners::Hooks hooks;
    hooks.emit = [this](const std::string& line) { lines.push_back(line); };
    hooks.startup_deadline = [this] { return startup; };
    hooks.owner_usable = [this] { return usable; };
    hooks.retry_ordinary_admission = [this](uint64_t t) { retries.push_back(t); };
    owners = presentationOwners::Make(clock, hooks);
    owners->SetRefusal([this](uint64_t t) { refusals.push_back(t); });
  }
  size_t Lines(const std::string& stage) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find("stage=" + stage + " ") != std::string::npos;
    return n;
  }
};

TEST_F(PresentationOwnersTest, ATurnIsBegunInstalledAcknowledgedAndGatesInput) {
  EXPECT_EQ(owners->begin(999, 1, 2, 3), 0u);  // not in the catalogue
  EXPECT_EQ(owners->begin(57, 1, 2, 3), 0u);   // unsupported
  EXPECT_EQ(owners->snapshot(), presentationOwnerState{});
  const uint64_t t = owners->begin(31, 1, 2, 3);
  ASSERT_EQ(t, 1u);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // The same turn asked for again: the same transition, no second line, no second deadline.
  EXPECT_EQ(owners->begin(31, 1, 2, 3), t);
  EXPECT_EQ(Lines("begin"), 1u);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_FALSE(owners->installed(t, 0));
  EXPECT_FALSE(owners->installed(t + 1, 5));
  ASSERT_TRUE(owners->installed(t, 5));
  EXPECT_EQ(owners->begin(31, 1, 2, 3), t);  // still the same turn while "map"
  EXPECT_FALSE(owners->allowed(t, 5));
  EXPECT_FALSE(owners->acknowledge(t, 0));
  EXPECT_FALSE(owners->acknowledge(t, 4));
  ASSERT_TRUE(owners->acknowledge(t, 5));
  EXPECT_TRUE(owners->acknowledge(t, 5));  // again, and traced again
  EXPECT_EQ(Lines("ack"), 2u);
  EXPECT_TRUE(owners->allowed(t, 5));
  EXPECT_FALSE(owners->allowed(t, 6));
  EXPECT_TRUE(owners->current(t));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // acknowledged: the deadline stopped
  // A negative report on a ready turn renumbers it towards the same surface.
  owners->negative("renderer");
  auto s = owners->snapshot();
  EXPECT_EQ(s.Transition, t + 1);
  EXPECT_EQ(s.Predecessor, 31u);
  EXPECT_EQ(s.Successor, 31u);
  EXPECT_EQ(s.Phase, "pending");
  EXPECT_FALSE(owners->allowed(t, 5));
  EXPECT_EQ(lines.front(),
            "KIV_PRESENTATION_OWNER stage=begin reason=none transition=1 predecessor=0 successor=31 disposition=successor "
            "phase=pending sequence=1 control=2 invalidation=3 map-revision=0");
}

TEST_F(PresentationOwnersTest, ADeadlineRetriesManagerAndSessionTurnsAndRefusesOthers) {
  struct Case {
    uint64_t surface;
    bool retried;
  };
  for (const Case c : {Case{31, true}, Case{2, true}, Case{21, false}, Case{26, false}}) {
    SCOPED_TRACE(c.surface);
    SetUp();
    retries.clear();
    refusals.clear();
    const uint64_t t = owners->begin(c.surface, 1, 1, 1);
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(clock.WaitForTimerDueIn(kOwnerTurnDeadline));
    clock.Advance(kOwnerTurnDeadline);
    auto s = owners->snapshot();
    if (c.retried) {
      EXPECT_EQ(s.Transition, t + 1);
      EXPECT_EQ(s.Successor, c.surface);
      EXPECT_EQ(s.Phase, "pending");
      EXPECT_EQ(retries, (std::vector<uint64_t>{t + 1}));
      EXPECT_TRUE(refusals.empty());
    } else {
      EXPECT_EQ(s.Transition, t);
      EXPECT_EQ(s.Successor, kSurfaceRecovery);
      EXPECT_EQ(s.Phase, "refusal");
      EXPECT_EQ(s.Disposition, "refusal");
      EXPECT_EQ(refusals, (std::vector<uint64_t>{t}));
      EXPECT_EQ(owners->begin(31, 2, 2, 2), 0u);  // refusal is sticky
    }
  }
  // Without a usable chrome owner a refusal calls no callback.
  SetUp();
  refusals.clear();
  usable = false;
  const uint64_t t = owners->begin(21, 1, 1, 1);
  EXPECT_TRUE(owners->failForTimer(t, "forwarding", 0));
  EXPECT_TRUE(refusals.empty());
}

TEST_F(PresentationOwnersTest, StaleDeadlinesAndTheRendererErrorOnce) {
  const uint64_t first = owners->begin(31, 1, 1, 1);
  const uint64_t second = owners->begin(31, 2, 1, 1);  // supersedes the first
  ASSERT_EQ(second, first + 1);
  EXPECT_FALSE(owners->failForTimer(first, "deadline", 0));
  EXPECT_FALSE(owners->failForTimer(second, "deadline", 1));  // the first arming's generation
  EXPECT_TRUE(owners->failForTimer(second, "preparation", 0));  // a session surface: renderer error
  EXPECT_EQ(owners->snapshot().Phase, "renderer-error");
  const size_t negatives = Lines("negative");
  EXPECT_FALSE(owners->failForTimer(second, "renderer", 0));  // once
  EXPECT_EQ(Lines("negative"), negatives);
  clock.Advance(kOwnerTurnDeadline);  // its deadline was stopped
  EXPECT_EQ(owners->snapshot().Transition, second);
  EXPECT_TRUE(retries.empty());
  // "preparation" on another surface is a refusal.
  const uint64_t pairing = owners->begin(21, 3, 1, 1);
  EXPECT_TRUE(owners->failForTimer(pairing, "preparation", 0));
  EXPECT_EQ(owners->snapshot().Phase, "refusal");
}

TEST_F(PresentationOwnersTest, TheNativeSecretSheetTakesTheAreaAndHandsItBack) {
  const uint64_t sheet = owners->beginNativeSecret();
  auto s = owners->snapshot();
  EXPECT_EQ(s.Transition, sheet);
  EXPECT_EQ(s.Predecessor, kSurfaceStartupManager);
  EXPECT_EQ(s.Successor, kSurfaceNativeSecret);
  EXPECT_EQ(s.Phase, "native-pending");
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no deadline while the sheet comes up
  owners->nativeSecretControlsEnded(sheet);  // not shown yet: nothing
  EXPECT_EQ(owners->snapshot().Phase, "native-pending");
  owners->nativeSecretShown(sheet);
  EXPECT_EQ(owners->snapshot().Phase, "native-controls");
  owners->nativeSecretControlsEnded(sheet);
  EXPECT_EQ(owners->snapshot().Phase, "native-cleanup");
  EXPECT_TRUE(clock.WaitForTimerDueIn(kOwnerTurnDeadline));
  // The cleanup stalls: the deadline refuses the sheet's turn, and its end still hands back.
  clock.Advance(kOwnerTurnDeadline);
  EXPECT_EQ(owners->snapshot().Phase, "refusal");
  owners->endNativeSecret(sheet);
  s = owners->snapshot();
  EXPECT_EQ(s.Transition, sheet + 1);
  EXPECT_EQ(s.Predecessor, kSurfaceNativeSecret);
  EXPECT_EQ(s.Successor, kSurfaceStartupManager);
  EXPECT_EQ(s.Disposition, "successor");
  EXPECT_EQ(s.Phase, "pending");
  ASSERT_TRUE(owners->installed(sheet + 1, 3));
  EXPECT_TRUE(owners->acknowledge(sheet + 1, 3));
}

TEST_F(PresentationOwnersTest, TheStartupDeadlineAndAGivenDeadlineThatPassed) {
  owners->negative("none");
  auto s = owners->snapshot();
  EXPECT_EQ(s.Transition, 1u);
  EXPECT_EQ(s.Predecessor, kSurfaceRecovery);
  EXPECT_EQ(s.Successor, kSurfaceRecovery);
  EXPECT_TRUE(clock.WaitForTimerDueIn(kOwnerStartupDeadline));

  SetUp();
  startup = clock.Now() - std::chrono::seconds(1);
  owners->negative("none");
  clock.Advance(Duration(0));  // already passed: due at once
  EXPECT_EQ(owners->snapshot().Phase, "refusal");
}

TEST_F(PresentationOwnersTest, TheSeventeenthLineOfAStageWordIsNotWritten) {
  for (uint64_t n = 1; n <= 20; ++n) ASSERT_EQ(owners->begin(31, n, 1, 1), n);
  EXPECT_EQ(Lines("begin"), 16u);
  EXPECT_EQ(owners->snapshot().Transition, 20u);  // the state still changes
  owners->destroy();
  EXPECT_EQ(Lines("terminal"), 1u);
  EXPECT_EQ(owners->snapshot().Phase, "terminal");
  EXPECT_EQ(owners->begin(31, 99, 1, 1), 0u);
}

}  // namespace
}  // namespace kiv::clients::presentation
