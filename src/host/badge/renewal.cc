#include "host/badge/renewal.h"

namespace kiv::host::badge {

RenewalAction NextRenewal(RenewalSchedule& s, RenewalEvent event) {
  using A = RenewalAction;
  using E = RenewalEvent;
  using S = RenewalState;
  if (s.state == S::kEnded) return A::kNone;
  switch (event) {
    case E::kRunEnded:
      s.state = S::kEnded;
      return A::kEndQuietly;
    case E::kTick:
      if (s.state == S::kWaiting) {
        s.state = S::kRenewing;
        ++s.sequence;
        return A::kStartRenewal;
      }
      s.state = S::kRenewingTickPending;  // a second missed tick is dropped
      return A::kNone;
    case E::kSucceeded:
      if (s.state == S::kRenewing) {
        s.state = S::kWaiting;
        return A::kNone;
      }
      if (s.state == S::kRenewingTickPending) {
        s.state = S::kRenewing;
        ++s.sequence;
        return A::kStartRenewal;
      }
      return A::kNone;  // no renewal was running
    case E::kFailed:
      if (s.state == S::kWaiting) return A::kNone;
      s.state = S::kEnded;
      return A::kEndProgram;
  }
  return A::kNone;
}

RenewalLoop::RenewalLoop(Clock& clock, Context run, Renew renew, Failed failed)
    : clock_(clock),
      run_(std::move(run)),
      renew_(std::move(renew)),
      failed_(std::move(failed)),
      guard_(std::make_shared<TickerGuard>()) {
  guard_->loop = this;
  next_tick_ = clock_.Monotonic();
  {
    std::lock_guard lock(mu_);
    Arm();
  }
  task_ = std::thread([this] { Serve(); });
  on_run_end_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      run_.StopToken(), std::function<void()>([this] { Feed(RenewalEvent::kRunEnded); }));
  if (run_.Err()) Feed(RenewalEvent::kRunEnded);
}

RenewalLoop::~RenewalLoop() {
  {
    std::lock_guard lock(guard_->mu);  // waits for a tick being served
    guard_->loop = nullptr;
  }
  Feed(RenewalEvent::kRunEnded);
  on_run_end_.reset();
  if (task_.joinable()) task_.join();
  std::shared_ptr<Timer> ticker;
  {
    std::lock_guard lock(mu_);
    ticker = std::move(ticker_);
  }
  if (ticker) ticker->Stop();
}

// The ticker keeps its phase: each tick is due 750 ms after the last one was due. Ticks a late
// callback has already missed are dropped, so the next one always lies ahead (and the clock never
// runs it inside this call).
void RenewalLoop::Arm() {
  const MonoTime now = clock_.Monotonic();
  do {
    next_tick_ = next_tick_ + kRenewalInterval;
  } while (next_tick_ <= now);
  const Duration wait = next_tick_ - now;
  ticker_ = clock_.AfterFunc(wait, [guard = guard_] {
    std::lock_guard lock(guard->mu);
    if (guard->loop != nullptr) guard->loop->Tick();
  });
}

void RenewalLoop::Tick() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    Arm();
  }
  Feed(RenewalEvent::kTick);
}

void RenewalLoop::Feed(RenewalEvent event) {
  std::shared_ptr<Timer> stop;
  {
    std::lock_guard lock(mu_);
    switch (NextRenewal(schedule_, event)) {
      case RenewalAction::kStartRenewal:
        start_ = true;
        break;
      case RenewalAction::kEndProgram:
      case RenewalAction::kEndQuietly:
        ended_ = true;
        stop = ticker_;
        break;
      case RenewalAction::kNone:
        break;
    }
  }
  if (stop) stop->Stop();
  cv_.notify_all();
}

void RenewalLoop::Serve() {
  for (;;) {
    uint64_t sequence = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return start_ || ended_; });
      if (ended_) break;
      start_ = false;
      sequence = schedule_.sequence;
    }
    Status done = renew_(run_, sequence);
    bool end_program = false;
    std::shared_ptr<Timer> ticker;
    {
      std::lock_guard lock(mu_);
      const RenewalAction action = NextRenewal(schedule_, done ? RenewalEvent::kSucceeded : RenewalEvent::kFailed);
      if (action == RenewalAction::kStartRenewal) start_ = true;
      if (action == RenewalAction::kEndProgram) {
        ended_ = true;
        end_program = true;
        ticker = ticker_;
      }
    }
    if (end_program) {
      if (ticker) ticker->Stop();
      failed_(done.error());
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void RenewalLoop::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return finished_; });
}

}  // namespace kiv::host::badge
