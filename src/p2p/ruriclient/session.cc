#include "p2p/ruriclient/session.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json/lenient.h"
#include "base/secret/secret.h"
#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "p2p/bridge/gate.h"
#include "p2p/consent/consent.h"
#include "p2p/ruri/link.h"
#include "p2p/ruriclient/reconnect.h"
#include "p2p/session/lease.h"
#include "p2p/signal/messages.h"
#include "p2p/signal/transcript.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruriclient {

namespace {

using WireRef = std::shared_ptr<sigwire::Wire>;

inline constexpr Duration kAnswerWait = std::chrono::seconds(65);
inline constexpr Duration kChannelWait = std::chrono::seconds(30);
inline constexpr std::int64_t kApprovalWindowSeconds = 60;

CandidateKind KindOf(transport::stack::CandidateType t) { return static_cast<CandidateKind>(static_cast<int>(t)); }

template <class R>
R WithEnv(signal::Envelope env) {
  R r;
  static_cast<signal::Envelope&>(r) = std::move(env);
  return r;
}

struct approvalRequestResult {
  std::string RequestID;
  std::string HostID;
  std::string Proto;
  std::string Policy;
  static const json::LenientMembers<approvalRequestResult>& Members() {
    using T = approvalRequestResult;
    static const json::LenientMembers<T> t{
        json::Plain<&T::RequestID>("requestId"),
        json::Plain<&T::HostID>("hostId"),
        json::Plain<&T::Proto>("proto"),
        json::Plain<&T::Policy>("policy"),
    };
    return t;
  }
};

class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  explicit SessionTask(Client& c) : c_(c), cfg_(c.config()) {}
  void Run();

 private:
  // The ways a run ends.
  void FailWith(const std::string& failure_class, const std::string& bye);
  void finish(const WireRef& wire, const std::string& bye, signal::Report report);
  void finishForceReason(const WireRef& wire);
  void finishBridged(const WireRef& wire, const std::optional<bridge::BridgeStats>& stats);
  signal::Report reportFailure(const std::string& failure_class) const;
  signal::Report reportBridged(const std::optional<bridge::BridgeStats>& stats) const;
  void fail(const std::string& reason);
  bool MessageLoop(const WireRef& wire);
  void StartTasks();
  void StopTasks();
  bool RunPrelude();

  Client& c_;
  const ClientConfig& cfg_;
  std::shared_ptr<clientSess> sess_ = std::make_shared<clientSess>();
  session::EpochGuard epochs_;
  session::ReplayGuard replay_;
  std::string sid_;
  std::int64_t gen_ = 0;
  std::shared_ptr<transport::Agent> agent_;
  std::shared_ptr<TransportAgent> seam_;
  std::unique_ptr<sigwire::CandSink> sink_;
  std::optional<std::pair<Context, Canceler>> sess_ctx_;
  sync::Signal answered_;
  sync::BoundedQueue<std::string> force_{1};
  std::atomic<bool> gathering_{false};
  // The peer connection has failed or closed; the run has reached "connected". Whichever is set
  // second ends the session.
  std::atomic<bool> peer_ended_{false};
  std::atomic<bool> connected_{false};
  // Written by the message loop before `answered_` fires; read by the run after it.
  std::string answer_sdp_;
  std::string answer_transcript_;
  std::vector<std::thread> tasks_;
};

void SessionTask::fail(const std::string& reason) {
  (void)force_.TrySend(std::string(reason));
  if (sess_ctx_) sess_ctx_->second();
}

signal::Report SessionTask::reportFailure(const std::string& failure_class) const {
  auto r = WithEnv<signal::Report>(sigwire::ReportEnv(sid_));
  r.Side = "a";
  r.Outcome = "failed";
  r.Payload.bytes = fmt::format(R"({{"failureClass":"{}"}})", failure_class);
  return r;
}

