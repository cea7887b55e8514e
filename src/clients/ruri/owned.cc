#include "clients/ruri/owned.h"

#include <algorithm>
#include <string.h>

#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/engine/diagnostic.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/locks.h"
#include "p2p/bridge/bridge.h"
#include "p2p/ruriclient/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::ruri {
namespace {

constexpr std::uint8_t kStartStage = 29;

void SessionEvent(const Context& ctx, std::string_view step, std::string_view result, std::string_view reason,
                  std::string_view initiator) {
  engine::SessionDiagnosticFrom(&ctx).Event(step, result, reason, initiator, 0, 0);
}

bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip == "::1"; }

std::atomic<int> g_tasks{0};

// Runs `fn` on a task of its own; what it holds is released before the task counts as ended.
void Spawn(std::function<void()> fn) {
  g_tasks.fetch_add(1);
  std::thread([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    g_tasks.fetch_sub(1);
  }).detach();
}

}  // namespace

engine::DiagnosticWriter& EndpointDiagnosticWriter() {
  // Made at first use without a logger; it only runs the calls queued to it. Never destroyed: its
  // close at exit would cancel with errors whose statics may already be gone.
  static auto* writer = new engine::DiagnosticWriter(nullptr);
  return *writer;
}

ClientStarter DefaultClientStarter() {
  return [](const Context& ctx, ruriclient::ClientConfig config) { return ruriclient::StartClient(ctx, std::move(config)); };
}

OwnedEndpoint::OwnedEndpoint(const Context& parent, std::shared_ptr<const Gate> gate,
                             std::shared_ptr<Authority> authority, ResolvedRuriPeer peer,
                             std::shared_ptr<TokenLease> lease)
    : diagnostic_(engine::SessionDiagnosticFrom(&parent)),
      gate_(std::move(gate)),
      authority_(std::move(authority)),
      peer_(std::move(peer)),
      mu_(kRankEndpoint, "ruri owned endpoint"),
      scope_(WithCancel(parent)),
      network_(clientdiagnostics::Carry(Context::Background(parent.clock()), &parent)) {
  tokens_.push_back(lease);
  activeToken_ = std::move(lease);
}

OwnedEndpoint::~OwnedEndpoint() = default;

int OwnedEndpoint::RunningTasks() { return g_tasks.load(); }

Result<std::shared_ptr<OwnedEndpoint>> OwnedEndpoint::Open(const Context& ctx, std::shared_ptr<const Gate> gate,
                                                           std::shared_ptr<Authority> authority,
                                                           ResolvedRuriPeer peer, std::shared_ptr<TokenLease> lease,
                                                           ClientStarter start) {
  return open(ctx, std::move(gate), std::move(authority), std::move(peer), std::move(lease), nullptr, {},
              std::move(start));
}

Result<std::shared_ptr<OwnedEndpoint>> OwnedEndpoint::OpenStream(
    const Context& ctx, std::shared_ptr<const Gate> gate, std::shared_ptr<Authority> authority, ResolvedRuriPeer peer,
    std::shared_ptr<TokenLease> lease, StreamPreludeBuilder builder,
    std::vector<p2p::ruri::StreamControlObserver> controls, ClientStarter start) {
  if (!peer.StreamCredentialEligible() || !builder) {
    if (lease) lease->Close();
    return Fail(p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kUnsupported));
  }
  return open(ctx, std::move(gate), std::move(authority), std::move(peer), std::move(lease), &builder,
              std::move(controls), std::move(start));
}

