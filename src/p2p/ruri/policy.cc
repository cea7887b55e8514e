#include "p2p/ruri/policy.h"

namespace kiv::p2p::ruri {

const Error& ErrPolicyUnavailable() {
  static const Error e = Error::New("ruri: policy unavailable");
  return e;
}

std::string_view PolicyStatusWord(PolicyStatus status) {
  switch (status) {
    case PolicyStatus::UNAVAILABLE:
      return "UNAVAILABLE";
    case PolicyStatus::PENDING_TIGHTEN:
      return "PENDING_TIGHTEN";
    case PolicyStatus::PENDING_OFF:
      return "PENDING_OFF";
    case PolicyStatus::ABSENT_NEW:
      return "ABSENT_NEW";
    case PolicyStatus::READY_REQUIRED:
      return "READY_REQUIRED";
    case PolicyStatus::READY_OFF:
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
