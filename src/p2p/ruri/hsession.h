// The host's record of one served session and how it ends: its lease kept on the host's clock
// (legacy renewals correlated by request id, v3 continuations installed by the host channel), the
// watchdog that ends sessions whose lease lapsed, whose approval timed out or which were not
// answered in time, the once-only teardown, and the reports, byes and v3 refusals told when a
// session is finished.
//
// Locks: the session table's lock may be held while a record's `mu` is taken, never the reverse.
// No lock is held while teardown functions run or while anything is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/gate.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/link.h"
#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/servingbaseline.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/session/lease.h"
#include "p2p/session/transcript.h"
#include "p2p/sigwire/wire.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruri {

// What a session's end and renewals send on its signalling connection.
class SessionWire {
 public:
  virtual ~SessionWire() = default;
  virtual Status SendReport(const Context& ctx, const signal::Report& m) = 0;
  virtual Status SendBye(const Context& ctx, const signal::Bye& m) = 0;
  virtual Status SendLeaseRenew(const Context& ctx, const signal::LeaseRenew& m) = 0;
  virtual Status SendResume(const Context& ctx, const signal::Resume& m) = 0;
  virtual Status SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& m) = 0;
  // The host's answer: a legacy "answer" (the offer's shape) or an "answer-v3".
  virtual Status SendAnswer(const Context& ctx, const signal::Offer& m) = 0;
  virtual Status SendAnswerV3(const Context& ctx, const ruzozarwirev3::AnswerV3& m) = 0;
  // A local ICE candidate and the owner's approval request of a legacy session; a connection
  // that carries no legacy messages refuses them.
  virtual Status SendCandidate(const Context& ctx, const signal::Candidate& m);
  virtual Status SendApprovalRequest(const Context& ctx, const signal::ApprovalRequest& m);
};
// The signalling wire as a session's connection.
std::shared_ptr<SessionWire> WireOf(std::shared_ptr<sigwire::Wire> wire);
// An "answer-v3" through a wire's v3 session send.
Status SendAnswerV3On(sigwire::Wire& w, const Context& ctx, const ruzozarwirev3::AnswerV3& m);

// A v3 session's admission attempt as serving drives it.
class SessionAdmissionAttempt {
 public:
  virtual ~SessionAdmissionAttempt() = default;
  virtual void Invalidate() = 0;
  // The lease authorization digest (base64) of the attempt's binding: what a refusal names.
  virtual std::string LeaseAuthorizationDigest() const = 0;

  // The steps from the open to the bridge, in this order; each is refused once the attempt has
  // been invalidated or the authority it was admitted under withdrawn. An attempt that offers no
  // steps refuses every one.
  virtual Status Reserve(Time now);
  virtual Status AuthorizeAnswer(Time now);
  virtual Status TransportVerified(Time now);
  virtual Status BeginDial(Time now);
  // Closes the dialled socket when the attempt is invalidated before its bridge ends.
  virtual void SetSocketClose(std::function<void()> close);
  virtual Status SocketReady(Time now);
  // The bridge activation gate: only once it has been activated, with the host's clock, may
  // bytes reach the target.
  using ActivationGate = std::function<Status(const std::function<Time()>& clock)>;
  virtual Result<ActivationGate> Commit(Time now);
  // The enabled-target snapshot version and endpoint the attempt was admitted for.
  virtual std::string TargetSnapshotVersion() const { return {}; }
  virtual std::string Endpoint() const { return {}; }
  // The device admission the attempt carries; none by default.
  virtual std::shared_ptr<DeviceAdmissionV3> Device() const { return nullptr; }
  // Whether its bridge activation gate has let bytes flow (state 9).
  virtual bool BytesAuthorizedState() const { return false; }
  // A Stream connection's effect under the attempt's authority and lock (AdmissionAttempt's
  // WithStreamGate); refused ("ruri: admission refused") by an attempt that offers none.
  virtual Status WithStreamGate(bool committed, Time now, const Error& refused,
                                const std::function<Status()>& fn) const;
};

// A v3 session's lease continuation on the host channel.
class HostSessionContinuationV3 {
 public:
  virtual ~HostSessionContinuationV3() = default;
  virtual void Close() = 0;
  virtual const sync::Signal& Done() const = 0;
  // Runs `check` only while the host activation the continuation captured when it was attached
  // is still the current one, in both its local and its server mark. Refused by default.
  virtual Status GuardBridgeStart(const std::function<Status()>& check);
  // Starts the renewals; refused once closed or while the session is not active. Refused by
  // default.
  virtual Status Start();
};

// The peer-connection agent as the teardown sees it.
class SessionAgent {
 public:
  virtual ~SessionAgent() = default;
  virtual void Close() = 0;
  // The peer connection's generation; none matches no generation.
  virtual std::optional<std::uint64_t> Generation() const { return std::nullopt; }
};

// What a v3 lease's continuation compares and times: its epoch, whole-second issue and expiry
// times, and its authorization digest.
struct HostLeaseV3 {
  std::uint64_t Epoch = 0;
  std::uint64_t Iat = 0;
  std::uint64_t Exp = 0;
  std::string AuthorizationDigestBase64;
  bool operator==(const HostLeaseV3&) const = default;
};

