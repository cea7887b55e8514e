// The session context of one engine open, cancelled when the engine's lifetime ends (the vault
// leaving the epoch the engine was built under).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context/context.h"

namespace kiv::clients::desktop {

class OpenWatch {
 public:
  // Cancels `cancel` when `lifetime` ends, until Stop.
  static std::shared_ptr<OpenWatch> Arm(const Context& lifetime, Canceler cancel);
  // Cancels the open's context now.
  void Cancel();
  // No longer follows the lifetime (waits for a cancellation it is running).
  void Stop();

 private:
  std::mutex mu;
  std::optional<Canceler> cancel;
  std::unique_ptr<std::stop_callback<std::function<void()>>> watch;
};

}  // namespace kiv::clients::desktop