Result<std::shared_ptr<OwnedEndpoint>> OwnedEndpoint::open(const Context& ctx, std::shared_ptr<const Gate> gate,
                                                           std::shared_ptr<Authority> authority,
                                                           ResolvedRuriPeer peer, std::shared_ptr<TokenLease> lease,
                                                           const StreamPreludeBuilder* builder,
                                                           std::vector<p2p::ruri::StreamControlObserver> controls,
                                                           ClientStarter start) {
  if (!authority || !gate || !start) {
    if (lease) lease->Close();
    return Fail(ErrUnavailable());
  }
  SessionEvent(ctx, "ruri-open", "enter", "none", "owner");
  std::shared_ptr<OwnedEndpoint> e(new OwnedEndpoint(ctx, std::move(gate), authority, std::move(peer), lease));
  if (controls.size() == 1) e->streamControl_ = std::move(controls.front());
  if (e->peer_.tag == "stream") {
    // A stream endpoint needs a prelude builder, which only a native session engine brings.
    if (!builder || !*builder) {
      e->scope_.second();
      if (lease) lease->Close();
      return Fail(p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kUnsupported));
    }
    StreamPreludeParts parts = (*builder)(e);
    if (parts.error || !parts.prelude || !parts.retire || !parts.cleanup) {
      if (parts.retire) parts.retire();
      if (parts.cleanup) parts.cleanup();
      e->scope_.second();
      if (lease) lease->Close();
      return Fail(parts.error ? *parts.error
                              : p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody));
    }
    e->stream_prelude_ = std::move(parts.prelude);
    e->streamRetire_ = std::move(parts.retire);
    e->streamCleanup_ = std::move(parts.cleanup);
  }
  {
    std::lock_guard lock(e->work_mu_);
    e->work_ = 1;  // the open in progress
  }
  // The authority's retirement kills the endpoint; the callback only signals.
  std::weak_ptr<OwnedEndpoint> weak = e;
  std::function<void()> unregister = authority->OnRetired([weak] {
    if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) self->kill("authority-retired");
  });
  {
    std::lock_guard lock(e->mu_);
    e->unA_ = std::move(unregister);
  }
  {
    std::lock_guard lock(e->work_mu_);
    ++e->work_;  // the token task
  }
  Spawn([e, lease] { e->watch(lease); });
  Spawn([e] {
    sync::Select(Context::Background(e->scope_.first.clock()), {*e->done_}).has_value();
    e->Close();
  });
  Status started = e->Start(start);
  e->WorkDone();
  SessionEvent(ctx, "ruri-open", started ? "ok" : "failed", ruriDiagnosticReason(started ? std::nullopt : std::optional<Error>(started.error())), "owner");
  if (!started) {
    e->Close();
    return Fail(started.error());
  }
  bool dead = false;
  {
    std::lock_guard lock(e->mu_);
    dead = e->dead_;
  }
  if (dead) {
    e->Close();
    return Fail(ErrAuthorityRetired());
  }
  return e;
}

