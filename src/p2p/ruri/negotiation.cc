#include "p2p/ruri/negotiation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/sync/select.h"
#include "p2p/consent/consent.h"
#include "p2p/outbound/policy.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/hostbridge.h"
#include "p2p/ruri/sessionchannels.h"
#include "p2p/ruri/streambootstrap.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/signal/transcript.h"
#include "p2p/transport/agent.h"

namespace kiv::p2p::ruri {

namespace {

namespace sc = streamcredentialv1;

// The peer connection of one session and what negotiation keeps beside the record.
class SessionPeer final : public SessionAgent {
 public:
  SessionPeer(std::shared_ptr<transport::Agent> a, Context life) : agent(std::move(a)), sink(agent.get()), life(std::move(life)) {}
  void Close() override { (void)agent->Close(); }
  std::optional<std::uint64_t> Generation() const override {
    const std::int64_t gen = agent->Gen();
    if (gen < 0) return std::nullopt;
    return static_cast<std::uint64_t>(gen);
  }

  const std::shared_ptr<transport::Agent> agent;
  sigwire::CandSink sink;
  const Context life;  // the session's own context
  // The owner's pending approval; guarded by the record's mu, beside its approval_pending.
  std::unique_ptr<consent::Pending> approval;
};

std::shared_ptr<SessionPeer> PeerOf(const std::shared_ptr<hSession>& hs) {
  return std::dynamic_pointer_cast<SessionPeer>(hs->agent);
}

using SessionLife = std::shared_ptr<std::pair<Context, Canceler>>;

// The session's peer-connection agent, its state changes raised on the session while it lives. An
// agent that cannot be made is reported ("ice", redacted) and ends the session's life: nullptr.
std::shared_ptr<SessionPeer> NewSessionPeer(const HostConfig& c, const std::shared_ptr<hSession>& hs,
                                            const SessionLife& life, std::vector<sigwire::ICEServer> ice,
                                            const std::string& sid) {
  transport::TransportConfig tcfg;
  tcfg.OutboundPolicy = c.OutboundPolicy;
  tcfg.StrictProxyOnly = c.StrictProxyOnly;
  tcfg.OnOutboundError = c.OnOutboundError;
  tcfg.Lifetime = life->first;
  tcfg.ICEServers = std::move(ice);
  tcfg.SID = sid;
  std::weak_ptr<hSession> weak = hs;
  auto agent = transport::NewAgent(
      [weak](transport::PeerState state) {
        if (auto s = weak.lock()) onConnectionStateChange(s, static_cast<int>(state));
      },
      tcfg);
  if (!agent) {
    std::optional<Error> redacted = outbound::RedactError(agent.error());
    c.emitError("ice", redacted ? redacted->Text() : agent.error().Text());
    life->second();
    return nullptr;
  }
  return std::make_shared<SessionPeer>(*agent, life->first);
}

int PolicyRank(std::string_view p) {
  if (p.empty() || p == "off") return 0;
  if (p == consent::kPolicyOn) return 1;
  if (p == consent::kPolicyOtherDevice) return 2;
  return 3;
}

// A report of `failure_class` (none when empty) and a bye of `reason`, before any record exists.
void ReportAndByeFor(const Context& ctx, const std::shared_ptr<SessionWire>& wire, const std::string& sid,
                     std::string_view failure_class, std::string_view reason) {
  if (!wire) return;
  if (!failure_class.empty()) {
    auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
    (void)wire->SendReport(c, reportFailure(sid, failure_class));
  }
  signal::Bye bye;
  bye.V = 1;
  bye.Type = "bye";
  bye.SID = sid;
  bye.Reason = std::string(reason);
  auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
  (void)wire->SendBye(c, bye);
}

void FinishWith(const Context& ctx, SessionTable& table, const std::shared_ptr<hSession>& hs, std::string_view reason,
                std::string_view failure_class) {
  finishSession(ctx, table, hs->getWire(), hs, reason, reportFailure(hs->sid, failure_class));
}

Status Authority(const HostConfig& c, const hSession& hs) {
  return c.AccessDevices ? c.AccessDevices->sessionAuthority(hs) : Ok();
}

// What a bridge task keeps of the connection that started it; all of it outlives the task.
struct BridgeScope {
  Context ctx;  // the serving context
  SessionTable* table;
  std::shared_ptr<const HostConfig> config;
  std::string host_id;
  ReplayGuardLookup guards;
};

// A task of the run: counted in the bridge workers, so RunHost returns only after it has.
void StartTask(const HostConfig& c, std::function<void()> body) { StartBridgeTask(c.bridgeWorkers, std::move(body)); }

// ---- The bridge task

void bridgeSession(const BridgeScope& s, const std::shared_ptr<hSession>& hs) {
  const HostConfig& c = *s.config;
  SessionTable& table = *s.table;
  std::shared_ptr<SessionPeer> peer = PeerOf(hs);
  if (!peer) return;
  transport::Agent& agent = *peer->agent;
  const bool v3 = hs->family == kFamilyV3;
  SessionAdmissionAttempt* attempt = v3 ? hs->admission.get() : nullptr;
  if (v3 && !attempt) return;
  // A v3 session is stopped on every way out, and its continuation waited for.
  struct V3Exit {
    const std::shared_ptr<hSession>& hs;
    bool v3;
    ~V3Exit() {
      if (!v3) return;
      hs->stop();
      std::shared_ptr<HostSessionContinuationV3> cont;
      {
        std::lock_guard lock(hs->mu);
        cont = hs->continuation;
      }
      if (cont) (void)cont->Done().Wait(Context::Background());
    }
  } v3_exit{hs, v3};
  const Context& life = v3 ? peer->life : s.ctx;

  // The data channel, within 30 s.
  std::shared_ptr<sync::Signal> ready = agent.Ready();
  auto waited = sync::Select(life, {sync::Case::After(kDataChannelWait), *ready});
  if (!waited) return;
  if (*waited == 0) {
    FinishWith(s.ctx, table, hs, "timeout", "handshake-timeout");
    return;
  }
  if (hs->paths) {
    auto pair = agent.SelectedPair();
    hs->paths->Ready(pair ? &*pair : nullptr);
  }

  // The peer is the client the lease and the device key name.
  std::string transcript, sdp;
  {
    std::lock_guard lock(hs->mu);
    transcript = hs->peerTranscript;
    sdp = hs->peerSDP;
  }
  session::ReplayGuard* guard = s.guards ? s.guards(hs->principal) : nullptr;
  auto input = BuildPeerTranscriptInput(agent, transcript, hs->devicePub, sdp,
                                        {hs->sid, "client", hs->principal, s.host_id, hs->proto}, guard, c.now());
  if (!input) {
    c.emitError("identity", input.error().Text());
    FinishWith(s.ctx, table, hs, "identity", "identity");
    return;
  }
  auto auth = bridge::AuthorizeBridge(agent, *input, hs->getLease());
  if (!auth) {
    c.emitError("identity", auth.error().Text());
    FinishWith(s.ctx, table, hs, "identity", "identity");
    return;
  }

  if (attempt && !attempt->TransportVerified(c.now())) {
    FinishWith(s.ctx, table, hs, "authorization", "authorization");
    return;
  }

  if (hs->proto == "stream") {
    // The code reaches only the host's events; the peer learns "local-target".
    AgentStreamPeer stream_peer(agent, s.ctx.clock());
    HostStreamBridgeResult streamed = bridgeHostStream(life, c, hs, s.host_id, *auth, stream_peer);
    if (!streamed.status) {
      const std::string code = StreamCodeOf(streamed.status.error()).Text();
      c.emitError(code, code);
      FinishWith(s.ctx, table, hs, "local-target", "local-target");
      return;
    }
    finishSession(s.ctx, table, hs->getWire(), hs, "", reportBridged(hs->sid, streamed.stats ? &*streamed.stats : nullptr));
    return;
  }

  // The local target, as the snapshot the session was opened under gives it.
  if (!c.EnabledTargets) {
    FinishWith(s.ctx, table, hs, "local-target", "local-target");
    return;
  }
  // The local admission's lease is held until the task ends, after the preview's close.
  struct LeaseExit {
    std::shared_ptr<LocalAdmissionLease> lease;
    ~LeaseExit() { Release(lease); }
  } local_admission;
  if (c.LocalAdmission) {
    Result<std::shared_ptr<LocalAdmissionLease>> got = acquireLocalAdmission(s.ctx, hs, c);
    if (!got || !*got) {
      FinishWith(s.ctx, table, hs, "local-target", "local-target");
      return;
    }
    local_admission.lease = *got;
  }
  EnabledTargetSnapshotProvider::Acquired acquired = c.EnabledTargets->AcquireSnapshot();
  struct Release {
    std::function<void()> fn;
    void operator()() {
      if (fn) std::exchange(fn, nullptr)();
    }
    ~Release() { (*this)(); }
  } release{acquired.release};
  std::optional<std::string> endpoint = acquired.snapshot.Endpoint(hs->proto);
  if (!endpoint || acquired.snapshot.Version() != hs->targetSnapshotVersion || *endpoint != hs->target) {
    release();
    FinishWith(s.ctx, table, hs, "local-target", "local-target");
    return;
  }
  if (attempt && !attempt->BeginDial(c.now())) {
    release();
    FinishWith(s.ctx, table, hs, "authorization", "authorization");
    return;
  }
  Result<std::shared_ptr<bridge::TCPConn>> dialed = [&]() -> Result<std::shared_ptr<bridge::TCPConn>> {
    if (Status held = Authority(c, *hs); !held) return Fail(held.error());
    auto [dctx, cancel] = WithTimeout(life, kLocalDialTimeout);
    return DialLocalTarget(dctx, *endpoint);
  }();
  release();
  if (!dialed) {
    c.emitError("local-target", dialed.error().Text());
    FinishWith(s.ctx, table, hs, "local-target", "local-target");
    return;
  }
  std::shared_ptr<bridge::TCPConn> conn = *dialed;
  const Time dialed_at = c.now();
  bool retired = false;
  {
    std::lock_guard lock(hs->mu);
    hs->accessSocketClose = [conn] { (void)conn->Close(); };
    retired = hs->accessRetired;
  }
  // A stop that ran before the socket was published could not close it.
  if (retired) (void)conn->Close();

  // A v3 attempt carries the socket from here: its authority may be withdrawn at any time, and
  // the target it was admitted for must still be the one the snapshot gives.
  SessionAdmissionAttempt::ActivationGate gate;
  if (attempt) {
    attempt->SetSocketClose([conn] { (void)conn->Close(); });
    EnabledTargetSnapshotProvider::Acquired fresh = c.EnabledTargets->AcquireSnapshot();
    std::optional<std::string> now_endpoint = fresh.snapshot.Endpoint(hs->proto);
    const bool same = now_endpoint && fresh.snapshot.Version() == attempt->TargetSnapshotVersion() &&
                      *now_endpoint == attempt->Endpoint();
    if (fresh.release) fresh.release();
    if (!same) {
      attempt->Invalidate();
      FinishWith(s.ctx, table, hs, "authorization", "authorization");
      return;
    }
    Result<SessionAdmissionAttempt::ActivationGate> committed =
        attempt->SocketReady(c.now()) ? attempt->Commit(c.now()) : Result<SessionAdmissionAttempt::ActivationGate>(Fail(ErrAdmissionRefused()));
    if (!committed || !*committed) {
      (void)conn->Close();
      FinishWith(s.ctx, table, hs, "authorization", "authorization");
      return;
    }
    gate = *committed;
  }

  Result<transport::ChannelFaces> faces = agent.Channel();
  if (!faces) {
    (void)conn->Close();
    FinishWith(s.ctx, table, hs, "local-target", "local-target");
    return;
  }
  if (gate && !gate([&c] { return c.now(); })) {
    (void)conn->Close();
    FinishWith(s.ctx, table, hs, "authorization", "authorization");
    return;
  }
  if (c.PreviewObservation) c.PreviewObservation("client-open", agent.Stats().Outcome);
  struct ClientClosed {
    const HostConfig& c;
    ~ClientClosed() {
      if (c.PreviewObservation) c.PreviewObservation("client-closed", "");
    }
  } client_closed{c};

  // A v3 session's continuation is attached and started first; the bridge starts only while the
  // session's device authority holds and its access stands.
  if (!activateHostBridge(hs, c)) {
    (void)conn->Close();
    FinishWith(s.ctx, table, hs, "authorization", "authorization");
    return;
  }

  std::shared_ptr<transport::DetachedChannel> channel = faces->rwc;
  if (c.LocalForwarding) channel = std::make_shared<localForwardingChannel>(channel, c.LocalForwarding, s.ctx);
  if (v3) channel = std::make_shared<continuationTargetChannel>(channel, [hs] { hs->stop(); });
  auto stats = bridge::Bridge(agent, *auth, faces->dc.get(), channel.get(), conn.get(), {}, s.ctx.clock());
  if (c.BridgeDiagnostics && *endpoint == "127.0.0.1:3391" && hs->proto == "rdp" && stats) {
    BridgeDiagnostic d;
    d.Target = hs->proto;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(conn->fd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      if (addr.ss_family == AF_INET) d.LocalPort = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
      if (addr.ss_family == AF_INET6) d.LocalPort = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    d.LocalToRuriBytes = stats->ConnToChanBytes;
    d.RuriToLocalBytes = stats->ChanToConnBytes;
    d.Close = stats->Close;
    {
      std::lock_guard lock(hs->mu);
      d.host_terminal = !hs->diagnosticTerminal.empty() ? hs->diagnosticTerminal
                       : hs->accessRetired            ? "host-retired"
                                                      : "bridge-closed";
    }
    d.local_socket_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.now() - dialed_at).count();
    c.BridgeDiagnostics(d);
  }
  (void)conn->Close();
  finishSession(s.ctx, table, hs->getWire(), hs, "", reportBridged(hs->sid, stats ? &*stats : nullptr));
}

// ---- Negotiation

class HostNegotiation final : public SessionNegotiation {
 public:
  void Handle(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
              const std::shared_ptr<SessionWire>& wire, SessionTable& table) override {
    const std::string& type = msg.Env.Type;
    if (type == "session-open") {
      OpenLegacy(ctx, scope, msg, wire, table);
    } else if (type == "candidate") {
      auto hs = sessionByFamily(table, msg.Env.SID, kFamilyLegacy);
      auto peer = hs ? PeerOf(hs) : nullptr;
      if (!peer) return;
      auto m = sigwire::UnmarshalOr<signal::Candidate>(msg.Data.view());
      if (auto cand = sigwire::ParseCandidate(m.Cand.bytes)) peer->sink.Add(*cand);
    } else if (type == "approval-response") {
      ApprovalResponse(ctx, scope, msg, wire, table);
    } else if (type == "session-open-v3") {
      OpenV3Session(ctx, scope, wire, table, msg.Data.view());
    } else if (type == "offer-v3") {
      OfferV3(ctx, scope, msg, wire, table);
    } else if (type == "candidate-v3") {
      auto frame = decodeSessionWireV3(msg.Data.view());
      if (!frame || !std::holds_alternative<ruzozarwirev3::CandidateV3>(*frame)) return;
      const auto& m = std::get<ruzozarwirev3::CandidateV3>(*frame);
      if (m.V != 3 || m.Type != "candidate-v3") return;
      auto hs = sessionByFamily(table, m.SID, kFamilyV3);
      auto peer = hs ? PeerOf(hs) : nullptr;
      if (!peer) return;
      sigwire::ICECandidate cand;
      cand.Candidate = m.Candidate;
      peer->sink.Add(cand);
    }
  }

