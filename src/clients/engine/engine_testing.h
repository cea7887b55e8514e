// A scripted session engine for tests: each open is answered from a script, and each handle's
// close and outcome are driven by the test.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/sync/signal.h"
#include "clients/engine/engine.h"

namespace kiv::clients::engine {

class ScriptedHandle final : public Handle {
 public:
  explicit ScriptedHandle(engine::Surface surface = std::string(kSurfaceCanvas),
                          engine::Capabilities caps = {false, true, true, true, false})
      : surface_(std::move(surface)), caps_(caps), done_(std::make_shared<OutcomeQueue>(1)) {}

  engine::Capabilities Capabilities() override { return caps_; }
  engine::Surface Surface() override { return surface_; }
  std::shared_ptr<OutcomeQueue> Done() override { return done_; }

  // Close waits for Unblock when blocked, counts the call, and fails while failures remain.
  Status Close() override {
    closes_.fetch_add(1);
    closing_.Fire();
    if (blocked_.load()) (void)unblock_.Wait(Context::Background());
    std::lock_guard lock(mu_);
    if (failures_ > 0) {
      --failures_;
      return Fail(CloseError());
    }
    return Ok();
  }

  // The engine's one outcome; none closes the queue without one.
  void Finish(std::optional<Outcome> outcome) {
    if (outcome) (void)done_->TrySend(*outcome);
    done_->Close();
  }
  void BlockClose() { blocked_.store(true); }
  void Unblock() { unblock_.Fire(); }
  void FailCloses(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  int Closes() const { return closes_.load(); }
  const sync::Signal& Closing() const { return closing_; }

  static const Error& CloseError() {
    static const Error e = Error::New("scripted close failed");
    return e;
  }

 private:
  engine::Surface surface_;
  engine::Capabilities caps_;
  std::shared_ptr<OutcomeQueue> done_;
  std::atomic<int> closes_{0};
  std::atomic<bool> blocked_{false};
  sync::Signal unblock_;
  sync::Signal closing_;
  std::mutex mu_;
  int failures_ = 0;
};

// Open runs the step given; the default step returns a fresh ScriptedHandle.
class ScriptedEngine final : public SessionEngine {
 public:
  using Step = std::function<Result<std::shared_ptr<Handle>>(const Context&)>;
  explicit ScriptedEngine(Step step = nullptr) : step_(std::move(step)) {}
  Result<std::shared_ptr<Handle>> Open(const Context& ctx) override {
    opens_.fetch_add(1);
    if (step_) return step_(ctx);
    return std::shared_ptr<Handle>(std::make_shared<ScriptedHandle>());
  }
  int Opens() const { return opens_.load(); }

 private:
  Step step_;
  std::atomic<int> opens_{0};
};

}  // namespace kiv::clients::engine
