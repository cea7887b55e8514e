// A bounded queue whose items the application's tasks serve, in lanes: each item belongs to the
// lane its key names (a window's requests, say), and each lane has `capacity` places to wait in
// and `limit` handlers at once of its own, so that one lane's flood never holds up another's
// items. A handler that ends goes on with its lane's next waiting item itself, so a flood of
// items holds `limit` tasks, never one task an item. A producer waits while its lane's places are
// full (failing with its context's error when that ends first), except on the UI thread: the
// handlers may wait for that thread's loop (a request body is read there), so it never waits for
// room. Its items go behind the lane's places, in order, in a backlog that holds no task: a lane
// holds `capacity` waiting items and `limit` are served, however many the UI thread posts.
// Nothing is served before Start, nor after the tasks' context ended.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/worker_group.h"
#include "shell/application/dispatch.h"

namespace kiv::shell::application {

template <class T>
class ServedQueue {
 public:
  using Key = uint64_t;
  // `go` starts a task of the application (false, or an exception, when it cannot); `handle`
  // serves one item on it; `key` names an item's lane (none: one lane for every item).
  ServedQueue(size_t capacity, size_t limit, std::function<bool(std::function<void()>)> go, std::function<void(T&)> handle,
              std::function<Key(const T&)> key = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), limit_(limit == 0 ? 1 : limit), go_(std::move(go)), handle_(std::move(handle)),
        key_(std::move(key)) {}
  ServedQueue(const ServedQueue&) = delete;
  ServedQueue& operator=(const ServedQueue&) = delete;

  // Begins serving, under the tasks' context: the items posted before are served now.
  void Start(sync::WorkerGroup& tasks) {
    std::unique_lock lock(mu_);
    if (started_) return;
    started_ = true;
    ctx_ = tasks.context();
    cv_.notify_all();
    std::vector<Key> keys;
    for (const auto& [key, lane] : lanes_) keys.push_back(key);
    for (Key key : keys) Dispatch(lock, key);
  }

  // Puts the item last in its lane's line; off the UI thread it first waits for room there.
  Status Post(const kiv::Context& ctx, MainThreadDispatch& dispatch, T item) {
    platformApp* platform = dispatch.platform();
    const bool ui = platform != nullptr && platform->isOnMainThread();
    const Key key = KeyOf(item);
    std::unique_lock lock(mu_);
    // Items whose handler could not be started wait in the lane: try them first, so that a
    // producer never waits for room that only their handlers would make.
    Dispatch(lock, key);
    if (!ui) {
      Status room = ctx.Wait(lock, cv_, [&] {
        auto lane = lanes_.find(key);
        return closed_ || lane == lanes_.end() || lane->second.waiting.size() < capacity_;
      });
      if (!room) return room;
    } else if (ctx.Done()) {
      return Fail(*ctx.Err());
    }
    if (closed_) return Fail(sync::ErrQueueClosed());
    return Place(lock, key, std::move(item), false);
  }

  // Puts the item first in its lane's line, never waiting for room: it is the next one served.
  Status PostFirst(T item) {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(sync::ErrQueueClosed());
    return Place(lock, KeyOf(item), std::move(item), true);
  }

  // Takes out of its lane the first waiting item of lane `key` that `match` accepts; it is never
  // served then.
  std::optional<T> Take(Key key, const std::function<bool(const T&)>& match) {
    std::lock_guard lock(mu_);
    auto lane = lanes_.find(key);
    if (lane == lanes_.end()) return std::nullopt;
    for (auto it = lane->second.waiting.begin(); it != lane->second.waiting.end(); ++it) {
      if (!match(*it)) continue;
      std::optional<T> taken(std::move(*it));
      lane->second.waiting.erase(it);
      Prune(lane);
      cv_.notify_all();
      return taken;
    }
    return std::nullopt;
  }