signal::Report SessionTask::reportBridged(const std::optional<bridge::BridgeStats>& stats) const {
  auto r = WithEnv<signal::Report>(sigwire::ReportEnv(sid_));
  r.Side = "a";
  r.Outcome = "bridge-closed";
  if (stats) {
    r.Payload.bytes = fmt::format(R"({{"connToChanBytes":{},"chanToConnBytes":{},"highWaterBufferedAmount":{}}})",
                                  stats->ConnToChanBytes, stats->ChanToConnBytes, stats->HighWaterBufferedAmount);
  }
  return r;
}

void SessionTask::finish(const WireRef& wire, const std::string& bye, signal::Report report) {
  if (!wire) return;
  if (auto paths = c_.paths()) report.Paths = paths->Drain(true);
  (void)wire->Send(c_.context(), report);
  if (!bye.empty()) {
    auto b = WithEnv<signal::Bye>(sigwire::ByeEnv(report.SID));
    b.Reason = bye;
    (void)wire->Send(c_.context(), b);
  }
}

void SessionTask::FailWith(const std::string& failure_class, const std::string& bye) {
  finish(c_.CurrentWire(), bye, reportFailure(failure_class));
}

void SessionTask::finishForceReason(const WireRef& wire) {
  auto outcome = ForceReasonOutcome(c_.getForceReason());
  if (!outcome) return;
  finish(wire, outcome->bye, reportFailure(outcome->failure_class));
}

void SessionTask::finishBridged(const WireRef& wire, const std::optional<bridge::BridgeStats>& stats) {
  if (!c_.getForceReason().empty()) {
    finishForceReason(wire);
    return;
  }
  finish(wire, "", reportBridged(stats));
}

bool SessionTask::MessageLoop(const WireRef& wire) {
  const Context& ctx = sess_ctx_->first;
  for (;;) {
    auto m = wire->Incoming().Receive(ctx);
    if (!m) return false;
    if (m->Err) return true;
    const std::string_view raw = m->Data.view();
    if (!ruri::clientAcceptsLegacyInboundRaw(raw, m->Env.V, m->Env.Type, m->Env.SID)) continue;
    const std::string& type = m->Env.Type;
    const bool ours = m->Env.SID == sid_;
    if (type == signal::kTypeLease && ours) {
      auto lease = sigwire::UnmarshalOr<signal::Lease>(raw);
      auto bound = ruri::BindLease(cfg_.Lease, epochs_, lease.Jws, sid_, cfg_.Target.HostID, cfg_.Principal, c_.now());
      if (!bound) {
        c_.emitError("lease", bound.error().Text());
        c_.forceClose("lease");
        fail("lease");
        return false;
      }
      (void)sess_->applyLease(lease.ReqId, *bound);
    } else if (type == signal::kTypeAnswer && ours) {
      auto answer = sigwire::UnmarshalOr<signal::Offer>(raw);
      if (answer.Gen != gen_ || answered_.Fired()) continue;
      if (!agent_->HandleAnswer({"answer", answer.Sdp})) continue;
      answer_sdp_ = answer.Sdp;
      answer_transcript_ = answer.Transcript.bytes;
      sink_->Open();
      answered_.Fire();
    } else if (type == signal::kTypeCandidate && ours) {
      auto cand = sigwire::UnmarshalOr<signal::Candidate>(raw);
      if (auto parsed = sigwire::ParseCandidate(cand.Cand.bytes)) sink_->Add(*parsed);
    } else if (type == signal::kTypeConnectErr) {
      auto err = sigwire::UnmarshalOr<signal::ConnectErr>(raw);
      if (err.Code == "approval-denied") {
        c_.emitError("approval-denied", "the connector denied the connection request");
        c_.forceClose("approval-denied");
        fail("approval-denied");
      } else {
        c_.emitError("connect-err", err.Code);
        c_.forceClose("connect-err");
        fail("connect-err");
      }
      return false;
    } else if (type == signal::kTypeApprovalRequest && ours) {
      c_.handleApprovalRequest(sid_, raw);
    } else if (type == signal::kTypeSessionTerminate) {
      auto t = sigwire::UnmarshalOr<signal::SessionTerminate>(raw);
      const bool applies = (t.Scope.empty() && ours) || t.Scope == "all" || (t.Scope == "sid" && ours) ||
                           (t.Scope == "host" && t.Host == cfg_.Target.HostID);
      if (!applies) continue;
      c_.emitError("revoked", "session terminated by an authenticated server revoke");
      c_.forceClose("revoked");
      fail("revoked");
      return false;
    }
  }
}

