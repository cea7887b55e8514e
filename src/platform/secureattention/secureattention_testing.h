// For tests: the system's secure attention sequence, scripted. Each SendSAS is counted with its
// argument and runs the test's effect (typically: the console's input moves to the secure
// desktop), so a test sees what the caller raised and what the console then showed.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/secureattention/secureattention.h"

namespace kiv::platform {

class ScriptedSecureAttention final : public SecureAttention {
 public:
  explicit ScriptedSecureAttention(std::function<void()> effect = nullptr) : effect_(std::move(effect)) {}

  void SendSAS(bool as_user_application) override {
    std::function<void()> effect;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(as_user_application);
      effect = effect_;
    }
    if (effect) effect();
  }
  void SetEffect(std::function<void()> effect) {
    std::lock_guard lock(mu_);
    effect_ = std::move(effect);
  }
  // The argument of every call, in order.
  std::vector<bool> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> effect_;
  std::vector<bool> calls_;
};

}  // namespace kiv::platform
