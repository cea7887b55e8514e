#include "host/broker/streamgrants/watchdog.h"

#include <utility>

namespace kiv::host::broker {

Watchdog::Watchdog(const Context& ctx, std::function<void()> action) {
  thread_ = std::thread([this, stop = ctx.StopToken(), action = std::move(action)] {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return disarmed_; });
      if (disarmed_) return;
      fired_ = true;
    }
    action();
  });
}

Watchdog::~Watchdog() { Disarm(); }

void Watchdog::Disarm() {
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv::host::broker
