#include "p2p/ruriclient/client.h"

#include <netinet/in.h>

#include <regex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/secret/secret.h"
#include "p2p/registry/ledger.h"

namespace kiv::p2p::ruriclient {

KIV_DEFINE_SENTINEL(ErrAccessDeviceSelectorRefused, "ruri: access device selector refused");

namespace {

bool ValidEnrollmentID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kNone: return "";
    case State::kSignaling: return "signaling";
    case State::kGathering: return "gathering";
    case State::kConnecting: return "connecting";
    case State::kConnectedDirect: return "connected-direct";
    case State::kConnectedRelay: return "connected-relay";
    case State::kDegradedSignaling: return "degraded-signaling";
    case State::kClosed: return "closed";
  }
  return "";
}

std::optional<State> NextState(State stored, State requested) {
  if (requested == State::kNone) return std::nullopt;
  if (stored == State::kClosed && requested != State::kClosed) return std::nullopt;
  return requested;
}

Status AccessDeviceSelector::Validate(ByteView device_priv) const {
  if (Capability.empty() && DeviceID.empty() && EnrollmentID.empty()) return Ok();
  if (device_priv.size() != 64 || Capability != "host-access-device-v1" ||
      DeviceID != registry::DeviceID(device_priv.subspan(32)) || !ValidEnrollmentID(EnrollmentID)) {
    return Fail(ErrAccessDeviceSelectorRefused());
  }
  return Ok();
}

bool keyUseLatch::begin() {
  std::lock_guard<std::mutex> l(mu_);
  if (sealed_) return false;
  ++users_;
  return true;
}

void keyUseLatch::end() {
  std::lock_guard<std::mutex> l(mu_);
  if (users_ > 0) --users_;
  cond_.notify_all();
}

void keyUseLatch::seal() {
  std::lock_guard<std::mutex> l(mu_);
  sealed_ = true;
}

void keyUseLatch::sealAndWait() {
  std::unique_lock<std::mutex> l(mu_);
  sealed_ = true;
  cond_.wait(l, [&] { return users_ == 0; });
}

LocalConn heldSlot::swap(LocalConn c) {
  LocalConn prev;
  {
    std::lock_guard<std::mutex> l(mu_);
    prev = std::exchange(conn_, std::move(c));
  }
  return prev;
}

void heldSlot::hold(LocalConn c) {
  LocalConn prev = swap(std::move(c));
  if (prev) (void)prev->Close();
  notify();
}

LocalConn heldSlot::claim() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(conn_, nullptr);
}

void heldSlot::closeCurrent() {
  if (LocalConn c = claim()) (void)c->Close();
}

void heldSlot::notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

