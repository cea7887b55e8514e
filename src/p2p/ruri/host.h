// The host's serving loop: RunHost checks a host configuration, prepares access devices, and
// until its context ends connects the host to the signalling service (the legacy registration
// with its signed proof, or the v3 host channel) and serves the sessions that arrive on that
// connection, reconnecting after a jittered back-off (1, 2, 4 ... 32 s, each within 25 %). The
// session table, the replay guards and the lease watchdog live for the whole run, so sessions
// outlive a reconnect.
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "p2p/bridge/bridge.h"
#include "p2p/outbound/policy.h"
#include "p2p/signal/proofs.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/enabledtargets.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/hsession.h"
#include "p2p/ruri/link.h"
#include "p2p/ruri/paired.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruri/servingbaseline.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/session/lease.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {

// The hooks serving reports states and errors through.
class Events {
 public:
  virtual ~Events() = default;
  virtual void OnApproval(std::string_view text) = 0;
  virtual void OnError(std::string_view code, std::string_view message) = 0;
  virtual void OnGate(std::string_view a, std::string_view b) = 0;
  virtual void OnState(std::string_view state) = 0;
};

struct HostConfig;

// What serving asks of the access-device manager: attachment for the run, its revocation repair
// task, the device authority a session keeps, and the remote management messages of the serving
// connection.
class ServingAccessDevices {
 public:
  virtual ~ServingAccessDevices() = default;
  virtual Status attach() = 0;
  // Attaches for a run of `c`; a manager that reads nothing of the configuration just attaches.
  virtual Status AttachFor(const HostConfig&) { return attach(); }
  virtual void detach() = 0;
  // Runs until ctx ends.
  virtual void repairRevocations(const Context& ctx) = 0;
  // Whether the session's device authority still holds.
  virtual Status sessionAuthority(const hSession& hs) = 0;
  // Runs `op` only while the session's device authority holds; a manager that can keep its
  // authority fixed while `op` runs overrides this.
  virtual Status WithSessionAuthority(const hSession& hs, const std::function<Status()>& op) {
    if (Status held = sessionAuthority(hs); !held) return held;
    return op();
  }
  // A legacy session's reservation: refused for a session id reserved already, while devices are
  // managed, or once the manager is detached.
  virtual SessionReservation reserveSession(const std::string& sid) = 0;
  // Binds a reserved session to its device authority; false when it may not hold one.
  virtual bool bindSession(const std::shared_ptr<hSession>& hs) = 0;
  // Handles one remote management message and replies through `wire`; dropped by default.
  virtual void remoteAccessManagement(const Context&, sigwire::Wire&, std::string_view) {}
  // The manager itself, when these devices are one.
  virtual AccessDeviceManager* manager() { return nullptr; }
};

// v3 session admission as the configuration carries it.
class SessionAuthorizationAdmissionSource {
 public:
  virtual ~SessionAuthorizationAdmissionSource() = default;
  virtual bool Unavailable() const { return false; }
  // Admits v3 session opens against the host's access-device manager; a source that cannot
  // refuses.
  virtual Status ConfigureAccessDevicesV3(AccessDeviceManager&) { return Fail(ErrAdmissionRefused()); }
  // The session the host channel admitted for a "session-open-v3" with this lease; refused by a
  // source that has none.
  virtual Result<std::shared_ptr<PreparedAuthorizedSession>> PrepareAuthorizedSession(std::string_view lease_jws,
                                                                                      Time now) {
    (void)lease_jws;
    (void)now;
    return Fail(ErrAdmissionRefused());
  }
  // Whether the source continues the leases of the sessions it prepared.
  virtual bool OffersHostContinuations() const { return false; }
  // The lease continuation of a prepared session whose bridge is being activated, at most one per
  // session; refused by a source that offers none.
  virtual Result<std::shared_ptr<HostSessionContinuationV3>> AttachHostContinuationV3(
      const std::shared_ptr<PreparedAuthorizedSession>& prepared, HostContinuationAttachmentV3 attachment) {
    (void)prepared;
    (void)attachment;
    return Fail(ErrAdmissionRefused());
  }
};
// No real admission source: every preparation is refused.
class UnavailableSessionAuthorizationAdmissionSource final : public SessionAuthorizationAdmissionSource {
 public:
  bool Unavailable() const override { return true; }
};

