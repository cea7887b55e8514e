// The lease continuation of a session the serving loop has taken: it checks at attachment that
// the session is still the one admitted, guards the start of the byte bridge, renews the lease on
// the host channel at a fixed interval and retires the session when a renewal fails, the
// authority changes or it is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "p2p/bridge/gate.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::hostchannel {

inline constexpr Duration kDefaultRenewalInterval = std::chrono::seconds(60);
inline constexpr Duration kRenewalAnswerWait = std::chrono::seconds(30);
inline constexpr std::size_t kMaxContinuations = 64;

// The local and server activation marks of one serving read.
struct HostActivationReadV3 {
  ruzozaractivationv1::HighWater Local;
  ruzozaractivationv1::HighWater Server;
};

// The live state of a served session.
struct HostContinuationLiveV3 {
  session::VerifiedLeaseContextV3 Lease;
  Time Deadline;  // by which the lease must be renewed
  Time LastTime;  // the last instant the live session accepted
  bool Active = false;
  bool Terminal = false;
};

using HostContinuationInstall =
    std::function<Status(const session::VerifiedLeaseContextV3& previous, const session::VerifiedLeaseContextV3& renewed,
                         const bridge::VerifiedLeaseContext& transport, Time sent, Time accepted)>;

// What the serving loop passes when it attaches a continuation.
struct HostContinuationAttachmentV3 {
  Duration Every = Duration::zero();  // zero: 60 s; negative: the session is retired at once
  std::function<HostContinuationLiveV3()> Snapshot;
  HostContinuationInstall Install;
};

// The serving loop's view of a continuation.
class HostSessionContinuationV3 {
 public:
  virtual ~HostSessionContinuationV3() = default;
  virtual HostActivationReadV3 CapturedActivation() const = 0;
  virtual void Close() = 0;
  // Fired once the continuation has ended.
  virtual const sync::Signal& Done() const = 0;
  virtual Status GuardBridgeStart(const std::function<Status(const HostActivationReadV3&)>& fn) = 0;
  virtual Status Start() = 0;
};

// True when the time is set and its whole Unix seconds lie between 1 and 2^53 - 1.
bool ValidHostContinuationTimeV3(Time t);

// The renewed lease, verified to continue `previous` (same session and authorisation) at `now`,
// which must be a valid continuation time, not before `last` and before `deadline`; the attempt
// must still be valid. Else "p2p/session: new connect required" (or the verifier's own error for
// a lease that does not verify at all).
Result<session::VerifiedLeaseContextV3> VerifyLiveLeaseRenewalV3(const ruri::AdmissionAttempt* attempt,
                                                                 const session::LeaseVerifier* verifier,
                                                                 std::string_view lease, Time now,
                                                                 const session::VerifiedLeaseContextV3& previous,
                                                                 Time deadline, Time last);

// The continuation's life. One transition function decides every move; a move it does not allow
// is refused and changes nothing.
enum class ContinuationState : std::uint8_t {
  kAttached = 0,  // committed, not started
  kRunning = 1,   // the renewal task runs, nothing outstanding
  kPending = 2,   // a renewal is outstanding
  kEnded = 3,
};
enum class ContinuationEvent : std::uint8_t {
  kStart,     // Start: only from Attached
  kSend,      // a renewal is recorded: only from Running
  kSettle,    // the outstanding renewal was answered, rejected or timed out: Pending to Running
  kEnd,       // closed, cancelled, retired or a failed renewal: from any state
};
std::optional<ContinuationState> NextContinuationState(ContinuationState from, ContinuationEvent event);

// The request id of a renewal: 16 random bytes as 32 lower-case hexadecimal characters.
std::string NewRenewalRequestID();

}  // namespace kiv::p2p::hostchannel