bool heldSlot::wait(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (!ctx.Wait(l, cv_, [&] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

Client::Client(std::pair<Context, Canceler> ctx, ClientConfig cfg, std::unique_ptr<LoopbackListener> ln)
    : cfg_(std::move(cfg)),
      clock_(ctx.first.clock()),
      signaling_(signal::TransportOwner::New(clock_)),
      ln_(std::move(ln)),
      local_host_(ln_->host()),
      local_port_(ln_->port()),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      latest_token_(cfg_.Token) {
  Wipe(cfg_.Token);
}

Client::~Client() = default;

const Client*& Client::CallbackOwner() {
  static thread_local const Client* owner = nullptr;
  return owner;
}

ClientStats Client::Stats() const {
  std::lock_guard<std::mutex> l(stats_mu_);
  ClientStats s = stats_;
  s.state = state_val_.load();
  return s;
}

State Client::SelectedTransport() {
  std::shared_ptr<ClientAgent> agent;
  {
    std::lock_guard<std::mutex> l(live_mu_);
    if (live_closed_ || transport_revoked_) return State::kNone;
    agent = live_agent_;
  }
  if (!agent) return State::kNone;
  auto pair = agent->SelectedPair();
  if (!pair || pair->first == CandidateKind::kUnknown || pair->second == CandidateKind::kUnknown) return State::kNone;
  {
    std::lock_guard<std::mutex> l(live_mu_);
    if (live_agent_ != agent || live_closed_ || transport_revoked_) return State::kNone;
  }
  return pair->first == CandidateKind::kRelay || pair->second == CandidateKind::kRelay ? State::kConnectedRelay
                                                                                       : State::kConnectedDirect;
}

std::string Client::NetworkTransport() {
  const State s = SelectedTransport();
  if (cfg_.ICETransportPolicy == 1) return s == State::kConnectedRelay ? "ruri-relay-forced" : "";
  if (s == State::kConnectedRelay) return "ruri-relay";
  if (s == State::kConnectedDirect) return "ruri-direct";
  return "";
}

void Client::UpdateToken(std::string token) {
  if (token.empty()) return;
  {
    std::lock_guard<std::mutex> l(token_mu_);
    latest_token_ = SecretText(token);
    token_updated_ = true;
  }
  Wipe(token);
  token_cv_.notify_all();
}

std::optional<SecretText> Client::WaitTokenUpdate(const Context& ctx) {
  std::unique_lock<std::mutex> l(token_mu_);
  if (!ctx.Wait(l, token_cv_, [&] { return token_updated_; })) return std::nullopt;
  token_updated_ = false;
  return latest_token_;
}

void RunClientTokenRefresher(const Context& ctx, Client& client, const std::function<void(const SecretText&)>& send) {
  while (auto token = client.WaitTokenUpdate(ctx)) send(*token);
}

std::optional<ForceOutcome> ForceReasonOutcome(std::string_view reason) {
  if (reason == "lease") return ForceOutcome{"lease", "lease"};
  if (reason == "lease-lapsed") return ForceOutcome{"lease-lapsed", "lease-lapsed"};
  if (reason == "revoked" || reason == "connect-err" || reason == "approval-denied") {
    return ForceOutcome{std::string(reason), ""};
  }
  return std::nullopt;
}

SecretText Client::getToken() {
  std::lock_guard<std::mutex> l(token_mu_);
  return latest_token_;
}

std::optional<SecretText> Client::TakeUpdatedToken() {
  std::lock_guard<std::mutex> l(token_mu_);
  if (!std::exchange(token_updated_, false)) return std::nullopt;
  return latest_token_;
}

void Client::setState(State s) {
  {
    std::lock_guard<std::mutex> l(state_mu_);
    const auto next = NextState(state_val_.load(), s);
    if (!next) return;
    state_val_.store(*next);
  }
  if (s == State::kClosed) {
    terminal_latched_.store(1);
    closed_pending_.store(1);
    ClosedFlush();
    return;
  }
  {
    std::lock_guard<std::mutex> l(emit_mu_);
    if (terminal_latched_.load() == 0 && cfg_.events && cfg_.events->OnState) {
      InCallback([&] { cfg_.events->OnState(s); });
    }
  }
  ClosedFlush();
}

void Client::ClosedFlush() {
  if (closed_pending_.load() == 0) return;
  std::unique_lock<std::mutex> l(emit_mu_, std::try_to_lock);
  if (!l.owns_lock()) return;
  std::uint32_t zero = 0;
  if (!closed_dispatched_.compare_exchange_strong(zero, 1)) return;
  closed_pending_.store(0);
  l.unlock();
  if (cfg_.events && cfg_.events->OnState) InCallback([&] { cfg_.events->OnState(State::kClosed); });
}

void Client::emitError(std::string_view kind, std::string_view message) {
  if (cfg_.events && cfg_.events->OnError) InCallback([&] { cfg_.events->OnError(kind, message); });
}

void Client::emitTerminalSignalingError(const Error& err) {
  const Error redacted = outbound::RedactError(err);
  if (cfg_.OnTerminalOutbound) InCallback([&] { cfg_.OnTerminalOutbound(redacted); });
  emitError("signaling", redacted.Text());
}

void Client::emitApproval(std::string_view json) {
  if (cfg_.events && cfg_.events->OnApproval) InCallback([&] { cfg_.events->OnApproval(json); });
}

void Client::LowerOps() {
  std::lock_guard<std::mutex> l(live_mu_);
  --resource_ops_;
  resource_cond_.notify_all();
}

void Client::closeResources(LoopbackListener* ln, const LocalConn& conn, const std::shared_ptr<ClientAgent>& agent) {
  if (ln != nullptr) (void)ln->Close();
  if (conn) (void)conn->Close();
  if (agent) (void)agent->Close();
  LowerOps();
}

void Client::ShutdownTransport() {
  std::unique_lock<std::mutex> l(live_mu_);
  if (transport_revoked_) {
    l.unlock();
    if (!InOwnCallback()) (void)transport_released_.Wait(Context::Background(clock_));
    return;
  }
  transport_revoked_ = true;
  live_closed_ = true;
  retire(stream_);
  terminal_latched_.store(1);
  key_uses_.seal();
  cancel_();
  std::shared_ptr<ClientAgent> agent = std::exchange(live_agent_, nullptr);
  LocalConn live = std::exchange(live_conn_, nullptr);
  LocalConn claimed = std::exchange(claimed_conn_, nullptr);
  LocalConn held = held_.claim();
  l.unlock();
  signal::ShutdownTransport(signaling_);
  (void)ln_->Close();
  if (held) (void)held->Close();
  if (claimed) (void)claimed->Close();
  if (live) (void)live->Close();
  if (agent) (void)agent->Close();
  l.lock();
  resource_cond_.wait(l, [&] { return resource_ops_ == 0; });
  transport_released_.Fire();
}

void Client::teardown() {
  std::uint32_t zero = 0;
  if (teardown_started_.compare_exchange_strong(zero, 1)) {
    terminal_latched_.store(1);
    ShutdownTransport();
    (void)accept_done_->Wait(Context::Background(clock_));
    teardown_released_.Fire();
    setState(State::kClosed);
  }
  if (!InOwnCallback()) (void)teardown_released_.Wait(Context::Background(clock_));
}

void Client::Close() {
  teardown();
  if (in_events_callback_.load() == 0) (void)run_done_->Wait(Context::Background(clock_));
}

void Client::closeLive() {
  std::unique_lock<std::mutex> l(live_mu_);
  if (live_closed_) return;
  live_closed_ = true;
  retire(stream_);
  std::shared_ptr<ClientAgent> agent = std::exchange(live_agent_, nullptr);
  LocalConn live = std::exchange(live_conn_, nullptr);
  LocalConn claimed = std::exchange(claimed_conn_, nullptr);
  ++resource_ops_;
  l.unlock();
  if (claimed) (void)claimed->Close();
  closeResources(nullptr, live, agent);
}

void Client::forceClose(std::string reason) {
  {
    std::lock_guard<std::mutex> l(live_mu_);
    if (force_reason_.empty()) force_reason_ = std::move(reason);
  }
  closeLive();
}

std::string Client::getForceReason() {
  std::lock_guard<std::mutex> l(live_mu_);
  return force_reason_;
}

bool Client::setLive(std::shared_ptr<ClientAgent> agent, LocalConn conn) {
  std::unique_lock<std::mutex> l(live_mu_);
  if (live_closed_ || transport_revoked_) {
    ++resource_ops_;
    l.unlock();
    closeResources(nullptr, conn, agent);
    return false;
  }
  live_agent_ = std::move(agent);
  live_conn_ = std::move(conn);
  if (live_conn_) claimed_conn_ = nullptr;
  return true;
}

void Client::closeHeld() {
  LocalConn c;
  {
    std::lock_guard<std::mutex> l(live_mu_);
    c = held_.claim();
    ++resource_ops_;
  }
  closeResources(nullptr, c, nullptr);
}

void Client::closeClaimed() {
  LocalConn c;
  {
    std::lock_guard<std::mutex> l(live_mu_);
    c = std::exchange(claimed_conn_, nullptr);
    ++resource_ops_;
  }
  closeResources(nullptr, c, nullptr);
}

KIV_DEFINE_SENTINEL(ErrTransportRevoked, "ruri: transport revoked");

Result<std::shared_ptr<ClientAgent>> Client::newAgent(const std::function<Result<std::shared_ptr<ClientAgent>>()>& make) {
  {
    std::lock_guard<std::mutex> l(live_mu_);
    if (transport_revoked_ || live_closed_) return Fail(ErrTransportRevoked());
    ++resource_ops_;
  }
  auto made = make();
  std::unique_lock<std::mutex> l(live_mu_);
  if (!transport_revoked_ && !live_closed_) {
    live_agent_ = made ? *made : nullptr;
    --resource_ops_;
    resource_cond_.notify_all();
    return made;
  }
  l.unlock();
  closeResources(nullptr, nullptr, made ? *made : nullptr);
  return Fail(ErrTransportRevoked());
}

CommitGate Client::StreamCommitGate(Context session_ctx, std::shared_ptr<const clientSess> sess) {
  return [this, session_ctx = std::move(session_ctx), sess = std::move(sess)](const Context& ctx, const Action& step) -> Status {
    std::lock_guard<std::mutex> l(live_mu_);
    if (ctx.Done() || session_ctx.Done() || transport_revoked_ || live_closed_ || !force_reason_.empty()) {
      return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kDenied));
    }
    const auto [known, deadline] = sess->OffsetAndDeadline();
    if (!known || !(clock_.Now() < deadline)) return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kExpired));
    return step();
  };
}

