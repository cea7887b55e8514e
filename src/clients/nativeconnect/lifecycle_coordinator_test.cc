#include "clients/nativeconnect/lifecycle_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kiv::clients::nativeconnect {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One step of a script: what it does, what it answers (1 true, 0 false; a generation for the
// begins, 0 when refused) and the live generation and pending flag after it.
struct Step {
  std::string what;
  std::function<uint64_t(LifecycleCoordinator&)> run;
  uint64_t answer;
  uint64_t live;
  bool pending;
};

uint64_t Begin(LifecycleCoordinator& c) {
  BeginResult r = c.Begin();
  EXPECT_EQ(r.ok, r.generation != 0);
  return r.generation;
}
uint64_t BeginReplacement(LifecycleCoordinator& c) {
  BeginResult r = c.BeginReplacement();
  EXPECT_EQ(r.ok, r.generation != 0);
  return r.generation;
}
auto Retire(uint64_t g) {
  return [g](LifecycleCoordinator& c) -> uint64_t { return c.Retire(g); };
}
auto RetireAndReplace(uint64_t g) {
  return [g](LifecycleCoordinator& c) -> uint64_t { return c.RetireAndRequestReplacement(g); };
}
uint64_t Request(LifecycleCoordinator& c) { return c.RequestReplacement(); }
auto SetActive(bool v) {
  return [v](LifecycleCoordinator& c) -> uint64_t {
    c.SetActive(v);
    return 1;
  };
}
uint64_t Close(LifecycleCoordinator& c) {
  c.Close();
  return 1;
}

void RunScript(const std::string& name, const std::vector<Step>& steps) {
  auto c = NewLifecycleCoordinator();
  uint64_t revision = c->Snapshot().Revision;
  for (const Step& s : steps) {
    SCOPED_TRACE(name + ": " + s.what);
    const auto stamp = c->Frontier()->Capture();
    ASSERT_TRUE(stamp);
    EXPECT_EQ(s.run(*c), s.answer);
    const LifecycleSnapshot snap = c->Snapshot();
    EXPECT_EQ(snap.LiveGeneration, s.live);
    EXPECT_EQ(snap.ReplacementPending, s.pending);
    EXPECT_EQ(c->Live(s.live), s.live != 0);
    // Every command moves the revision and stales the stamp taken before it, refused or not
    // (a retire of generation 0 is no command at all).
    const bool command = s.what != "retire 0";
    EXPECT_EQ(snap.Revision > revision, command);
    currentstate::Stamp stamps[] = {*stamp};
    EXPECT_EQ(currentstate::TryHold(stamps).has_value(), !command);
    revision = snap.Revision;
  }
}

TEST(LifecycleCoordinator, StateTable) {
  RunScript("begin, retire, begin again",
            {{"begin", Begin, 1, 1, false},
             {"begin again", Begin, 0, 1, false},
             {"retire 2", Retire(2), 0, 1, false},
             {"retire 0", Retire(0), 0, 1, false},
             {"retire 1", Retire(1), 1, 0, false},
             {"retire 1 again", Retire(1), 0, 0, false},
             {"begin", Begin, 2, 2, false}});
  RunScript("replacement",
            {{"begin replacement unasked", BeginReplacement, 0, 0, false},
             {"begin", Begin, 1, 1, false},
             {"request while live", Request, 1, 1, true},
             {"begin replacement while live", BeginReplacement, 0, 1, true},
             {"retire", Retire(1), 1, 0, true},
             {"inactive", SetActive(false), 1, 0, true},
             {"begin replacement inactive", BeginReplacement, 0, 0, true},
             {"begin inactive", Begin, 0, 0, true},
             {"active", SetActive(true), 1, 0, true},
             {"begin replacement", BeginReplacement, 2, 2, false}});
  RunScript("pending, plain begin keeps it",
            {{"request", Request, 1, 0, true}, {"begin", Begin, 1, 1, true}});
  RunScript("retire and request",
            {{"begin", Begin, 1, 1, false},
             {"retire and request, wrong", RetireAndReplace(7), 0, 1, false},
             {"retire and request", RetireAndReplace(1), 1, 0, true},
             {"begin replacement", BeginReplacement, 2, 2, false}});
  RunScript("closed",
            {{"begin", Begin, 1, 1, false},
             {"request", Request, 1, 1, true},
             {"close", Close, 1, 0, false},
             {"begin", Begin, 0, 0, false},
             {"request", Request, 0, 0, false},
             {"retire and request", RetireAndReplace(1), 0, 0, false},
             {"active", SetActive(true), 1, 0, false},
             {"begin replacement", BeginReplacement, 0, 0, false}});
}

TEST(LifecycleCoordinator, LivenessQueriesAndSnapshot) {
  auto c = NewLifecycleCoordinator();
  EXPECT_EQ(c->Snapshot(), (LifecycleSnapshot{0, 0, true, false, false, false}));
  const uint64_t g = c->Begin().generation;
  EXPECT_TRUE(c->Live(g));
  EXPECT_TRUE(c->ActiveLive(g));
  EXPECT_FALSE(c->Live(0));
  EXPECT_FALSE(c->Live(g + 1));
  // Queries open no change: a stamp stays current across them.
  const auto stamp = c->Frontier()->Capture();
  ASSERT_TRUE(stamp);
  c->Live(g);
  c->Snapshot();
  currentstate::Stamp stamps[] = {*stamp};
  EXPECT_TRUE(currentstate::TryHold(stamps).has_value());
  c->SetActive(false);
  EXPECT_TRUE(c->Live(g));
  EXPECT_FALSE(c->ActiveLive(g));
  EXPECT_EQ(c->Snapshot(), (LifecycleSnapshot{2, g, false, true, false, false}));
  c->Close();
  EXPECT_FALSE(c->Live(g));
  EXPECT_TRUE(c->Snapshot().Dead);
}

TEST(LifecycleCoordinator, CountersNeverWrap) {
  auto c = NewLifecycleCoordinator();
  SetCountersForTesting(*c, kMax - 1, kMax - 1);
  c->SetActive(true);
  EXPECT_EQ(c->Snapshot().Revision, kMax);
  EXPECT_FALSE(c->Snapshot().ActiveKnown) << "the revision reached its end";
  const BeginResult last = c->Begin();
  EXPECT_EQ(last, (BeginResult{kMax, true}));
  EXPECT_EQ(c->Snapshot().Revision, kMax);
  ASSERT_TRUE(c->Retire(kMax));
  EXPECT_EQ(c->Begin(), BeginResult{});
  ASSERT_TRUE(c->RequestReplacement());
  EXPECT_EQ(c->BeginReplacement(), BeginResult{}) << "generations ran out for good";
  // Even at its end every command still opens a change.
  const auto stamp = c->Frontier()->Capture();
  ASSERT_TRUE(stamp);
  c->Begin();
  currentstate::Stamp stamps[] = {*stamp};
  EXPECT_FALSE(currentstate::TryHold(stamps).has_value());
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
