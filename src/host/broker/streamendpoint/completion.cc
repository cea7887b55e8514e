#include "host/broker/streamendpoint/completion.h"

#include <algorithm>

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::IsZero;

void streamSessionCompletion::bind(const Frame& binding) {
  std::lock_guard lock(mu_);
  binding_ = binding;
}

bool streamSessionCompletion::prepare(const Frame& binding) {
  std::lock_guard lock(mu_);
  if (failed_ || prepared_ || !(binding == binding_) || IsZero(binding.Epoch) || IsZero(binding.Challenge)) return false;
  prepared_ = true;
  return true;
}

bool streamSessionCompletion::confirm(const Frame& binding) {
  std::lock_guard lock(mu_);
  if (failed_ || !prepared_ || confirmed_ || !(binding == binding_)) return false;
  confirmed_ = true;
  return true;
}

bool streamSessionCompletion::confirmedFor(const Frame& binding) const {
  std::lock_guard lock(mu_);
  return confirmed_ && !failed_ && binding == binding_;
}

bool streamSessionCompletion::finish(const Frame& binding) {
  std::lock_guard lock(mu_);
  if (failed_ || !confirmed_ || !(binding == binding_)) return false;
  finished_ = true;
  return true;
}

void streamSessionCompletion::fail() {
  std::lock_guard lock(mu_);
  failed_ = true;
}

bool streamSessionCompletion::complete() const {
  std::lock_guard lock(mu_);
  return finished_ && !failed_;
}

bool streamSessionCompletion::pending() const {
  std::lock_guard lock(mu_);
  return prepared_ && !failed_;
}

}  // namespace kiv::host::broker