  void answerOffer(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                   const std::string& raw, const std::shared_ptr<SessionWire>& wire, SessionTable& table) override {
    const HostConfig& c = scope.config;
    std::shared_ptr<SessionPeer> peer = PeerOf(hs);
    if (!peer) return;
    if (!Authority(c, *hs)) {
      finishSession(ctx, table, wire, hs, "revoked", reportFailure(hs->sid, "identity"));
      return;
    }
    const bool v3 = hs->family == kFamilyV3;
    if (v3 && !hs->admission) return;
    auto offer = sigwire::UnmarshalOr<signal::Offer>(raw);
    auto local = peer->agent->AcceptOffer({"offer", offer.Sdp});
    // A legacy offer the agent cannot take leaves the session to its setup deadline.
    if (!local) {
      if (v3) finishSession(ctx, table, wire, hs, "authorization", reportFailure(hs->sid, "authorization"));
      return;
    }
    if (!v3) peer->sink.Open();
    auto encoded = [&]() -> Result<std::string> {
      auto t = bridge::SignSessionTranscript(*peer->agent, *c.HostPriv, c.now(), Duration::zero(),
                                             {"connector", scope.host_id, hs->principal, hs->proto});
      if (!t) return Fail(t.error());
      if (!c.DevFault.empty()) {
        t = applyConnectorDevFault(c.DevFault, *c.HostPriv, *t);
        if (!t) return Fail(t.error());
      }
      return signal::EncodeTranscript(*t);
    }();
    if (!encoded) {
      finishSession(ctx, table, wire, hs, "identity", reportFailure(hs->sid, "identity"));
      return;
    }
    AnswerFrame answer;
    if (v3) {
      if (!hs->admission->AuthorizeAnswer(c.now())) {
        finishSession(ctx, table, wire, hs, "authorization", reportFailure(hs->sid, "authorization"));
        return;
      }
      auto record = json::DecodeRecord<ruzozarwirev3::SignedTransportTranscript>(
          *encoded, json::Limits(signal::kReadLimit, 16,
                                 {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
      if (!record) {
        finishSession(ctx, table, wire, hs, "identity", reportFailure(hs->sid, "identity"));
        return;
      }
      ruzozarwirev3::AnswerV3 a;
      a.V = 3;
      a.Type = "answer-v3";
      a.SID = hs->sid;
      a.Gen = static_cast<std::uint64_t>(offer.Gen);
      a.SDP = local->sdp;
      a.Transcript = std::move(*record);
      answer = std::move(a);
    } else {
      signal::Offer a;
      a.V = 1;
      a.Type = "answer";
      a.SID = hs->sid;
      a.Gen = offer.Gen;
      a.Sdp = local->sdp;
      a.Transcript = json::Raw{*encoded};
      answer = std::move(a);
    }
    if (!SendHostAnswer(ctx, table, hs, wire, answer, [&c](const hSession& h) { return Authority(c, h); })) return;
    if (v3) peer->sink.Open();
    auto s = std::make_shared<BridgeScope>(
        BridgeScope{ctx, &table, std::make_shared<const HostConfig>(c), scope.host_id, scope.guards});
    StartTask(c, [s, hs] { bridgeSession(*s, hs); });
  }

 private:
  void OpenLegacy(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
                  const std::shared_ptr<SessionWire>& wire, SessionTable& table) {
    const HostConfig& c = scope.config;
    const std::string& sid = msg.Env.SID;
    auto open = sigwire::UnmarshalOr<signal::SessionOpen>(msg.Data.view());
    EnabledTargetSnapshot snapshot = c.targetSnapshot();
    std::optional<std::string> endpoint = snapshot.Endpoint(open.Proto);
    if (!endpoint) {
      ReportAndByeFor(ctx, wire, sid, "local-target", "local-target");
      return;
    }
    HostConfig::ResolvedPaired paired = c.resolvePaired();
    AccessDeviceConfig devices;
    devices.HostPriv = c.HostPriv;
    devices.Paired = PairedStore{paired.entries, paired.access};
    std::optional<PairedEntry> entry = resolveSessionDevice(devices, open);
    if (!entry || open.Principal.empty()) {
      ReportAndByeFor(ctx, wire, sid, "identity", "identity");
      return;
    }
    const std::string policy = EffectiveApprovalPolicy(c.ApprovalPolicy, entry->ApprovalPolicy);
    SessionReservation reservation{true, [] {}};
    if (c.AccessDevices) reservation = c.AccessDevices->reserveSession(sid);
    if (!reservation.accepted) {
      ReportAndByeFor(ctx, wire, sid, "", "device-management");
      return;
    }
    std::shared_ptr<hSession> hs = openLegacySession(ctx, scope, wire, *endpoint, snapshot.Version(), entry->Principal,
                                                     policy, sid, open, entry->DevicePub);
    if (!hs) {
      if (reservation.release) reservation.release();
      ReportAndByeFor(ctx, wire, sid, "lease", "lease");
      return;
    }
    hs->managementRelease = reservation.release;
    hs->deviceID = open.DeviceId;
    hs->enrollmentID = open.EnrollmentId;
    if (c.AccessDevices && !c.AccessDevices->bindSession(hs)) {
      hs->stop();
      ReportAndByeFor(ctx, wire, sid, "lease", "lease");
      return;
    }
    {
      std::unique_lock lock(table.mu);
      if (table.sessions.contains(sid)) {
        lock.unlock();
        hs->stop();
        return;
      }
      table.sessions[sid] = hs;
    }
    Status renewed = [&] {
      auto [sctx, cancel] = WithTimeout(ctx, kEndSendTimeout);
      return sendOwnRenew(sctx, wire, hs, c.now());
    }();
    if (!renewed) {
      finishSession(ctx, table, wire, hs, "lease", reportFailure(sid, "lease"));
      return;
    }
    if (policy == "off") return;
    if (!requestApproval(ctx, scope, hs, policy, wire)) {
      finishSession(ctx, table, wire, hs, "approval-denied", reportFailure(sid, "approval-denied"));
    }
  }

  std::shared_ptr<hSession> openLegacySession(const Context& ctx, const NegotiationScope& scope,
                                              const std::shared_ptr<SessionWire>& wire, const std::string& endpoint,
                                              const std::string& version, const std::string& principal,
                                              const std::string& policy, const std::string& sid,
                                              const signal::SessionOpen& open, const Bytes& device_pub) {
    const HostConfig& c = scope.config;
    auto life = std::make_shared<std::pair<Context, Canceler>>(WithCancel(ctx));
    auto hs = std::make_shared<hSession>();
    hs->sid = sid;
    hs->family = kFamilyLegacy;
    hs->proto = open.Proto;
    hs->target = endpoint;
    hs->targetSnapshotVersion = version;
    hs->principal = principal;
    hs->devicePub = device_pub;
    hs->policy = policy;
    hs->renewCancel = [life] { life->second(); };
    hs->setupDeadline = c.now() + kSetupWindow;
    hs->setWire(wire);

    auto peer = NewSessionPeer(c, hs, life, sigwire::ICEServers(c.StunURLs, open.Turn.get(), ""), sid);
    if (!peer) return nullptr;
    std::weak_ptr<hSession> weak = hs;
    hs->agent = peer;
    if (open.PathObservationsVersion == 1) {
      hs->paths = std::make_shared<pathObservations>(open.Gen, "b");
      peer->agent->OnSelectedPairChange(
          [paths = hs->paths](const transport::stack::CandidatePair& p) { paths->Observe(&p); });
    }
    peer->agent->OnLocalCandidate([weak, life_ctx = life->first](const sigwire::ICECandidate& cand) {
      auto s = weak.lock();
      if (!s) return;
      auto text = sigwire::CandidateJSON(cand);
      if (!text) return;
      signal::Candidate m;
      m.V = 1;
      m.Type = "candidate";
      m.SID = s->sid;
      m.Cand.bytes = *text;
      if (auto w = s->getWire()) {
        auto [c2, cancel] = WithTimeout(life_ctx, kEndSendTimeout);
        (void)w->SendCandidate(c2, m);
      }
    });
    auto lease = BindLease(c.Lease, hs->epochs, open.Lease.Jws, sid, scope.host_id, principal, c.now());
    if (!lease) {
      hs->stop();
      return nullptr;
    }
    {
      std::lock_guard lock(hs->mu);
      hs->lease = *lease;
    }
    const Duration every = ContinuationInterval(c);
    auto now = [clock = c.Now] { return clock ? clock() : SystemClock().Now(); };
    auto events = c.Events;
    StartTask(c, [hs, life_ctx = life->first, every, now, events] {
      runRenewTicker(life_ctx, hs, every, now, nullptr, [events](std::string_view code, std::string_view msg) {
        if (events) events->OnError(code, msg);
      });
    });
    return hs;
  }

  void OfferV3(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
               const std::shared_ptr<SessionWire>& wire, SessionTable& table) {
    auto frame = decodeSessionWireV3(msg.Data.view());
    if (!frame || !std::holds_alternative<ruzozarwirev3::OfferV3>(*frame)) return;
    const auto& m = std::get<ruzozarwirev3::OfferV3>(*frame);
    if (m.V != 3 || m.Type != "offer-v3") return;
    if (m.Gen > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    const std::string transcript = json::EncodeRecord(m.Transcript, json::WriteOptions{});
    std::string offer = "{\"v\":1,\"type\":\"offer\",\"sid\":";
    json::AppendString(offer, m.SID, json::WriteOptions{});
    offer += ",\"gen\":" + std::to_string(m.Gen) + ",\"sdp\":";
    json::AppendString(offer, m.SDP, json::WriteOptions{});
    offer += ",\"transcript\":" + transcript + "}";
    auto hs = sessionByFamily(table, m.SID, kFamilyV3);
    if (!hs) return;
    {
      std::lock_guard lock(hs->mu);
      if (hs->offerReceived) return;
      hs->offerReceived = true;
      hs->peerTranscript = transcript;
      hs->peerSDP = m.SDP;
      hs->answerStarted = true;
    }
    answerOffer(ctx, scope, hs, offer, wire, table);
  }

 public:
  std::shared_ptr<hSession> openV3Session(const Context& ctx, const NegotiationScope& scope,
                                          const std::shared_ptr<SessionWire>& wire, const PreparedSessionV3& p,
                                          const std::string& endpoint, const std::string& version) {
    const HostConfig& c = scope.config;
    auto life = std::make_shared<std::pair<Context, Canceler>>(WithCancel(ctx));
    auto hs = std::make_shared<hSession>();
    const Time now = c.now();
    hs->sid = p.sid;
    hs->family = kFamilyV3;
    hs->proto = p.target;
    hs->target = endpoint;
    hs->targetSnapshotVersion = version;
    hs->principal = p.principal;
    hs->devicePub = p.transportPub;
    hs->admission = p.attempt;
    hs->prepared = p.prepared;
    hs->with_live_continuation = p.with_live_continuation;
    hs->renewCancel = [life] { life->second(); };
    hs->setupDeadline = now + kSetupWindow;
    hs->setWire(wire);
    {
      std::lock_guard lock(hs->mu);
      hs->v3LastTime = now;
      hs->readyForAnswer = true;
      hs->offsetKnown = true;
      hs->verifiedV3 = p.lease;
      hs->lease = p.transport_lease;
    }
    if (p.has_device_admission) {
      hs->deviceID = p.deviceID;
      hs->enrollmentID = p.enrollmentID;
      hs->managementRelease = p.device_close;
      if (!c.AccessDevices || c.AccessDevices->manager() != p.device_manager || !c.AccessDevices->bindSession(hs)) {
        hs->stop();
        return nullptr;
      }
    } else if (c.AccessDevices) {
      hs->stop();
      return nullptr;
    }
    auto peer = NewSessionPeer(c, hs, life, sigwire::ICEServers(c.StunURLs, nullptr, ""), p.sid);
    if (!peer) return nullptr;
    std::weak_ptr<hSession> weak = hs;
    hs->agent = peer;
    peer->agent->OnLocalCandidate([weak, life_ctx = life->first](const sigwire::ICECandidate& cand) {
      auto s = weak.lock();
      if (!s || cand.Candidate.empty()) return;
      auto m = ruzozarwirev3::NewCandidate({3, "candidate-v3", s->sid, cand.Candidate});
      if (!m) return;
      if (auto w = s->getWire()) {
        auto [c2, cancel] = WithTimeout(life_ctx, kEndSendTimeout);
        (void)w->SendSessionV3(c2, *m);
      }
    });
    if (!p.transport_lease.ok || now >= p.transport_lease.exp) {
      hs->stop();
      return nullptr;
    }
    {
      std::lock_guard lock(hs->mu);
      hs->deadline = p.transport_lease.exp - kLeaseGuard;
    }
    if (p.set_retirement_marker) {
      Status marked = p.set_retirement_marker([weak] {
        auto s = weak.lock();
        return s ? s->markContinuationRetired() : std::vector<std::function<void()>>{};
      }, [weak] {
        auto s = weak.lock();
        return s && s->continuationCurrent();
      });
      if (!marked) {
        hs->stop();
        return nullptr;
      }
    }
    return hs;
  }

 private:
  Status requestApproval(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                         const std::string& policy, const std::shared_ptr<SessionWire>& wire) {
    const HostConfig& c = scope.config;
    std::shared_ptr<SessionPeer> peer = PeerOf(hs);
    if (!peer) return Fail(Error::New("ruri: new approval pending: no peer connection"));
    Bytes nonce = crypto::RandomBytes(16);
    if (nonce.size() != 16) return Fail(Error::New("ruri: approval nonce: short read"));
    const Time now = c.now();
    const Time expiry = now + kApprovalWindow;
    consent::Request req{hs->sid, scope.host_id, hs->proto, hs->principal, hs->devicePub, policy, nonce,
                         expiry.UnixSeconds()};
    auto pending = consent::NewPending(now, req);
    if (!pending) return Fail(Error::Wrap("ruri: new approval pending: ", pending.error()));
    Bytes sig = consent::SignRequest(*c.HostPriv, req);
    {
      std::lock_guard lock(hs->mu);
      peer->approval = std::move(*pending);
      hs->approval_pending = true;
      hs->approvalExp = expiry;
    }
    signal::ApprovalRequest m;
    m.V = 1;
    m.Type = "approval-request";
    m.SID = hs->sid;
    m.Req = {req.SID, req.HostID, req.Proto, req.Principal, req.InitiatorDevicePub, req.Policy, req.Nonce, req.Exp};
    m.ReqSig = sig;
    auto [sctx, cancel] = WithTimeout(ctx, kEndSendTimeout);
    return wire ? wire->SendApprovalRequest(sctx, m) : Fail(Error::New("ruri: no signalling connection"));
  }

  void ApprovalResponse(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
                        const std::shared_ptr<SessionWire>& wire, SessionTable& table) {
    auto hs = sessionByFamily(table, msg.Env.SID, kFamilyLegacy);
    auto peer = hs ? PeerOf(hs) : nullptr;
    if (!peer) return;
    std::unique_ptr<consent::Pending> pending;
    {
      std::lock_guard lock(hs->mu);
      if (!hs->approval_pending || !peer->approval) return;
      pending = std::move(peer->approval);
      hs->approval_pending = false;
    }
    auto m = sigwire::UnmarshalOr<signal::ApprovalResponse>(msg.Data.view());
    const bool path_valid = m.ResponderDevicePub == hs->devicePub;
    auto decision = pending->EvaluateResponse(scope.config.now(), m.Verdict, m.ResponderDevicePub, m.RespSig, path_valid);
    if (!decision || !decision->Approved()) {
      finishSession(ctx, table, wire, hs, "approval-denied", reportFailure(hs->sid, "approval-denied"));
      return;
    }
    answerPendingOffer(ctx, scope, hs, wire, table);
  }
};

}  // namespace

std::string EffectiveApprovalPolicy(std::string_view host_policy, std::string_view entry_policy) {
  std::string_view chosen = PolicyRank(host_policy) >= PolicyRank(entry_policy) ? host_policy : entry_policy;
  return PolicyRank(chosen) == 0 ? "off" : std::string(chosen);
}

std::shared_ptr<SessionNegotiation> NewHostNegotiation() { return std::make_shared<HostNegotiation>(); }

namespace {

// An attempt of the admission source, as the serving steps drive it.
class PreparedAttempt final : public SessionAdmissionAttempt {
 public:
  explicit PreparedAttempt(std::shared_ptr<AdmissionAttempt> a) : a_(std::move(a)) {}
  void Invalidate() override { a_->Invalidate(); }
  std::string LeaseAuthorizationDigest() const override { return a_->Binding().Authority.LeaseAuthorizationDigest; }
  Status Reserve(Time now) override { return a_->Reserve(now); }
  Status AuthorizeAnswer(Time now) override { return a_->AuthorizeAnswer(now); }
  Status TransportVerified(Time now) override { return a_->TransportVerified(now); }
  Status BeginDial(Time now) override { return a_->BeginDial(now); }
  void SetSocketClose(std::function<void()> close) override { a_->SetSocketClose(std::move(close)); }
  Status SocketReady(Time now) override { return a_->SocketReady(now); }
  Result<ActivationGate> Commit(Time now) override {
    Result<BridgeActivationGate> gate = a_->Commit(now);
    if (!gate) return Fail(gate.error());
    return ActivationGate([g = *gate](const std::function<Time()>& clock) { return g.Activate(clock); });
  }
  std::string TargetSnapshotVersion() const override { return a_->TargetSnapshotVersion(); }
  std::string Endpoint() const override { return a_->Endpoint(); }
  std::shared_ptr<DeviceAdmissionV3> Device() const override { return a_->Device(); }
  bool BytesAuthorizedState() const override { return a_->State() == admissionState::kActive; }
  Status WithStreamGate(bool committed, Time now, const Error& refused,
                        const std::function<Status()>& fn) const override {
    return a_->WithStreamGate(committed, now, refused, fn);
  }

 private:
  const std::shared_ptr<AdmissionAttempt> a_;
};

}  // namespace

PreparedSessionV3 PreparedSessionFrom(const std::shared_ptr<PreparedAuthorizedSession>& prepared) {
  PreparedSessionV3 p;
  if (!prepared || !prepared->Attempt()) return p;
  const session::LeaseClaimsV3 claims = prepared->Verified().Claims();
  p.sid = prepared->SID();
  p.principal = prepared->Principal();
  p.target = prepared->Target();
  const auto& key = prepared->TransportPub();
  p.transportPub.reserve(key.size());
  for (std::uint8_t b : key) p.transportPub.push_back(static_cast<std::byte>(b));
  p.lease = {claims.Epoch, claims.Iat, claims.Exp, claims.AuthorizationDigestBase64};
  p.transport_lease.ok = true;
  p.transport_lease.sid = claims.Sid;
  p.transport_lease.hostID = claims.HostId;
  p.transport_lease.principal = claims.Principal;
  p.transport_lease.epoch = static_cast<std::int64_t>(claims.Epoch);
  p.transport_lease.iat = Time::FromUnixSeconds(static_cast<std::int64_t>(claims.Iat));
  p.transport_lease.exp = Time::FromUnixSeconds(static_cast<std::int64_t>(claims.Exp));
  p.attempt = std::make_shared<PreparedAttempt>(prepared->Attempt());
  if (std::shared_ptr<DeviceAdmissionV3> device = prepared->Attempt()->Device()) {
    p.has_device_admission = true;
    p.deviceID = device->AuthorizedDeviceID();
    p.enrollmentID = device->AuthorizedEnrollmentID();
    p.device_manager = device->Manager();
    p.device_close = [device] { device->Close(); };
  }
  p.prepared = prepared;
  p.with_live_continuation = [prepared](const std::function<Status()>& fn) {
    return prepared->WithLiveContinuation(fn);
  };
  p.set_retirement_marker = [prepared](std::function<std::vector<std::function<void()>>()> marker,
                                       std::function<bool()> current) {
    return prepared->SetContinuationRetirementMarker(std::move(marker), std::move(current));
  };
  return p;
}

void OpenV3Session(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<SessionWire>& wire,
                   SessionTable& table, std::string_view raw) {
  const HostConfig& c = scope.config;
  auto frame = decodeSessionWireV3(raw);
  if (!frame || !std::holds_alternative<ruzozarwirev3::SessionOpenV3>(*frame)) return;
  const auto& m = std::get<ruzozarwirev3::SessionOpenV3>(*frame);
  if (m.V != 3 || m.Type != "session-open-v3") return;
  if (c.ServingBaseline == ServingBaseline::kV3 && sessionFamily(table, m.SID) != 0) return;
  Result<std::shared_ptr<PreparedAuthorizedSession>> prepared = c.prepareAuthorizedSession(m.LeaseJWS, c.now());
  const std::shared_ptr<PreparedAuthorizedSession> p = prepared ? *prepared : nullptr;
  bool admitted = p && p->matches(m.SID, scope.host_id);
  if (admitted) {
    admitted = p->bindRuntimeAuthorities(dynamic_cast<AdmissionAuthorityOwnerBinding*>(c.AccessPolicy.get()),
                                         dynamic_cast<AdmissionAuthorityOwnerBinding*>(c.EnabledTargets.get()));
  }
  if (admitted) admitted = c.AccessPolicy && p->matchesPolicy(c.AccessPolicy->Observe());
  if (!admitted) {
    refuseHostOpenV3(ctx, wire, scope.host_id, m.SID, m.LeaseJWS);
    return;
  }
  AdmitV3Session(ctx, scope, wire, table, PreparedSessionFrom(p), m.LeaseJWS);
}

void AdmitV3Session(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<SessionWire>& wire,
                    SessionTable& table, const PreparedSessionV3& p, std::string_view lease_jws) {
  const HostConfig& c = scope.config;
  auto refuse = [&] {
    if (p.attempt) p.attempt->Invalidate();
    refuseHostOpenV3(ctx, wire, scope.host_id, p.sid, lease_jws);
  };
  if (!p.attempt || p.transportPub.size() != 32) {
    refuseHostOpenV3(ctx, wire, scope.host_id, p.sid, lease_jws);
    return;
  }
  EnabledTargetSnapshot snapshot = c.targetSnapshot();
  std::optional<std::string> endpoint = snapshot.Endpoint(p.target);
  if (!endpoint || snapshot.Version() != p.attempt->TargetSnapshotVersion() || *endpoint != p.attempt->Endpoint() ||
      !p.attempt->Reserve(c.now())) {
    refuse();
    return;
  }
  HostNegotiation negotiation;
  std::shared_ptr<hSession> hs = negotiation.openV3Session(ctx, scope, wire, p, *endpoint, snapshot.Version());
  if (!hs) {
    refuse();
    return;
  }
  std::unique_lock lock(table.mu);
  if (table.sessions.contains(p.sid)) {
    lock.unlock();
    hs->stop();
    return;
  }
  table.sessions[p.sid] = hs;
}

std::string MarshalJSON(const BridgeDiagnostic& d) {
  json::WriteOptions o;
  std::string out = "{\"v\":" + std::to_string(d.V) + ",\"type\":";
  json::AppendString(out, d.Type, o);
  out += ",\"target\":";
  json::AppendString(out, d.Target, o);
  out += ",\"localPort\":" + std::to_string(d.LocalPort) + ",\"localSocketMs\":" + std::to_string(d.local_socket_ms) +
         ",\"localToRuriBytes\":" + std::to_string(d.LocalToRuriBytes) +
         ",\"ruriToLocalBytes\":" + std::to_string(d.RuriToLocalBytes) + ",\"close\":" + bridge::MarshalJSON(d.Close) +
         ",\"hostTerminal\":";
  json::AppendString(out, d.host_terminal, o);
  out += "}";
  return out;
}

Result<std::shared_ptr<LocalAdmissionLease>> acquireLocalAdmission(const std::optional<Context>& ctx,
                                                                   const std::shared_ptr<hSession>& hs,
                                                                   const HostConfig& c) {
  if (!ctx || ctx->Done() || !hs || !c.LocalAdmission || !c.EnabledTargets) return Fail(ErrAdmissionRefused());
  LocalAdmissionTarget want;
  {
    EnabledTargetSnapshotProvider::Acquired acquired = c.EnabledTargets->AcquireSnapshot();
    std::optional<std::string> endpoint = acquired.snapshot.Endpoint(hs->proto);
    const bool matches =
        endpoint && acquired.snapshot.Version() == hs->targetSnapshotVersion && *endpoint == hs->target;
    if (matches) {
      want.endpoint = *endpoint;
      want.version = acquired.snapshot.Version();
    }
    if (acquired.release) acquired.release();
    if (!matches) return Fail(ErrAdmissionRefused());
  }
  const Bytes connection = crypto::RandomBytes(want.connection.size());
  if (connection.size() != want.connection.size()) return Fail(ErrAdmissionRefused());
  std::transform(connection.begin(), connection.end(), want.connection.begin(),
                 [](auto b) { return static_cast<std::uint8_t>(b); });
  want.target = hs->proto;
  want.sid = hs->sid;
  want.device = hs->deviceID;
  want.enrollment = hs->enrollmentID;
  Result<std::shared_ptr<LocalAdmissionLease>> granted = c.LocalAdmission(*ctx, want);
  std::shared_ptr<LocalAdmissionLease> lease = granted ? *granted : nullptr;
  if (!granted || !lease || lease->closed() || !(lease->target == want) || !want.valid() || ctx->Done()) {
    Release(lease);
    return Fail(ErrAdmissionRefused());
  }
  auto store = [&]() -> Status {
    std::lock_guard lock(hs->mu);
    if (hs->accessRetired || hs->v3Terminal || hs->localAdmission) return Fail(ErrAdmissionRefused());
    hs->localAdmission = lease;
    return Ok();
  };
  Status held = c.AccessDevices ? c.AccessDevices->WithSessionAuthority(*hs, store) : store();
  if (!held) {
    Release(lease);
    return Fail(held.error());
  }
  return lease;
}

Result<std::shared_ptr<bridge::TCPConn>> DialLocalTarget(const Context& ctx, std::string_view endpoint) {
  const std::string text(endpoint);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail(Error::New("ruri: local target " + text + ": missing port"));
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port == 0 || port > 65535) {
    return Fail(Error::New("ruri: local target " + text + ": bad port"));
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *v6;
  } else {
    return Fail(Error::New("ruri: local target " + text + ": not an IP address"));
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(bridge::ErrnoError("socket", errno));
  auto fail = [fd](const char* op, int err) {
    ::close(fd);
    return Fail(Error::Wrap("dial tcp: ", bridge::ErrnoError(op, err)));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    StopFd stop(ctx);
    while (true) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("poll", errno);
      if (fds[1].revents != 0 || ctx.Done()) {
        ::close(fd);
        return Fail(Error::Wrap("dial tcp " + text + ": ", ctx.Err().value_or(DeadlineExceeded())));
      }
      if (fds[0].revents != 0) break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return fail("getsockopt", errno);
    if (err != 0) return fail("connect", err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl", errno);
  return std::make_shared<bridge::TCPConn>(fd);
}

}  // namespace kiv::p2p::ruri