Status OwnedEndpoint::Start(const ClientStarter& start) {
  const Context& ctx = scope_.first;
  if (ctx.Done()) return Fail(ErrAuthorityRetired());
  if (Status valid = EndpointPolicy{peer_}.Validate(); !valid) return valid;
  if (!validToken(activeToken_, peer_.principal, ctx.clock().Now())) return Fail(ErrAuthorityRetired());
  VaultCustody& custody = *gate_->custody();
  Result<HostPinRecord> pin = custody.PinForTarget(ctx, peer_.principal, peer_.ruriRef, peer_.tag);
  if (!pin) return Fail(Is(pin.error(), ErrAccessRevoked()) ? pin.error() : ErrPairingStale());
  if (!matchesPeer(*pin, peer_)) return Fail(ErrPairingStale());

  std::weak_ptr<OwnedEndpoint> weak = weak_from_this();
  Status reserved = authority_->Commit(ctx, [&]() -> Status {
    return gate_->hosts()->WithMutation(peer_.principal, peer_.hostID, [&](HostMutation& m) -> Status {
      std::lock_guard lock(mu_);
      if (dead_ || ctx.Done()) return Fail(ErrAuthorityRetired());
      // The host's retirement step only signals: kill takes no host lock.
      Result<std::function<void()>> release = m.reserveSession([weak] {
        if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) {
          Spawn([self] { self->kill("host-retired"); });
        }
      });
      if (!release) return Fail(release.error());
      remove_ = std::move(*release);
      m.liveTargets[m.next] = peer_.tag;
      return Ok();
    });
  });
  if (!reserved) return reserved;

  Result<std::shared_ptr<DeviceKeyLease>> key = keyForPin(custody, ctx, authority_, *pin);
  if (!key) return Fail(key.error());
  {
    std::lock_guard lock(mu_);
    key_ = *key;
    if (dead_) return Fail(ErrAuthorityRetired());
  }
  const Bytes pub = (*key)->Public();
  if (pub != peer_.devicePub) return Fail(ErrUnavailable());

  return authority_->Commit(ctx, [&]() -> Status {
    return gate_->hosts()->WithMutation(peer_.principal, peer_.hostID, [&](HostMutation&) -> Status {
      std::lock_guard lock(mu_);
      const Time now = ctx.clock().Now();
      if (dead_ || ctx.Done() || !validToken(activeToken_, peer_.principal, now)) return Fail(ErrAuthorityRetired());
      PinRead again = custody.pinForTargetLocked(peer_.principal, peer_.ruriRef, peer_.tag);
      if (!again.status) {
        return Fail(Is(again.status.error(), ErrAccessRevoked()) ? again.status.error() : ErrPairingStale());
      }
      const bool same = matchesPeer(again.record, peer_);
      clientdiagnostics::Row row;
      row.Stage = kStartStage;
      row.CorrelationKnown = true;
      row.PrincipalEqual = activeToken_->Principal() == peer_.principal;
      row.PinEqual = same;
      row.Expiry = clientdiagnostics::ExpiryBucket(now, activeToken_->ExpiresAt());
      clientdiagnostics::Record(&ctx, row);
      if (!same) return Fail(ErrPairingStale());

      ruriclient::ClientConfig config;
      config.ListenIP = "127.0.0.1";
      config.ListenPort = 0;
      config.SingleConsumer = true;
      config.StreamControlVersion = 2;
      const Environment& env = gate_->env();
      config.SignalURL = env.SignalURL;
      if (env.StunURLs) config.StunURLs = *env.StunURLs;
      config.Lease = env.Lease;
      config.Token = activeToken_->Bearer();
      config.Principal = peer_.principal;
      config.Target = ruriclient::Peer{peer_.hostID, peer_.connectorPub};
      config.Access = peer_.selector;
      Secret priv = key_->PrivateKey();
      config.DevicePriv = Bytes(priv.View().begin(), priv.View().end());
      priv.Wipe();
      config.Proto = peer_.tag;
      config.StreamPrelude = stream_prelude_;
      config.StreamControl = streamControl_;
      config.events = EventsFor();
      config.OnOutboundError = [weak](const Error& err) {
        if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) self->network_.optional(err);
      };
      config.OnTerminalOutbound = [weak](const Error& err) {
        if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) self->network_.terminalErr(err);
      };
      config = env.ClientConfig(std::move(config));
      Result<std::shared_ptr<ruriclient::Client>> client = start(ctx, std::move(config));
      if (!client) return Fail(client.error());
      client_ = *client;
      p2p::outbound::TCPAddress addr{client_->LocalHost(), static_cast<std::uint16_t>(client_->LocalPort())};
      if (!IsLoopback(addr.ip) || addr.port == 0 || client_->LocalPort() > 65535) {
        std::shared_ptr<ruriclient::Client> c = client_;
        Spawn([c] { c->ShutdownTransport(); });
        return Fail(ErrUnavailable());
      }
      addr_ = addr;
      return Ok();
    });
  });
}

ruriclient::Events OwnedEndpoint::EventsFor() {
  std::weak_ptr<OwnedEndpoint> weak = weak_from_this();
  ruriclient::Events events;
  events.OnState = [weak](ruriclient::State s) {
    std::shared_ptr<OwnedEndpoint> self = weak.lock();
    if (!self) return;
    self->network_.state(ruriclient::StateText(s));
    if (s == ruriclient::State::kClosed) self->Terminal();
  };
  events.OnError = [weak](std::string_view kind, std::string_view detail) {
    std::shared_ptr<OwnedEndpoint> self = weak.lock();
    if (!self) return;
    const std::string code = ClassifyReconnectEvent(kind, detail);
    if (code.empty()) return;
    self->network_.fail(kind, detail);
    EndpointDiagnostic d;
    d.Kind = "ruri-event";
    d.Side = "ruri";
    d.Operation = "terminal";
    d.Reason = code;
    self->observe(std::move(d));
    self->Terminal();
  };
  events.OnBridgeClose = [weak](const p2p::bridge::BridgeStats& stats) {
    std::shared_ptr<OwnedEndpoint> self = weak.lock();
    if (!self) return;
    self->network_.BridgeClosed(stats.Close.FirstSide, stats.Close.FirstOperation, stats.Close.FirstReason);
    EndpointDiagnostic d;
    d.Kind = "bridge-close";
    d.Side = stats.Close.FirstSide;
    d.Operation = stats.Close.FirstOperation;
    d.Reason = stats.Close.FirstReason;
    d.LocalToRuriBytes = stats.ConnToChanBytes;
    d.RuriToLocalBytes = stats.ChanToConnBytes;
    self->observe(std::move(d));
  };
  events.OnApproval = [weak](std::string_view) {
    if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) self->Terminal();
  };
  return events;
}

