// Test helpers of the session manager: owners whose currency a test flips, factories over the
// scripted engine, and bounded waits for what the manager's tasks do.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/engine/engine_testing.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::sessions {

struct TestOwner {
  std::string document;
  uint64_t epoch = 1;
  std::shared_ptr<std::atomic<bool>> valid = std::make_shared<std::atomic<bool>>(true);

  Owner Get() const {
    return Owner{document, epoch, [v = valid] { return v->load(); }};
  }
};

// Spins (yielding) until pred holds; false after `limit` of real time. What the manager's own
// tasks do cannot be driven by the fake clock, only waited for.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Aborts the run with `message` on standard error when it is not destroyed within `limit` of
// real time: a stress test's deadlock fails instead of hanging.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* message)
      : thread_([this, limit, message] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "%s\n", message);
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Opens hand out scripted handles that the test can reach.
class HandleFactory {
 public:
  Factory Get() {
    return [this](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
          [this](const Context&) -> Result<std::shared_ptr<engine::Handle>> {
            auto h = std::make_shared<engine::ScriptedHandle>();
            std::lock_guard lock(mu_);
            handles_.push_back(h);
            return std::shared_ptr<engine::Handle>(h);
          }));
    };
  }
  std::shared_ptr<engine::ScriptedHandle> At(size_t i) {
    std::lock_guard lock(mu_);
    return i < handles_.size() ? handles_[i] : nullptr;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return handles_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<engine::ScriptedHandle>> handles_;
};

// A factory whose engine's Open waits until the attempt's context ends, then fails.
inline Factory BlockingFactory(std::shared_ptr<std::atomic<int>> running = nullptr) {
  return [running](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
    return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
        [running](const Context& ctx) -> Result<std::shared_ptr<engine::Handle>> {
          if (running) running->fetch_add(1);
          sync::Signal never;
          Status s = never.Wait(ctx);
          if (running) running->fetch_sub(1);
          return Fail(s.error());
        }));
  };
}

inline Factory FailingFactory(Error err) {
  return [err](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> { return Fail(err); };
}

}  // namespace kiv::clients::sessions
