// Many threads drive grants, uses and revocations of leases, protected UI, background and
// foreground, document revocations, automation modes, owned reservations with their joins and
// releases, background receipts, custody snapshots and holds of the arbiter's frontier at once.
// At the end every reservation is ended, no release is left in flight, no change is left open,
// at most one lease is current, and the arbiter is torn down with all of its tasks joined. A
// watchdog fails the test instead of letting a deadlock hang the run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/focus/arbiter.h"
#include "clients/focus/arbiter_testing.h"

namespace kiv::clients::focus {

using sessions::Eventually;

namespace {

using sessions::Watchdog;

// One thread's sessions: each with an input terminal that may be ended (and then replaced).
struct Sessions {
  std::vector<std::shared_ptr<sync::Signal>> terminals;
  std::vector<std::shared_ptr<ScriptedRelease>> scripts;
};

InputOwner OwnerOf(int thread, int session, Sessions& s, uint64_t generation) {
  InputOwner o = ScriptedOwner("d" + std::to_string(thread), 1, "s" + std::to_string(session), generation,
                               s.scripts[static_cast<size_t>(session)]);
  std::shared_ptr<sync::Signal> terminal = s.terminals[static_cast<size_t>(session)];
  o.InputTerminal = terminal;
  o.TerminateInput = [terminal] {
    terminal->Fire();
    return Ok();
  };
  return o;
}

void Worker(FocusArbiter& arbiter, int t, uint32_t seed, std::mutex& leases_mu, std::vector<InputLease>& all_leases) {
  std::mt19937 rng(seed);
  Sessions s;
  for (int k = 0; k < 3; ++k) {
    s.terminals.push_back(std::make_shared<sync::Signal>());
    s.scripts.push_back(std::make_shared<ScriptedRelease>());
  }
  s.scripts[2]->fail = true;  // one session's releases fail until its input path ends
  std::vector<InputLease> mine;
  std::shared_ptr<AutomationReservation> reservation;
  uint64_t generation = 1;
  for (int step = 0; step < 400; ++step) {
    const int k = static_cast<int>(rng() % 3);
    switch (rng() % 16) {
      case 0: case 1: case 2:
        if (auto l = arbiter.Grant(OwnerOf(t, k, s, generation))) mine.push_back(*l);
        break;
      case 3:
        if (auto l = arbiter.GrantAutomation(OwnerOf(t, k, s, generation))) mine.push_back(*l);
        break;
      case 4:
        if (!mine.empty()) {
          const InputLease& l = mine[rng() % mine.size()];
          l.Execute([&] { return l.Identity().ResourceID != 0; });
          (void)l.Current();
        }
        break;
      case 5:
        if (!mine.empty()) mine[rng() % mine.size()].RevokeCompleted(Context::Background());
        break;
      case 6:
        arbiter.ProtectedUI();
        std::this_thread::yield();
        arbiter.DismissProtectedUI();
        break;
      case 7:
        arbiter.Background();
        arbiter.Foreground();
        break;
      case 8: {
        FocusBackgroundReceipt receipt = arbiter.BeginBackground();
        arbiter.Foreground();
        if (rng() % 2 == 0) {
          EXPECT_TRUE(receipt.Done()->Wait(Context::Background()));
          (void)receipt.Result();
        }
        break;
      }
      case 9:
        arbiter.RevokeDocument("d" + std::to_string(rng() % 8), 1);
        break;
      case 10:
        if (arbiter.ReserveAutomation()) {
          if (auto l = arbiter.GrantAutomation(OwnerOf(t, k, s, generation))) mine.push_back(*l);
          arbiter.ReleaseAutomation();
        }
        break;
      case 11:
        if (reservation == nullptr) {
          reservation = arbiter.ReserveAutomationOwned(OwnerOf(t, k, s, generation));
        } else if (reservation->JoinManual(Context::Background())) {
          if (auto l = arbiter.GrantAutomation(OwnerOf(t, k, s, generation))) mine.push_back(*l);
          if (reservation->ReleaseJoined(Context::Background())) reservation.reset();
        }
        break;
      case 12:
        if (reservation != nullptr) {
          if (auto signals = reservation->RetireUnsettled()) {
            for (const auto& signal : *signals) EXPECT_TRUE(signal->Wait(Context::Background()));
          }
        }
        break;
      case 13:
        // Ends one session's input path for good; its later owners start a new path.
        s.terminals[static_cast<size_t>(k)]->Fire();
        s.terminals[static_cast<size_t>(k)] = std::make_shared<sync::Signal>();
        ++generation;
        break;
      case 14:
        if (auto stamp = arbiter.CurrentnessStamp()) {
          if (auto hold = currentstate::TryHold(std::span<const currentstate::Stamp>(&*stamp, 1))) hold->Release();
        }
        break;
      case 15: {
        CustodySnapshot snap = arbiter.CustodySnapshotForDocument("d" + std::to_string(t), 1);
        std::map<uint64_t, size_t> per_lease;
        for (const CleanupOutcome& r : snap.ReleaseHistory) ++per_lease[r.Identity.ResourceID];
        for (const auto& [id, n] : per_lease) EXPECT_LE(n, kMaxReleaseHistory);
        break;
      }
    }
  }
  // End the reservation: retire whatever input stays unproved, wait for it, release again.
  while (reservation != nullptr) {
    if (reservation->ReleaseJoined(Context::Background())) {
      reservation.reset();
      break;
    }
    auto signals = reservation->RetireUnsettled();
    ASSERT_TRUE(signals) << signals.error().Text();
    for (const auto& signal : *signals) ASSERT_TRUE(signal->Wait(Context::Background()));
    // The settle tasks prove those releases soon after the signals fire.
    std::this_thread::yield();
  }
  std::lock_guard lock(leases_mu);
  all_leases.insert(all_leases.end(), mine.begin(), mine.end());
}

TEST(FocusStress, ManyThreadsEndQuiescent) {
  Watchdog watchdog(std::chrono::seconds(100), "focus stress: no progress within 100 s (deadlock?)");
  std::vector<InputLease> leases;
  {
    FocusArbiter arbiter;
    std::mutex leases_mu;
    // Grants are refused while a release is in flight, so on a loaded machine a round may grant few
    // leases: run further rounds (new seeds) until the threads did contend for input.
    for (uint32_t round = 0; round < 20 && leases.size() <= 20u; ++round) {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        const uint32_t seed = 1000u + 100u * round + static_cast<uint32_t>(t);
        threads.emplace_back([&, t, seed] { Worker(arbiter, t, seed, leases_mu, leases); });
      }
      for (std::thread& th : threads) th.join();
    }

    EXPECT_FALSE(arbiter.ProtectedUIActive()) << "every raise was dismissed";
    arbiter.Foreground();
    ASSERT_TRUE(Eventually([&] {
      return arbiter.ReleasesInFlightForTesting() == 0 && arbiter.CurrentnessStamp().has_value();
    })) << "a release stayed in flight or a change stayed open";
    FocusGrantDiagnostic probe;
    ASSERT_TRUE(Eventually([&] {
      arbiter.GrantAutomationDiagnostic(VisibleOwner("probe", 1, "probe", 1),
                                        [&](const FocusGrantDiagnostic& d) { probe = d; });
      return probe.ReleaseInflight == 0;
    })) << "a release stayed in flight";
    EXPECT_EQ(probe.Reason, kGrantModeMismatch) << "every reservation ended: manual mode";
    int current = 0;
    for (const InputLease& l : leases) current += l.Current();
    EXPECT_LE(current, 1);
    const CustodySnapshot s = arbiter.CustodySnapshot();
    EXPECT_FALSE(s.RevisionExhausted || s.EpochExhausted || s.ResourceIDExhausted);
    EXPECT_GT(leases.size(), 20u) << "the threads did contend for input";
    // Destroying the arbiter stops and joins its tasks, settle tasks waiting on open terminals
    // included.
  }
}

}  // namespace
}  // namespace kiv::clients::focus