void SessionTask::StartTasks() {
  std::weak_ptr<SessionTask> weak = weak_from_this();
  const Context ctx = sess_ctx_->first;
  auto self = shared_from_this();
  tasks_.emplace_back([self, ctx] {
    runClientRenewTicker(
        ctx, *self->sess_, self->cfg_.RenewEvery, self->cfg_.newReqID,
        [&](const std::string& id) {
          auto renew = WithEnv<signal::LeaseRenew>(sigwire::LeaseRenewEnv(self->sid_));
          renew.ReqId = id;
          if (auto paths = self->c_.paths()) renew.Paths = paths->Drain(false);
          if (auto w = self->c_.CurrentWire()) (void)w->Send(ctx, renew);
        },
        [] {});
  });
  tasks_.emplace_back([self, ctx] {
    runClientLeaseWatchdog(ctx, *self->sess_, [&] {
      self->c_.emitError("lease", "local lease deadline reached with no fresh renewal");
      self->c_.forceClose("lease-lapsed");
      self->fail("lease-lapsed");
    });
  });
  tasks_.emplace_back([self, ctx] {
    RunClientTokenRefresher(ctx, self->c_, [&](const SecretText& token) {
      auto hello = WithEnv<signal::Hello>(sigwire::HelloEnv());
      hello.Token = token;
      if (auto w = self->c_.CurrentWire()) (void)w->Send(ctx, hello);
    });
  });
  WireRef first = c_.CurrentWire();
  tasks_.emplace_back([self, ctx, first] {
    Client& c = self->c_;
    ReconnectOps<WireRef> ops;
    ops.loop = [&](const WireRef& w) { return self->MessageLoop(w); };
    ops.degraded = [&] { c.setState(State::kDegradedSignaling); };
    // The new connection lives under the client's context, as the first does: the session's
    // last report goes on it after the session context has ended.
    ops.dial = [&](const Context&) -> Result<WireRef> {
      auto d = sigwire::DialOwned(c.context(), self->cfg_.SignalURL, c.getToken(), c.signaling(), self->cfg_.OutboundPolicy);
      if (!d) return Fail(d.error());
      return WireRef(std::move(d->wire));
    };
    ops.resume = [&](const WireRef& w) {
      return w->Send(ctx, WithEnv<signal::Resume>(sigwire::ResumeEnv(self->sid_)));
    };
    ops.swap = [&](const WireRef& w) { return c.SwapWire(w); };
    ops.close = [](const WireRef& w) {
      if (w) w->Close();
    };
    ops.hello = [&](const WireRef& w) {
      auto hello = WithEnv<signal::Hello>(sigwire::HelloEnv());
      hello.Token = c.getToken();
      (void)w->Send(ctx, hello);
    };
    runClientReconnectSupervisor<WireRef>(ctx, first, ops);
  });
}