void OwnedEndpoint::WorkDone() {
  std::lock_guard lock(work_mu_);
  if (--work_ == 0) work_cv_.notify_all();
}

void OwnedEndpoint::watch(std::shared_ptr<TokenLease> lease) {
  const Context& ctx = scope_.first;
  Clock& clock = ctx.clock();
  if (!validToken(lease, peer_.principal, clock.Now())) {
    kill("token-invalid");
    WorkDone();
    return;
  }
  for (;;) {
    const Duration wait = (lease->ExpiresAt() - kTokenRefreshMargin) - clock.Now();
    if (wait <= Duration::zero()) {
      kill("token-refresh-deadline");
      break;
    }
    std::shared_ptr<const sync::Signal> retired = lease->Retired();
    auto& retired_signal = const_cast<sync::Signal&>(*retired);
    Result<size_t> which = sync::Select(Context::Background(clock),
                                        {sync::Case::After(wait), retired_signal, terminal_, sync::Case::Done(ctx)});
    if (!which || *which == 3) {
      kill("parent-cancelled");
      break;
    }
    if (*which == 1) {
      kill("token-retired");
      break;
    }
    if (*which == 2) {
      kill("ruri-terminal");
      break;
    }
    Result<std::shared_ptr<TokenLease>> next = gate_->tokens()->LeaseSignalToken(ctx);
    if (next && *next) {
      std::lock_guard lock(mu_);
      tokens_.push_back(*next);
    }
    if (!next || !*next || !validToken(*next, peer_.principal, clock.Now())) {
      kill("token-refresh-refused");
      break;
    }
    std::shared_ptr<TokenLease> fresh = *next;
    Status committed = authority_->Commit(ctx, [&]() -> Status {
      std::lock_guard lock(mu_);
      if (dead_ || !client_ || !validToken(fresh, peer_.principal, clock.Now())) return Fail(ErrAuthorityRetired());
      client_->UpdateToken(fresh->Bearer());
      activeToken_ = fresh;
      return Ok();
    });
    if (!committed) {
      kill("token-refresh-fence");
      break;
    }
    // The lease it replaced is used no more: it is closed now rather than kept to the end, so a
    // service that grants short leases cannot make the endpoint hold one for every refresh.
    std::shared_ptr<TokenLease> superseded;
    {
      std::lock_guard lock(mu_);
      auto held = std::find(tokens_.begin(), tokens_.end(), lease);
      if (held != tokens_.end() && lease != fresh) {
        superseded = std::move(*held);
        tokens_.erase(held);
      }
    }
    if (superseded) superseded->Close();
    lease = fresh;
  }
  WorkDone();
}

void OwnedEndpoint::kill(std::string_view reason) {
  std::shared_ptr<ruriclient::Client> client;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    // Ended by its owner rather than by the link: the link's close that follows is no lost
    // transport.
    if (reason == "explicit-close" || reason == "parent-cancelled") network_.OwnerEnded();
    std::map<std::uint64_t, std::function<void()>> retirees;
    retirees.swap(retirees_);
    for (auto& [id, cb] : retirees) {
      if (cb) cb();
    }
    if (streamRetire_) streamRetire_();
    const std::string_view initiator =
        reason == "ruri-terminal" ? "transport" : (reason == "explicit-close" ? "cleanup" : "owner");
    SessionEvent(scope_.first, "ruri-retire", "observed", reason, initiator);
    EndpointDiagnostic d;
    d.Kind = "endpoint-close";
    d.Side = "owner";
    d.Operation = "shutdown";
    d.Reason = std::string(reason);
    observe(std::move(d));
    scope_.second();
    client = client_;
    done_->Fire();
  }
  // The transport's shutdown waits for the client's resource operations: never under the lock.
  if (client) Spawn([client] { client->ShutdownTransport(); });
}

