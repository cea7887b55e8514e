#include "p2p/transport/agent.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "base/crypto/crypto.h"
#include "base/diag/line.h"
#include "base/diag/sink.h"
#include "base/encoding/encoding.h"
#include "p2p/transport/relaynet.h"

namespace kiv::p2p::transport {

const Error& ErrAgentClosed() {
  static const Error e = Error::New("transport: agent closed");
  return e;
}

namespace {

const Error& ErrChannelNotReady() {
  static const Error e = Error::New("transport: channel not ready");
  return e;
}
const Error& ErrNoDTLS() {
  static const Error e = Error::New("transport: dtls transport not available");
  return e;
}
const Error& ErrNoICE() {
  static const Error e = Error::New("transport: ice transport not established");
  return e;
}
const Error& ErrNoLocalSHA256() {
  static const Error e = Error::New("transport: no sha-256 local dtls fingerprint");
  return e;
}
const Error& ErrRemoteNotObserved() {
  static const Error e = Error::New("transport: remote dtls certificate not yet observed");
  return e;
}
const Error& ErrNoSelectedPair() {
  static const Error e = Error::New("no selected candidate pair");
  return e;
}

std::string LowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class T>
void Default(T& v, T d) {
  if (v == T{0}) v = d;
}

}  // namespace

Agent::Agent(TransportConfig cfg, StateCallback cb)
    : cfg_(std::move(cfg)), cb_(std::move(cb)), sid_(cfg_.SID), ready_(std::make_shared<sync::Signal>()) {}

Agent::~Agent() { (void)Close(); }

Result<std::shared_ptr<Agent>> NewAgent(StateCallback on_state, TransportConfig config) {
  TransportConfig cfg = std::move(config);
  Default(cfg.TDirect, Duration(std::chrono::seconds(8)));
  Default(cfg.Grace, Duration(std::chrono::seconds(5)));
  Default(cfg.DisconnectedTimeout, Duration(std::chrono::seconds(5)));
  Default(cfg.FailedTimeout, Duration(std::chrono::seconds(10)));
  Default(cfg.KeepAliveInterval, Duration(std::chrono::seconds(2)));
  if (cfg.ICETransportPolicy == 1) {
    bool turn = false;
    for (const auto& server : cfg.ICEServers) {
      for (const auto& url : server.URLs) {
        std::string u = LowerTrim(url);
        if (u.rfind("turn:", 0) == 0 || u.rfind("turns:", 0) == 0) turn = true;
      }
    }
    diag::StderrSink().WriteLine(
        diag::Line("KIV_RURI_ICE").Add("policy", "relay").Add("forced", true).Add("turn-configured", turn).str());
  }
  if (!cfg.OutboundPolicy) {
    auto env = outbound::Policy::FromEnvironment();
    if (!env) return Fail(env.error());
    cfg.OutboundPolicy = *env;
  }
  if (cfg.StrictProxyOnly && !cfg.OutboundPolicy.StrictProxyOnly()) {
    cfg.OutboundPolicy = cfg.OutboundPolicy.WithStrict(true);
  }
  if (!cfg.Lifetime) cfg.Lifetime = Context::Background();
  auto has443 = relayplan::hasTURNS443(cfg.ICEServers);
  if (!has443) return Fail(has443.error());
  std::vector<relayplan::relayAttempt> plan;
  if (cfg.OutboundPolicy.Active() || *has443) {
    auto attempts = relayplan::relayAttempts(
        *cfg.Lifetime, relayplan::RelayPlanInput{cfg.OutboundPolicy, cfg.StrictProxyOnly, cfg.ICEServers});
    if (!attempts) return Fail(attempts.error());
    plan = std::move(*attempts);
  }
  auto agent = std::shared_ptr<Agent>(new Agent(std::move(cfg), std::move(on_state)));
  agent->relay_plan_ = std::move(plan);
  std::lock_guard lock(agent->mu_);
  if (Status st = agent->BuildPC(); !st) return Fail(st.error());
  return agent;
}

Status Agent::BuildPC() {
  if (cfg_.PortMax != 0 && cfg_.PortMax < cfg_.PortMin) {
    return Fail(Error::Wrap("transport: udp port range: ", Error::New("invalid port")));
  }
  stack::Settings s;
  const std::vector<sigwire::ICEServer>* servers = &cfg_.ICEServers;
  std::optional<Canceler> attempt_cancel;
  if (!relay_plan_.empty()) {
    // The plan's one attempt takes the place of the servers. A TURNS relay is dialled by the
    // program (the stack's own TLS relay modes are never used): through the dialer, under an
    // attempt context of its own that Recreate and Close end.
    const relayplan::relayAttempt& attempt = relay_plan_.front();
    s.log = OutboundLogger(cfg_.OnOutboundError, RelayAllocationFailure(attempt));
    servers = &attempt.servers;
    if (!attempt.endpoint.empty()) {
      auto [actx, cancel] = WithCancel(*cfg_.Lifetime);
      attempt_cancel = std::move(cancel);
      auto dialer = std::make_shared<TurnsDialer>(actx, attempt.policy, attempt.endpoint, cfg_.OnOutboundError);
      s.stream_dialer = [dialer](std::string_view network, std::string_view address) {
        return dialer->Dial(network, address);
      };
    }
  }
  for (const auto& server : *servers) {
    s.ice_servers.push_back(stack::ICEServer{server.URLs, server.Username, server.Credential});
  }
  s.relay_only = cfg_.StrictProxyOnly || cfg_.OutboundPolicy.StrictProxyOnly() || cfg_.ICETransportPolicy == 1;
  s.include_loopback = cfg_.IncludeLoopback;
  s.port_min = cfg_.PortMin;
  s.port_max = cfg_.PortMax;
  s.disconnected_timeout = cfg_.DisconnectedTimeout;
  s.failed_timeout = cfg_.FailedTimeout;
  s.keep_alive_interval = cfg_.KeepAliveInterval;
  s.clock = &cfg_.Lifetime->clock();
  auto pc = stack::PeerConnection::New(std::move(s));
  if (!pc) {
    if (attempt_cancel) (*attempt_cancel)();
    return Fail(Error::Wrap("transport: new peer connection: ", pc.error()));
  }
  attempt_cancel_ = std::move(attempt_cancel);
  std::weak_ptr<Agent> weak = weak_from_this();
  std::weak_ptr<stack::PeerConnection> weak_pc = *pc;
  // A candidate of a connection that Recreate or Close has replaced goes nowhere.
  (*pc)->OnICECandidate([weak, weak_pc](const sigwire::ICECandidate& c) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(const sigwire::ICECandidate&)> hook;
    {
      std::lock_guard lock(self->mu_);
      if (!self->closed_ && self->pc_ == weak_pc.lock()) hook = self->local_cand_;
    }
    if (hook) hook(c);
  });
  (*pc)->OnConnectionStateChange([cb = cb_](PeerState st) {
    if (cb) cb(st);
  });
  (*pc)->OnSelectedPairChange([weak, weak_pc](const stack::CandidatePair& pair) {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(const stack::CandidatePair&)> hook;
    {
      std::lock_guard lock(self->mu_);
      if (!self->closed_ && self->pc_ == weak_pc.lock()) hook = self->sel_pair_hook_;
    }
    if (hook) hook(pair);
  });
  (*pc)->OnDataChannel([weak, weak_pc](std::shared_ptr<stack::StackChannel> ch) {
    if (auto self = weak.lock()) self->InstallOpen(ch, weak_pc);
  });
  pc_ = *pc;
  return Ok();
}

