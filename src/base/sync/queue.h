// A bounded multi-producer, multi-consumer queue whose blocking calls end with their Context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/waiter.h"

namespace kiv::sync {

// "queue closed": a send to a closed queue, or a receive from a closed and drained one.
const Error& ErrQueueClosed();

template <class T>
class BoundedQueue final : public Waitable {
 public:
  // Holds at most `capacity` items (at least one).
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues value unless the queue is full or closed; never blocks. The value is moved from
  // only when it is accepted.
  template <class U = T>
  bool TrySend(U&& value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::forward<U>(value));
    Added();
    return true;
  }

  // Waits for room. Fails with ErrQueueClosed when the queue is or becomes closed, or with the
  // context's error when it stops first.
  Status Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    Status room = ctx.Wait(lock, not_full_, [&] { return closed_ || items_.size() < capacity_; });
    if (!room) return room;
    if (closed_) return Fail(ErrQueueClosed());
    items_.push_back(std::move(value));
    Added();
    return Ok();
  }

  // Waits for an item. After Close, the queued items are still delivered in order; then
  // ErrQueueClosed. Fails with the context's error when it stops first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    Status ready = ctx.Wait(lock, not_empty_, [&] { return closed_ || !items_.empty(); });
    if (!ready) return Fail(ready.error());
    if (items_.empty()) return Fail(ErrQueueClosed());
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // An item if one is queued; never blocks (see Closed() to tell closed from empty).
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // Refuses further sends and wakes every blocked sender and receiver. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiters_.NotifyAll();
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

  // Ready for Select when a receive would not block: an item is queued or the queue is closed.
  bool AddWaiter(Waiter* w, size_t index) override {
    std::lock_guard lock(mu_);
    if (closed_ || !items_.empty()) return true;
    waiters_.Add(w, index);
    return false;
  }
  void RemoveWaiter(const Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

 private:
  // Called with mu_ held. Notifying under the lock lets a party that has just been woken
  // destroy the queue safely.
  void Added() {
    waiters_.NotifyAll();
    not_empty_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  WaiterList waiters_;
};

}  // namespace kiv::sync