Status OwnedEndpoint::Close() {
  SessionEvent(scope_.first, "ruri-close", "enter", "owner-close", "cleanup");
  kill("explicit-close");
  std::call_once(finalize_, [this] { Finalize(); });
  SessionEvent(scope_.first, "ruri-close", "ok", "none", "cleanup");
  return Ok();
}

void OwnedEndpoint::Finalize() {
  {
    std::unique_lock lock(work_mu_);
    work_cv_.wait(lock, [this] { return work_ == 0; });
  }
  std::shared_ptr<ruriclient::Client> client;
  std::shared_ptr<DeviceKeyLease> key;
  std::vector<std::shared_ptr<TokenLease>> tokens;
  std::function<void()> unregister, remove;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    key = std::move(key_);
    tokens = std::move(tokens_);
    activeToken_.reset();
    unregister = std::move(unA_);
    remove = std::move(remove_);
  }
  if (client) {
    client->Close();
    sync::Select(Context::Background(scope_.first.clock()), {*client->Completion()}).has_value();
    stats_ = client->Stats();
  }
  if (streamCleanup_) streamCleanup_();
  if (key) key->Close();
  for (const std::shared_ptr<TokenLease>& t : tokens) {
    if (t) t->Close();
  }
  if (unregister) unregister();
  if (remove) remove();
}

ruriclient::ClientStats OwnedEndpoint::FinalStats() {
  Close();
  return stats_;
}

p2p::outbound::TCPAddress OwnedEndpoint::DialAddress() {
  std::lock_guard lock(mu_);
  if (dead_) return {};
  return addr_;
}

Status OwnedEndpoint::Commit(const Context& ctx, const std::function<Status()>& step) {
  if (!step) return Fail(ErrUnavailable());
  return authority_->Commit(ctx, [&]() -> Status {
    return gate_->hosts()->WithMutation(peer_.principal, peer_.hostID, [&](HostMutation&) -> Status {
      std::lock_guard lock(mu_);
      if (dead_ || ctx.Done() || scope_.first.Done()) return Fail(ErrAuthorityRetired());
      PinRead pin = gate_->custody()->pinForTargetLocked(peer_.principal, peer_.ruriRef, peer_.tag);
      if (!pin.status || !matchesPeer(pin.record, peer_)) return Fail(ErrPairingStale());
      return step();
    });
  });
}

Status OwnedEndpoint::Admit(const std::function<Status()>& step) {
  if (!step) return Fail(ErrUnavailable());
  std::lock_guard lock(mu_);
  if (dead_ || scope_.first.Done() || !validToken(activeToken_, peer_.principal, scope_.first.clock().Now())) {
    return Fail(ErrAuthorityRetired());
  }
  return step();
}

OwnedEndpoint::NetworkState OwnedEndpoint::NetworkStatus() {
  NetworkState out;
  out.outcome = network_.OptionalOutcome();
  const std::string selected = network_.Selected();
  std::shared_ptr<ruriclient::Client> client;
  bool dead = false;
  {
    std::lock_guard lock(mu_);
    client = client_;
    dead = dead_;
  }
  if (dead) return out;
  out.transport = client ? client->NetworkTransport() : selected;
  return out;
}

void OwnedEndpoint::observe(EndpointDiagnostic d) {
  const std::function<void(const EndpointDiagnostic&)>& sink = gate_->env().Diagnostic;
  if (!sink) return;
  engine::DiagnosticWriter& writer = EndpointDiagnosticWriter();
  d.Diagnostic = diagnostic_;
  d.Omitted = writer.Dropped();
  writer.Submit([sink, d = std::move(d)] { sink(d); });
}

