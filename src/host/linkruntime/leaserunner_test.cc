#include "host/linkruntime/leaserunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/machineservice/operations.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::linkruntime {
namespace {
namespace hm = host::machineservice;
using namespace std::chrono_literals;

constexpr uint64_t kGen = 7;

hm::Nonce Epoch(uint8_t b) {
  hm::Nonce n;
  n.fill(b);
  return n;
}

hm::Frame Reply(uint64_t generation, uint32_t flags, uint8_t epoch = 0x11) {
  hm::Frame f;
  f.Operation = hm::kOpRuntimePoll;
  f.Generation = generation;
  f.Flags = flags;
  f.Epoch = Epoch(epoch);
  return f;
}

// A base provider that counts its releases and can run a hook while a snapshot is acquired.
class CountingProvider final : public p2p::ruri::EnabledTargetSnapshotProvider {
 public:
  CountingProvider() {
    snap_ = *p2p::ruri::NewEnabledTargetSnapshot("e:1", {"rdp"}, {{"rdp", "127.0.0.1:3389"}});
  }
  Acquired AcquireSnapshot() override {
    ++acquired;
    if (during_acquire) during_acquire();
    return Acquired{snap_, [this] { ++released; }};
  }
  p2p::ruri::EnabledTargetSnapshot Snapshot() override { return snap_; }
  std::function<void()> during_acquire;
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};

 private:
  p2p::ruri::EnabledTargetSnapshot snap_;
};

class LeaseRunnerTest : public ::testing::Test {
 protected:
  // Starts a run for kGen; cancel counts its calls.
  void Start(uint64_t generation = kGen) {
    base = std::make_shared<CountingProvider>();
    gate = std::make_shared<serviceTargets>(base, clock);
    done = std::make_shared<RunDone>();
    run.start(gate, [this] { ++cancels; }, done, generation);
  }

  FakeClock clock;
  ruriRun run;
  std::shared_ptr<CountingProvider> base;
  std::shared_ptr<serviceTargets> gate;
  std::shared_ptr<RunDone> done;
  int cancels = 0;
};

TEST_F(LeaseRunnerTest, NoRunIsDrainedAndNeedsStartForAnyGeneration) {
  EXPECT_TRUE(run.drained());
  EXPECT_TRUE(run.needsStart(0));
  EXPECT_TRUE(run.needsStart(kGen));
  EXPECT_FALSE(run.runError().has_value());
  // Fencing an idle run does nothing and no renewal is possible.
  run.fence();
  EXPECT_TRUE(Is(run.renewLease(0, clock.Now()).error(), hm::ErrAuthorityRefused()));
}

TEST_F(LeaseRunnerTest, GrantLastsFourSecondsStrictly) {
  Start();
  EXPECT_TRUE(gate->valid());
  EXPECT_FALSE(run.needsStart(kGen));
  EXPECT_EQ(gate->Snapshot().EffectiveTargets(), std::vector<std::string>{"rdp"});
  clock.Advance(4s - 1ns);
  EXPECT_TRUE(gate->valid());
  clock.Advance(1ns);
  EXPECT_FALSE(gate->valid());
  EXPECT_TRUE(gate->expired());
  EXPECT_TRUE(gate->Snapshot().Empty());
  EXPECT_EQ(cancels, 0);
  run.expireLease();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(run.retired());
  EXPECT_TRUE(run.needsStart(kGen));
}

TEST_F(LeaseRunnerTest, GateWithoutGrantEndIsInvalidAndExpired) {
  Start();
  gate->clear_grant();
  EXPECT_FALSE(gate->valid());
  EXPECT_TRUE(gate->expired());
  // expired ignores allowed; valid needs it.
  Start();
  gate->setAllowed(false);
  EXPECT_FALSE(gate->expired());
  EXPECT_FALSE(gate->valid());
  p2p::ruri::EnabledTargetSnapshotProvider::Acquired got = gate->AcquireSnapshot();
  EXPECT_TRUE(got.snapshot.Empty());
  EXPECT_EQ(base->acquired.load(), 0);
}

