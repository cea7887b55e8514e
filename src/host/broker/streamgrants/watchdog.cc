#include "host/broker/streamgrants/watchdog.h"

#include <utility>

namespace kiv::host::broker {

Watchdog::Watchdog(const Context& ctx, std::function<void()> action) : stop_(ctx.StopToken()) {
  thread_ = std::thread([this, action = std::move(action)] {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop_, [&] { return disarmed_; });
      // An operation that ended only after its context had ended still gets the action: the
      // context's end came first, whichever thread saw it first.
      if (disarmed_ && !ended_late_) return;
      fired_ = true;
    }
    action();
  });
}

Watchdog::~Watchdog() { Disarm(); }

void Watchdog::Disarm() {
  {
    std::lock_guard lock(mu_);
    if (!disarmed_) {
      disarmed_ = true;
      ended_late_ = stop_.stop_requested();
    }
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv::host::broker
