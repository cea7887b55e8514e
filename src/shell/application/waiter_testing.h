// A bound service method for tests of calls in flight: it runs until its call is cancelled or
// the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "shell/application/app.h"
#include "shell/application/bindings.h"

namespace kiv::shell::application {

// "kiv/test.Waiter.Wait": "cancelled" once its call is cancelled, "released" once let go.
class Waiter : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/test.Waiter"; }
  std::vector<MethodBinding> BindingMethods() override { return {BindMethod("Wait", &Waiter::Wait, this)}; }
  // Wakes on the call's cancellation itself: a cancel that lands between a look at the context
  // and the wait is not missed.
  std::string Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    (void)ctx.Wait(lock, cv_, [&] { return released_; });
    return ctx.Done() ? "cancelled" : "released";
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Wakes the waiting calls to look again.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  bool released_ = false;
};

}  // namespace kiv::shell::application