std::pair<p2p::ruri::StreamControlFrame, Status> OwnedEndpoint::RequestStreamSASAuthorized(
    const Context& ctx, const p2p::ruri::StreamAuthorizer& authorize) {
  std::shared_ptr<ruriclient::Client> client;
  bool dead = false;
  {
    std::lock_guard lock(mu_);
    client = client_;
    dead = dead_;
  }
  if (!dead && client && peer_.tag == "stream" && authorize) {
    return client->RequestStreamSASAuthorized(ctx, [this, &ctx, &authorize](const p2p::ruri::StreamSend& send) {
      return Commit(ctx, [&] { return authorize(send); });
    });
  }
  p2p::ruri::StreamControlFrame denied;
  denied.Outcome = "denied";
  return {denied, Fail(ErrAuthorityRetired())};
}

std::optional<StreamStatusFunctions> OwnedEndpoint::StreamStatusPort() {
  std::shared_ptr<ruriclient::Client> client;
  {
    std::lock_guard lock(mu_);
    if (dead_ || peer_.tag != "stream") return std::nullopt;
    client = client_;
  }
  if (!client) return std::nullopt;
  StreamStatusFunctions port;
  port.CurrentStreamStatus = [client] { return client->CurrentStreamStatus(); };
  port.RequestStreamStatus = [client](const Context& ctx) { return client->RequestStreamStatus(ctx); };
  port.StreamSASEligible = [client] { return client->StreamSASEligible(); };
  port.StreamStatusDeadlines = [client](const p2p::ruri::StreamControlFrame& f) {
    return client->StreamStatusDeadlines(f);
  };
  return port;
}

