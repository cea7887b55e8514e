#include "p2p/ruri/accesspolicy.h"

#include "p2p/ruri/policystate.h"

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

namespace {

bool validReadyAvailability(const PolicyAvailability& a) {
  if (!a.Snapshot || a.ProcessObservationGeneration == 0) return false;
  if (a.Status != PolicyStatus::kReadyRequired && a.Status != PolicyStatus::kReadyOff) return false;
  if (!validSignedPolicySnapshot(*a.Snapshot)) return false;
  const Result<std::string> digest = PolicyStateDigestText(a.Snapshot->Value);
  return digest && *digest == a.StateDigest;
}

// The members both availabilities must agree on before either policy is applied.
bool SameTuple(const PolicyStateSnapshot& a, const PolicyStateSnapshot& b) {
  return a.HostID == b.HostID && a.AssociationGeneration == b.AssociationGeneration &&
         a.PolicyRevision == b.PolicyRevision && a.State == b.State && a.TwoFactorRequired == b.TwoFactorRequired &&
         a.SecondFactor == b.SecondFactor && a.PasswordGeneration == b.PasswordGeneration &&
         a.KdfSaltBase64 == b.KdfSaltBase64;
}

bool Unsettled(PolicyStatus s) {
  return s == PolicyStatus::kUnavailable || s == PolicyStatus::kPendingOff || s == PolicyStatus::kPendingTighten ||
         s == PolicyStatus::kAbsentNew;
}

}  // namespace

PolicyResolution ResolvePolicy(const PolicyAvailability& first, const PolicyAvailability& second) {
  PolicyResolution out;
  out.Err = Fail(ErrPolicyUnavailable());
  if (Unsettled(first.Status) || Unsettled(second.Status) || !first.Snapshot || !second.Snapshot) return out;
  if (!validReadyAvailability(first) || !validReadyAvailability(second)) return out;
  const PolicyStateSnapshot& a = first.Snapshot->Value;
  const PolicyStateSnapshot& b = second.Snapshot->Value;
  if (!SameTuple(a, b)) return out;
  if (first.Status == PolicyStatus::kReadyRequired && second.Status == PolicyStatus::kReadyRequired &&
      ValidRequiredShape(a) && ValidRequiredShape(b)) {
    out.Ready = true;
    out.Err = Ok();
    return out;
  }
  if (first.Status == PolicyStatus::kReadyOff && second.Status == PolicyStatus::kReadyOff && validEffectiveOff(a) &&
      validEffectiveOff(b) && a.HostAckDigest && b.HostAckDigest && *a.HostAckDigest == *b.HostAckDigest) {
    out.Code = "OFF";
    out.Ready = true;
    out.Err = Ok();
    return out;
  }
  return out;
}

}  // namespace kiv::p2p::ruri
