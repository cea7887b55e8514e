// The renewal's proof diagnostics: event 606 with path "proof-renewal", at error level for a
// failed renewal and, when proof debugging is on, at information level for a successful one.
// At most one such report is being written at a time; another that comes meanwhile is dropped,
// and the write runs in a task of its own so it never delays a renewal.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/authority/offcause.h"

namespace kiv::host::badge {

// Proof debugging is on exactly when KIV_HOST_PROOF_DEBUG is "1".
bool ProofDebugOn(const char* value);

class RenewalReporter {
 public:
  using Write = std::function<void(bool information, const authority::OFFCause& cause)>;
  using StartTask = std::function<void(std::function<void()> task)>;

  RenewalReporter(bool proof_debug, Write write, StartTask start);
  // The trace's observation, taken now (AtMS the wall time in Unix milliseconds), with the error.
  void Report(const authority::RenewalTrace& trace, Time now, const std::optional<Error>& err);

 private:
  bool proof_debug_;
  Write write_;
  StartTask start_;
  std::atomic<bool> in_flight_{false};
};

}  // namespace kiv::host::badge
