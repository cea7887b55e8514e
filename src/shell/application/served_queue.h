// A bounded queue whose items the application's tasks serve, at most `limit` of them at once:
// its reader takes the next item off the queue only while fewer handlers run, and a handler that
// ends goes on with the next queued item itself, so a flood of items holds `limit` tasks, never
// one task an item. A producer waits while the queue is full (failing with its context's error
// when that ends first). A producer on the UI thread keeps the UI thread's dispatch running while
// it waits for room, as the handlers it waits for may wait for that thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "shell/application/dispatch.h"

namespace kiv::shell::application {

template <class T>
class ServedQueue {
 public:
  // `go` starts a task of the application; `handle` serves one item on it.
  ServedQueue(size_t capacity, size_t limit, std::function<void(std::function<void()>)> go, std::function<void(T&)> handle)
      : queue_(capacity), limit_(limit == 0 ? 1 : limit), go_(std::move(go)), handle_(std::move(handle)) {}
  ServedQueue(const ServedQueue&) = delete;
  ServedQueue& operator=(const ServedQueue&) = delete;

  // Starts the reader on a task of `tasks`; it ends with the tasks' context.
  void Start(sync::WorkerGroup& tasks) {
    tasks.Go([this](const kiv::Context& ctx) {
      for (;;) {
        {
          std::unique_lock lock(mu_);
          Status free = ctx.Wait(lock, cv_, [&] { return running_ < limit_; });
          if (!free) return;
        }
        auto item = queue_.Receive(ctx);
        if (!item) return;
        Taken();
        {
          std::lock_guard lock(mu_);
          ++running_;
        }
        go_([this, item = std::make_shared<T>(std::move(*item))]() mutable { Serve(std::move(*item)); });
      }
    });
  }

  Status Post(const kiv::Context& ctx, MainThreadDispatch& dispatch, T item) {
    platformApp* platform = dispatch.platform();
    if (platform == nullptr || !platform->isOnMainThread()) return queue_.Send(ctx, std::move(item));
    for (;;) {
      std::shared_ptr<sync::Signal> room;
      {
        std::lock_guard lock(mu_);
        if (!room_) room_ = std::make_shared<sync::Signal>();
        room = room_;
      }
      if (queue_.TrySend(std::move(item))) return Ok();
      if (queue_.Closed()) return Fail(sync::ErrQueueClosed());
      Status waited = dispatch.AwaitMainThreadSettlement(ctx, *room);
      if (!waited) return waited;
    }
  }

  // Handlers running now, and items waiting in the queue.
  size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  size_t Queued() const { return queue_.Size(); }
  size_t Capacity() const { return queue_.Capacity(); }
  size_t Limit() const { return limit_; }
  void Close() { queue_.Close(); }

 private:
  // Serves item, then the items still queued, on the calling task; frees its place at the end.
  void Serve(T item) {
    std::optional<T> next(std::move(item));
    while (next) {
      handle_(*next);
      next.reset();
      if (auto more = queue_.TryReceive()) {
        next.emplace(std::move(*more));
        Taken();
      }
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  // An item was taken off the queue: wakes a UI-thread producer waiting for room.
  void Taken() {
    std::lock_guard lock(mu_);
    if (!room_) return;
    room_->Fire();
    room_.reset();
  }

  sync::BoundedQueue<T> queue_;
  const size_t limit_;
  std::function<void(std::function<void()>)> go_;
  std::function<void(T&)> handle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t running_ = 0;                   // guarded by mu_
  std::shared_ptr<sync::Signal> room_;  // guarded by mu_; fired on a take
};

}  // namespace kiv::shell::application