void SessionTask::StopTasks() {
  if (sess_ctx_) sess_ctx_->second();
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

bool SessionTask::RunPrelude() {
  auto faces = agent_->Channel();
  if (!faces) {
    c_.closeHeld();
    FailWith("local-target", "local-target");
    return false;
  }
  auto local_fp = agent_->LocalCertFingerprint();
  auto remote_fp = agent_->RemoteCertFingerprint();
  const auto [offset_known, deadline] = sess_->OffsetAndDeadline();
  if (!local_fp || !remote_fp || !offset_known || cfg_.Access.Capability.empty()) {
    FailWith("identity", "identity");
    return false;
  }
  streamcredentialv1::VerifiedBindingInput binding;
  binding.Family = "m1c";
  binding.HostID = cfg_.Target.HostID;
  binding.SID = sid_;
  binding.DeviceID = cfg_.Access.DeviceID;
  binding.EnrollmentID = cfg_.Access.EnrollmentID;
  binding.HostDTLSSHA256 = *remote_fp;
  binding.ClientDTLSSHA256 = *local_fp;
  streamcredentialv1::Setup setup;
  setup.HostID = cfg_.Target.HostID;
  setup.SID = sid_;
  setup.DeviceID = cfg_.Access.DeviceID;
  setup.EnrollmentID = cfg_.Access.EnrollmentID;
  setup.CancellationEpoch = static_cast<std::uint64_t>(agent_->Gen());
  setup.Deadline = deadline;
  auto fence = newClientStream(c_.context().clock(), c_.StreamCommitGate(sess_ctx_->first, sess_), binding, setup);
  if (!fence) {
    FailWith("identity", "identity");
    return false;
  }
  if (!c_.SetStream(*fence)) return false;
  ChannelByteStream stream(*faces->rwc);
  Status ran = cfg_.StreamPrelude(sess_ctx_->first, stream, VerifiedClientStream(*fence));
  if (!ran) {
    const std::string code(streamcredentialv1::CodeText(PreludeCode(ran.error())));
    c_.emitError(code, code);
    c_.closeLive();
    FailWith("local-target", "local-target");
    return false;
  }
  return true;
}

void SessionTask::Run() {
  const Context& cctx = c_.context();
  // Opening.
  auto dialed = sigwire::DialOwned(cctx, cfg_.SignalURL, c_.getToken(), c_.signaling(), cfg_.OutboundPolicy);
  if (!dialed) {
    c_.emitTerminalSignalingError(dialed.error());
    return;
  }
  WireRef wire(std::move(dialed->wire));
  c_.setWire(wire);
  const Time anchor = c_.now();
  auto connect = WithEnv<signal::Connect>(sigwire::ConnectEnv());
  connect.HostId = cfg_.Target.HostID;
  connect.Proto = cfg_.Proto;
  connect.AccessCapability = cfg_.Access.Capability;
  connect.DeviceId = cfg_.Access.DeviceID;
  connect.EnrollmentId = cfg_.Access.EnrollmentID;
  if (Status sent = wire->Send(cctx, connect); !sent) {
    c_.emitTerminalSignalingError(sent.error());
    wire->Close();
    return;
  }

  // Waiting for the session.
  signal::ConnectOK ok;
  for (;;) {
    auto m = wire->Incoming().Receive(cctx);
    if (!m) {
      wire->Close();
      return;
    }
    if (m->Err) {
      c_.emitError("signaling", m->Err->Text());
      wire->Close();
      return;
    }
    const std::string_view raw = m->Data.view();
    if (!ruri::clientAcceptsLegacyInboundRaw(raw, m->Env.V, m->Env.Type, m->Env.SID)) continue;
    if (m->Env.Type == signal::kTypeConnectErr) {
      c_.emitError("connect-err", sigwire::UnmarshalOr<signal::ConnectErr>(raw).Code);
      wire->Close();
      return;
    }
    if (m->Env.Type != signal::kTypeConnectOK) continue;
    ok = sigwire::UnmarshalOr<signal::ConnectOK>(raw);
    if (!ok.SID.empty()) break;
  }
  sid_ = ok.SID;
  gen_ = ok.Gen;

  // Lease and agent.
  auto lease = ruri::BindLease(cfg_.Lease, epochs_, ok.Lease.Jws, sid_, cfg_.Target.HostID, cfg_.Principal, c_.now());
  if (!lease) {
    c_.emitError("lease", lease.error().Text());
    FailWith("lease", "lease");
    wire->Close();
    return;
  }
  sess_->anchorInitial(anchor, *lease);
  c_.setSession(sess_, sid_);

  transport::TransportConfig tcfg;
  tcfg.OutboundPolicy = cfg_.OutboundPolicy;
  tcfg.StrictProxyOnly = cfg_.StrictProxyOnly;
  tcfg.OnOutboundError = cfg_.OnOutboundError;
  tcfg.Lifetime = cctx;
  tcfg.ICEServers = sigwire::ICEServers(cfg_.StunURLs, ok.Turn.get(), "");
  tcfg.ICETransportPolicy = cfg_.ICETransportPolicy;
  tcfg.SID = sid_;
  std::weak_ptr<SessionTask> weak = weak_from_this();
  auto made = c_.newAgent([&]() -> Result<std::shared_ptr<ClientAgent>> {
    // A peer that fails or closes once connected ends the session: nothing else would (the run
    // may be waiting for its local connection).
    auto a = transport::NewAgent(
        [weak](transport::PeerState state) {
          if (state != transport::PeerState::kFailed && state != transport::PeerState::kClosed) return;
          auto self = weak.lock();
          if (!self) return;
          self->peer_ended_.store(true);
          if (self->connected_.load()) self->fail("peer");
        },
        tcfg);
    if (!a) return Fail(a.error());
    return std::shared_ptr<ClientAgent>(std::make_shared<TransportAgent>(*a));
  });
  if (!made) {
    c_.emitError("ice", made.error().Text());
    FailWith("ice", "ice");
    return;
  }
  seam_ = std::static_pointer_cast<TransportAgent>(*made);
  agent_ = seam_->agent();
  if (ok.PathObservationsVersion == 1) {
    auto paths = std::make_shared<ruri::pathObservations>(gen_, "a");
    c_.SetPaths(paths);
    agent_->OnSelectedPairChange([paths](const transport::stack::CandidatePair& p) { paths->Observe(&p); });
  }
  sink_ = std::make_unique<sigwire::CandSink>(agent_.get());
  agent_->OnLocalCandidate([weak](const sigwire::ICECandidate& cand) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->gathering_.exchange(true)) self->c_.setState(State::kGathering);
    auto text = sigwire::CandidateJSON(cand);
    if (!text) return;
    auto msg = WithEnv<signal::Candidate>(sigwire::CandEnv(self->sid_));
    msg.Cand.bytes = *text;
    if (auto w = self->c_.CurrentWire()) (void)w->Send(self->c_.context(), msg);
  });

  // Offer.
  const std::string label(ruri::StreamChannelLabel(cfg_.Proto, cfg_.StreamControlVersion));
  auto offer = agent_->OfferInit(label);
  if (!offer) {
    c_.emitError("ice", offer.error().Text());
    FailWith("ice", "ice");
    return;
  }
  Result<std::string> encoded = [&]() -> Result<std::string> {
    const Secret key(cfg_.DevicePriv);
    auto t = bridge::SignSessionTranscript(*agent_, key, c_.now(), Duration::zero(),
                                           {"client", cfg_.Principal, cfg_.Target.HostID, cfg_.Proto});
    if (!t) return Fail(t.error());
    return signal::EncodeTranscript(*t);
  }();
  if (!encoded) {
    c_.emitError("identity", encoded.error().Text());
    FailWith("identity", "identity");
    return;
  }
  c_.setState(State::kConnecting);
  auto offer_msg = WithEnv<signal::Offer>(sigwire::OfferEnv(sid_));
  offer_msg.Gen = gen_;
  offer_msg.Sdp = offer->sdp;
  offer_msg.Transcript.bytes = *encoded;
  if (Status sent = wire->Send(cctx, offer_msg); !sent) {
    c_.emitTerminalSignalingError(sent.error());
    wire->Close();
    return;
  }

  // Session tasks.
  sess_ctx_.emplace(WithCancel(cctx));
  StartTasks();
  struct Stop {
    SessionTask* run;
    ~Stop() { run->StopTasks(); }
  } stop{this};

  // Handshake.
  auto waited = sync::Select(cctx, {sync::Case::After(kAnswerWait), force_, answered_});
  if (!waited) return;
  if (*waited == 0) {
    c_.emitError("timeout", "no answer");
    FailWith("handshake-timeout", "timeout");
    return;
  }
  if (*waited == 1) {
    finishForceReason(c_.CurrentWire());
    return;
  }
  auto ready = agent_->Ready();
  waited = sync::Select(cctx, {sync::Case::After(kChannelWait), force_, *ready});
  if (!waited) return;
  if (*waited == 0) {
    c_.emitError("timeout", "handshake");
    FailWith("handshake-timeout", "timeout");
    return;
  }
  if (*waited == 1) {
    finishForceReason(c_.CurrentWire());
    return;
  }

  // Connected.
  auto pair = agent_->SelectedPair();
  if (auto paths = c_.paths()) paths->Ready(pair ? &*pair : nullptr);
  bool relay = false;
  if (pair) {
    c_.SetCandidateTypes(std::string(ruri::candidateType(pair->local.type)), std::string(ruri::candidateType(pair->remote.type)));
    relay = pair->local.type == transport::stack::CandidateType::kRelay ||
            pair->remote.type == transport::stack::CandidateType::kRelay;
  }
  c_.setState(relay ? State::kConnectedRelay : State::kConnectedDirect);
  connected_.store(true);
  if (peer_ended_.load()) fail("peer");
  auto input = ruri::BuildPeerTranscriptInput(*agent_, answer_transcript_, cfg_.Target.Pub, answer_sdp_,
                                              {sid_, "connector", cfg_.Target.HostID, cfg_.Principal, cfg_.Proto},
                                              &replay_, c_.now());
  Result<bridge::BridgeAuthorization> auth =
      input ? bridge::AuthorizeBridge(*agent_, *input, sess_->getLease()) : Result<bridge::BridgeAuthorization>(Fail(input.error()));
  if (!auth) {
    c_.emitError("identity", auth.error().Text());
    c_.closeHeld();
    FailWith("identity", "identity");
    return;
  }
  if (cfg_.Proto == "stream" && !RunPrelude()) return;

  // Local connection and bridge.
  LocalConn conn = c_.waitAndClaim(sess_ctx_->first);
  if (!conn) {
    finishForceReason(c_.CurrentWire());
    return;
  }
  if (dynamic_cast<bridge::TCPConn*>(conn.get()) == nullptr) {
    c_.closeClaimed();
    FailWith("local-target", "local-target");
    return;
  }
  auto faces = agent_->Channel();
  std::optional<std::string> live_err;
  if (!faces) {
    live_err = faces.error().Text();
  } else if (!c_.setLive(seam_, conn)) {
    if (sess_ctx_->first.Done() || !c_.getForceReason().empty()) {
      finishForceReason(c_.CurrentWire());
      return;
    }
    live_err = "local transport closed";
  }
  if (live_err) {
    c_.closeClaimed();
    c_.emitError("local-target", *live_err);
    FailWith("local-target", "local-target");
    return;
  }
  auto control = ruri::withClientStreamControl(sess_ctx_->first, faces->rwc, cfg_.Proto, cfg_.StreamControl,
                                               c_.streamControl(), cfg_.StreamControlVersion);
  transport::DetachedChannel* rwc = control ? static_cast<transport::DetachedChannel*>(control.get()) : faces->rwc.get();
  auto stats = bridge::Bridge(*agent_, *auth, faces->dc.get(), rwc, conn.get(), {}, cctx.clock());
  if (control) c_.streamControl().clearIf(control);
  std::optional<bridge::BridgeStats> got;
  if (stats) got = *stats;
  if (got && cfg_.events && cfg_.events->OnBridgeClose) c_.BridgeClosed(*got);
  if (sess_ctx_) sess_ctx_->second();
  if (got) c_.SetBridgeBytes(got->ConnToChanBytes, got->ChanToConnBytes);
  WireRef current = c_.CurrentWire();
  finishBridged(current, got);
  if (current) current->Close();
}

}  // namespace