// One open v3 host channel as the serving loop sees it.
class HostV3Channel {
 public:
  virtual ~HostV3Channel() = default;
  // Frames of released sessions; none makes the channel unusable.
  virtual sync::BoundedQueue<sigwire::ExternalV3Inbound>* Inbound() = 0;
  virtual Status SendSessionV3(const Context& ctx, std::string_view frame) = 0;
  virtual void Close() = 0;
};
class HostV3ChannelDialer {
 public:
  virtual ~HostV3ChannelDialer() = default;
  virtual Result<std::shared_ptr<HostV3Channel>> DialHostV3(const Context& ctx, const std::string& host_id) = 0;
};

// The tasks running a session's bridge; RunHost waits for none to be left.
class BridgeWorkerCount {
 public:
  void Add();
  void Done();
  void WaitZero();
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Runs `body` on a thread of its own, counted in `workers` (when given) until it has ended. The
// task lets go of the body before it counts itself out: whoever saw none left may free at once
// what the body's captures refer to.
void StartBridgeTask(const std::shared_ptr<BridgeWorkerCount>& workers, std::function<void()> body);

// What a finished bridge of the local target tells the host ("bridge-close").
struct BridgeDiagnostic {
  std::int64_t V = 1;
  std::string Type = "bridge-close";
  std::string Target;
  std::uint16_t LocalPort = 0;
  std::int64_t local_socket_ms = 0;
  std::uint64_t LocalToRuriBytes = 0;
  std::uint64_t RuriToLocalBytes = 0;
  bridge::BridgeClose Close;
  std::string host_terminal;
  bool operator==(const BridgeDiagnostic&) const = default;
};
// Its JSON, members in field order ("v", "type", "target", "localPort", ... "hostTerminal").
std::string MarshalJSON(const BridgeDiagnostic& d);

struct HostConfig;
using ReplayGuardLookup = std::function<session::ReplayGuard*(const std::string& principal)>;

// What one serving connection shares with the sessions it negotiates: the host id, the run's
// replay guards and its configuration. Each outlives every session task of the run.
struct NegotiationScope {
  const std::string& host_id;
  const ReplayGuardLookup& guards;
  const HostConfig& config;
};

// What the serving connection hands to session negotiation: the opens, offers, candidates,
// leases, approval answers and device management messages that passed the dispatch decision.
// It runs on the receive loop and adds the sessions it admits to the table.
class SessionNegotiation {
 public:
  virtual ~SessionNegotiation() = default;
  virtual void Handle(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
                      const std::shared_ptr<SessionWire>& wire, SessionTable& table) = 0;
  // Answers a session's offer (a legacy "offer" message, or an "offer-v3" in that shape) once the
  // session may be answered: its first renewal correlated, its first offer received, no approval
  // pending.
  virtual void answerOffer(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                           const std::string& offer, const std::shared_ptr<SessionWire>& wire,
                           SessionTable& table) = 0;
};

struct HostConfig {
  outbound::Policy OutboundPolicy;  // absent: from the environment
  bool StrictProxyOnly = false;
  std::function<void(const Error&)> OnOutboundError;
  std::shared_ptr<std::atomic<bool>> pairedAccessObserved;
  bool DisableAccessDevices = false;
  std::shared_ptr<ServingAccessDevices> AccessDevices;
  bool AccessDeviceManagement = false;
  std::function<Status(const Context&, ServingAccessDevices&)> AccessDeviceSetup;
  std::function<void(const Context&, ServingAccessDevices&)> AccessDeviceReady;
  std::function<void(std::string_view)> ObserveEnrollmentStage;
  AccessMutationFence AccessDeviceMutationFence;
  Time EnrollmentDeadline;  // zero: 600 s from the ceremony's start
  EnrollmentCommitFenceFn EnrollmentCommitFence;
  std::function<void(std::string_view kind, std::string_view detail)> PreviewObservation;
  std::function<void(std::string_view stage, const std::optional<Error>& err)> StartupObservation;
  std::function<Status(const Context&)> LocalForwarding;
  // Grants a session's lease on its local endpoint before its bytes are bridged; absent: none.
  LocalAdmissionFn LocalAdmission;
  std::shared_ptr<HostStreamCredentials> StreamCredentials;
  std::function<Status(const Context&)> StreamSecretPolicyReady;
  // The stream status and secure attention exchange a Stream session's control channel serves;
  // absent: the Stream bridge opens no control channel.
  StreamControlFn StreamControl;
  std::shared_ptr<BridgeWorkerCount> bridgeWorkers;
  ruri::ServingBaseline ServingBaseline = ruri::ServingBaseline::kUnspecified;
  ServingV3Admission V3Admission;
  std::string SignalURL;
  std::shared_ptr<const Secret> HostPriv;  // 64 bytes: the seed, then the public key
  PairedStore Paired;
  std::map<std::string, std::string> Targets;
  std::shared_ptr<EnabledTargetSnapshotProvider> EnabledTargets;
  std::vector<std::string> StunURLs;
  LeaseTrust Lease;
  std::shared_ptr<PolicyProvider> AccessPolicy;
  std::shared_ptr<SessionAuthorizationAdmissionSource> SessionAuthorizationSource;
  std::shared_ptr<HostV3ChannelDialer> V3Channel;
  std::string PairedPath;
  std::string ApprovalPolicy;  // "", "on", "off", "other-device"
  std::string DevFault;        // "", "gen2Replay", "dtlsCertMismatch"
  bool LegacyDevMode = false;
  SecretText Token;
  Duration RenewEvery{0};  // zero or negative: 60 s
  std::function<Time()> Now;
  std::shared_ptr<ruri::Events> Events;
  // Session negotiation of the served connections; RunHost puts the host's own in place of none.
  std::shared_ptr<SessionNegotiation> negotiation;
  // One diagnostic per finished bridge of an "rdp" session served at 127.0.0.1:3391.
  std::function<void(const BridgeDiagnostic&)> BridgeDiagnostics;