// The open handler: the stack's channel already reads and writes whole messages, so detaching
// cannot fail here. An open event of a connection that Recreate has replaced is dropped: it
// belongs to the previous generation.
void Agent::InstallOpen(const std::shared_ptr<stack::StackChannel>& ch, std::weak_ptr<stack::PeerConnection> pc) {
  std::weak_ptr<Agent> weak = weak_from_this();
  std::weak_ptr<stack::StackChannel> weak_ch = ch;
  ch->OnOpen([weak, weak_ch, pc] {
    auto self = weak.lock();
    auto channel = weak_ch.lock();
    if (!self || !channel) return;
    std::lock_guard lock(self->mu_);
    if (self->pc_ != pc.lock() || self->closed_) return;
    self->dc_ = channel;
    self->rwc_ = channel;
    self->detach_err_.reset();
    if (!self->ready_closed_) {
      self->ready_closed_ = true;
      self->ready_->Fire();
    }
  });
}

Result<SessionDescription> Agent::OfferInit(const std::string& label) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrAgentClosed());
  is_offerer_ = true;
  dc_label_ = label;
  return OfferLocked();
}

Result<SessionDescription> Agent::OfferLocked() {
  auto ch = pc_->CreateDataChannel(dc_label_, true);
  if (!ch) return Fail(Error::Wrap("transport: create data channel: ", ch.error()));
  InstallOpen(*ch, pc_);
  auto offer = pc_->CreateOffer();
  if (!offer) return Fail(Error::Wrap("transport: create offer: ", offer.error()));
  if (Status st = pc_->SetLocalDescription(*offer); !st) return Fail(Error::Wrap("transport: set local offer: ", st.error()));
  return *offer;
}

