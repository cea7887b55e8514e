// For the controller's tests: run operations the test steps through. Each call records the hooks
// it was given and then runs until its context ends (returning the context's error), or until
// the test ends it with a result; a stubborn run also ignores its context's end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/hostcontroller/controller.h"

namespace kiv::host::hostcontroller::testing {

class SteppedRuns {
 public:
  // Plugs the runs into both settings' run operations.
  void Plug(ControllerSystem& system) {
    system.run_preview = [this](const Context& ctx, hostpackage::Mode mode, bool pair,
                                const std::shared_ptr<PreviewRuntime>& hooks) {
      return Run(ctx, mode.value, pair, hooks);
    };
    system.machine_run = [this](const Context& ctx, int mode, bool pair, const PreviewRuntime& hooks) {
      return Run(ctx, mode, pair, std::make_shared<PreviewRuntime>(hooks));
    };
  }

  Status Run(const Context& ctx, int mode, bool pair, std::shared_ptr<PreviewRuntime> hooks) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t index = started_.size();
    started_.push_back(Begun{hooks, mode, pair});
    cv_.notify_all();
    auto ended = [&] { return started_[index].result.has_value() || (!stubborn && ctx.Done()); };
    (void)ctx.Wait(lock, cv_, ended);
    if (!ended()) cv_.wait(lock, ended);
    started_[index].ended = true;
    if (started_[index].result) return *started_[index].result;
    // What a run does when its context ends: the machine run asks whether to leave sharing, and
    // leaving it is no error.
    if (hooks->DetachMachine) {
      const bool detach = hooks->DetachMachine();
      detached_.push_back(detach);
      if (detach) return Ok();
    }
    return Fail(Error::Wrap("run stopped: ", *ctx.Err()));
  }

  // The hooks of the n-th run (from 1), once it has started.
  std::shared_ptr<PreviewRuntime> Hooks(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= n; }))
        << "run " << n << " never started";
    return started_.size() >= n ? started_[n - 1].hooks : std::make_shared<PreviewRuntime>();
  }
  int Mode(size_t n) {
    Hooks(n);
    std::lock_guard<std::mutex> lock(mu_);
    return started_[n - 1].mode;
  }
  size_t Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_.size();
  }
  // Ends the earliest run that is still running with a result.
  void End(Status result) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Begun& run : started_) {
      if (run.ended || run.result) continue;
      run.result = std::move(result);
      break;
    }
    cv_.notify_all();
  }
  // What each run answered when asked, at its context's end, whether to leave the machine sharing.
  std::vector<bool> Detached() {
    std::lock_guard<std::mutex> lock(mu_);
    return detached_;
  }
  void Wake() { cv_.notify_all(); }

  bool stubborn = false;  // set before the run starts

 private:
  struct Begun {
    std::shared_ptr<PreviewRuntime> hooks;
    int mode = 0;
    bool pair = false;
    std::optional<Status> result;
    bool ended = false;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Begun> started_;
  std::vector<bool> detached_;
};

// Waits (bounded, for a stuck controller) until the snapshot satisfies pred.
template <class Pred>
bool Eventually(Controller& c, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pred(c.Snapshot())) return true;
    std::this_thread::yield();
  }
  return pred(c.Snapshot());
}

// An admission that admits session 1 until refused (or from its n-th call on).
struct SwitchedAdmission {
  std::atomic<bool> refuse{false};
  std::atomic<int> calls{0};
  std::atomic<int> refuse_from{0};
  AdmissionFunc func() {
    return [this]() -> Result<uint32_t> {
      const int n = ++calls;
      if (refuse || (refuse_from > 0 && n >= refuse_from)) return Fail(preview::NewCheckError("console-locked"));
      return 1u;
    };
  }
};

}  // namespace kiv::host::hostcontroller::testing
