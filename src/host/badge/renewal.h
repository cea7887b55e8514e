// The schedule of the badge's visibility proofs: a renewal every 750 ms after the first proof
// (sequence 1), one at a time. A tick that comes while a renewal runs is served when it ends;
// further ticks missed meanwhile are dropped. The first failed renewal ends the program; the end
// of the run context ends the loop quietly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::badge {

inline constexpr Duration kRenewalInterval = std::chrono::milliseconds(750);

enum class RenewalState {
  kWaiting,              // no renewal running
  kRenewing,             // one renewal running
  kRenewingTickPending,  // one running, and a tick to serve when it ends
  kEnded,                // after a failure or the end of the run context
};

enum class RenewalEvent { kTick, kSucceeded, kFailed, kRunEnded };

enum class RenewalAction {
  kNone,
  kStartRenewal,  // run a renewal with the schedule's (incremented) sequence number
  kEndProgram,    // report the failure, cancel the run, close the badge and end the application
  kEndQuietly,    // stop the ticker; nothing else
};

struct RenewalSchedule {
  RenewalState state = RenewalState::kWaiting;
  uint64_t sequence = 1;  // the first proof's number; each renewal takes the next
};

// The one transition function of the schedule.
RenewalAction NextRenewal(RenewalSchedule& schedule, RenewalEvent event);

// The loop: a ticker on the clock feeding the schedule, and a task that runs each renewal.
class RenewalLoop {
 public:
  // renew(run, sequence) does one renewal; failed(err) ends the program after the first failed one.
  using Renew = std::function<Status(const Context& run, uint64_t sequence)>;
  using Failed = std::function<void(const Error& err)>;

  RenewalLoop(Clock& clock, Context run, Renew renew, Failed failed);
  ~RenewalLoop();  // waits for the task
  RenewalLoop(const RenewalLoop&) = delete;
  RenewalLoop& operator=(const RenewalLoop&) = delete;

  // Waits until the loop has ended (a failure or the end of the run context).
  void Wait();

 private:
  void Feed(RenewalEvent event);
  void Arm();
  void Tick();
  void Serve();

  // What a ticker callback reaches the loop through: cleared (under its lock) before the loop
  // goes, so a callback that fires late, or runs while the loop ends, finds no loop.
  struct TickerGuard {
    std::mutex mu;
    RenewalLoop* loop = nullptr;
  };

  Clock& clock_;
  Context run_;
  Renew renew_;
  Failed failed_;
  std::mutex mu_;
  std::condition_variable cv_;
  RenewalSchedule schedule_;
  bool start_ = false;
  bool ended_ = false;
  bool finished_ = false;  // the task has returned, the failure reported
  std::shared_ptr<TickerGuard> guard_;
  std::shared_ptr<Timer> ticker_;
  MonoTime next_tick_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_run_end_;
  std::thread task_;
};

}  // namespace kiv::host::badge
