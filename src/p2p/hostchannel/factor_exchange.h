// The connect-factor exchange of one session open, as the host channel carries it: the host sends
// "challenge", answers the peer's "pake-a" with "pake-b" and its "confirm-a" with "confirm-b", in
// that order only, and hands the verified factor and its context to the admission. The host code
// (REQUIRED) is shown once per open through the code display; the unattended password (OFF) is
// bounded by the durable attempt budget. Each exchange has a connect factor manager of its own,
// cancelled for its sid and attempt when the exchange returns, whatever the outcome.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission.h"
#include "p2p/pairing/budget.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factorhost.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::hostchannel {

inline constexpr std::size_t kFactorSessionFrames = 64;
inline constexpr std::size_t kRequiredStartsPerWindow = 5;
inline constexpr Duration kRequiredRateWindow = std::chrono::seconds(60);

// Shows a session's connect code to the operator.
class CodeDisplay {
 public:
  virtual ~CodeDisplay() = default;
  virtual Status ShowConnectCode(const std::string& sid, const pairing::DisplayCode& code) = 0;
};

// The host's rate limit of host-code exchanges across sessions: five starts per 60 s host-wide and
// five per principal. A refused start is not recorded; one that was allowed but could not begin
// is taken back with forget.
class RequiredFactorRate {
 public:
  bool allowed(const std::string& principal, Time now);
  void forget(const std::string& principal, Time at);

 private:
  std::mutex mu_;
  std::vector<Time> host_;
  std::map<std::string, std::vector<Time>> principal_;
};

// The factor frames of one open ("pake-a", "confirm-a", "access-device-proof-v3"), as raw frames.
struct FactorSession {
  sync::BoundedQueue<std::string> frames{kFactorSessionFrames};
};

// What the exchange runs with, all of it the admission source's.
struct FactorExchangeDeps {
  const Secret* HostPriv = nullptr;  // 64 bytes
  std::shared_ptr<pairing::UnattendedSecretProvider> Secrets;
  std::shared_ptr<pairing::DurableUnattendedAttemptBudget> Budget;
  std::shared_ptr<CodeDisplay> Display;
  hostadapter::NowFunc Now;
  SendFunc Send;
  RequiredFactorRate* rate = nullptr;
  Context Channel = Context::Background();  // the admission channel's context
};

// Where the exchange begins: the session's authorization, this host, the authority it is bound
// to, and the lease's expiry. Under OFF, the observed password generation and salt.
struct FactorExchangeBegin {
  session::SessionAuthorization Authorization;
  std::string HostID;
  std::string LeaseAuthorizationDigest;
  std::string TargetSnapshotVersion;
  std::string HostSessionGeneration;
  Time Deadline;
  std::uint64_t PasswordGeneration = 0;
  std::string KDFSaltBase64;
};

struct FactorOutcome {
  std::shared_ptr<pairing::ConnectFactorResult> Result;
  std::optional<ruzozarwirev3::ConnectFactorContext> Required;
  std::optional<ruzozarwirev3::UnattendedFactorContext> Unattended;
};

// The exchange's progress; every failure ends it from any state.
enum class FactorStep : std::uint8_t {
  kStart = 0,
  kBegun = 1,          // challenge installed (and the code shown)
  kChallengeSent = 2,
  kPakeBSent = 3,
  kConfirmed = 4,      // confirm-a handled
  kTaken = 5,          // result taken
  kDone = 6,           // confirm-b sent
  kEnded = 7,          // failed
};
enum class FactorEvent : std::uint8_t { kBegin, kSendChallenge, kPakeA, kConfirmA, kTake, kSendConfirmB, kFail };
// The step after the event; an event out of order ends the exchange (kEnded). kDone and kEnded
// stay as they are.
FactorStep NextFactorStep(FactorStep from, FactorEvent event);

// Runs the exchange on the open's task under the open's context. An ended admission channel is
// "ruri: admission refused"; an ended open context its own error; a frame of the wrong kind
// "ruri: admission refused"; the manager's, the display's and the send's errors unchanged.
Result<FactorOutcome> pake(const Context& open_ctx, FactorSession& session, const FactorExchangeDeps& deps,
                           const FactorExchangeBegin& begin);

}  // namespace kiv::p2p::hostchannel
