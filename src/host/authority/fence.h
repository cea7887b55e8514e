// The update fence: an update holds the sharing authority from a suspend, or from the start of a
// broker that found an update transaction open, until a completion has committed. The fence keeps
// whether and how it is held and makes the update's decisions; the authority applies them to its
// own record (phase, generation, leases) and makes the commits and the effects.
#pragma once

#include <cstdint>

#include "host/authority/deps.h"
#include "host/authority/phase.h"
#include "host/authority/policy.h"

namespace kiv::host::authority {

class UpdateFence {
 public:
  enum class Hold : uint8_t {
    kNone,
    kValidation,  // since the start of a broker with an update transaction open
    kSuspended,   // since a suspend
  };

  Hold hold() const { return hold_; }
  bool Held() const { return hold_ != Hold::kNone; }
  // The phase of an authority the fence holds: "update-validation" or "update-suspended".
  Phase HeldPhase() const;

  // A broker that starts with an update transaction open: nothing is shared until it completes.
  void EnterValidation() { hold_ = Hold::kValidation; }

  // A suspend is accepted when the transaction was prepared under this very policy and allows
  // sharing to resume as it was, the authority is not closed, no stop owns the phase and the
  // generation can still advance.
  static bool SuspendAllowed(const UpdateFenceTransaction& transaction, const Policy& policy, Phase phase,
                             bool closed, uint64_t generation);
  // The suspend holds the fence from before its commit: a failed commit leaves it held.
  void Suspend() { hold_ = Hold::kSuspended; }
  // The policy a suspend commits: the run dirty, the revision unchanged.
  static Policy SuspendPolicy(const Policy& policy);

  // A completion is accepted while the fence is held and the authority neither serves nor is
  // closed, and the revision can still advance.
  bool CompletionAllowed(bool denied, bool closed, const Policy& policy) const;
  // The policy a completion commits: one revision up, and the run clean unless an unattended
  // Stream still awaits its consent.
  static Policy CompletionPolicy(const Policy& policy);
  // The completion's commit succeeded.
  void Release() { hold_ = Hold::kNone; }

  // What a completion restarts once the fence is lifted, given whether the transaction allows
  // sharing to resume, whether a stop still owns the phase, the committed policy, whether sharing
  // was served when the transaction began and the console as last observed.
  enum class Restart : uint8_t {
    kNothing,
    kBoot,            // the boot decision: a native-RDP resume or an unattended Stream
    kAttendedStream,  // the console owner's attended Stream
    kStart,           // the policy's mode for the console owner
    kRefused,         // Stream without its consent
  };
  static Restart RestartAfterCompletion(bool resume, bool stopping, const Policy& committed, bool serving,
                                        const machineservice::ConsoleFacts& console);

 private:
  Hold hold_ = Hold::kNone;
};

}  // namespace kiv::host::authority
