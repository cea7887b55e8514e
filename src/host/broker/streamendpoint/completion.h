// How far one Stream session's ordered end has come: the worker asks to prepare, the broker
// retires the connections at the agent, the worker confirms, and once its supervision pipe
// closes after a clean exit the session is finished. A fenced session is failed for good.
//
// Every operation holds the one mutex for its whole duration and takes nothing else under it.
#pragma once

#include <mutex>

#include "host/machineservice/frame.h"

namespace kiv::host::broker {

using machineservice::Frame;

class streamSessionCompletion {
 public:
  // Stores the session's binding frame (once, before the first worker request is read).
  void bind(const Frame& binding);
  // Accepted once, for the bound frame, with its Epoch and Challenge not all zero.
  bool prepare(const Frame& binding);
  // Accepted once, after prepare, for the bound frame.
  bool confirm(const Frame& binding);
  bool confirmedFor(const Frame& binding) const;
  // After confirm, for the bound frame; again on a finished session.
  bool finish(const Frame& binding);
  void fail();
  bool complete() const;
  bool pending() const;

 private:
  mutable std::mutex mu_;
  Frame binding_;
  bool prepared_ = false;
  bool confirmed_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace kiv::host::broker
