#include "clients/streamsessions/reconnect.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <vector>

#include "clients/ruri/outcome.h"

namespace kiv::clients::streamsessions {
namespace {

using std::chrono::seconds;
constexpr auto kWait = std::chrono::milliseconds(5'000);

// The session record, Runtime and session manager as one cycle sees them. Each retry runs the
// test's script; the snapshot and its change feed are the test's to move.
class FakeSession final : public ReconnectSession {
 public:
  using Script = std::function<Result<std::uint64_t>(FakeSession&, std::uint64_t generation)>;

  FakeSession(Clock& clock, bool stream, Script script) : clock_(clock), stream_(stream), script_(std::move(script)) {}

  bool IsStream() const override { return stream_; }
  std::optional<sessions::Snapshot> Snapshot() override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  sessions::Subscription Subscribe() override {
    return {{}, events_, [this] {
              std::lock_guard lock(mu_);
              ++unsubscribed_;
            }};
  }
  Status awaitStreamDrain(const Context&) override {
    std::lock_guard lock(mu_);
    ++drains_;
    return Ok();
  }
  std::mutex& streamDispatch() override { return stream_dispatch_; }
  Result<std::uint64_t> retrySession(const Context&, const std::string& open_id, std::uint64_t generation,
                                     const std::shared_ptr<ruzOzarReconnect>&) override {
    {
      std::lock_guard lock(mu_);
      retry_times_.push_back(clock_.Monotonic());
      retried_generations_.push_back(generation);
      open_ids_.push_back(open_id);
    }
    cv_.notify_all();
    return script_(*this, generation);
  }
  std::shared_ptr<reconnectAttempt> ruriWork() override {
    std::lock_guard lock(mu_);
    return work_;
  }
  std::optional<bool> StreamSurfaceReady(std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    ++surface_checks_;
    if (!canvas_host_) return std::nullopt;
    return ready_generation_ == generation;
  }
  void DisconnectCompleted(std::uint64_t generation) override {
    std::lock_guard lock(mu_);
    disconnected_.push_back(generation);
  }
  void Retired(std::string_view reason, std::uint64_t) override {
    std::lock_guard lock(mu_);
    retired_reasons_.emplace_back(reason);
  }

  // ---- the test's side ----
  void Set(std::uint64_t generation, std::string state, engine::OutcomeCode code = {}) {
    {
      std::lock_guard lock(mu_);
      snapshot_ = sessions::Snapshot{};
      snapshot_->ID = "s1";
      snapshot_->Generation = generation;
      snapshot_->State = std::move(state);
      snapshot_->Outcome.Code = std::move(code);
    }
    events_->TrySend(sessions::Event{});
  }
  void SetWork(std::shared_ptr<reconnectAttempt> work) {
    std::lock_guard lock(mu_);
    work_ = std::move(work);
  }
  void SetCanvas(bool present, std::uint64_t ready_generation = 0) {
    std::lock_guard lock(mu_);
    canvas_host_ = present;
    ready_generation_ = ready_generation;
  }
  bool WaitRetries(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return retry_times_.size() >= n; });
  }
  size_t Retries() {
    std::lock_guard lock(mu_);
    return retry_times_.size();
  }
  std::vector<MonoTime> RetryTimes() {
    std::lock_guard lock(mu_);
    return retry_times_;
  }
  std::vector<std::uint64_t> RetriedGenerations() {
    std::lock_guard lock(mu_);
    return retried_generations_;
  }
  std::vector<std::string> OpenIDs() {
    std::lock_guard lock(mu_);
    return open_ids_;
  }
  std::vector<std::uint64_t> Disconnected() {
    std::lock_guard lock(mu_);
    return disconnected_;
  }
  std::vector<std::string> RetiredReasons() {
    std::lock_guard lock(mu_);
    return retired_reasons_;
  }
  int Unsubscribed() {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }

 private:
  Clock& clock_;
  const bool stream_;
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<sessions::Snapshot> snapshot_;
  std::shared_ptr<sessions::EventQueue> events_ = std::make_shared<sessions::EventQueue>(64);
  std::shared_ptr<reconnectAttempt> work_;
  std::mutex stream_dispatch_;
  bool canvas_host_ = false;
  std::uint64_t ready_generation_ = 0;
  int drains_ = 0;
  int surface_checks_ = 0;
  int unsubscribed_ = 0;
  std::vector<MonoTime> retry_times_;
  std::vector<std::uint64_t> retried_generations_;
  std::vector<std::string> open_ids_;
  std::vector<std::uint64_t> disconnected_;
  std::vector<std::string> retired_reasons_;
};

// Polls a condition another thread makes true (bounded, so a fault fails instead of hanging).
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

Result<std::uint64_t> Transient(FakeSession&, std::uint64_t) {
  return Fail(Error::Wrap("retry: ", ruri::NewReconnectFailure("KIV_RURI_HOST_OFFLINE")));
}

struct Fixture {
  explicit Fixture(bool stream, FakeSession::Script script, bool automatic = false)
      : session(std::make_shared<FakeSession>(clock, stream, std::move(script))),
        cycle(ruzOzarReconnect::New(Context::Background(clock), 1, automatic)) {
    session->Set(1, "failed", "KIV_RURI_TRANSPORT_LOST");
  }
  ~Fixture() {
    cycle->cancel();
    workers.Close();
  }
  void Start() {
    ASSERT_TRUE(StartRuzOzarReconnectTask(workers, session, cycle, nullptr, [this] { cleaned.store(true); }));
  }
  bool Finished() { return cycle->done->Wait(Context::Background()).has_value() && cleaned.load(); }