  // Handlers running now, items waiting in their lanes' places, and items the UI thread posted
  // beyond those places.
  size_t Running() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, lane] : lanes_) n += lane.running;
    return n;
  }
  size_t Queued() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, lane] : lanes_) n += std::min(lane.waiting.size(), capacity_);
    return n;
  }
  size_t Backlogged() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [key, lane] : lanes_) n += lane.waiting.size() > capacity_ ? lane.waiting.size() - capacity_ : 0;
    return n;
  }
  // Lanes held now: a lane with nothing waiting and nothing served is let go.
  size_t LanesHeld() const {
    std::lock_guard lock(mu_);
    return lanes_.size();
  }
  size_t Capacity() const { return capacity_; }
  size_t Limit() const { return limit_; }
  // Refuses every later post; what waits stays unserved.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  struct Lane {
    std::deque<T> waiting;
    size_t running = 0;
  };
  using Lanes = std::map<Key, Lane>;

  Key KeyOf(const T& item) const { return key_ ? key_(item) : 0; }

  // Puts the item in the lane's line and serves the line's first items while the lane has free
  // handlers.
  Status Place(std::unique_lock<std::mutex>& lock, Key key, T item, bool first) {
    Lane& lane = lanes_[key];
    if (first) {
      lane.waiting.push_front(std::move(item));
    } else {
      lane.waiting.push_back(std::move(item));
    }
    Dispatch(lock, key);
    return Ok();
  }

  // Starts a handler for each first item of the lane it has room for. An item whose handler
  // cannot be started goes back first in its line, its handler's place free again: it is served
  // when the lane next moves (a later post), never lost.
  void Dispatch(std::unique_lock<std::mutex>& lock, Key key) {
    while (true) {
      auto lane = lanes_.find(key);
      if (lane == lanes_.end() || !started_ || ctx_.Done() || lane->second.running >= limit_ ||
          lane->second.waiting.empty()) {
        return;
      }
      ++lane->second.running;
      T item = std::move(lane->second.waiting.front());
      lane->second.waiting.pop_front();
      lock.unlock();
      const bool started = Launch(key, item);
      lock.lock();
      if (!started) {
        lane = lanes_.find(key);  // held: a handler's place is counted in it
        --lane->second.running;
        lane->second.waiting.push_front(std::move(item));
        cv_.notify_all();
        return;
      }
    }
  }

  // Starts a task serving the item; false, with the item given back, when the tasks refuse it or
  // no task can be made.
  bool Launch(Key key, T& item) {
    auto held = std::make_shared<T>(std::move(item));
    bool started = false;
    try {
      started = go_([this, key, held] { Serve(key, std::move(*held)); });
    } catch (const std::exception&) {
      started = false;
    }
    if (!started) item = std::move(*held);
    return started;
  }

  // Serves item, then its lane's waiting items, on the calling task; frees its handler at the
  // end. Items are let go outside the lock: letting a request go may wait for the UI thread.
  void Serve(Key key, T item) {
    std::optional<T> next(std::move(item));
    while (next) {
      handle_(*next);
      next.reset();
      std::lock_guard lock(mu_);
      auto lane = lanes_.find(key);
      if (lane == lanes_.end()) break;
      if (!lane->second.waiting.empty() && !ctx_.Done()) {
        next.emplace(std::move(lane->second.waiting.front()));
        lane->second.waiting.pop_front();
      } else {
        --lane->second.running;
        Prune(lane);
      }
      cv_.notify_all();
    }
  }

  // A lane with nothing waiting and nothing served goes.
  void Prune(typename Lanes::iterator lane) {
    if (lane->second.running == 0 && lane->second.waiting.empty()) lanes_.erase(lane);
  }

  const size_t capacity_;
  const size_t limit_;
  std::function<bool(std::function<void()>)> go_;
  std::function<void(T&)> handle_;
  std::function<Key(const T&)> key_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Lanes lanes_;                              // guarded by mu_
  bool started_ = false;                     // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  kiv::Context ctx_ = Context::Background();  // guarded by mu_; the tasks' context once started
};

}  // namespace kiv::shell::application
