// Many threads issuing proofs, polls, acknowledgements, console observations, stops, starts and
// ticks against one authority, with its tasks run on worker threads. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "host/authority/authority.h"
#include "host/authority/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launch.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::Frame;

namespace {

using testing::AuthorityFixture;
using testing::NativePolicy;

class StressTest : public AuthorityFixture {};

// A privilege wait reported while another thread takes, steps and releases the privileges reads
// an owner and a step that were held together.
TEST(PrivilegeWaitStress, CauseReadsAConsistentOwnerAndStep) {
  machineservice::PrivilegeTrace trace;
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done.load()) {
      trace.Hold("session-launch");
      trace.Step("session-resume");
      trace.Release();
      trace.Hold("console-query");
      trace.Step("privilege-operation");
      trace.Release();
    }
  });
  OFFCause c;
  c.Path = "broker-link-read";
  c.Err = machineservice::IPCError("privilege-wait");
  const std::set<std::pair<std::string, std::string>> held = {
      {"none", "unknown"},
      {"session-launch", "privilege-open"},
      {"session-launch", "session-resume"},
      {"console-query", "privilege-open"},
      {"console-query", "privilege-operation"},
  };
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    OFFCause out = Cause(trace, c);
    if (held.count({out.WaitOwner, out.WaitStep}) == 0) ++mixed;
  }
  done.store(true);
  holder.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(StressTest, ConcurrentRequestsKeepTheStateConsistent) {
  Make(NativePolicy());
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  ASSERT_TRUE(a->Attach(runtime).has_value());
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::atomic<int> accepted_proofs{0};
  std::atomic<int> issued{0};
  std::vector<std::thread> threads;
  constexpr int kRounds = 1500;

  // Task workers: the authority's own tasks (commits, reaps, drains, reports) run here.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      while (!done.load()) {
        if (runner.RunAll() == 0) std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> actors;
  // The badge: binds when it can and proves with rising sequences.
  actors.emplace_back([&] {
    uint64_t seq = 0;
    for (int i = 0; i < kRounds; ++i) {
      uint64_t gen = a->GetSnapshot().Generation;
      (void)a->bindIndicator(badge, owner, gen, false);
      a->ProofStep(badge, gen, seq + 1, "rpc-read");
      if (a->Visible(badge, gen, ++seq, 0x55, true, clock.Now()).has_value()) accepted_proofs.fetch_add(1);
    }
  });
  // The runtime: polls, acknowledges, reports and drains.
  actors.emplace_back([&] {
    uint64_t last_gen = 0;
    uint64_t last_seq = 0;
    for (int i = 0; i < kRounds; ++i) {
      Snapshot s = a->GetSnapshot();
      Frame f;
      f.Epoch = s.Epoch;
      f.Revision = s.Revision;
      f.Generation = s.Generation;
      auto lease = a->IssueCurrent(runtime, clock.Now(), true, true, f);
      if (lease) {
        issued.fetch_add(1);
        if (s.Generation == last_gen && lease->sequence <= last_seq) violations.fetch_add(1);
        last_gen = s.Generation;
        last_seq = lease->sequence;
        (void)a->Acknowledge(runtime, s.Generation, lease->sequence, clock.Now());
      }
      (void)a->RuntimeStatus(runtime, s.Generation, (i % 3) != 0, static_cast<uint64_t>(i % 4));
      (void)a->DrainAcknowledged(runtime, s.Generation, true, s.Epoch);
      (void)a->BackendAllowed(runtime, s.Generation, clock.Now());
    }
  });
  // The console: mostly the owner at an unlocked console, sometimes locked or uncertain.
  actors.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      bool usable = (i % 97) != 0;
      bool certain = (i % 211) != 0;
      a->ReconcileObserved(std::nullopt, Facts(owner, usable, certain));
      if (i % 50 == 0) a->AuditDesktopDisagreement();
    }
  });
  // The owner and the broker: stops, starts, re-attaches.
  actors.emplace_back([&] {
    for (int i = 0; i < kRounds / 5; ++i) {
      if (i % 10 == 9) {
        (void)a->Stop();
      } else {
        (void)a->Attach(runtime);
        (void)a->Start(ctx, kModeNativeRDP, false, owner);
      }
      (void)a->ForwardingBlocked();
      (void)a->RuntimeRecoveryDecision().check();
    }
  });
  // The broker's loop: time moves and the tick enforces the budgets.
  actors.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      clock.Advance(5ms);
      a->Tick(clock.Now());
    }
  });
  // Readers: the public state always tells one consistent story.
  actors.emplace_back([&] {
    uint64_t last_gen = 0;
    for (int i = 0; i < kRounds * 2; ++i) {
      Snapshot s = a->GetSnapshot();
      if (s.Generation < last_gen) violations.fetch_add(1);
      last_gen = s.Generation;
      bool parked = s.Phase == "off" || s.Phase == "stopping" || s.Phase == "cleanup-uncertain" ||
                    s.Phase == "checking" || s.Phase == "paused-locked";
      if (s.Serving && parked) violations.fetch_add(1);
    }
  });
  for (std::thread& t : actors) t.join();
  done.store(true);
  for (std::thread& t : threads) t.join();
  runner.RunAll();

  EXPECT_EQ(violations.load(), 0);
  // How much got through depends on the schedule; it is recorded, not asserted.
  RecordProperty("accepted_proofs", accepted_proofs.load());
  RecordProperty("issued_leases", issued.load());

  // Whatever state the race left, a user stop with a drain brings the authority to off.
  a->ReconcileObserved(std::nullopt, Facts(owner, true));
  (void)a->Attach(runtime);
  ASSERT_TRUE(a->Stop().has_value());
  runner.RunAll();
  Snapshot s = a->GetSnapshot();
  (void)a->DrainAcknowledged(runtime, s.Generation, true, s.Epoch);
  runner.RunAll();
  clock.Advance(4s);
  runner.RunAll();
  EXPECT_EQ(Phase(), "off");
  EXPECT_FALSE(a->GetSnapshot().Serving);
  // And it is not wedged: a fresh start serves and leases again.
  (void)a->Attach(runtime);
  ASSERT_TRUE(a->Start(ctx, kModeNativeRDP, false, owner).has_value());
  BindAndProve(1'000'000);
  EXPECT_NE(LeaseAndAck(), 0u);
}

}  // namespace
}  // namespace kiv::host::authority