Result<std::pair<CandidateKind, CandidateKind>> TransportAgent::SelectedPair() {
  auto p = agent_->SelectedPair();
  if (!p) return Fail(p.error());
  return std::pair{KindOf(p->local.type), KindOf(p->remote.type)};
}

Status TransportAgent::Close() { return agent_->Close(); }

void RunSession(Client& client) {
  auto run = std::make_shared<SessionTask>(client);
  run->Run();
}

Result<std::shared_ptr<Client>> StartClient(const Context& ctx, ClientConfig cfg) {
  return StartClientWith(ctx, std::move(cfg), RunSession);
}

void Client::handleApprovalRequest(std::string_view sid, std::string_view body) {
  auto msg = sigwire::UnmarshalOr<signal::ApprovalRequest>(body);
  const signal::ApprovalReq& r = msg.Req;
  if (r.Nonce.size() != 16 || r.InitiatorDevicePub.size() != 32 ||
      (r.Policy != consent::kPolicyOn && r.Policy != consent::kPolicyOtherDevice)) {
    return;
  }
  const consent::Request req{r.Sid, r.HostId, r.Proto, r.Principal, r.InitiatorDevicePub, r.Policy, r.Nonce, r.Exp};
  if (!consent::VerifyRequestSig(cfg_.Target.Pub, msg.ReqSig, req)) return;
  if (r.Sid != sid || r.HostId != cfg_.Target.HostID || r.Principal != cfg_.Principal || r.Proto != cfg_.Proto) return;
  const std::int64_t now_s = now().UnixSeconds();
  if (!(now_s < r.Exp) || r.Exp - now_s > kApprovalWindowSeconds) return;
  auto id = cfg_.newReqID ? cfg_.newReqID() : randReqID();
  if (!id) return;
  Bytes bytes = consent::RequestBytes(req);
  {
    std::lock_guard<std::mutex> l(approval_mu_);
    // A request past its expiry is refused above, so its entry is no longer needed.
    std::erase_if(seen_approvals_, [now_s](const auto& seen) { return !(now_s < seen.second); });
    if (!seen_approvals_.emplace(bytes, r.Exp).second) return;
    approval_ = pendingApproval{*id, std::move(bytes)};
  }
  auto json = json::EncodeCanonical(approvalRequestResult{*id, r.HostId, r.Proto, r.Policy});
  if (json) emitApproval(*json);
}

