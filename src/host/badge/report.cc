#include "host/badge/report.h"

#include <string_view>

namespace kiv::host::badge {

bool ProofDebugOn(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

RenewalReporter::RenewalReporter(bool proof_debug, Write write, StartTask start)
    : proof_debug_(proof_debug), write_(std::move(write)), start_(std::move(start)) {}

void RenewalReporter::Report(const authority::RenewalTrace& trace, Time now, const std::optional<Error>& err) {
  if (!err && !proof_debug_) return;
  if (in_flight_.exchange(true)) return;  // one is being written: this one is dropped
  authority::ProofObservation observation = trace.Proof();
  observation.AtMS = now.UnixMillis();
  authority::OFFCause cause;
  cause.Path = "proof-renewal";
  cause.Proof = observation;
  cause.Err = err;
  start_([this, cause = std::move(cause), information = !err.has_value()] {
    write_(information, cause);
    in_flight_.store(false);
  });
}

}  // namespace kiv::host::badge
