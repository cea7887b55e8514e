// The per-account sync scheduler and the pool that keeps one per account.
//
// One task per account decides when to pull and push: 5 s after the last local write while in
// the foreground, every 60 s while in the foreground, and at once on a return to the foreground
// or a sync request. A push runs as a compare-and-swap burst of at most three pull-then-push
// attempts. The task never talks to the service itself: it calls the account's SyncCycle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::clients::sync {

const Error& ErrSchedulerUnavailable();      // "sync scheduler unavailable"
const Error& ErrAccountWorkerUnavailable();  // "sync account worker unavailable"

inline constexpr Duration kPushDebounce = std::chrono::seconds(5);
inline constexpr Duration kPullInterval = std::chrono::seconds(60);
inline constexpr int kCASAttempts = 3;

// The account's sync operations.
class SyncCycle {
 public:
  virtual ~SyncCycle() = default;
  virtual Status Push(const Context& ctx) = 0;
  // Ready: a push may follow.
  virtual Result<bool> RefreshAndPull(const Context& ctx) = 0;
};

// What the scheduler binds to: the local sync repository's notifier of committed mutations.
class MutationNotifierSource {
 public:
  virtual ~MutationNotifierSource() = default;
  virtual Status SetMutationNotifier(std::function<void()> notifier) = 0;
};

// Runs the burst: pushed (true) only when a push went through.
Result<bool> runCASBurst(const Context* ctx, SyncCycle* cycle);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // The clock makes the timers (the system clock when none is given).
  static Result<std::shared_ptr<Scheduler>> NewScheduler(const Context* ctx, Clock* clock,
                                                         std::shared_ptr<SyncCycle> cycle);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Status Foreground();
  Status Background();
  Status LocalWrite();
  Status SyncNow();
  // Every committed library edit that recorded sync mutations signals a local write.
  Status Bind(MutationNotifierSource* repository);
  // Ends the task and waits for it; always succeeds.
  Status Close();

 private:
  Scheduler(std::pair<Context, Canceler> child, Clock& clock, std::shared_ptr<SyncCycle> cycle);
  Status signalLifecycle(bool foreground);
  Status signal(bool Scheduler::*flag);
  void OfferWake();
  void run();
  void RunSync();

  struct Signals {
    bool lifecycle_changed = false;
    bool desired_foreground = false;
    bool local_write = false;
    bool manual = false;
  };
  Signals takeSignals();
  void arm(bool push, Duration d);
  void drop(bool push);

  Context ctx_;
  Canceler cancel_;
  Clock& clock_;
  std::shared_ptr<SyncCycle> cycle_;

  std::mutex mu_;  // guards the five flags
  bool closed_ = false;
  bool desired_foreground_ = false;
  bool lifecycle_changed_ = false;
  bool local_write_ = false;
  bool manual_ = false;

  // The wake queue (capacity one) and the timers' expiries, waited on by the task; shared with
  // the timers' callbacks, which may outlive the scheduler.
  struct WakeState;
  std::shared_ptr<WakeState> wake_;

  // The task's own state.
  bool foreground_ = false;
  bool push_pending_ = false;
  uint64_t push_armed_ = 0;  // the number of the armed push timer; 0 when none
  uint64_t pull_armed_ = 0;
  uint64_t timer_numbers_ = 0;
  std::shared_ptr<Timer> push_timer_, pull_timer_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by done_mu_
  std::thread task_;
};

class WorkerPool {
 public:
  Result<std::shared_ptr<Scheduler>> Start(const Context* ctx, std::string_view account_key, Clock* clock,
                                           std::shared_ptr<SyncCycle> cycle);
  Status CloseAccount(std::string_view account_key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Scheduler>, std::less<>> workers_;
};

}  // namespace kiv::clients::sync
