// A hand-over with no buffer: a send completes only when a receiver takes the item, and a sender
// whose context ends before that withdraws its item, so nobody ever receives it afterwards.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/waiter.h"

namespace kiv::sync {

template <class T>
class Rendezvous final : public Waitable {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Offers value and waits until a receiver takes it. Ok once taken, even when ctx ends in the
  // same instant. Fails with the context's error (the item withdrawn, never delivered) when ctx
  // stops first, and with ErrQueueClosed when the rendezvous is or becomes closed.
  Status Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrQueueClosed());
    if (Status live = ctx.Check(); !live) return live;
    auto offer = offers_.insert(offers_.end(), Offer{std::move(value)});
    waiters_.NotifyAll();
    not_empty_.notify_one();
    Status taken = ctx.Wait(lock, taken_cv_, [&] { return offer->taken || closed_; });
    if (offer->taken) {
      offers_.erase(offer);
      return Ok();
    }
    offers_.erase(offer);
    if (!taken) return taken;
    return Fail(ErrQueueClosed());
  }

  // Waits for a sender and takes its item. Fails with ErrQueueClosed once closed, or with the
  // context's error when it stops first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    Status ready = ctx.Wait(lock, not_empty_, [&] { return closed_ || First() != nullptr; });
    if (!ready) return Fail(ready.error());
    if (closed_) return Fail(ErrQueueClosed());
    return Take(*First());
  }

  // The item of a waiting sender, if there is one; never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    Offer* first = closed_ ? nullptr : First();
    if (first == nullptr) return std::nullopt;
    return Take(*first);
  }

  // Fails every waiting and later sender with ErrQueueClosed (their items are never delivered)
  // and wakes every receiver. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiters_.NotifyAll();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Senders waiting with an item not yet taken.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Offer& o : offers_) n += o.taken ? 0 : 1;
    return n;
  }

  // Ready for Select when a sender waits or the rendezvous is closed. As with a queue, another
  // receiver (or the sender's withdrawal) may come first: follow it with TryReceive.
  bool AddWaiter(Waiter* w, size_t index) override {
    std::lock_guard lock(mu_);
    if (closed_ || First() != nullptr) return true;
    waiters_.Add(w, index);
    return false;
  }
  void RemoveWaiter(const Waiter* w) override {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

 private:
  struct Offer {
    std::optional<T> value;
    bool taken = false;
  };

  // Called with mu_ held.
  Offer* First() {
    for (Offer& o : offers_) {
      if (!o.taken) return &o;
    }
    return nullptr;
  }
  T Take(Offer& offer) {
    T value = std::move(*offer.value);
    offer.value.reset();
    offer.taken = true;
    taken_cv_.notify_all();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any taken_cv_;
  std::list<Offer> offers_;
  bool closed_ = false;
  WaiterList waiters_;
};

}  // namespace kiv::sync