Result<SessionDescription> Agent::AcceptOffer(const SessionDescription& offer) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrAgentClosed());
  if (Status st = pc_->SetRemoteDescription(offer); !st) return Fail(Error::Wrap("transport: set remote offer: ", st.error()));
  auto answer = pc_->CreateAnswer();
  if (!answer) return Fail(Error::Wrap("transport: create answer: ", answer.error()));
  if (Status st = pc_->SetLocalDescription(*answer); !st) {
    return Fail(Error::Wrap("transport: set local answer: ", st.error()));
  }
  return *answer;
}

Status Agent::HandleAnswer(const SessionDescription& answer) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrAgentClosed());
  if (Status st = pc_->SetRemoteDescription(answer); !st) return Fail(Error::Wrap("transport: set remote answer: ", st.error()));
  return Ok();
}

Status Agent::AddRemoteCandidate(const sigwire::ICECandidate& c) {
  std::shared_ptr<stack::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrAgentClosed());
    pc = pc_;
  }
  if (Status st = pc->AddICECandidate(c); !st) return Fail(Error::Wrap("transport: add remote candidate: ", st.error()));
  return Ok();
}

// The relay attempt is ended first: a TURNS dial still under way would hold the connection's
// close, and with it the agent's lock, until its own time-out. The replaced connection is
// awaited and let go outside the lock (its handlers take it), so its sockets and its thread are
// gone when Recreate returns.
Status Agent::Recreate() {
  std::shared_ptr<stack::PeerConnection> replaced;
  Status result = Ok();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrAgentClosed());
    if (attempt_cancel_) (*attempt_cancel_)();
    attempt_cancel_.reset();
    if (dc_) (void)dc_->Close();
    if (pc_) (void)pc_->Close();
    replaced = pc_;
    dc_.reset();
    rwc_.reset();
    detach_err_.reset();
    ready_ = std::make_shared<sync::Signal>();
    ready_closed_ = false;
    result = BuildPC();
    if (result) {
      ++gen_;
      if (is_offerer_) {
        auto offer = OfferLocked();
        if (!offer) result = Fail(offer.error());
      }
    }
  }
  if (replaced) replaced->AwaitStopped();
  return result;
}

void Agent::OnLocalCandidate(std::function<void(const sigwire::ICECandidate&)> hook) {
  std::lock_guard lock(mu_);
  local_cand_ = std::move(hook);
}

void Agent::OnSelectedPairChange(std::function<void(const stack::CandidatePair&)> hook) {
  std::lock_guard lock(mu_);
  sel_pair_hook_ = std::move(hook);
}

std::shared_ptr<sync::Signal> Agent::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

Result<ChannelFaces> Agent::Channel() {
  std::lock_guard lock(mu_);
  if (detach_err_) return Fail(Error::Wrap("transport: detach: ", *detach_err_));
  if (!rwc_) return Fail(ErrChannelNotReady());
  return ChannelFaces{dc_, rwc_};
}

std::string Agent::SID() {
  std::lock_guard lock(mu_);
  return sid_;
}

std::int64_t Agent::Gen() {
  std::lock_guard lock(mu_);
  return gen_;
}

SessionGeneration Agent::CurrentGeneration() const {
  std::lock_guard lock(mu_);
  return SessionGeneration{sid_, gen_};
}

std::shared_ptr<stack::PeerConnection> Agent::PC() const {
  std::lock_guard lock(mu_);
  return pc_;
}

std::optional<SessionDescription> Agent::LocalDescription() {
  auto pc = PC();
  if (!pc) return std::nullopt;
  return pc->LocalDescription();
}

Result<stack::CandidatePair> Agent::SelectedPair() {
  auto pc = PC();
  if (!pc || !pc->ICEStarted()) return Fail(ErrNoICE());
  auto pair = pc->SelectedPair();
  if (!pair) return Fail(Error::Wrap("transport: selected pair: ", ErrNoSelectedPair()));
  return *pair;
}

