// How far the ordered end of one Stream session has come: the worker asks to prepare the end,
// the broker retires the session's connections and accepts, the worker confirms, and once its
// supervision pipe has closed and its process has exited cleanly the session is finished. A
// fenced session is failed, for good.
//
//   bound --prepare--> prepared --confirm--> confirmed --finish--> finished
//     any state --fail--> failed (terminal: nothing succeeds and nothing reports true after it)
//
// Every operation names the session by its binding frame, compared over every field. The lock
// is held only inside each call, never while anything else is locked or awaited.
#pragma once

#include <mutex>

#include "host/machineservice/frame.h"

namespace kiv::host::broker {

class streamSessionCompletion {
 public:
  // Stores the session's binding; called once, before the first worker request is read.
  void bind(const machineservice::Frame& binding);
  // The worker's prepare request: only once, not failed, for the binding, whose Epoch and
  // Challenge are both not all zero.
  bool prepare(const machineservice::Frame& binding);
  // The worker's confirmation: prepared, not yet confirmed, not failed, for the binding.
  bool confirm(const machineservice::Frame& binding);
  // Confirmed for this binding and not failed: the supervision pipe may close as a clean end.
  bool confirmedFor(const machineservice::Frame& binding) const;
  // After the worker exited cleanly: confirmed, not failed, for the binding; again on a finished
  // session.
  bool finish(const machineservice::Frame& binding);
  void fail();
  // Finished and not failed.
  bool complete() const;
  // An end is under way (prepared) and the session has not failed: no new session work.
  bool pending() const;

 private:
  mutable std::mutex mu_;
  machineservice::Frame binding_;
  bool prepared_ = false;
  bool confirmed_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace kiv::host::broker
