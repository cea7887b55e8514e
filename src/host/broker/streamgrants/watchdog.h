// A watchdog over one bounded operation: when the operation's context ends (its deadline or a
// cancellation) before the operation is done, the action runs on the watchdog's own thread.
// Disarming after the operation stops the watchdog; if the context had ended by then, the action
// runs all the same, and Disarm waits until it has finished, so the operation never returns
// while its watchdog still acts.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context/context.h"

namespace kiv::host::broker {

class Watchdog {
 public:
  Watchdog(const Context& ctx, std::function<void()> action);
  ~Watchdog();  // disarms
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Disarm();
  // Whether the action ran (valid after Disarm).
  bool Fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_token stop_;
  bool disarmed_ = false;
  bool ended_late_ = false;  // the context had ended when the operation was disarmed
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace kiv::host::broker
