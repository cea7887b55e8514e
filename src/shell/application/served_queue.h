// A bounded queue whose items the application's tasks serve, at most `limit` of them at once:
// its reader takes the next item off the queue only while fewer handlers run, and a handler that
// ends goes on with the next queued item itself, so a flood of items holds `limit` tasks, never
// one task an item. A producer waits while the queue is full (failing with its context's error
// when that ends first), except on the UI thread: the handlers may wait for that thread's loop
// (a request body is read there), so it never waits for room. Its items go behind the queue, in
// order, in a backlog that holds no task, and each take from the queue moves the backlog's first
// item into the freed place: the queue holds `capacity` items and `limit` are served, however
// many the UI thread posts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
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
    if (ctx.Done()) return Fail(*ctx.Err());
    std::lock_guard lock(mu_);
    if (queue_.Closed()) return Fail(sync::ErrQueueClosed());
    if (backlog_.empty() && queue_.TrySend(std::move(item))) return Ok();
    backlog_.push_back(std::move(item));
    return Ok();
  }

  // Handlers running now, and items waiting in the queue.
  size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  size_t Queued() const { return queue_.Size(); }
  // Items the UI thread posted while the queue was full, not yet in the queue.
  size_t Backlogged() const {
    std::lock_guard lock(mu_);
    return backlog_.size();
  }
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

  // An item was taken off the queue: the backlog's first items take the room.
  void Taken() {
    std::lock_guard lock(mu_);
    while (!backlog_.empty() && queue_.TrySend(std::move(backlog_.front()))) backlog_.pop_front();
  }

  sync::BoundedQueue<T> queue_;
  const size_t limit_;
  std::function<void(std::function<void()>)> go_;
  std::function<void(T&)> handle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t running_ = 0;   // guarded by mu_
  std::deque<T> backlog_;  // guarded by mu_; only the UI thread adds to it
};

}  // namespace kiv::shell::application
