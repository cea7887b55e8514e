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

#include <gtest/gtest.h>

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

// Opens hand out scripted handles that the test can reach. While opens are held, an open waits
// until they are released (then hands out its handle) or its attempt's context ends (then fails).
class HandleFactory {
 public:
  Factory Get() {
    return [this](const Context&) -> Result<std::shared_ptr<engine::SessionEngine>> {
      return std::shared_ptr<engine::SessionEngine>(std::make_shared<engine::ScriptedEngine>(
          [this](const Context& ctx) -> Result<std::shared_ptr<engine::Handle>> {
            std::shared_ptr<sync::Signal> gate;
            {
              std::lock_guard lock(mu_);
              gate = gate_;
            }
            if (gate) {
              waiting_.fetch_add(1);
              Status s = gate->Wait(ctx);
              waiting_.fetch_sub(1);
              if (!s) return Fail(s.error());
            }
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
  void HoldOpens() {
    std::lock_guard lock(mu_);
    gate_ = std::make_shared<sync::Signal>();
  }
  void ReleaseOpens() {
    std::lock_guard lock(mu_);
    if (gate_) gate_->Fire();
    gate_.reset();
  }
  // Opens waiting while held.
  int Waiting() const { return waiting_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<engine::ScriptedHandle>> handles_;
  std::shared_ptr<sync::Signal> gate_;
  std::atomic<int> waiting_{0};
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

// A manager on a fake clock with one owner and a handle factory.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override { Make(0, 0, 0); }
  void Make(int64_t max_sessions, int64_t control, int64_t timeout) {
    m.reset();
    m = Manager::NewManager(max_sessions, control, timeout, clock);
  }
  Result<ConnectResult> Connect(const TestOwner& o, const std::string& op, Factory f) {
    return m->Connect(ctx, ConnectRequest{o.Get(), op, std::move(f)});
  }
  std::string StateOf(const std::string& id) {
    auto s = m->Snapshot(id);
    return s ? s->State : "";
  }
  bool WaitState(const std::string& id, std::string_view state) {
    return Eventually([&] { return StateOf(id) == state; });
  }
  // Connects one session of `o` through `handles` and returns its connected handle.
  std::shared_ptr<engine::ScriptedHandle> ConnectOne(const TestOwner& o, const std::string& op,
                                                     std::string* id = nullptr) {
    const size_t before = handles.Count();
    auto r = Connect(o, op, handles.Get());
    if (!r || !WaitState(r->ID, "connected")) return nullptr;
    if (id != nullptr) *id = r->ID;
    return handles.At(before);
  }
  // Closes retired handle `resource` again for the owner it was retired from.
  Status RetryRetired(uint64_t resource) {
    std::optional<RetiredHandle> rec = m->Retired(resource);
    if (!rec) return Fail(Error::New("no such retired handle"));
    return m->RetryRetirement(ctx, rec->Identity.Document, rec->Identity.DocumentEpoch, [] { return true; },
                              rec->Identity);
  }
  // Moves the fake clock on in steps, giving the manager's tasks a little real time after each,
  // until pred holds; false once `fake_limit` of fake time has passed without it.
  bool AdvanceUntil(const std::function<bool()>& pred, Duration fake_limit = std::chrono::seconds(2),
                    Duration step = std::chrono::milliseconds(1)) {
    for (Duration spent{0}; !pred(); spent += step) {
      if (spent >= fake_limit) return false;
      clock.Advance(step);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    }
    return true;
  }

  // Runs the manager's Close while moving the fake clock on, so that its poll ticks (and, when
  // something never settles, its deadline passes).
  void CloseAdvancing() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      m->Close();
      done.store(true);
    });
    (void)AdvanceUntil([&] { return done.load(); }, std::chrono::seconds(6), std::chrono::milliseconds(5));
    t.join();
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  TestOwner owner{"doc-a"};
  HandleFactory handles;
  std::unique_ptr<Manager> m;
};

}  // namespace kiv::clients::sessions