  Time now() const;
  EnabledTargetSnapshot targetSnapshot() const;
  // The configured admission source's prepared session (the unavailable source's refusal when
  // none is configured).
  Result<std::shared_ptr<PreparedAuthorizedSession>> prepareAuthorizedSession(std::string_view lease_jws,
                                                                              Time now) const;
  struct ResolvedPaired {
    std::vector<PairedEntry> entries;
    std::optional<pairedFileV2> access;
  };
  ResolvedPaired resolvePaired() const;
  void emitError(std::string_view code, std::string_view message) const;
};

// The registration proof: "kiv-register-v1", then the nonce and the host id, each after its
// length as 8 bytes little-endian (the signalling service checks the same bytes).
using signal::RegisterProofBytes;

Status validateServingBaseline(const HostConfig& c);

// A v3 session message read strictly: valid JSON the session-wire contract entry accepts, every
// member declared by its record, nothing after the value. Any failure: "ruri: admission refused".
using SessionWireV3 = std::variant<ruzozarwirev3::SessionOpenV3, ruzozarwirev3::OfferV3, ruzozarwirev3::CandidateV3>;
Result<SessionWireV3> decodeSessionWireV3(std::string_view raw);

// Returns when its context ends (no error), when its configuration is refused, or when serving
// ends in a way that is not retried.
Status RunHost(const Context& ctx, HostConfig c);

// What one connection's server gives back.
struct ConnectionEnd {
  bool retry = false;
  std::optional<Error> err;
};

// The connection server: reads the connection's messages one at a time, sorts each and handles the
// connection's own ("register-ok", "register-err", "session-terminate") here, handing the rest
// to session negotiation.
ConnectionEnd serveHostConnection(const Context& ctx, const std::string& host_id, sigwire::Wire& wire,
                                  const std::shared_ptr<SessionWire>& session_wire, SessionTable& table,
                                  const ReplayGuardLookup& guards, const std::function<void()>& backoff_reset,
                                  const HostConfig& c);

// Answers the session's waiting offer once it is ready, has no approval pending and no answer
// started: the last of the three starts the answer.
void answerPendingOffer(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                        const std::shared_ptr<SessionWire>& conn, SessionTable& table);

// The serving back-off: 1 s, doubled after each wait while below 30 s (so 32 s at most), back to
// 1 s on a reset.
class ServingBackoff {
 public:
  Duration current() const { return d_; }
  // The jittered wait of the current back-off.
  Duration NextWait(const Clock& clock);
  void reset() { d_ = std::chrono::seconds(1); }
  void doubled() { d_ *= 2; }

 private:
  Duration d_ = std::chrono::seconds(1);
};

}  // namespace kiv::p2p::ruri