void Client::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(live_mu_);
      if (transport_revoked_ || (cfg_.SingleConsumer && consumer_claimed_)) return;
      ++resource_ops_;
    }
    auto accepted = ln_->Accept();
    // Only a consumer of this user may take the endpoint's admitted byte path; a stranger is
    // closed without touching the slot.
    if (accepted && !cfg_.admit_peer(**accepted)) {
      (void)(*accepted)->Close();
      LowerOps();
      continue;
    }
    std::unique_lock<std::mutex> l(live_mu_);
    if (!accepted) {
      --resource_ops_;
      resource_cond_.notify_all();
      return;
    }
    LocalConn c = *accepted;
    if (transport_revoked_ || (cfg_.SingleConsumer && consumer_claimed_)) {
      l.unlock();
      closeResources(nullptr, c, nullptr);
      return;
    }
    LocalConn prev = held_.swap(c);
    l.unlock();
    if (prev) (void)prev->Close();
    LowerOps();
    held_.notify();
  }
}

LocalConn Client::waitAndClaim(const Context& ctx) {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(live_mu_);
      if (transport_revoked_ || ctx.Done()) return nullptr;
      if (LocalConn c = held_.claim()) {
        claimed_conn_ = c;
        consumer_claimed_ = true;
        if (cfg_.SingleConsumer) {
          ++resource_ops_;
          l.unlock();
          closeResources(ln_.get(), nullptr, nullptr);
        }
        return c;
      }
    }
    if (!held_.wait(ctx)) return nullptr;
  }
}

