#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::ruri {

const Error& ErrPolicyUnavailable() {
  static const Error e = Error::New("ruri: policy unavailable");
  return e;
}

std::string_view PolicyStatusWord(PolicyStatus status) {
  switch (status) {
    case PolicyStatus::kUnavailable:
      return "UNAVAILABLE";
    case PolicyStatus::kPendingTighten:
      return "PENDING_TIGHTEN";
    case PolicyStatus::kPendingOff:
      return "PENDING_OFF";
    case PolicyStatus::kAbsentNew:
      return "ABSENT_NEW";
    case PolicyStatus::kReadyRequired:
      return "READY_REQUIRED";
    case PolicyStatus::kReadyOff:
      return "READY_OFF";
  }
  return "UNAVAILABLE";
}

PolicyResolution ResolvePolicy(const PolicyAvailability&, const PolicyAvailability&) {
  PolicyResolution out;
  out.Err = Fail(ErrPolicyUnavailable());
  return out;
}

}  // namespace kiv::p2p::ruri