// Only a refused poll for the run's own generation pauses the targets (a renewal allows them
// again); a fence, a lapsed grant or a refusal that fences do not, so nothing waits for them.
TEST_F(LeaseRunnerTest, TargetsArePausedOnlyUntilARenewalCanCome) {
  struct Case {
    const char* what;
    std::function<void()> then;
    bool paused;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"serving", [] {}, false, true},
      {"a refused poll", [this] { EXPECT_TRUE(run.refusedLease(Reply(kGen, 0x1))); }, true, false},
      {"a refused poll, then renewed",
       [this] {
         run.refusedLease(Reply(kGen, 0x1));
         EXPECT_TRUE(run.renewLease(kGen, clock.Now()).has_value());
       },
       false, true},
      {"a refused poll, then fenced",
       [this] {
         run.refusedLease(Reply(kGen, 0x1));
         run.fence();
       },
       false, false},
      {"a refused poll, then the grant lapsed",
       [this] {
         run.refusedLease(Reply(kGen, 0x1));
         clock.Advance(4s);
       },
       false, false},
      {"a refused poll for another generation (fenced)",
       [this] { run.refusedLease(Reply(kGen + 1, 0x1)); }, false, false},
      {"a refusal without an epoch (fenced)",
       [this] {
         hm::Frame f = Reply(kGen, 0x1);
         f.Epoch = {};
         EXPECT_FALSE(run.refusedLease(f));
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    c.then();
    EXPECT_EQ(gate->Paused(), c.paused);
    EXPECT_EQ(gate->valid(), c.valid);
  }
}

TEST_F(LeaseRunnerTest, RenewalForTheRunsGenerationOnly) {
  Start();
  run.observeForwarding(Reply(kGen, 0x20));
  ASSERT_TRUE(gate->suspended());
  ASSERT_FALSE(gate->valid());

  // Another generation: refused, nothing changes.
  clock.Advance(3s);
  EXPECT_TRUE(Is(run.renewLease(kGen + 1, clock.Now()).error(), hm::ErrAuthorityRefused()));
  EXPECT_TRUE(gate->suspended());
  clock.Advance(1s);
  EXPECT_TRUE(gate->expired());

  // The run's own: suspension cleared, allowed, granted until now + 4 s.
  ASSERT_TRUE(run.renewLease(kGen, clock.Now()));
  EXPECT_FALSE(gate->suspended());
  EXPECT_TRUE(gate->valid());
  clock.Advance(4s - 1ns);
  EXPECT_TRUE(gate->valid());

  // A retired run is never renewed again.
  run.fence();
  EXPECT_TRUE(Is(run.renewLease(kGen, clock.Now()).error(), hm::ErrAuthorityRefused()));
  EXPECT_FALSE(gate->valid());
}

TEST_F(LeaseRunnerTest, ObserveForwarding) {
  struct Case {
    const char* name;
    uint64_t generation;
    uint32_t flags;
    bool start_suspended;
    bool want_suspended;
    bool want_valid;
  };
  const Case cases[] = {
      {"other generation changes nothing", kGen + 1, 0x20, false, false, true},
      {"other generation keeps a suspension", kGen + 1, 0x0, true, true, true},
      {"suspension disallows", kGen, 0x21, false, true, false},
      {"bit 5 clear clears the suspension only", kGen, 0x1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (c.start_suspended) gate->observe_suspended(true, false);
    run.observeForwarding(Reply(c.generation, c.flags));
    EXPECT_EQ(gate->suspended(), c.want_suspended);
    EXPECT_EQ(gate->valid(), c.want_valid);
  }
}

TEST_F(LeaseRunnerTest, RefusedLease) {
  struct Case {
    const char* name;
    hm::Frame reply;
    bool want_continue;
    bool want_retired;
    bool want_suspended;
  };
  const Case cases[] = {
      {"reply without epoch is fatal", Reply(kGen, 0x1, 0), false, true, false},
      {"current refusal only disallows", Reply(kGen, 0x1), true, false, false},
      {"current refusal keeps the suspension bit", Reply(kGen, 0x21), true, false, true},
      {"older generation fences", Reply(kGen - 1, 0x1), true, true, false},
      {"no lease bit fences", Reply(kGen, 0x0), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    cancels = 0;
    EXPECT_EQ(run.refusedLease(c.reply), c.want_continue);
    EXPECT_EQ(run.retired(), c.want_retired);
    EXPECT_EQ(cancels, c.want_retired ? 1 : 0);
    EXPECT_EQ(gate->suspended(), c.want_suspended);
    EXPECT_FALSE(gate->valid());
  }
  // A current refusal is undone by the next renewal of the same generation.
  Start();
  ASSERT_TRUE(run.refusedLease(Reply(kGen, 0x1)));
  ASSERT_TRUE(run.renewLease(kGen, clock.Now()));
  EXPECT_TRUE(gate->valid());
}

TEST_F(LeaseRunnerTest, DrainedTakesTheResultOnce) {
  Start();
  EXPECT_FALSE(run.drained());
  run.fence();
  run.fence();  // repeated fences cancel again and do no harm
  EXPECT_EQ(cancels, 2);
  EXPECT_FALSE(run.drained());
  ASSERT_TRUE(done->Send(Fail(Error::New("serving loop ended"))));
  EXPECT_FALSE(done->Send(Ok()));
  EXPECT_TRUE(run.drained());
  ASSERT_TRUE(run.runError().has_value());
  EXPECT_EQ(run.runError()->Text(), "serving loop ended");
  EXPECT_EQ(run.gate(), nullptr);
  EXPECT_TRUE(run.needsStart(kGen));
  EXPECT_TRUE(run.drained());
  // The next run's clean end clears the last error.
  Start();
  ASSERT_TRUE(done->Send(Ok()));
  EXPECT_TRUE(run.drained());
  EXPECT_FALSE(run.runError().has_value());
}

TEST_F(LeaseRunnerTest, AcquireSnapshotLapsingBetweenChecksReleasesAtOnce) {
  Start();
  base->during_acquire = [this] { clock.Advance(4s); };
  p2p::ruri::EnabledTargetSnapshotProvider::Acquired got = gate->AcquireSnapshot();
  EXPECT_TRUE(got.snapshot.Empty());
  EXPECT_EQ(base->acquired.load(), 1);
  EXPECT_EQ(base->released.load(), 1);
  got.release();
  EXPECT_EQ(base->released.load(), 1);

  Start();
  got = gate->AcquireSnapshot();
  EXPECT_FALSE(got.snapshot.Empty());
  EXPECT_EQ(base->released.load(), 0);
  got.release();
  EXPECT_EQ(base->released.load(), 1);
}

TEST_F(LeaseRunnerTest, WithPublicationRefusesWithoutCallingWhenInvalidOrDone) {
  Start();
  int calls = 0;
  auto fn = [&] {
    ++calls;
    return Status(Fail(Error::New("fn's own")));
  };
  EXPECT_EQ(gate->withPublication(Context::Background(clock), fn).error().Text(), "fn's own");
  auto [ended, cancel] = WithCancel(Context::Background(clock));
  cancel();
  EXPECT_TRUE(Is(gate->withPublication(ended, fn).error(), hm::ErrAuthorityRefused()));
  run.fence();
  EXPECT_TRUE(Is(gate->withPublication(Context::Background(clock), fn).error(), hm::ErrAuthorityRefused()));
  EXPECT_EQ(calls, 1);
}

TEST_F(LeaseRunnerTest, WaitForwarding) {
  Start();
  // Live and not suspended: at once, no timer armed.
  EXPECT_TRUE(gate->waitForwarding(Context::Background(clock)));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // Expired is refused even while suspended.
  gate->observe_suspended(true, false);
  clock.Advance(4s);
  EXPECT_TRUE(Is(gate->waitForwarding(Context::Background(clock)).error(), hm::ErrAuthorityRefused()));

  // Suspended: returns on the first 5 ms look after the renewal.
  ASSERT_TRUE(run.renewLease(kGen, clock.Now()));
  gate->observe_suspended(true, false);
  std::future<Status> waiting = std::async(std::launch::async, [&] { return gate->waitForwarding(Context::Background(clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5ms);
  ASSERT_TRUE(clock.WaitForTimers(1));
  run.observeForwarding(Reply(kGen, 0x1));
  clock.Advance(5ms);
  EXPECT_TRUE(waiting.get());

  // A grant that lapses during the wait ends it refused.
  gate->observe_suspended(true, false);
  waiting = std::async(std::launch::async, [&] { return gate->waitForwarding(Context::Background(clock)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_TRUE(Is(waiting.get().error(), hm::ErrAuthorityRefused()));

  // The context's end while suspended gives its error.
  ASSERT_TRUE(run.renewLease(kGen, clock.Now()));
  gate->observe_suspended(true, false);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  waiting = std::async(std::launch::async, [&, c = ctx] { return gate->waitForwarding(c); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  EXPECT_TRUE(Is(waiting.get().error(), Canceled()));
}

TEST_F(LeaseRunnerTest, FenceWaitsForAPublicationInProgress) {
  Start();
  std::promise<void> entered;
  std::promise<void> finish;
  std::shared_future<void> finish_f = finish.get_future().share();
  std::atomic<bool> fn_done{false};
  std::thread publisher([&] {
    (void)gate->withPublication(Context::Background(clock), [&] {
      entered.set_value();
      finish_f.wait();
      fn_done.store(true);
      return Ok();
    });
  });
  entered.get_future().wait();
  std::atomic<bool> fenced{false};
  std::thread fencer([&] {
    run.fence();
    // No publication may still be running once the fence completes.
    EXPECT_TRUE(fn_done.load());
    fenced.store(true);
  });
  // The fence is blocked on the publication; let the publication finish.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fenced.load());
  finish.set_value();
  publisher.join();
  fencer.join();
  EXPECT_TRUE(fenced.load());
  int calls = 0;
  EXPECT_FALSE(gate->withPublication(Context::Background(clock), [&] {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);
}

TEST_F(LeaseRunnerTest, AcknowledgeDrain) {
  hm::Frame poll = Reply(kGen, 0x0);
  poll.Revision = 3;
  auto refused = [](const Error& err, hm::Frame ack) { return Fail(Error::Wrap("", err).WithPayload(ack)); };
  hm::Frame newer = poll;
  newer.Operation = hm::kOpDrainAck;
  newer.Generation = kGen + 1;
  newer.Revision = 3;
  newer.Flags = hm::kFlagRefused | hm::kFlagDrainStaleGeneration;
  hm::Frame off = poll;
  off.Operation = hm::kOpDrainAck;
  off.Flags = hm::kFlagRefused;
  off.Value = 1;

  struct Case {
    const char* name;
    hm::Frame poll;
    std::function<Result<hm::Frame>()> send;
    bool want_ok;
  };
  hm::Frame poll_leased = poll;
  poll_leased.Flags = 0x1;
  hm::Frame poll_no_epoch = poll;
  poll_no_epoch.Epoch = {};
  hm::Frame older_revision = newer;
  older_revision.Revision = 2;
  hm::Frame other_epoch = newer;
  other_epoch.Epoch = Epoch(0x22);
  hm::Frame not_off = off;
  not_off.Value = 2;
  hm::Frame off_leased = off;
  off_leased.Flags |= 0x1;
  const Case cases[] = {
      {"accepted", poll, [&] { return Result<hm::Frame>(off); }, true},
      {"superseded by a newer generation", poll, [&] { return refused(hm::ErrDrainSuperseded(), newer); }, true},
      {"superseded after a poll that held the lease", poll_leased,
       [&] { return refused(hm::ErrDrainSuperseded(), newer); }, false},
      {"superseded without poll epoch", poll_no_epoch, [&] { return refused(hm::ErrDrainSuperseded(), newer); }, false},
      {"superseded by an older revision", poll, [&] { return refused(hm::ErrDrainSuperseded(), older_revision); }, false},
      {"superseded under another epoch", poll, [&] { return refused(hm::ErrDrainSuperseded(), other_epoch); }, false},
      {"refused while the broker is off", poll, [&] { return refused(hm::ErrAuthorityRefused(), off); }, true},
      {"refused in another phase", poll, [&] { return refused(hm::ErrAuthorityRefused(), not_off); }, false},
      {"refused with the lease bit", poll, [&] { return refused(hm::ErrAuthorityRefused(), off_leased); }, false},
      {"other error", poll, [] { return Result<hm::Frame>(Fail(Error::New("pipe broken"))); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    cancels = 0;
    Status got = run.acknowledgeDrain(c.send, c.poll);
    EXPECT_EQ(got.has_value(), c.want_ok);
    EXPECT_EQ(cancels, 1);  // fenced first, whatever the answer
    EXPECT_TRUE(run.retired());
  }
}

}  // namespace
}  // namespace kiv::host::linkruntime