void Client::setSession(std::shared_ptr<clientSess> sess, std::string sid) {
  std::lock_guard<std::mutex> l(sess_mu_);
  sess_ = std::move(sess);
  sid_ = std::move(sid);
}

std::pair<std::shared_ptr<clientSess>, std::string> Client::getSession() {
  std::lock_guard<std::mutex> l(sess_mu_);
  return {sess_, sid_};
}

void Client::setWire(std::shared_ptr<sigwire::Wire> wire) { (void)SwapWire(std::move(wire)); }

std::shared_ptr<sigwire::Wire> Client::SwapWire(std::shared_ptr<sigwire::Wire> wire) {
  std::lock_guard<std::mutex> l(sess_mu_);
  return std::exchange(wire_, std::move(wire));
}

std::shared_ptr<sigwire::Wire> Client::CurrentWire() {
  std::lock_guard<std::mutex> l(sess_mu_);
  return wire_;
}

void Client::SetPaths(std::shared_ptr<ruri::pathObservations> paths) {
  std::lock_guard<std::mutex> l(sess_mu_);
  paths_ = std::move(paths);
}

std::shared_ptr<ruri::pathObservations> Client::paths() {
  std::lock_guard<std::mutex> l(sess_mu_);
  return paths_;
}

void Client::SetCandidateTypes(std::string local, std::string remote) {
  std::lock_guard<std::mutex> l(stats_mu_);
  stats_.LocalCandidateType = std::move(local);
  stats_.RemoteCandidateType = std::move(remote);
}

void Client::SetBridgeBytes(std::uint64_t conn_to_chan, std::uint64_t chan_to_conn) {
  std::lock_guard<std::mutex> l(stats_mu_);
  stats_.ConnToChanBytes = conn_to_chan;
  stats_.ChanToConnBytes = chan_to_conn;
}

bool Client::SetStream(std::shared_ptr<clientStreamFence> fence) {
  std::unique_lock<std::mutex> l(live_mu_);
  if (transport_revoked_ || live_closed_) {
    l.unlock();
    retire(fence);
    return false;
  }
  stream_ = std::move(fence);
  return true;
}

void Client::BridgeClosed(const bridge::BridgeStats& stats) {
  if (cfg_.events && cfg_.events->OnBridgeClose) InCallback([&] { cfg_.events->OnBridgeClose(stats); });
}

