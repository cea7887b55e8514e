// The first-generation link client: one loopback TCP endpoint for one paired host, whose local
// consumer's bytes are carried to the host. This file holds its settings and their check, its
// connection states and their delivery, and the revocation and close of every transport resource.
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
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret_text.h"
#include "base/sync/signal.h"
#include "p2p/bridge/bridge.h"
#include "p2p/bridge/conn.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/link.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruriclient/lease.h"
#include "p2p/ruriclient/loopback.h"
#include "p2p/ruriclient/prelude.h"
#include "p2p/signal/owner.h"
#include "p2p/sigwire/wire.h"
#include "p2p/transport/agent.h"

namespace kiv::p2p::ruriclient {

// Connection states, in the order a session usually meets them; kNone is "never stored".
enum class State { kNone, kSignaling, kGathering, kConnecting, kConnectedDirect, kConnectedRelay, kDegradedSignaling, kClosed };
// "signaling", "gathering", "connecting", "connected-direct", "connected-relay",
// "degraded-signaling", "closed"; empty for kNone.
std::string_view StateText(State s);
// The state stored after `requested` arrives on `stored`: "closed" is final, so anything after it
// is dropped (none); every other request is taken.
std::optional<State> NextState(State stored, State requested);

struct AccessDeviceSelector {
  std::string Capability;
  std::string DeviceID;
  std::string EnrollmentID;
  // All three empty passes with any key; otherwise "host-access-device-v1", the device id of the
  // key's public half and a well-formed enrolment id, with a 64-byte key.
  Status Validate(ByteView device_priv) const;
};
const Error& ErrAccessDeviceSelectorRefused();  // "ruri: access device selector refused"
const Error& ErrTransportRevoked();             // "ruri: transport revoked"
const Error& ErrClockNotTheContexts();  // "ruri: client clock is not its context's clock"
const Error& ErrNeedsSignal();      // "ruri: client needs a signal url, token, and principal"
const Error& ErrNeedsTarget();      // "ruri: client needs a target hostId and a pinned host pubkey"
const Error& ErrNeedsDeviceKey();   // "ruri: client needs a valid device identity key"
const Error& ErrNeedsProto();       // "ruri: client needs a proto"
const Error& ErrNeedsLeaseTrust();  // "ruri: client needs a configured lease trust (issuer, kid, pubkey)"
const Error& ErrNotLoopback();      // "not a loopback address"

struct Peer {
  std::string HostID;
  Bytes Pub;
};

using ruri::LeasePreviousKey;
using ruri::LeaseTrust;

struct Events {
  std::function<void(State)> OnState;
  std::function<void(std::string_view kind, std::string_view message)> OnError;
  std::function<void(std::string_view json)> OnApproval;
  // Given the statistics of a bridge that ran, when it has ended.
  std::function<void(const bridge::BridgeStats&)> OnBridgeClose;
};

struct ClientConfig {
  ClientStreamPrelude StreamPrelude;
  outbound::Policy OutboundPolicy;
  bool StrictProxyOnly = false;
  std::function<void(const Error&)> OnOutboundError;
  std::function<void(const Error&)> OnTerminalOutbound;
  std::string SignalURL;
  std::string Token;
  std::string Principal;
  Peer Target;
  AccessDeviceSelector Access;
  Bytes DevicePriv;
  std::string Proto;
  std::vector<std::string> StunURLs;
  LeaseTrust Lease;
  int ICETransportPolicy = 0;
  std::string ListenIP;
  int ListenPort = 0;
  bool SingleConsumer = false;
  std::uint32_t StreamControlVersion = 0;
  // Given the host's stream control frames of a "stream" session (capabilities, current
  // statuses, desktop states).
  ruri::StreamControlObserver StreamControl;
  // The one clock of the client, for its times and its timers alike: none, or the clock of the
  // context it starts under (another one is refused).
  Clock* clock = nullptr;
  std::optional<Events> events;
  Duration RenewEvery{0};
  std::function<Result<std::string>()> newReqID;
  // Whether an accepted local connection may be held; by default, a peer of this process's uid.
  std::function<bool(const bridge::TCPConn&)> admit_peer = [](const bridge::TCPConn& c) { return PeerIsSameUser(c.fd()); };
};

struct ClientStats {
  State state = State::kNone;
  std::uint64_t ConnToChanBytes = 0;
  std::uint64_t ChanToConnBytes = 0;
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
};

// Candidate types as the peer transport numbers them.
enum class CandidateKind { kUnknown = 0, kHost = 1, kSrflx = 2, kPrflx = 3, kRelay = 4 };

// What the client needs of a session's peer-to-peer agent.
class ClientAgent {
 public:
  virtual ~ClientAgent() = default;
  // The selected pair's local and remote candidate types, or an error before one is selected.
  virtual Result<std::pair<CandidateKind, CandidateKind>> SelectedPair() = 0;
  virtual Status Close() = 0;
};

// Counts the tasks using the device key; once sealed it admits no new user.
class keyUseLatch {
 public:
  bool begin();
  void end();
  void seal();
  void sealAndWait();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool sealed_ = false;
  std::uint64_t users_ = 0;
};

using LocalConn = std::shared_ptr<bridge::HalfClosableConn>;

// The newest accepted, unclaimed local connection.
class heldSlot {
 public:
  // Puts `c` in and gives back the connection it replaced (the caller closes it), then offers
  // the signal.
  LocalConn swap(LocalConn c);
  void hold(LocalConn c);
  LocalConn claim();
  void closeCurrent();
  void notify();
  // Waits for a signal (consuming it) or the end of ctx; false when ctx ended.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  LocalConn conn_;
  bool signalled_ = false;
};

class Client;
// The work of one session, run on its own task; the client is torn down when it returns.
using SessionRun = std::function<void(Client&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& LocalHost() const { return local_host_; }
  int LocalPort() const { return local_port_; }
  ClientStats Stats() const;
  State SelectedTransport();
  std::string NetworkTransport();
  void NotifyNetworkChanged() {}
  void UpdateToken(std::string token);
  void Close();
  void ShutdownTransport();
  const std::shared_ptr<sync::Signal>& Completion() const { return completed_; }

  // Used by the session's tasks.
  void setState(State s);
  void emitError(std::string_view kind, std::string_view message);
  void emitTerminalSignalingError(const Error& err);
  void emitApproval(std::string_view json);
  void forceClose(std::string reason);
  std::string getForceReason();
  void closeLive();
  bool setLive(std::shared_ptr<ClientAgent> agent, LocalConn conn);
  void closeHeld();
  void closeClaimed();
  Result<std::shared_ptr<ClientAgent>> newAgent(const std::function<Result<std::shared_ptr<ClientAgent>>()>& make);
  SecretText getToken();
  // The latest token once UpdateToken has signalled since the last call, else none.
  std::optional<SecretText> TakeUpdatedToken();
  // Waits for UpdateToken's signal and takes it; none when ctx ends first.
  std::optional<SecretText> WaitTokenUpdate(const Context& ctx);
  LocalConn waitAndClaim(const Context& ctx);
  Time now() const { return clock_.Now(); }
  // The commit gate of a verified stream's fence: it holds the live lock while `step` runs, and
  // refuses ("STREAM_CREDENTIAL_DENIED") once either context ended, the transport is revoked,
  // the live resources closed or a force reason is stored, and ("STREAM_CREDENTIAL_EXPIRED")
  // unless the lease's clock offset is known and now is before its local deadline.
  CommitGate StreamCommitGate(Context session_ctx, std::shared_ptr<const clientSess> sess);
  // The session's lease state and sid, and its current signalling connection.
  void setSession(std::shared_ptr<clientSess> sess, std::string sid);
  std::pair<std::shared_ptr<clientSess>, std::string> getSession();
  void setWire(std::shared_ptr<sigwire::Wire> wire);
  // Installs `wire` as the current connection and gives back the one it replaced.
  std::shared_ptr<sigwire::Wire> SwapWire(std::shared_ptr<sigwire::Wire> wire);
  std::shared_ptr<sigwire::Wire> CurrentWire();
  void SetPaths(std::shared_ptr<ruri::pathObservations> paths);
  std::shared_ptr<ruri::pathObservations> paths();
  void SetCandidateTypes(std::string local, std::string remote);
  // Stores a stream session's fence unless the transport is revoked or the live resources
  // closed, in which case the fence is retired and false returned.
  bool SetStream(std::shared_ptr<clientStreamFence> fence);
  void BridgeClosed(const bridge::BridgeStats& stats);
  // The stream session's control channel, while one runs.
  ruri::StreamControlSlot& streamControl() { return stream_control_; }
  std::pair<ruri::StreamControlFrame, Status> RequestStreamSAS(const Context& ctx) { return stream_control_.RequestStreamSAS(ctx); }
  std::pair<ruri::StreamControlFrame, Status> RequestStreamSASAuthorized(const Context& ctx, const ruri::StreamAuthorizer& a) {
    return stream_control_.RequestStreamSASAuthorized(ctx, a);
  }
  std::pair<ruri::StreamControlFrame, Status> RequestStreamStatus(const Context& ctx) { return stream_control_.RequestStreamStatus(ctx); }
  std::pair<ruri::StreamControlFrame, bool> CurrentStreamStatus() { return stream_control_.CurrentStreamStatus(); }
  bool StreamSASEligible() { return stream_control_.StreamSASEligible(); }
  std::tuple<Time, Time, bool> StreamStatusDeadlines(const ruri::StreamControlFrame& f) {
    return stream_control_.StreamStatusDeadlines(f);
  }
  void SetBridgeBytes(std::uint64_t conn_to_chan, std::uint64_t chan_to_conn);
  // Answers the pending approval request named `id`: approves or denies it over the session's
  // current signalling connection. An unknown or already answered id sends nothing.
  void RespondApproval(std::string_view id, bool approve);
  // How many approval requests are remembered against replay (each until its expiry).
  std::size_t SeenApprovals();
  // A host's approval request for the session `sid` (already checked), as received: kept as
  // the pending one and given to OnApproval only when it is well formed, signed by the pinned
  // host key, for this session, host, principal and protocol, at most 60 s from expiry, and not
  // seen before by this client.
  void handleApprovalRequest(std::string_view sid, std::string_view body);
  const ClientConfig& config() const { return cfg_; }
  const Context& context() const { return ctx_; }
  const std::shared_ptr<signal::TransportOwner>& signaling() const { return signaling_; }
  keyUseLatch& keyUses() { return key_uses_; }
  heldSlot& held() { return held_; }

 private:
  friend Result<std::shared_ptr<Client>> StartClientWith(const Context& ctx, ClientConfig cfg, SessionRun run);
  Client(std::pair<Context, Canceler> ctx, ClientConfig cfg, std::unique_ptr<LoopbackListener> ln);
  void teardown();
  void ClosedFlush();
  void closeResources(LoopbackListener* ln, const LocalConn& conn, const std::shared_ptr<ClientAgent>& agent);
  void LowerOps();
  void acceptLoop();
  template <class F>
  void InCallback(F&& f) {
    in_events_callback_.fetch_add(1);
    const Client* outer = std::exchange(CallbackOwner(), this);
    f();
    CallbackOwner() = outer;
    in_events_callback_.fetch_sub(1);
  }
  // Whether this thread is inside one of this client's event callbacks: a shutdown begun on
  // another thread may be waiting for this very callback (a transport closing its agent waits
  // for its loop thread), so such a caller does not wait for it in turn.
  bool InOwnCallback() const { return CallbackOwner() == this; }
  // The client whose event callback this thread runs, if any.
  static const Client*& CallbackOwner();

  // Its token and device key are wiped: the token once copied into latest_token_, the key once
  // the client has completed (no use of it is left then).
  ClientConfig cfg_;
  Clock& clock_;
  std::shared_ptr<signal::TransportOwner> signaling_;
  std::unique_ptr<LoopbackListener> ln_;
  std::string local_host_;
  int local_port_ = 0;
  Context ctx_;
  Canceler cancel_;
  heldSlot held_;
  std::shared_ptr<sync::Signal> completed_ = std::make_shared<sync::Signal>();
  keyUseLatch key_uses_;
  sync::Signal transport_released_;
  sync::Signal teardown_released_;

  std::mutex state_mu_;
  std::mutex emit_mu_;
  std::atomic<std::uint32_t> terminal_latched_{0}, closed_pending_{0}, closed_dispatched_{0};
  std::atomic<std::uint32_t> teardown_started_{0};
  std::atomic<std::uint32_t> in_events_callback_{0};
  std::atomic<State> state_val_{State::kNone};

  mutable std::mutex stats_mu_;
  ClientStats stats_;

  std::mutex live_mu_;
  std::condition_variable resource_cond_;
  bool transport_revoked_ = false;
  int resource_ops_ = 0;
  LocalConn claimed_conn_;
  bool consumer_claimed_ = false;
  std::shared_ptr<clientStreamFence> stream_;
  std::shared_ptr<ClientAgent> live_agent_;
  LocalConn live_conn_;
  bool live_closed_ = false;
  std::string force_reason_;

  std::mutex token_mu_;
  std::condition_variable_any token_cv_;
  SecretText latest_token_;
  bool token_updated_ = false;

  ruri::StreamControlSlot stream_control_;
  std::mutex sess_mu_;
  std::shared_ptr<clientSess> sess_;
  std::string sid_;
  std::shared_ptr<sigwire::Wire> wire_;
  std::shared_ptr<ruri::pathObservations> paths_;

  struct pendingApproval {
    std::string id;
    Bytes reqBytes;
  };
  std::mutex approval_mu_;
  std::optional<pendingApproval> approval_;
  // The requests answered or offered so far, by their bytes, each kept until its expiry.
  std::map<Bytes, std::int64_t> seen_approvals_;

  std::shared_ptr<sync::Signal> accept_done_ = std::make_shared<sync::Signal>();
  std::shared_ptr<sync::Signal> run_done_ = std::make_shared<sync::Signal>();
};

// The token refresher: on each UpdateToken signal, until ctx ends, hands the newest token to
// `send` (which says "hello" on the current signalling connection, if any). Updates that come
// between two sends give one send of the newest token.
void RunClientTokenRefresher(const Context& ctx, Client& client, const std::function<void(const SecretText&)>& send);

// What a session finished by a stored force reason reports: its failure class and bye reason
// (empty: no bye); none for an empty or unknown reason, which sends nothing.
struct ForceOutcome {
  std::string failure_class;
  std::string bye;
  bool operator==(const ForceOutcome&) const = default;
};
std::optional<ForceOutcome> ForceReasonOutcome(std::string_view reason);

// Checks the settings in a fixed order, listens on the loopback endpoint and starts the accept
// loop, the session run and the completion task; "signaling" is delivered before it returns.
Result<std::shared_ptr<Client>> StartClientWith(const Context& ctx, ClientConfig cfg, SessionRun run);

}  // namespace kiv::p2p::ruriclient
