#include "clients/sync/scheduler.h"

#include <utility>

#include "clients/sync/errors.h"

namespace kiv::clients::sync {

KIV_DEFINE_SENTINEL(ErrSchedulerUnavailable, "sync scheduler unavailable")
KIV_DEFINE_SENTINEL(ErrAccountWorkerUnavailable, "sync account worker unavailable")

struct Scheduler::WakeState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false;         // guarded by mu
  uint64_t push_fired = 0;   // guarded by mu: the number of the push timer that fired last
  uint64_t pull_fired = 0;   // guarded by mu
};

Result<bool> runCASBurst(const Context* ctx, SyncCycle* cycle) {
  if (!ctx || !cycle) return Fail(ErrAccountWorkerUnavailable());
  for (int attempt = 1; attempt <= kCASAttempts; ++attempt) {
    auto ready = cycle->RefreshAndPull(*ctx);
    if (!ready) return Fail(ready.error());
    if (!*ready) return false;
    Status pushed = cycle->Push(*ctx);
    if (pushed) return true;
    if (!Is(pushed.error(), ErrRevisionConflict()) || attempt == kCASAttempts) return Fail(pushed.error());
  }
  return false;
}

Result<std::shared_ptr<Scheduler>> Scheduler::NewScheduler(const Context* ctx, Clock* clock,
                                                           std::shared_ptr<SyncCycle> cycle) {
  if (!ctx || !cycle) return Fail(ErrSchedulerUnavailable());
  std::shared_ptr<Scheduler> s(new Scheduler(WithCancel(*ctx), clock ? *clock : SystemClock(), std::move(cycle)));
  s->task_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

Scheduler::Scheduler(std::pair<Context, Canceler> child, Clock& clock, std::shared_ptr<SyncCycle> cycle)
    : ctx_(child.first),
      cancel_(std::move(child.second)),
      clock_(clock),
      cycle_(std::move(cycle)),
      wake_(std::make_shared<WakeState>()) {}

Scheduler::~Scheduler() {
  (void)Close();
  if (task_.joinable()) task_.join();
}

Status Scheduler::signal(bool Scheduler::*flag) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrSchedulerUnavailable());
    this->*flag = true;
  }
  OfferWake();
  return Ok();
}

Status Scheduler::LocalWrite() { return signal(&Scheduler::local_write_); }
Status Scheduler::SyncNow() { return signal(&Scheduler::manual_); }
Status Scheduler::Foreground() { return signalLifecycle(true); }
Status Scheduler::Background() { return signalLifecycle(false); }

Status Scheduler::Bind(MutationNotifierSource* repository) {
  if (!repository) return Fail(ErrSchedulerUnavailable());
  std::weak_ptr<Scheduler> weak = weak_from_this();
  return repository->SetMutationNotifier([weak] {
    if (auto s = weak.lock()) (void)s->LocalWrite();
  });
}

Status Scheduler::signalLifecycle(bool foreground) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrSchedulerUnavailable());
    desired_foreground_ = foreground;
    lifecycle_changed_ = true;
  }
  OfferWake();
  return Ok();
}

void Scheduler::OfferWake() {
  // A wake already queued absorbs this one: the flags carry what happened.
  {
    std::lock_guard lock(wake_->mu);
    wake_->wake = true;
  }
  wake_->cv.notify_all();
}

Scheduler::Signals Scheduler::takeSignals() {
  std::lock_guard lock(mu_);
  Signals s{lifecycle_changed_, desired_foreground_, local_write_, manual_};
  lifecycle_changed_ = false;
  local_write_ = false;
  manual_ = false;
  return s;
}

void Scheduler::arm(bool push, Duration d) {
  drop(push);
  const uint64_t number = ++timer_numbers_;
  std::weak_ptr<WakeState> weak = wake_;
  auto timer = clock_.AfterFunc(d, [weak, push, number] {
    auto w = weak.lock();
    if (!w) return;
    {
      std::lock_guard lock(w->mu);
      (push ? w->push_fired : w->pull_fired) = number;
    }
    w->cv.notify_all();
  });
  if (push) {
    push_armed_ = number;
    push_timer_ = std::move(timer);
  } else {
    pull_armed_ = number;
    pull_timer_ = std::move(timer);
  }
}