KIV_DEFINE_SENTINEL(ErrNeedsSignal, "ruri: client needs a signal url, token, and principal");
KIV_DEFINE_SENTINEL(ErrNeedsTarget, "ruri: client needs a target hostId and a pinned host pubkey");
KIV_DEFINE_SENTINEL(ErrNeedsDeviceKey, "ruri: client needs a valid device identity key");
KIV_DEFINE_SENTINEL(ErrNeedsProto, "ruri: client needs a proto");
KIV_DEFINE_SENTINEL(ErrNeedsLeaseTrust, "ruri: client needs a configured lease trust (issuer, kid, pubkey)");
KIV_DEFINE_SENTINEL(ErrNotLoopback, "not a loopback address");
KIV_DEFINE_SENTINEL(ErrClockNotTheContexts, "ruri: client clock is not its context's clock");

Result<std::shared_ptr<Client>> StartClientWith(const Context& ctx, ClientConfig cfg, SessionRun run) {
  if (cfg.Proto == "stream" && !cfg.StreamPrelude) {
    return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kUnsupported));
  }
  outbound::Policy policy = cfg.OutboundPolicy;
  if (!policy) {
    auto env = outbound::Policy::FromEnvironment();
    if (!env) return Fail(env.error());
    policy = *env;
  }
  if (cfg.StrictProxyOnly && !policy.StrictProxyOnly()) policy = policy.WithStrict(true);
  cfg.OutboundPolicy = policy;

  if (cfg.SignalURL.empty() || cfg.Token.empty() || cfg.Principal.empty()) return Fail(ErrNeedsSignal());
  if (cfg.Target.HostID.empty() || cfg.Target.Pub.size() != 32) return Fail(ErrNeedsTarget());
  if (auto ok = cfg.Access.Validate(cfg.DevicePriv); !ok) return Fail(ok.error());
  if (cfg.DevicePriv.size() != 64) return Fail(ErrNeedsDeviceKey());
  if (cfg.Proto.empty()) return Fail(ErrNeedsProto());
  if (cfg.Lease.Issuer.empty() || cfg.Lease.KID.empty() || cfg.Lease.Pub.size() != 32) return Fail(ErrNeedsLeaseTrust());
  // Times and timers on one clock: the context's timers would otherwise run on another clock
  // than the lease's and the stream fence's times.
  if (cfg.clock != nullptr && cfg.clock != &ctx.clock()) return Fail(ErrClockNotTheContexts());

  const std::string host = cfg.ListenIP.empty() ? LoopbackEndpoint(cfg.Target.HostID) : cfg.ListenIP;
  const int port = cfg.ListenPort;
  // Only a loopback address is served: the endpoint carries an admitted byte path to the host.
  if (!IsLoopbackIP(host)) {
    return Fail(Error::Wrap(fmt::format("ruri: bind local listener {}:{}: ", host, port), ErrNotLoopback()));
  }
  auto ln = LoopbackListener::Listen(host, port);
  if (!ln) return Fail(Error::Wrap(fmt::format("ruri: bind local listener {}:{}: ", host, port), ln.error()));

  std::shared_ptr<Client> c(new Client(WithCancel(ctx), std::move(cfg), std::move(*ln)));
  c->setState(State::kSignaling);

  // Each task lets go of the client (and the run) before it signals its end: whoever saw Close
  // return or the completion fire may free at once what they refer to.
  std::thread([c, done = c->accept_done_]() mutable {
    c->acceptLoop();
    c.reset();
    done->Fire();
  }).detach();
  std::thread([c, run = std::move(run), done = c->run_done_]() mutable {
    if (run) run(*c);
    c->teardown();
    run = nullptr;
    c.reset();
    done->Fire();
  }).detach();
  std::thread([c, completed = c->completed_]() mutable {
    {
      const Context bg = Context::Background(c->clock_);
      (void)c->run_done_->Wait(bg);
      (void)c->accept_done_->Wait(bg);
    }
    c->key_uses_.sealAndWait();
    // Nothing uses the device key or the token any more.
    Wipe(c->cfg_.DevicePriv);
    {
      std::lock_guard<std::mutex> l(c->token_mu_);
      c->latest_token_.Wipe();
    }
    c.reset();
    completed->Fire();
  }).detach();
  return c;
}

}  // namespace kiv::p2p::ruriclient
