// The waiter mechanism behind Select: a wait for the first of several events registers one
// Waiter with each event source and blocks once, never polling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::sync {

// A one-shot latch that remembers which of several sources woke it first.
class Waiter {
 public:
  // Records `index` unless an earlier notification won; wakes WaitFired. True if this call won.
  bool Notify(size_t index);
  std::optional<size_t> Fired() const;
  // Blocks until some source has notified; the caller must have arranged that one will (Select
  // always registers the context's stop as one of the sources).
  size_t WaitFired();

 private:
  static constexpr size_t kNone = SIZE_MAX;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t fired_ = kNone;
};

// Something Select can wait on (a Signal, a BoundedQueue, ...).
class Waitable {
 public:
  // Registers w to be notified with `index` when this becomes ready. If it is ready already,
  // returns true and does not register.
  virtual bool AddWaiter(Waiter* w, size_t index) = 0;
  // Unregisters w. Once this returns, this source never touches w again.
  virtual void RemoveWaiter(const Waiter* w) = 0;

 protected:
  ~Waitable() = default;
};

// The registered waiters of one source, guarded by that source's own mutex: it notifies with
// the mutex held, which is what makes RemoveWaiter final. A Waiter's lock is a leaf lock.
class WaiterList {
 public:
  void Add(Waiter* w, size_t index) { entries_.emplace_back(w, index); }
  void Remove(const Waiter* w) {
    for (size_t i = 0; i < entries_.size();) {
      if (entries_[i].first == w) {
        entries_[i] = entries_.back();
        entries_.pop_back();
      } else {
        ++i;
      }
    }
  }
  void NotifyAll() const {
    for (const auto& [w, index] : entries_) w->Notify(index);
  }

 private:
  std::vector<std::pair<Waiter*, size_t>> entries_;
};

}  // namespace kiv::sync
