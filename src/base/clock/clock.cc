#include "base/clock/clock.h"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock/timer_set.h"

namespace kiv {
namespace clock_internal {

namespace {

// The handle given to callers. It refers to the set weakly, so a handle outliving its clock
// (a FakeClock destroyed at the end of a test) stops nothing and does no harm.
class SetTimer final : public Timer {
 public:
  SetTimer(std::weak_ptr<TimerSet> set, TimerSet::Key key) : set_(std::move(set)), key_(key) {}
  bool Stop() override {
    auto set = set_.lock();
    return set && set->Remove(key_);
  }

 private:
  std::weak_ptr<TimerSet> set_;
  TimerSet::Key key_;
};

}  // namespace

std::shared_ptr<Timer> TimerSet::Add(const std::shared_ptr<TimerSet>& self, MonoTime when,
                                     std::function<void()> fn) {
  Key key;
  {
    std::lock_guard lock(self->mu);
    key = self->AddLocked(when, std::move(fn));
  }
  self->changed.notify_all();
  return Handle(self, key);
}

TimerSet::Key TimerSet::AddLocked(MonoTime when, std::function<void()> fn) {
  Key key{when, next_seq++};
  entries.emplace(key, std::move(fn));
  return key;
}

std::shared_ptr<Timer> TimerSet::Handle(const std::shared_ptr<TimerSet>& self, Key key) {
  return std::make_shared<SetTimer>(self, key);
}

bool TimerSet::Remove(Key key) {
  std::function<void()> fn;  // destroyed after the lock is released
  {
    std::lock_guard lock(mu);
    auto it = entries.find(key);
    if (it == entries.end()) return false;
    fn = std::move(it->second);
    entries.erase(it);
  }
  changed.notify_all();
  return true;
}

}  // namespace clock_internal

using clock_internal::TimerSet;

namespace {

int64_t ReadClock(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One timer thread for the process. The state is never destroyed: timers may be armed and
// stopped from static destructors and from threads still running at exit.
//
// Fork-safe: a child keeps only the thread that forked, so it starts with an empty timer set
// of its own and starts its own timer thread on first use. The parent's armed timers stay behind
// (their callbacks belong to threads the child does not have).
class RealClock final : public Clock {
 public:
  RealClock() : set_(std::make_shared<TimerSet>()) { MakeSpareLocked(); }

  Time Now() const override { return Time::FromUnixNanos(ReadClock(CLOCK_REALTIME)); }
  MonoTime Monotonic() const override { return MonoTime::FromNanos(ReadClock(CLOCK_MONOTONIC)); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    std::shared_ptr<TimerSet> set;
    {
      std::lock_guard lock(start_mu_);
      if (!started_) {
        started_ = true;
        std::thread([this, s = set_] { Run(s); }).detach();
      }
      MakeSpareLocked();
      set = set_;
    }
    if (d < Duration::zero()) d = Duration::zero();
    return TimerSet::Add(set, Monotonic() + d, std::move(fn));
  }

  // Fork handlers: the state is held still across the fork and renewed in the child. The child's
  // handler allocates nothing: it runs before a sanitizer's allocator is released in the child,
  // and a lock of it held by another thread at the fork is never released there. What it needs
  // (the fresh set, and a holder for the parent's) is made beforehand, outside any fork.
  void BeforeFork() {
    start_mu_.lock();
    set_->mu.lock();
  }
  void AfterForkInParent() {
    set_->mu.unlock();
    start_mu_.unlock();
  }
  void AfterForkInChild() {
    set_->mu.unlock();
    // Without a spare, nothing has used the clock since this process's own start (or fork): the
    // set is still the fresh one and has no thread, so it is kept.
    if (spare_) {
      // Left behind on purpose: destroying the parent's callbacks here could run code that
      // expects the parent's threads.
      *grave_ = std::move(set_);
      grave_ = nullptr;
      set_ = std::move(spare_);
    }
    started_ = false;
    start_mu_.unlock();
  }

 private:
  // With start_mu_ held (or before any thread can see the clock).
  void MakeSpareLocked() {
    if (spare_) return;
    spare_ = std::make_shared<TimerSet>();
    grave_ = new std::shared_ptr<TimerSet>();
  }

  void Run(const std::shared_ptr<TimerSet>& set) {
    std::unique_lock lock(set->mu);
    for (;;) {
      if (set->entries.empty()) {
        set->changed.wait(lock);
        continue;
      }
      auto it = set->entries.begin();
      MonoTime when = it->first.when;
      if (Monotonic() < when) {
        // steady_clock reads CLOCK_MONOTONIC, the same epoch as Monotonic().
        std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(when.Nanos())};
        set->changed.wait_until(lock, until);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      set->entries.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex start_mu_;  // before set_->mu
  std::shared_ptr<TimerSet> set_;
  bool started_ = false;
  // Made ahead for the next fork's child: its fresh set, and where the parent's set is left.
  std::shared_ptr<TimerSet> spare_;
  std::shared_ptr<TimerSet>* grave_ = nullptr;
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = [] {
    RealClock* c = new RealClock();
    pthread_atfork([] { static_cast<RealClock&>(SystemClock()).BeforeFork(); },
                   [] { static_cast<RealClock&>(SystemClock()).AfterForkInParent(); },
                   [] { static_cast<RealClock&>(SystemClock()).AfterForkInChild(); });
    return c;
  }();
  return *clock;
}

// ---- FakeClock

struct FakeClock::State {
  std::shared_ptr<TimerSet> set = std::make_shared<TimerSet>();
  // Guarded by set->mu.
  Time wall;
  MonoTime mono;
};

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  state_->mono = MonoTime::FromNanos(1'000'000'000);
}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lock(state_->set->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(state_->set->mu);
  return state_->mono;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  if (d < Duration::zero()) d = Duration::zero();
  const std::shared_ptr<TimerSet>& set = state_->set;
  TimerSet::Key key;
  {
    // The time is read and the timer armed under one lock: an Advance in between would move
    // past the deadline without seeing the timer, leaving it due but unrun.
    std::lock_guard lock(set->mu);
    key = set->AddLocked(state_->mono + d, std::move(fn));
  }
  set->changed.notify_all();
  return TimerSet::Handle(set, key);
}

void FakeClock::Advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  TimerSet& set = *state_->set;
  std::unique_lock lock(set.mu);
  const MonoTime target = state_->mono + d;
  auto move_to = [&](MonoTime t) {
    if (t <= state_->mono) return;
    state_->wall = state_->wall + (t - state_->mono);
    state_->mono = t;
  };
  for (;;) {
    auto it = set.entries.begin();
    if (it == set.entries.end() || it->first.when > target) break;
    // Each callback runs at its own time, so it sees Now() at its deadline.
    move_to(it->first.when);
    std::function<void()> fn = std::move(it->second);
    set.entries.erase(it);
    lock.unlock();
    set.changed.notify_all();
    fn();
    fn = nullptr;
    lock.lock();
  }
  move_to(target);
}

void FakeClock::SetWallTime(Time t) {
  std::lock_guard lock(state_->set->mu);
  state_->wall = t;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(state_->set->mu);
  return state_->set->entries.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) const {
  TimerSet& set = *state_->set;
  std::unique_lock lock(set.mu);
  return set.changed.wait_for(lock, limit, [&] { return set.entries.size() >= n; });
}

bool FakeClock::WaitForTimerDueIn(Duration d, std::chrono::milliseconds limit) const {
  TimerSet& set = *state_->set;
  std::unique_lock lock(set.mu);
  return set.changed.wait_for(lock, limit, [&] {
    const MonoTime when = state_->mono + d;
    for (const auto& [key, fn] : set.entries) {
      if (key.when == when) return true;
      if (when < key.when) break;
    }
    return false;
  });
}

}  // namespace kiv
