#include "host/authority/fence.h"

namespace kiv::host::authority {

using machineservice::ConsoleFacts;

Phase UpdateFence::HeldPhase() const {
  return hold_ == Hold::kValidation ? Phase::kUpdateValidation : Phase::kUpdateSuspended;
}

bool UpdateFence::SuspendAllowed(const UpdateFenceTransaction& transaction, const Policy& policy, Phase phase,
                                 bool closed, uint64_t generation) {
  return transaction.ResumeAllowed(policy) && transaction.PolicyRevision() == policy.Revision && !closed &&
         !StopOwned(phase) && generation != ~uint64_t{0};
}

Policy UpdateFence::SuspendPolicy(const Policy& policy) {
  Policy next = policy;
  next.RunDirty = true;
  return next;
}

bool UpdateFence::CompletionAllowed(bool denied, bool closed, const Policy& policy) const {
  return Held() && denied && !closed && policy.Revision != ~uint64_t{0};
}

Policy UpdateFence::CompletionPolicy(const Policy& policy) {
  Policy next = policy;
  next.RunDirty = next.UnattendedStream && next.StreamConsentVersion == 0;
  next.Revision += 1;
  return next;
}

UpdateFence::Restart UpdateFence::RestartAfterCompletion(bool resume, bool stopping, const Policy& committed,
                                                         bool serving, const ConsoleFacts& console) {
  if (!resume || stopping) return Restart::kNothing;
  if (committed.ResumeNativeRDP || committed.UnattendedStream) return Restart::kBoot;
  if (!serving || !console.Certain || !console.Usable || console.Identity.SID != committed.OwnerSID) {
    return Restart::kNothing;
  }
  if (committed.SelectedMode == kModeStream) {
    return committed.StreamConsentVersion == 1 ? Restart::kAttendedStream : Restart::kRefused;
  }
  return Restart::kStart;
}

}  // namespace kiv::host::authority
