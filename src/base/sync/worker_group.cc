#include "base/sync/worker_group.h"

#include <utility>

namespace kiv::sync {

namespace {
std::pair<Context, Canceler> Child(const Context& parent) { return WithCancel(parent); }
}  // namespace

WorkerGroup::WorkerGroup(const Context& parent) : WorkerGroup(Child(parent)) {}

WorkerGroup::WorkerGroup(std::pair<Context, Canceler> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

WorkerGroup::~WorkerGroup() { Close(); }

bool WorkerGroup::Go(std::function<void(Context)> fn) {
  std::list<Worker> finished;  // joined outside the lock
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Reap workers that have returned, so a long-lived group does not accumulate threads.
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->finished.load(std::memory_order_acquire)) finished.splice(finished.end(), workers_, it);
    it = next;
  }
  Worker& w = workers_.emplace_back();
  try {
    w.thread = std::jthread([fn = std::move(fn), ctx = ctx_, &done = w.finished] {
      fn(ctx);
      done.store(true, std::memory_order_release);
    });
  } catch (...) {
    // No thread was started: the record goes, or it would never be reaped.
    workers_.pop_back();
    throw;
  }
  return true;
}

std::size_t WorkerGroup::Held() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerGroup::Close() {
  std::lock_guard close_lock(close_mu_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  cancel_();
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace kiv::sync