  FakeClock clock;
  std::shared_ptr<FakeSession> session;
  std::shared_ptr<ruzOzarReconnect> cycle;
  std::atomic<bool> cleaned{false};
  sync::WorkerGroup workers;
};

TEST(ReconnectBackoffTest, DoublesFromOneSecondAndStopsAtThirty) {
  int counter = 0;
  std::vector<int64_t> got;
  for (int i = 0; i < 9; ++i) got.push_back(std::chrono::duration_cast<seconds>(ReconnectBackoff(counter)).count());
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(counter, 6);
}

// A cycle that keeps meeting a transient failure retries at once, then after 1, 2, 4, 8 and 16 s,
// then every 30 s, with no attempt limit; every retry follows the cycle's generation and has an
// open id of its own.
TEST(ReconnectCycleTest, TransientFailuresBackOffOnTheClock) {
  Fixture f(false, Transient);
  f.Start();
  ASSERT_TRUE(f.session->WaitRetries(1));
  const std::vector<int64_t> delays = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(delays[i]), kWait)) << "retry " << i + 2;
    EXPECT_EQ(f.session->Retries(), i + 1);  // nothing early
    f.clock.Advance(seconds(delays[i]));
    ASSERT_TRUE(f.session->WaitRetries(i + 2));
  }
  const std::vector<MonoTime> times = f.session->RetryTimes();
  for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(times[i + 1] - times[i], seconds(delays[i]));
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"reconnecting", "none"}));
  EXPECT_TRUE(f.cycle->active.load());
  const std::vector<std::string> ids = f.session->OpenIDs();
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ids[0][14], '4');
  EXPECT_NE(ids[0], ids[1]);
  for (std::uint64_t g : f.session->RetriedGenerations()) EXPECT_EQ(g, 1u);
}

// Retiring the cycle while it waits out its back-off ends it: no retry follows, the cleanup runs,
// the session's generation is reported disconnected and the change feed is released.
TEST(ReconnectCycleTest, RetireDuringBackoffCancelsTheCycle) {
  Fixture f(false, Transient);
  f.Start();
  ASSERT_TRUE(f.session->WaitRetries(1));
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(1), kWait));
  f.cycle->retire("stopped", "none", f.session.get());
  ASSERT_TRUE(f.Finished());
  f.clock.Advance(seconds(60));
  EXPECT_EQ(f.session->Retries(), 1u);
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"stopped", "none"}));
  EXPECT_FALSE(f.cycle->active.load());
  EXPECT_EQ(f.session->Disconnected(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(f.session->RetiredReasons(), (std::vector<std::string>{"none"}));
  EXPECT_EQ(f.session->Unsubscribed(), 1);
}

// A non-transient failure settles the status with the link recovery of its code; a revoked
// access then survives a later stop.
TEST(ReconnectCycleTest, AccessRevokedEndsTheCycleAndSurvivesAStop) {
  Fixture f(false, [](FakeSession&, std::uint64_t) -> Result<std::uint64_t> {
    return Fail(ruri::NewReconnectFailure("KIV_RURI_ACCESS_REVOKED"));
  });
  f.Start();
  ASSERT_TRUE(f.Finished());
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"blocked", "accessRevoked"}));
  f.cycle->retire("stopped", "none", f.session.get());
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"blocked", "accessRevoked"}));
  // The cycle ended by itself with its context live: no disconnect is reported.
  EXPECT_TRUE(f.session->Disconnected().empty());
}

// The session manager moves to another generation while the retry dials: the cycle does not
// follow a generation that is no longer current and stops.
TEST(ReconnectCycleTest, GenerationChangedMidDialStops) {
  Fixture f(false, [](FakeSession& s, std::uint64_t) -> Result<std::uint64_t> {
    s.Set(3, "connecting");  // someone else's open took the session meanwhile
    return 2;
  });
  f.Start();
  ASSERT_TRUE(f.Finished());
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"stopped", "none"}));
  EXPECT_EQ(f.cycle->generation.load(), 2u);
  EXPECT_EQ(f.session->Disconnected(), (std::vector<std::uint64_t>{3}));
}