struct ownRenew {
  std::string id;
  Time sentAt;
};

struct leaseApplyResult {
  bool correlated = false;
  bool becameReady = false;
  bool ready = false;
  bool answerStarted = false;
  bool answered = false;
  bool offsetKnown = false;
  Duration offsetUpper{};
  Time deadline;
  std::optional<std::string> pending;  // the waiting offer, now to be answered
};

struct HostContinuationLiveV3 {
  HostLeaseV3 Lease;
  Time Deadline;
  Time LastTime;
  bool Active = false;
  bool Terminal = false;
};

// What a session gives the continuation source when its bridge is activated: the interval
// between renewals, its live state, and the install of each verified renewal (previous lease,
// next lease, the transport lease bound from it, when the renewal was sent and when checked).
using HostContinuationInstallV3 = std::function<Status(const HostLeaseV3& previous, const HostLeaseV3& next,
                                                       const bridge::VerifiedLeaseContext& transport, Time sent_at,
                                                       Time checked_at)>;
struct HostContinuationAttachmentV3 {
  Duration Every{};
  std::function<HostContinuationLiveV3()> Snapshot;
  HostContinuationInstallV3 Install;
};

inline constexpr std::size_t kMaxOutstandingRenewals = 4;
inline constexpr Duration kLeaseGuard = std::chrono::milliseconds(250);
inline constexpr Duration kWatchdogEvery = std::chrono::milliseconds(250);
inline constexpr Duration kSetupWindow = std::chrono::seconds(90);
inline constexpr Duration kEndSendTimeout = std::chrono::seconds(5);

using RequestIDMaker = std::function<Result<std::string>()>;

class hSession {
 public:
  // Set when the record is made, never changed afterwards.
  std::string sid;
  SessionWireFamily family = 0;
  std::string proto;
  std::string target;
  std::string targetSnapshotVersion;
  std::string principal;
  Bytes devicePub;
  std::string policy;
  std::shared_ptr<SessionAdmissionAttempt> admission;
  std::function<void()> renewCancel;
  Time setupDeadline;
  session::EpochGuard epochs;
  std::shared_ptr<pathObservations> paths;
  std::string deviceID, enrollmentID;
  std::function<void()> managementRelease;
  std::shared_ptr<SessionAgent> agent;
  // A v3 session's prepared authorized session, handed to the continuation source, and the run
  // of a check inside its live admission (`WithLiveContinuation`); absent refuses.
  std::shared_ptr<PreparedAuthorizedSession> prepared;
  std::function<Status(const std::function<Status()>&)> with_live_continuation;

  // Guarded by mu.
  mutable std::mutex mu;
  std::shared_ptr<SessionWire> wire;
  bridge::VerifiedLeaseContext lease;
  std::vector<ownRenew> outstanding;
  Time anchorSentAt;
  Time anchorIAT;
  Duration offsetUpper{};
  bool offsetKnown = false;
  Time deadline;
  HostLeaseV3 verifiedV3;
  std::shared_ptr<HostSessionContinuationV3> continuation;
  Time v3LastTime;
  bool v3Terminal = false;
  bool bridgeStarted = false;
  bool answerStarted = false, answered = false, readyForAnswer = false, offerReceived = false;
  std::optional<std::string> pendingOffer;
  std::string peerTranscript, peerSDP;
  bool approval_pending = false;
  Time approvalExp;
  bool accessRetired = false;
  std::function<void()> accessSocketClose;
  std::function<void()> streamCancel;
  std::function<Status()> streamRetire;
  std::optional<Error> streamRetireErr;
  std::shared_ptr<LocalAdmissionLease> localAdmission;  // at most one, from the bridge's local admission
  std::string diagnosticTerminal;
  // What the access-device manager bound the session as; none until bound.
  std::shared_ptr<AccessSession> access_session;

  void setWire(std::shared_ptr<SessionWire> w);
  std::shared_ptr<SessionWire> getWire() const;
  bridge::VerifiedLeaseContext getLease() const;

  // Records a new own renewal request, keeping the newest four.
  Result<std::string> armOwnRenew(Time now, const RequestIDMaker& maker = nullptr);
  // Applies a lease the service sent; `reqId` is its "reqId", empty when unsolicited.
  leaseApplyResult applyLease(std::string_view reqId, const bridge::VerifiedLeaseContext& l);
  // The lapse rule; the caller holds mu. A v3 session's last accepted time moves to now.
  bool isLeaseLapsedLocked(Time now);

  HostContinuationLiveV3 continuationSnapshot() const;
  // Installs a verified continuation of the current v3 lease: "ruri: admission refused" unless the
  // session is live, bridged and within its deadline and `previous` is its current lease.
  Status installContinuation(const HostLeaseV3& previous, const HostLeaseV3& next,
                             const bridge::VerifiedLeaseContext& transport, Time sentAt, Time checked_at,
                             const std::function<Time()>& clock);
  bool continuationCurrent() const;
  // Marks the session terminal once and gives what its retirement must run, lock-free.
  std::vector<std::function<void()>> markContinuationRetired();

