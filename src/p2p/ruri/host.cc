#include "p2p/ruri/host.h"

#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/pairing/code.h"
#include "p2p/quote.h"
#include "p2p/ruri/hostaccessdevices.h"
#include "p2p/ruri/negotiation.h"
#include "p2p/version.h"

namespace kiv::p2p::ruri {

namespace {

constexpr std::string_view kStreamCodes[] = {
    "STREAM_CREDENTIAL_UNSUPPORTED", "STREAM_CREDENTIAL_DENIED", "STREAM_DEVICE_REVOKED",  "STREAM_NOT_READY",
    "STREAM_GENERATION_CHANGED",     "STREAM_CREDENTIAL_EXPIRED", "STREAM_CREDENTIAL_PROTOCOL", "STREAM_CERT_MISMATCH",
    "STREAM_CREDENTIAL_CUSTODY",     "STREAM_NLA_FAILED",
};

Error Refusal(std::string code, std::string reason) { return ServingBaselineRefusal{code, reason}.AsError(); }

void Observe(const HostConfig& c, std::string_view stage, const std::optional<Error>& err) {
  if (c.StartupObservation) c.StartupObservation(stage, err);
}
void Preview(const HostConfig& c, std::string_view kind) {
  if (c.PreviewObservation) c.PreviewObservation(kind, "");
}
void State(const HostConfig& c, std::string_view state) {
  if (c.Events) c.Events->OnState(state);
}

Bytes PublicKeyOf(const HostConfig& c) {
  ByteView all = c.HostPriv->View();
  return Bytes(all.begin() + 32, all.end());
}

void stopAllSessions(SessionTable& table) {
  std::vector<std::shared_ptr<hSession>> all;
  {
    std::lock_guard lock(table.mu);
    for (auto& [sid, hs] : table.sessions) all.push_back(hs);
  }
  for (auto& hs : all) hs->stop();
}

// The v1 connection of a legacy session: the dialled wire's sends.
ConnectionEnd hostSession(const Context& ctx, const Bytes& pub, const std::string& host_id, SessionTable& table,
                          const ReplayGuardLookup& guards, const std::function<void()>& reset, const HostConfig& c) {
  if (c.ServingBaseline != ServingBaseline::kLegacyM1C) {
    return {false, Refusal("v3-activation-unavailable", "legacy registration cannot start a v3 dispatcher")};
  }
  Result<sigwire::Dialed> dialed = c.LegacyDevMode ? sigwire::Dial(ctx, c.SignalURL, c.Token.view(), c.OutboundPolicy)
                                                   : sigwire::DialChallengeOnly(ctx, c.SignalURL, c.OutboundPolicy);
  if (!dialed) return {true, dialed.error()};
  std::shared_ptr<sigwire::Wire> wire(std::move(dialed->wire));
  struct Closer {
    sigwire::Wire* w;
    ~Closer() { w->CloseAndWait(); }
  } closer{wire.get()};
  State(c, "signaling");

  auto signature = crypto::Ed25519Sign(*c.HostPriv, RegisterProofBytes(dialed->nonce, host_id));
  if (!signature) return {false, signature.error()};
  std::vector<std::string> targets = c.targetSnapshot().EffectiveTargets();
  if (targets.empty()) return {false, Error::New("ruri: No supported desktop service")};
  Observe(c, "serving-register", std::nullopt);
  signal::Register reg;
  reg.V = 1;
  reg.Type = "register";
  reg.HostId = host_id;
  reg.Pub = pub;
  reg.ConnectorVersion = "kiv-link-" + std::string(Version());
  reg.Targets = targets;
  reg.Proof = Bytes(signature->begin(), signature->end());
  if (Status sent = wire->Send(ctx, reg); !sent) return {true, Error::Wrap("ruri: send register: ", sent.error())};
  return serveHostConnection(ctx, host_id, *wire, WireOf(wire), table, guards, reset, c);
}

// A v3 channel wrapped as a wire: its sends go through the channel.
class V3SessionConn final : public SessionWire {
 public:
  explicit V3SessionConn(sigwire::Wire* w) : w_(w) {}
  Status SendReport(const Context&, const signal::Report&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendBye(const Context&, const signal::Bye&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendLeaseRenew(const Context&, const signal::LeaseRenew&) override {
    return Fail(sigwire::ErrLegacySendRefused());
  }
  Status SendResume(const Context&, const signal::Resume&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendSessionV3(const Context& ctx, const ruzozarwirev3::Message& m) override {
    std::lock_guard lock(mu_);
    if (w_ == nullptr) return Fail(sigwire::ErrV3Closed());
    return w_->SendSessionV3(ctx, m);
  }
  Status SendAnswer(const Context&, const signal::Offer&) override { return Fail(sigwire::ErrLegacySendRefused()); }
  Status SendAnswerV3(const Context& ctx, const ruzozarwirev3::AnswerV3& m) override {
    std::lock_guard lock(mu_);
    if (w_ == nullptr) return Fail(sigwire::ErrV3Closed());
    return SendAnswerV3On(*w_, ctx, m);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    w_ = nullptr;
  }

 private:
  std::mutex mu_;
  sigwire::Wire* w_;
};

ConnectionEnd hostSessionV3(const Context& ctx, const std::string& host_id, SessionTable& table,
                            const ReplayGuardLookup& guards, const std::function<void()>& reset, const HostConfig& c) {
  if (c.ServingBaseline != ServingBaseline::kV3) {
    return {false, Refusal("v3-activation-unavailable", "v3 channel cannot start a legacy dispatcher")};
  }
  if (!c.V3Channel) return {false, Refusal("v3-composition-incomplete", "v3 channel dialer is unavailable")};
  auto dialed = c.V3Channel->DialHostV3(ctx, host_id);
  if (!dialed) {
    Error err = Error::Wrap("ruri: dial v3 channel: ", dialed.error());
    return {!Is(dialed.error(), hostactivation::ErrActivationRepairPending()), err};
  }
  std::shared_ptr<HostV3Channel> channel = *dialed;
  if (!channel) return {false, Error::New("ruri: v3 channel dialer returned a nil channel")};
  sync::BoundedQueue<sigwire::ExternalV3Inbound>* inbound = channel->Inbound();
  if (inbound == nullptr) {
    channel->Close();
    return {false, Error::New("ruri: v3 channel dialer returned a nil inbound stream")};
  }
  std::unique_ptr<sigwire::Wire> wire = sigwire::NewExternalV3Wire(
      [inbound](const Context& c2) -> std::optional<sigwire::ExternalV3Inbound> {
        auto item = inbound->Receive(c2);
        if (!item) return std::nullopt;
        return std::move(*item);
      },
      [channel](const Context& c2, std::string_view frame) { return channel->SendSessionV3(c2, frame); },
      [channel] { channel->Close(); });
  auto conn = std::make_shared<V3SessionConn>(wire.get());
  reset();
  State(c, "signaling");
  ConnectionEnd end = serveHostConnection(ctx, host_id, *wire, conn, table, guards, reset, c);
  conn->Detach();
  wire->CloseAndWait();
  return end;
}

// A report "update-required" and a bye of the same reason, before any session record exists.
void RefuseUpdateRequired(const Context& ctx, const std::shared_ptr<SessionWire>& conn, const std::string& sid) {
  {
    auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
    (void)conn->SendReport(c, reportFailure(sid, "update-required"));
  }
  signal::Bye bye;
  bye.V = 1;
  bye.Type = "bye";
  bye.SID = sid;
  bye.Reason = "update-required";
  auto [c, cancel] = WithTimeout(ctx, kEndSendTimeout);
  (void)conn->SendBye(c, bye);
}

void HandleRegisterOK(const Context& ctx, sigwire::Wire&, const std::shared_ptr<SessionWire>& conn,
                      SessionTable& table, const std::function<void()>& reset, const HostConfig& c) {
  reset();
  Preview(c, "registered");
  std::vector<std::shared_ptr<hSession>> legacy;
  {
    std::lock_guard lock(table.mu);
    for (auto& [sid, hs] : table.sessions) {
      if (hs->family == kFamilyLegacy) legacy.push_back(hs);
    }
  }
  for (auto& hs : legacy) {
    if (c.AccessDevices && !c.AccessDevices->sessionAuthority(*hs)) {
      hs->stop();
      continue;
    }
    signal::Resume m;
    m.V = 1;
    m.Type = "resume";
    m.SID = hs->sid;
    if (conn->SendResume(ctx, m)) hs->setWire(conn);
  }
}

void HandleSessionTerminate(const Context& ctx, const sigwire::Msg& msg, SessionTable& table, const std::string& host_id, const HostConfig& c) {
  auto m = sigwire::UnmarshalOr<signal::SessionTerminate>(msg.Data.view());
  std::vector<std::shared_ptr<hSession>> chosen;
  {
    std::lock_guard lock(table.mu);
    for (const std::string& sid : terminateTargetSIDsForFamily(host_id, table.sessions, kFamilyLegacy, m)) {
      chosen.push_back(table.sessions.at(sid));
    }
  }
  for (auto& hs : chosen) {
    c.emitError("revoked", "session terminated by an authenticated server revoke");
    finishSession(ctx, table, hs->getWire(), hs, "", reportFailure(hs->sid, "revoked"));
  }
}

void AnswerOffer(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                 const std::string& offer, const std::shared_ptr<SessionWire>& conn, SessionTable& table) {
  if (scope.config.negotiation) scope.config.negotiation->answerOffer(ctx, scope, hs, offer, conn, table);
}

// A lease the service sent for a legacy session: bound to the session (each with a higher epoch)
// and applied under its device authority.
void HandleLease(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
                 const std::shared_ptr<SessionWire>& conn, SessionTable& table) {
  const HostConfig& c = scope.config;
  const std::string& host_id = scope.host_id;
  auto hs = sessionByFamily(table, msg.Env.SID, kFamilyLegacy);
  if (!hs) return;
  auto m = sigwire::UnmarshalOr<signal::Lease>(msg.Data.view());
  auto lease = BindLease(c.Lease, hs->epochs, m.Jws, hs->sid, host_id, hs->principal, c.now());
  if (!lease) {
    finishSession(ctx, table, conn, hs, "lease", reportFailure(hs->sid, "lease"));
    return;
  }
  if (c.AccessDevices && !c.AccessDevices->sessionAuthority(*hs)) {
    finishSession(ctx, table, conn, hs, "revoked", reportFailure(hs->sid, "identity"));
    return;
  }
  leaseApplyResult r = hs->applyLease(m.ReqId, *lease);
  if (r.pending) {
    AnswerOffer(ctx, scope, hs, *r.pending, conn, table);
  } else if (r.becameReady) {
    answerPendingOffer(ctx, scope, hs, conn, table);
  }
}

// A legacy session's offer: only the first counts; it is answered at once when the session is
// ready, else kept until it is.
void HandleOffer(const Context& ctx, const NegotiationScope& scope, const sigwire::Msg& msg,
                 const std::shared_ptr<SessionWire>& conn, SessionTable& table) {
  auto hs = sessionByFamily(table, msg.Env.SID, kFamilyLegacy);
  if (!hs) return;
  auto m = sigwire::UnmarshalOr<signal::Offer>(msg.Data.view());
  std::string raw(msg.Data.view());
  bool answer = false;
  {
    std::lock_guard lock(hs->mu);
    if (hs->offerReceived) return;
    hs->offerReceived = true;
    hs->peerTranscript = m.Transcript.bytes;
    hs->peerSDP = m.Sdp;
    if (hs->readyForAnswer && !hs->approval_pending) {
      hs->answerStarted = true;
      answer = true;
    } else {
      hs->pendingOffer = raw;
    }
  }
  if (answer) AnswerOffer(ctx, scope, hs, raw, conn, table);
}

}  // namespace

void answerPendingOffer(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<hSession>& hs,
                        const std::shared_ptr<SessionWire>& conn, SessionTable& table) {
  std::optional<std::string> offer;
  {
    std::lock_guard lock(hs->mu);
    if (hs->readyForAnswer && !hs->approval_pending && !hs->answerStarted && hs->pendingOffer) {
      offer = std::move(hs->pendingOffer);
      hs->pendingOffer.reset();
      hs->answerStarted = true;
    }
  }
  if (offer) AnswerOffer(ctx, scope, hs, *offer, conn, table);
}

// ---- Small operations

void BridgeWorkerCount::Add() {
  std::lock_guard lock(mu_);
  n_++;
}
void BridgeWorkerCount::Done() {
  std::lock_guard lock(mu_);
  if (--n_ == 0) cv_.notify_all();
}
void BridgeWorkerCount::WaitZero() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}
int BridgeWorkerCount::Count() const {
  std::lock_guard lock(mu_);
  return n_;
}

void StartBridgeTask(const std::shared_ptr<BridgeWorkerCount>& workers, std::function<void()> body) {
  if (workers) workers->Add();
  std::thread([workers, body = std::move(body)]() mutable {
    body();
    body = nullptr;
    if (workers) workers->Done();
  }).detach();
}

Time HostConfig::now() const { return Now ? Now() : SystemClock().Now(); }

Result<std::shared_ptr<PreparedAuthorizedSession>> HostConfig::prepareAuthorizedSession(std::string_view lease_jws,
                                                                                        Time at) const {
  if (!SessionAuthorizationSource) return UnavailableSessionAuthorizationAdmissionSource().PrepareAuthorizedSession(lease_jws, at);
  return SessionAuthorizationSource->PrepareAuthorizedSession(lease_jws, at);
}

EnabledTargetSnapshot HostConfig::targetSnapshot() const {
  if (!EnabledTargets) return {};
  return EnabledTargets->Snapshot();
}

HostConfig::ResolvedPaired HostConfig::resolvePaired() const {
  Bytes pub;
  if (HostPriv && HostPriv->View().size() == 64) pub = PublicKeyOf(*this);
  auto key_matches = [&](const pairedFileV2& f) { return !pub.empty() && f.ConnectorPub == pub; };
  if (!PairedPath.empty()) {
    auto loaded = LoadPairedStore(PairedPath);
    if (loaded) {
      if (loaded->access) {
        if (pairedAccessObserved) pairedAccessObserved->store(true);
        if (!key_matches(*loaded->access)) return {};
      }
      return {loaded->entries, loaded->access};
    }
    if (Paired.access || AccessDevices || (pairedAccessObserved && pairedAccessObserved->load())) return {};
  } else if (Paired.access && !key_matches(*Paired.access)) {
    return {};
  }
  return {Paired.entries, Paired.access};
}

void HostConfig::emitError(std::string_view code, std::string_view message) const {
  if (Events) Events->OnError(code, message);
}

Status validateServingBaseline(const HostConfig& c) {
  switch (c.ServingBaseline) {
    case ServingBaseline::kUnspecified:
      return Fail(Refusal("baseline-unspecified", "HostConfig must select a serving baseline"));
    case ServingBaseline::kLegacyM1C:
      if (c.AccessPolicy || c.SessionAuthorizationSource || c.V3Channel || !c.V3Admission.hostID.empty()) {
        return Fail(Refusal("baseline-dependency-mismatch", "legacy-m1c must not carry v3 authorities"));
      }
      return Ok();
    case ServingBaseline::kV3: {
      if (c.V3Admission.hostID.empty() || !c.HostPriv || c.HostPriv->View().size() != 64) {
        return Fail(Refusal("v3-activation-unavailable", "v3 serving lacks resolved activation admission"));
      }
      if (pairing::DeriveHostID(PublicKeyOf(c)) != c.V3Admission.hostID) {
        return Fail(Refusal("v3-activation-unavailable", "v3 activation admission belongs to another host"));
      }
      if (!c.AccessPolicy || !c.SessionAuthorizationSource || !c.EnabledTargets || !c.V3Channel ||
          c.SessionAuthorizationSource->Unavailable()) {
        return Fail(Refusal("v3-composition-incomplete", "v3 serving authorities are incomplete"));
      }
      return Ok();
    }
  }
  return Fail(Refusal("baseline-invalid", "HostConfig contains an unknown serving baseline"));
}

namespace {

template <class R>
Result<SessionWireV3> DecodeAs(std::string_view raw) {
  auto r = json::DecodeRecord<R>(
      raw, json::Limits(signal::kReadLimit, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!r) return Fail(ErrAdmissionRefused());
  return SessionWireV3(std::move(*r));
}

// Whether the session-wire contract entry of the default registry accepts the value.
bool SessionWireAccepts(std::string_view raw) {
  auto value = contract::validation::DecodeJSONValue(raw);
  if (!value) return false;
  auto registry = contract::validation::DefaultRegistry();
  if (!registry) return false;
  return (*registry)->Validate(contract::contractset::ContractId("/contracts/client/entries/v1/ruzozar-session-wire"), *value).OK;
}

}  // namespace

Result<SessionWireV3> decodeSessionWireV3(std::string_view raw) {
  if (!SessionWireAccepts(raw)) return Fail(ErrAdmissionRefused());
  auto env = signal::Peek(raw);
  if (!env) return Fail(ErrAdmissionRefused());
  if (env->Type == "session-open-v3") return DecodeAs<ruzozarwirev3::SessionOpenV3>(raw);
  if (env->Type == "offer-v3") return DecodeAs<ruzozarwirev3::OfferV3>(raw);
  if (env->Type == "candidate-v3") return DecodeAs<ruzozarwirev3::CandidateV3>(raw);
  return Fail(ErrAdmissionRefused());
}

Duration ServingBackoff::NextWait(const Clock& clock) { return sigwire::BackoffJitter(d_, clock); }

// ---- The connection server

ConnectionEnd serveHostConnection(const Context& ctx, const std::string& host_id, sigwire::Wire& wire,
                                  const std::shared_ptr<SessionWire>& conn, SessionTable& table,
                                  const ReplayGuardLookup& guards, const std::function<void()>& backoff_reset,
                                  const HostConfig& c) {
  const NegotiationScope scope{host_id, guards, c};
  while (true) {
    auto msg = wire.Incoming().Receive(ctx);
    if (!msg) {
      if (ctx.Done()) {
        stopAllSessions(table);
        return {false, std::nullopt};
      }
      // The queue is never closed; any other failure is the connection's.
      Preview(c, "registration-lost");
      return {true, Error::Wrap("ruri: recv: ", msg.error())};
    }
    if (msg->Err) {
      Preview(c, "registration-lost");
      if (ctx.Done()) return {false, std::nullopt};
      return {true, Error::Wrap("ruri: recv: ", *msg->Err)};
    }
    const signal::Envelope& env = msg->Env;
    InboundSort sort = classifyHostInboundRaw(msg->Data.view(), env.V, env.Type, env.SID);
    if (sort.cls == InboundClass::kUnknown) continue;
    SessionWireFamily existing = env.SID.empty() ? 0 : sessionFamily(table, env.SID);
    DispatchDecision d = decideHostDispatch(sort.family, sort.cls, env.Type, c.ServingBaseline, existing);
    if (sort.cls != InboundClass::kSessionOpen && d != DispatchDecision::kDispatch) continue;
    if (sort.cls == InboundClass::kSessionOpen && d != DispatchDecision::kDispatch) {
      // An open of the other family is told to update; one for a session that exists is dropped.
      if (d == DispatchDecision::kRefuse) RefuseUpdateRequired(ctx, conn, env.SID);
      continue;
    }
    if (env.Type == "register-ok") {
      HandleRegisterOK(ctx, wire, conn, table, backoff_reset, c);
    } else if (env.Type == "register-err") {
      Preview(c, "cohort-denied");
      stopAllSessions(table);
      return {false, Error::New("ruri: register refused (unpaired hostId or bad proof) — hostId " + host_id)};
    } else if (env.Type == "session-terminate") {
      HandleSessionTerminate(ctx, *msg, table, host_id, c);
    } else if (env.Type == "connect-err") {
      continue;
    } else if (env.Type == "access-device-management-start" || env.Type == "access-device-management-proof") {
      if (c.AccessDeviceManagement && c.AccessDevices) c.AccessDevices->remoteAccessManagement(ctx, wire, msg->Data.view());
    } else if (env.Type == "lease") {
      HandleLease(ctx, scope, *msg, conn, table);
    } else if (env.Type == "offer") {
      HandleOffer(ctx, scope, *msg, conn, table);
    } else if (c.negotiation) {
      c.negotiation->Handle(ctx, scope, *msg, conn, table);
    }
  }
}

// ---- The serving loop

Status RunHost(const Context& parent, HostConfig c) {
  // Checks, before anything starts.
  if (!c.OutboundPolicy) {
    auto env = outbound::Policy::FromEnvironment();
    if (!env) return Fail(env.error());
    c.OutboundPolicy = *env;
  }
  if (c.StrictProxyOnly && !c.OutboundPolicy.StrictProxyOnly()) c.OutboundPolicy = c.OutboundPolicy.WithStrict(true);
  if (Status s = validateServingBaseline(c); !s) {
    c.emitError("serving-baseline", s.error().Text());
    return s;
  }
  if (c.SignalURL.empty() || !c.HostPriv || c.HostPriv->View().size() != 64) {
    return Fail(Error::New("ruri: host needs a signal url and a valid host identity key"));
  }
  if (c.targetSnapshot().Empty()) return Fail(Error::New("ruri: No supported desktop service"));
  if (c.Lease.Issuer.empty() || c.Lease.KID.empty() || c.Lease.Pub.size() != 32) {
    return Fail(Error::New("ruri: host needs a configured lease trust (issuer, kid, pubkey)"));
  }
  if (c.LegacyDevMode && c.Token.view().empty()) return Fail(Error::New("ruri: legacy dev mode requires a token"));
  if (!c.ApprovalPolicy.empty() && c.ApprovalPolicy != "on" && c.ApprovalPolicy != "off" &&
      c.ApprovalPolicy != "other-device") {
    return Fail(Error::New("ruri: invalid approval policy " + QuoteText(c.ApprovalPolicy)));
  }
  if (!c.DevFault.empty() && c.DevFault != "gen2Replay" && c.DevFault != "dtlsCertMismatch") {
    return Fail(Error::New("ruri: invalid dev fault " + QuoteText(c.DevFault)));
  }

  // Preparing.
  if (!c.pairedAccessObserved) c.pairedAccessObserved = std::make_shared<std::atomic<bool>>(false);
  const Bytes pub = PublicKeyOf(c);
  const std::string host_id = pairing::DeriveHostID(pub);
  std::pair<Context, Canceler> run = WithCancel(parent);
  const Context ctx = run.first;
  const Canceler& cancel = run.second;
  c.bridgeWorkers = std::make_shared<BridgeWorkerCount>();
  if (!c.negotiation) c.negotiation = NewHostNegotiation();
  if (Status s = ConfigureHostAccessDevices(c, {}, parent.clock()); !s) return s;
  if (c.ServingBaseline == ServingBaseline::kV3 && c.Paired.access && !c.AccessDevices) {
    return Fail(ErrAdmissionRefused());
  }
  std::optional<std::jthread> repair;
  bool attached = false;
  auto end_devices = [&] {
    if (attached) c.AccessDevices->detach();
    cancel();
    if (repair) repair->join();
  };
  if (c.AccessDevices) {
    if (Status s = c.AccessDevices->AttachFor(c); !s) return s;
    attached = true;
    if (c.AccessDeviceSetup) {
      if (Status s = c.AccessDeviceSetup(ctx, *c.AccessDevices); !s) {
        end_devices();
        return s;
      }
    }
    repair.emplace([devices = c.AccessDevices, rctx = ctx] { devices->repairRevocations(rctx); });
    if (c.AccessDeviceReady) c.AccessDeviceReady(ctx, *c.AccessDevices);
  }
  SessionTable table;
  std::mutex guards_mu;
  std::map<std::string, std::unique_ptr<session::ReplayGuard>> guards;
  ReplayGuardLookup lookup = [&](const std::string& principal) {
    std::lock_guard lock(guards_mu);
    auto& g = guards[principal];
    if (!g) g = std::make_unique<session::ReplayGuard>();
    return g.get();
  };
  std::jthread watchdog([&table, wctx = ctx, &c] {
    runLeaseWatchdog(wctx, table, [&c] { return c.now(); },
                     [&c](std::string_view code, std::string_view msg) { c.emitError(code, msg); });
  });

  // Serving.
  ServingBackoff backoff;
  std::function<void()> reset = [&backoff] { backoff.reset(); };
  std::optional<Error> result;
  while (!ctx.Done()) {
    ConnectionEnd end;
    if (c.ServingBaseline == ServingBaseline::kLegacyM1C) {
      end = hostSession(ctx, pub, host_id, table, lookup, reset, c);
    } else if (c.ServingBaseline == ServingBaseline::kV3) {
      end = hostSessionV3(ctx, host_id, table, lookup, reset, c);
    } else {
      end = {false, Refusal("baseline-invalid", "HostConfig contains an unknown serving baseline")};
    }
    if (ctx.Done()) break;
    if (!end.retry) {
      Observe(c, "runtime-end", end.err);
      result = end.err;
      break;
    }
    State(c, "degraded-signaling");
    Preview(c, "registration-lost");
    Observe(c, "signaling-retry", end.err);
    if (!ctx.Sleep(backoff.NextWait(ctx.clock()))) break;
    if (backoff.current() < std::chrono::seconds(30)) backoff.doubled();
  }

  // Ending.
  cancel();
  watchdog.join();
  std::vector<std::shared_ptr<hSession>> all;
  {
    std::lock_guard lock(table.mu);
    for (auto& [sid, hs] : table.sessions) all.push_back(hs);
  }
  for (auto& hs : all) hs->stop();
  c.bridgeWorkers->WaitZero();
  for (auto& hs : all) {
    std::shared_ptr<HostSessionContinuationV3> cont;
    {
      std::lock_guard lock(hs->mu);
      cont = hs->continuation;
    }
    if (cont) (void)cont->Done().Wait(Context::Background());
  }
  if (c.StreamCredentials) {
    auto [rctx, rcancel] = WithTimeout(Context::Background(parent.clock()), std::chrono::seconds(3));
    Status retired = c.StreamCredentials->Retire(rctx);
    if (!retired) {
      std::string code = "STREAM_NOT_READY";
      for (std::string_view known : kStreamCodes) {
        if (retired.error().Text() == known) code = std::string(known);
      }
      Error coded = Error::New(code);
      result = result ? Error::Join({*result, coded}) : coded;
    }
  }
  end_devices();
  if (result) return Fail(*result);
  return Ok();
}

}  // namespace kiv::p2p::ruri