// A manual cycle reports ready once its new generation connects, keeps supervising, and retries
// after a later transient loss of that generation.
TEST(ReconnectCycleTest, ManualCycleSupervisesAfterReady) {
  std::atomic<std::uint64_t> next{1};
  Fixture f(false, [&next](FakeSession& s, std::uint64_t) -> Result<std::uint64_t> {
    const std::uint64_t g = ++next;
    s.Set(g, "connected");
    return g;
  });
  f.Start();
  ASSERT_TRUE(f.session->WaitRetries(1));
  // The observation's 120 s timer is stopped once connected; wait until the cycle is ready.
  ASSERT_TRUE(Eventually([&] { return f.cycle->snapshot().state == "ready"; }));
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"ready", "none"}));
  f.session->Set(2, "failed", "KIV_RURI_TRANSPORT_LOST");
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(1), kWait));
  f.clock.Advance(seconds(1));
  ASSERT_TRUE(f.session->WaitRetries(2));
  EXPECT_EQ(f.session->RetriedGenerations(), (std::vector<std::uint64_t>{1, 2}));
}

// An automatic cycle whose new generation connects but whose surface never becomes ready gives
// up after 120 s with ("offline", "transportLost") and the generation is reported disconnected.
TEST(ReconnectCycleTest, AutomaticCycleGivesUpWhenTheSurfaceNeverReady) {
  for (bool canvas : {true, false}) {
    SCOPED_TRACE(canvas ? "canvas host never ready" : "no canvas host");
    Fixture f(true, [](FakeSession& s, std::uint64_t) -> Result<std::uint64_t> {
      s.Set(2, "connected");
      return 2;
    }, true);
    f.session->SetCanvas(canvas);
    f.Start();
    ASSERT_TRUE(f.session->WaitRetries(1));
    ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(120), kWait));
    f.clock.Advance(seconds(119));
    EXPECT_FALSE(f.cycle->done->Fired());
    f.clock.Advance(seconds(1));
    ASSERT_TRUE(f.Finished());
    EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"offline", "transportLost"}));
    EXPECT_EQ(f.session->Disconnected(), (std::vector<std::uint64_t>{2}));
  }
}

// An automatic cycle's attempt that does not connect in 120 s is cancelled; its "cancelled" end
// counts as a transport loss and is retried; the next generation's surface becomes ready.
TEST(ReconnectCycleTest, AutomaticCycleCancelsAStuckAttemptAndRetries) {
  std::atomic<int> calls{0};
  std::shared_ptr<reconnectAttempt> stuck;
  Fixture* fp = nullptr;
  Fixture f(true, [&](FakeSession& s, std::uint64_t) -> Result<std::uint64_t> {
    if (++calls == 1) {
      // Cancelling the open ends it: the generation fails as cancelled and the attempt is joined.
      stuck = std::make_shared<reconnectAttempt>(fp->cycle, [&s, &stuck] {
        s.Set(2, "failed", "cancelled");
        stuck->joined->Fire();
      });
      s.SetWork(stuck);
      s.Set(2, "connecting");
      return 2;
    }
    s.SetWork(nullptr);
    s.Set(3, "connected");
    return 3;
  }, true);
  fp = &f;
  f.session->SetCanvas(true, 3);
  f.Start();
  ASSERT_TRUE(f.session->WaitRetries(1));
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(120), kWait));
  f.clock.Advance(seconds(120));
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(1), kWait));  // retried as a transient loss
  EXPECT_TRUE(stuck->timedOut.load());
  EXPECT_TRUE(stuck->joined->Fired());
  f.clock.Advance(seconds(1));
  ASSERT_TRUE(f.Finished());
  EXPECT_EQ(f.cycle->snapshot(), (LinkRecovery{"ready", "none"}));
  EXPECT_EQ(f.session->RetriedGenerations(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(f.session->Disconnected().empty());
}

// The user's retry wakes an automatic cycle waiting out its back-off at once; at any other time
// the request is refused, so the Runtime would start a new cycle instead.
TEST(ReconnectCycleTest, RetryNowWakesOnlyAWaitingAutomaticCycle) {
  Fixture f(true, Transient, true);
  EXPECT_FALSE(f.cycle->requestRetryNow());  // not waiting
  f.Start();
  ASSERT_TRUE(f.session->WaitRetries(1));
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(seconds(1), kWait));
  ASSERT_TRUE(Eventually([&] { return f.cycle->waiting.load(); }));
  ASSERT_TRUE(f.cycle->requestRetryNow());
  ASSERT_TRUE(f.session->WaitRetries(2));
  const std::vector<MonoTime> times = f.session->RetryTimes();
  EXPECT_EQ(times[1], times[0]);  // no clock time passed

  Fixture manual(false, Transient);
  manual.Start();
  ASSERT_TRUE(manual.session->WaitRetries(1));
  ASSERT_TRUE(manual.clock.WaitForTimerDueIn(seconds(1), kWait));
  EXPECT_FALSE(manual.cycle->requestRetryNow());
}

}  // namespace
}  // namespace kiv::clients::streamsessions