void Scheduler::drop(bool push) {
  // A dropped timer's number is never armed again, so an expiry that raced the stop is ignored.
  std::shared_ptr<Timer>& timer = push ? push_timer_ : pull_timer_;
  if (timer) timer->Stop();
  timer.reset();
  (push ? push_armed_ : pull_armed_) = 0;
}

void Scheduler::RunSync() {
  if (push_pending_) {
    auto pushed = runCASBurst(&ctx_, cycle_.get());
    if (pushed && *pushed) push_pending_ = false;
  } else {
    (void)cycle_->RefreshAndPull(ctx_);
  }
  if (foreground_ && pull_armed_ == 0) arm(false, kPullInterval);
}

void Scheduler::run() {
  enum class Event { kPush, kPull, kWake, kEnd };
  for (;;) {
    Event event = Event::kEnd;
    {
      std::unique_lock lock(wake_->mu);
      auto ready = [&] {
        if (push_armed_ != 0 && wake_->push_fired == push_armed_) {
          event = Event::kPush;
        } else if (pull_armed_ != 0 && wake_->pull_fired == pull_armed_) {
          event = Event::kPull;
        } else if (wake_->wake) {
          event = Event::kWake;
          wake_->wake = false;
        } else {
          return false;
        }
        return true;
      };
      if (!wake_->cv.wait(lock, ctx_.StopToken(), ready)) event = Event::kEnd;
    }
    if (ctx_.Done()) event = Event::kEnd;
    if (event == Event::kEnd) break;
    switch (event) {
      case Event::kPush:
        push_armed_ = 0;
        push_timer_.reset();
        if (foreground_) RunSync();
        break;
      case Event::kPull:
        pull_armed_ = 0;
        pull_timer_.reset();
        if (foreground_) RunSync();
        break;
      case Event::kWake: {
        const Signals s = takeSignals();
        if (s.lifecycle_changed) {
          foreground_ = s.desired_foreground;
          drop(true);
          drop(false);
        }
        if (s.local_write) {
          if (foreground_) arm(true, kPushDebounce);
          push_pending_ = true;
        }
        if (s.manual || (s.lifecycle_changed && s.desired_foreground)) RunSync();
        break;
      }
      case Event::kEnd:
        break;
    }
  }
  drop(true);
  drop(false);
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

Status Scheduler::Close() {
  {
    std::lock_guard lock(mu_);
    const bool already = closed_;
    closed_ = true;
    if (!already) cancel_();
  }
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
  return Ok();
}

namespace {

bool AccountKeyShape(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<Scheduler>> WorkerPool::Start(const Context* ctx, std::string_view account_key, Clock* clock,
                                                     std::shared_ptr<SyncCycle> cycle) {
  if (!AccountKeyShape(account_key) || !ctx || !cycle) return Fail(ErrAccountWorkerUnavailable());
  std::lock_guard lock(mu_);
  if (workers_.find(account_key) != workers_.end()) return Fail(ErrAccountWorkerUnavailable());
  auto s = Scheduler::NewScheduler(ctx, clock, std::move(cycle));
  if (!s) return Fail(ErrAccountWorkerUnavailable());
  workers_.emplace(std::string(account_key), *s);
  return *s;
}

Status WorkerPool::CloseAccount(std::string_view account_key) {
  if (!AccountKeyShape(account_key)) return Fail(ErrAccountWorkerUnavailable());
  std::lock_guard lock(mu_);
  auto it = workers_.find(account_key);
  if (it == workers_.end()) return Fail(ErrAccountWorkerUnavailable());
  (void)it->second->Close();
  workers_.erase(it);
  return Ok();
}

}  // namespace kiv::clients::sync
