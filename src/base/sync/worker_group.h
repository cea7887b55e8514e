// A group of worker threads that share one stop: Close stops them and joins them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context/context.h"

namespace kiv::sync {

class WorkerGroup {
 public:
  // Workers get a child of `parent`: it stops on Close, or earlier with the parent.
  explicit WorkerGroup(const Context& parent = Context::Background());
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();  // Close()

  // Runs fn(ctx) on a thread of its own. False (and fn is not run) once Close has begun; throws
  // std::system_error (and holds nothing for it) when the thread cannot be started.
  bool Go(std::function<void(Context)> fn);
  // The workers the group holds: running ones and returned ones not yet reaped by a later Go.
  std::size_t Held() const;
  // Stops the workers' context and joins every worker. Idempotent; a concurrent second call
  // returns once the workers are joined. Must not be called from a worker.
  void Close();
  // The context the workers run under.
  const Context& context() const { return ctx_; }

 private:
  explicit WorkerGroup(std::pair<Context, Canceler> child);

  struct Worker {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  Context ctx_;
  Canceler cancel_;
  std::mutex close_mu_;  // serialises Close, taken before mu_
  mutable std::mutex mu_;
  bool closed_ = false;       // guarded by mu_
  std::list<Worker> workers_;  // guarded by mu_
};

}  // namespace kiv::sync