  // Ends the session once; returns after the teardown has finished, also when another task ran it.
  void stop();
  void retireStream();

 private:
  std::once_flag stopOnce;
};

// The peer connection's state handler of a session: a failed (5) or closed (6) connection stops
// the session on a task of its own. The handler never waits for the teardown, which closes the
// agent and so may itself wait for the very task that delivers this state.
void onConnectionStateChange(const std::shared_ptr<hSession>& hs, int state);

// The session table of one serving run: it outlives every signalling connection.
struct SessionTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<hSession>> sessions;
};

SessionWireFamily sessionFamily(SessionTable& table, std::string_view sid);
std::shared_ptr<hSession> sessionByFamily(SessionTable& table, std::string_view sid, SessionWireFamily family);

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> randReqID();

// ---- Ending

signal::Report reportFailure(std::string_view sid, std::string_view failure_class);
signal::Report reportBridged(std::string_view sid, const bridge::BridgeStats* stats);
// "lease", "revoked", "identity", "local-target", "authorization", "setup-timeout",
// "approval-denied" from the reason, else from the report's failure class; else "host-closed".
std::string diagnosticTerminalReason(std::string_view reason, const signal::Report& report);

bool finishSessionLocal(SessionTable& table, const std::shared_ptr<hSession>& hs, std::string_view reason,
                        const signal::Report& report);
void reportAndBye(const Context& ctx, const std::shared_ptr<SessionWire>& wire, const std::shared_ptr<hSession>& hs,
                  std::string_view reason, signal::Report report);
void finishSession(const Context& ctx, SessionTable& table, const std::shared_ptr<SessionWire>& wire,
                   const std::shared_ptr<hSession>& hs, std::string_view reason, const signal::Report& report);
void sendHostRefusalV3(const Context& ctx, const std::shared_ptr<SessionWire>& wire, std::string_view sid,
                       std::string_view authorizationDigest);
// The open's lease claims (not their signature) address the refusal: it must name this session
// and this host, else nothing is sent.
void refuseHostOpenV3(const Context& ctx, const std::shared_ptr<SessionWire>& wire, std::string_view hostID,
                      std::string_view sid, std::string_view leaseJws);
// The caller holds the table's lock.
std::vector<std::string> terminateTargetSIDsForFamily(std::string_view hostID,
                                                      const std::map<std::string, std::shared_ptr<hSession>>& sessions,
                                                      SessionWireFamily family, const signal::SessionTerminate& m);
// "gen2Replay" or "dtlsCertMismatch": a re-signed changed copy of the host's transcript.
Result<session::Transcript> applyConnectorDevFault(std::string_view fault, const Secret& host_priv,
                                                   const session::Transcript& transcript);

// The host's answer to a session's offer, sent within 5 s of `ctx` and only while `authority`
// (the session's device authority; none means it holds) holds. Sent, the session is answered.
// A v3 session whose answer could not go out is finished with "authorization"; a legacy one is
// left to its setup deadline. The error says why nothing was sent.
using AnswerFrame = std::variant<signal::Offer, ruzozarwirev3::AnswerV3>;
Status SendHostAnswer(const Context& ctx, SessionTable& table, const std::shared_ptr<hSession>& hs,
                  const std::shared_ptr<SessionWire>& wire, const AnswerFrame& answer,
                  const std::function<Status(const hSession&)>& authority);

// ---- Leases

bool ValidHostContinuationTimeV3(Time t);
Time HostContinuationDeadlineV3(Time sentAt, const HostLeaseV3& lease);

Status sendOwnRenew(const Context& ctx, const std::shared_ptr<SessionWire>& wire, const std::shared_ptr<hSession>& hs,
                    Time now, const RequestIDMaker& maker = nullptr);
using ErrorReporter = std::function<void(std::string_view code, std::string_view message)>;
void renewTick(const Context& ctx, const std::shared_ptr<hSession>& hs, const std::shared_ptr<SessionWire>& wire,
               Time now, const RequestIDMaker& maker, const ErrorReporter& reporter);
// Until ctx ends, every interval on the context's clock.
void runRenewTicker(const Context& ctx, const std::shared_ptr<hSession>& hs, Duration interval,
                    const std::function<Time()>& now, const RequestIDMaker& maker, const ErrorReporter& reporter);

// One watchdog pass: ends what the lease, approval and setup rules end, each session's clock
// read under its own lock. The reports and byes go out through `senders`, never in the pass.
void LeaseWatchdogPass(const Context& ctx, SessionTable& table, const std::function<Time()>& now,
                       const ErrorReporter& reporter, sync::WorkerGroup& senders);
// Every 250 ms on the context's clock until it ends; waits for its senders before returning.
void runLeaseWatchdog(const Context& ctx, SessionTable& table, const std::function<Time()>& now,
                      const ErrorReporter& reporter);

}  // namespace kiv::p2p::ruri