Result<std::shared_ptr<AdmissionDevice>> AdmissionDevice::CaptureAdmissionDevice(
    const Context* ctx, std::shared_ptr<const Gate> gate, std::shared_ptr<Authority> authority,
    std::shared_ptr<TokenLease> lease, std::function<void()> retire, ResolvedRuriPeer peer) {
  const Error denied = p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kDenied);
  if (!ctx || !authority || !gate || !retire || peer.enrollmentKind != clientpairing::EnrollmentKind::kHostGranted ||
      peer.tag != "stream") {
    if (lease) lease->Close();
    return Fail(denied);
  }
  std::shared_ptr<OwnedEndpoint> e(new OwnedEndpoint(*ctx, std::move(gate), authority, std::move(peer), lease));
  e->streamRetire_ = std::move(retire);
  {
    std::lock_guard lock(e->work_mu_);
    e->work_ = 1;
  }
  std::weak_ptr<OwnedEndpoint> weak = e;
  std::function<void()> unregister = authority->OnRetired([weak] {
    if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) self->kill("authority-retired");
  });
  if (!unregister) {
    e->WorkDone();
    e->Close();
    return Fail(denied);
  }
  {
    std::lock_guard lock(e->mu_);
    e->unA_ = std::move(unregister);
  }
  auto device = std::make_shared<AdmissionDevice>();
  const Context& ectx = e->scope_.first;
  const ResolvedRuriPeer& p = e->peer_;
  VaultCustody& custody = *e->gate_->custody();
  Status captured = authority->Commit(ectx, [&]() -> Status {
    return e->gate_->hosts()->WithMutation(p.principal, p.hostID, [&](HostMutation& m) -> Status {
      std::lock_guard lock(e->mu_);
      if (e->dead_ || ectx.Done() || !validToken(e->activeToken_, p.principal, ectx.clock().Now())) {
        return Fail(ErrAuthorityRetired());
      }
      PinRead pin = custody.pinLocked(p.principal, p.ruriRef);
      if (!pin.status || !matchesPeer(pin.record, p) || !validGrantedRecord(PinState::kServing, pin.record)) {
        return Fail(ErrPairingStale());
      }
      const clientpairing::DeviceEnrollment enrollment = cloneEnrollment(pin.record.Enrollment);
      if (!enrollment.Bundle || !enrollment.Bundle->Event.Grant) return Fail(ErrPairingStale());
      device->device_.Grant = *enrollment.Bundle->Event.Grant;
      if (pin.record.ObservedCheckpoint) device->device_.Checkpoint = *pin.record.ObservedCheckpoint;
      // The host's retirement step only signals: kill takes no host lock.
      e->remove_ = m.Track([weak] {
        if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) {
          Spawn([self] { self->kill("host-retired"); });
        }
      });
      return Ok();
    });
  });
  if (captured) {
    Result<HostPinRecord> again = custody.Pin(ectx, p.principal, p.ruriRef);
    if (!again || !matchesPeer(*again, p)) {
      captured = Fail(ErrPairingStale());
    } else {
      Result<std::shared_ptr<DeviceKeyLease>> key = keyForPin(custody, ectx, authority, *again);
      std::lock_guard lock(e->mu_);
      if (key && *key) e->key_ = *key;
      if (!key || !*key || e->dead_ || (*key)->Public() != p.devicePub) captured = Fail(ErrAuthorityRetired());
    }
  }
  e->WorkDone();
  if (!captured) {
    e->Close();
    return Fail(denied);
  }
  device->endpoint_ = e;
  device->device_.Sign = [weak, denied](const Context& sctx, ByteView message) -> Result<Bytes> {
    if (message.empty() || message.size() > kMaxSignedMessage) return Fail(denied);
    std::shared_ptr<OwnedEndpoint> self = weak.lock();
    if (!self) return Fail(denied);
    Bytes signature;
    Status s = self->Commit(sctx, [&]() -> Status {
      // Runs under the endpoint lock.
      if (!validToken(self->activeToken_, self->peer_.principal, sctx.clock().Now()) || !self->key_) {
        return Fail(ErrAuthorityRetired());
      }
      Secret priv = self->key_->PrivateKey();
      if (priv.size() != 64) return Fail(ErrUnavailable());
      Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(priv, message);
      priv.Wipe();
      if (!sig) return Fail(ErrUnavailable());
      signature.assign(sig->begin(), sig->end());
      sig->fill(std::byte{0});
      return Ok();
    });
    if (!s) {
      if (!signature.empty()) explicit_bzero(signature.data(), signature.size());
      return Fail(denied);
    }
    return signature;
  };
  {
    std::lock_guard lock(e->work_mu_);
    ++e->work_;  // the token watcher
  }
  Spawn([e, lease] {
    Clock& clock = e->scope_.first.clock();
    std::shared_ptr<const sync::Signal> retired = lease->Retired();
    auto& retired_signal = const_cast<sync::Signal&>(*retired);
    (void)sync::Select(Context::Background(clock), {sync::Case::After(lease->ExpiresAt() - clock.Now()), retired_signal,
                                                    sync::Case::Done(e->scope_.first)});
    e->kill("token-retired");
    e->WorkDone();
  });
  Spawn([e] {
    sync::Select(Context::Background(e->scope_.first.clock()), {*e->done_}).has_value();
    e->Close();
  });
  return device;
}

std::function<void()> AdmissionDevice::OnRetired(std::function<void()> step) {
  if (!step) return nullptr;
  OwnedEndpoint& e = *endpoint_;
  std::lock_guard lock(e.mu_);
  if (e.dead_) {
    step();
    return [] {};
  }
  const std::uint64_t id = ++e.retireNext_;
  e.retirees_[id] = std::move(step);
  std::weak_ptr<OwnedEndpoint> weak = endpoint_;
  return [weak, id] {
    if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->retirees_.erase(id);
    }
  };
}

Result<std::function<void()>> OwnedEndpoint::OnRetired(std::function<void()> callback) {
  if (!callback) return Fail(ErrUnavailable());
  std::unique_lock lock(mu_);
  if (dead_) {
    lock.unlock();
    callback();
    return Fail(ErrAuthorityRetired());
  }
  const std::uint64_t id = ++retireNext_;
  retirees_[id] = std::move(callback);
  std::weak_ptr<OwnedEndpoint> weak = weak_from_this();
  return std::function<void()>([weak, id] {
    if (std::shared_ptr<OwnedEndpoint> self = weak.lock()) {
      std::lock_guard l(self->mu_);
      self->retirees_.erase(id);
    }
  });
}

}  // namespace kiv::clients::ruri