std::size_t Client::SeenApprovals() {
  std::lock_guard<std::mutex> l(approval_mu_);
  return seen_approvals_.size();
}

void Client::RespondApproval(std::string_view id, bool approve) {
  if (!key_uses_.begin()) return;
  struct Leave {
    keyUseLatch& latch;
    ~Leave() { latch.end(); }
  } leave{key_uses_};
  Bytes req_bytes;
  {
    std::lock_guard<std::mutex> l(approval_mu_);
    if (!approval_ || approval_->id != id) return;
    req_bytes = std::move(approval_->reqBytes);
    approval_.reset();
  }
  auto [sess, sid] = getSession();
  WireRef wire = CurrentWire();
  if (!wire) return;
  const Bytes responder(cfg_.DevicePriv.end() - 32, cfg_.DevicePriv.end());
  const std::uint8_t verdict = approve ? consent::kVerdictApprove : consent::kVerdictDeny;
  auto resp = WithEnv<signal::ApprovalResponse>(sigwire::ApprovalResponseEnv(sid));
  resp.Verdict = verdict;
  resp.ResponderDevicePub = responder;
  resp.RespSig = consent::SignResponse(Secret(cfg_.DevicePriv), req_bytes, verdict, responder);
  (void)wire->Send(ctx_, resp);
}

}  // namespace kiv::p2p::ruriclient