Result<std::string> Agent::LocalCertFingerprint() const {
  auto pc = PC();
  if (!pc) return Fail(ErrNoDTLS());
  for (const auto& fp : pc->LocalFingerprints()) {
    if (LowerTrim(fp.algorithm) == "sha-256") return NormalizeFingerprint(fp.value);
  }
  return Fail(ErrNoLocalSHA256());
}

Result<std::string> Agent::RemoteCertFingerprint() const {
  auto pc = PC();
  if (!pc) return Fail(ErrNoDTLS());
  auto der = pc->RemoteCertificate();
  if (!der || der->empty()) return Fail(ErrRemoteNotObserved());
  auto digest = crypto::Sha256(*der);
  return encoding::HexEncode(digest);
}

AttemptStats Agent::Stats() {
  auto pc = PC();
  if (!pc) return AttemptStats{};
  return ClassifyStats(pc->GetStats());
}

// The relay attempt is ended first, so a TURNS dial under way does not hold the close. The
// connection is closed and awaited outside the lock: its handlers take the lock, and one of them
// may be waiting for it right now. Once Close returns no handler of the agent runs.
Status Agent::Close() {
  std::shared_ptr<stack::PeerConnection> pc;
  std::shared_ptr<stack::StackChannel> dc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    if (attempt_cancel_) (*attempt_cancel_)();
    attempt_cancel_.reset();
    pc = pc_;
    dc = dc_;
  }
  if (dc) (void)dc->Close();
  Status st = Ok();
  if (pc) st = pc->Close();
  if (pc) pc->AwaitStopped();
  return st;
}

AttemptStats ClassifyStats(const stack::StatsReport& report) {
  AttemptStats out;
  std::map<std::string, CandidateType> types;
  CandidateCounts& n = out.Candidates;
  for (const auto& [id, e] : report) {
    const std::optional<stack::StatsType> type = stack::StatsTypeOf(e.type);
    if (type != stack::StatsType::kLocalCandidate && type != stack::StatsType::kRemoteCandidate) continue;
    types[e.id] = e.candidate_type;
    bool local = type == stack::StatsType::kLocalCandidate;
    switch (e.candidate_type) {
      case CandidateType::kHost: ++(local ? n.LocalHost : n.RemoteHost); break;
      case CandidateType::kSrflx: ++(local ? n.LocalSrflx : n.RemoteSrflx); break;
      case CandidateType::kPrflx: ++(local ? n.LocalPrflx : n.RemotePrflx); break;
      case CandidateType::kRelay: ++(local ? n.LocalRelay : n.RemoteRelay); break;
      case CandidateType::kUnknown: break;
    }
  }
  auto type_of = [&](const std::string& id) {
    auto it = types.find(id);
    return it == types.end() ? CandidateType::kUnknown : it->second;
  };
  bool host = false, reflexive = false, relayed = false;
  const stack::StatsEntry* selected = nullptr;
  for (const auto& [id, e] : report) {
    if (stack::StatsTypeOf(e.type) != stack::StatsType::kCandidatePair ||
        stack::PairStateOf(e.state) != stack::PairState::kSucceeded) {
      continue;
    }
    CandidateType l = type_of(e.local_candidate_id), r = type_of(e.remote_candidate_id);
    if (l == CandidateType::kRelay || r == CandidateType::kRelay) {
      relayed = true;
    } else if (l == CandidateType::kHost && r == CandidateType::kHost) {
      host = true;
    } else {
      reflexive = true;
    }
    if (selected == nullptr || (e.nominated && !selected->nominated)) selected = &e;
  }
  out.DirectCapable = host || reflexive;
  out.Outcome = host ? "direct-host" : reflexive ? "direct-srflx" : relayed ? "relay" : "failed";
  if (selected != nullptr) {
    out.SelectedLocalType = type_of(selected->local_candidate_id);
    out.SelectedRemoteType = type_of(selected->remote_candidate_id);
    out.SelectedNominated = selected->nominated;
    out.RTTMs = selected->current_round_trip_time * 1000;
    out.BytesSent = selected->bytes_sent;
    out.BytesReceived = selected->bytes_received;
    out.packets_sent = selected->packets_sent;
    out.packets_received = selected->packets_received;
    out.send_calls = selected->send_calls;
    out.DirectCapableButRelayNominated = out.DirectCapable && (out.SelectedLocalType == CandidateType::kRelay ||
                                                               out.SelectedRemoteType == CandidateType::kRelay);
  }
  return out;
}

}  // namespace kiv::p2p::transport
