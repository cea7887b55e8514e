#include "p2p/ruriclient/admissionv3.h"

#include <algorithm>
#include <cstddef>
#include <thread>

#include "base/encoding/encoding.h"
#include "p2p/bridge/gate.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruriclient {

namespace wire = ruzozarwirev3;

Status CheckAdmissionExpectationV3(const session::AuthorizationExpectation& expect, ByteView connector_key) {
  const Error& refused = ruri::ErrAdmissionRefused();
  if (!expect.SID.empty() || !expect.AttemptIDBase64.empty() || expect.Principal.empty() || expect.HostID.empty()) {
    return Fail(refused);
  }
  if (expect.Target != "rdp" && expect.Target != "vnc" && expect.Target != "stream") return Fail(refused);
  if (expect.AssociationGeneration == 0 || expect.PolicyRevision == 0) return Fail(refused);
  if (connector_key.size() != 32 ||
      std::all_of(connector_key.begin(), connector_key.end(), [](std::byte b) { return b == std::byte{0}; })) {
    return Fail(refused);
  }
  if (hostid::deriveHostID(connector_key) != expect.HostID) return Fail(refused);
  const bool host_code = expect.SecondFactor == "host-code" && expect.PasswordGeneration == 0 && expect.KDFSaltBase64.empty();
  const bool unattended = expect.SecondFactor == "unattended-password" && expect.PasswordGeneration != 0 &&
                          !expect.KDFSaltBase64.empty();
  if (expect.TwoFactorRequired ? !host_code : !unattended) return Fail(refused);
  return Ok();
}

namespace {

const Error& Refused() { return ruri::ErrAdmissionRefused(); }

bool SameExpectation(const session::AuthorizationExpectation& a, const session::AuthorizationExpectation& b) {
  return a.SID == b.SID && a.AttemptIDBase64 == b.AttemptIDBase64 && a.Principal == b.Principal &&
         a.HostID == b.HostID && a.Target == b.Target && a.SecondFactor == b.SecondFactor &&
         a.KDFSaltBase64 == b.KDFSaltBase64 && a.AssociationGeneration == b.AssociationGeneration &&
         a.PolicyRevision == b.PolicyRevision && a.PasswordGeneration == b.PasswordGeneration &&
         a.TwoFactorRequired == b.TwoFactorRequired;
}

bool SameBinding(const pairing::ConnectFactorBinding& a, const pairing::ConnectFactorBinding& b) {
  return a.SID == b.SID && a.AttemptIDBase64 == b.AttemptIDBase64 && a.HostID == b.HostID &&
         a.Principal == b.Principal && a.Target == b.Target &&
         a.AuthorizationDigestBase64 == b.AuthorizationDigestBase64 &&
         a.TargetSnapshotVersion == b.TargetSnapshotVersion && a.HostSessionGeneration == b.HostSessionGeneration &&
         a.SetupExpiresAt == b.SetupExpiresAt;
}

template <std::size_t N>
std::string B64(const std::array<std::byte, N>& a) {
  return encoding::Base64UrlEncode(ByteView(a.data(), a.size()));
}

Time Earliest(std::initializer_list<Time> times) { return std::min(times); }

// A child of `parent` that ends at the wall time `at`, read on `now`'s scale.
std::pair<Context, Canceler> Until(const Context& parent, Time now, Time at) {
  return WithTimeout(parent, std::max(Duration::zero(), at - now));
}

}  // namespace

bool ClientAdmissionCaptureV3::operator==(const ClientAdmissionCaptureV3& o) const {
  return DeviceAuthorization == o.DeviceAuthorization && SameExpectation(Authorization, o.Authorization) &&
         SameBinding(Factor, o.Factor) && Attempt == o.Attempt && TransportKey == o.TransportKey &&
         ConnectorKey == o.ConnectorKey && AuthorizationDigest == o.AuthorizationDigest && IssuedAt == o.IssuedAt &&
         FactorDeadline == o.FactorDeadline && SetupDeadline == o.SetupDeadline && LeaseDeadline == o.LeaseDeadline;
}

ClientAdmissionV3::ClientAdmissionV3(const Context& parent, ClientAdmissionConfigV3 cfg)
    : cfg_(std::move(cfg)), ctx_(Context::Background()), cancel_(WithCancel(Context::Background()).second) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ClientAdmissionV3::~ClientAdmissionV3() { cancel_(); }

bool ClientAdmissionV3::EndedLocked() const { return retired_.load() || ctx_.Done(); }

void ClientAdmissionV3::AddWorker() {
  std::lock_guard lock(mu_);
  ++workers_;
}

void ClientAdmissionV3::DoneWorker() {
  std::lock_guard lock(mu_);
  if (--workers_ == 0) workers_cv_.notify_all();
}

ClientAdmissionCaptureV3 ClientAdmissionV3::Capture() const {
  std::lock_guard lock(mu_);
  return capture_;
}

bool ClientAdmissionV3::FactorComplete() const {
  std::lock_guard lock(mu_);
  return factorComplete_;
}

clientLiveV3 ClientAdmissionV3::LiveSnapshot() const {
  std::lock_guard lock(mu_);
  return live_ ? *live_ : clientLiveV3{};
}

Result<Time> ClientAdmissionV3::Now() {
  auto t = cfg_.Clock->Now();
  if (!t || t->IsZero()) return Fail(Refused());
  return *t;
}

Result<Time> ClientAdmissionV3::current() {
  if (retired_.load() || ctx_.Done()) return Fail(Refused());
  if (!cfg_.Current().has_value()) return Fail(Refused());
  auto now = cfg_.Clock->Now();
  std::lock_guard lock(mu_);
  if (!now || now->IsZero()) return Fail(Refused());
  const Time t = *now;
  if (t < lastTime_ || t >= cfg_.OwnerDeadline || EndedLocked()) return Fail(Refused());
  if (ch_ && ch_->ChannelContext().Done() && !(taken_ && ch_->lostSocket())) return Fail(Refused());
  lastTime_ = t;
  if (!recorded_) {
    if (t >= cfg_.SetupDeadline) return Fail(Refused());
  } else if (taken_) {
    if (!live_ || t >= live_->deadline || t >= live_->authDeadline) return Fail(Refused());
  } else {
    if (capture_.IssuedAt > t || t >= capture_.LeaseDeadline || t >= capture_.FactorDeadline ||
        t >= capture_.SetupDeadline) {
      return Fail(Refused());
    }
  }
  return t;
}

Status ClientAdmissionV3::Check(const Context& ctx, const ClientAdmissionCaptureV3& capture) {
  if (ctx.Done()) return Fail(Refused());
  if (!(capture == Capture())) return Fail(Refused());
  if (!current()) return Fail(Refused());
  return Ok();
}

void ClientAdmissionV3::retire() {
  {
    std::lock_guard lock(retire_mu_);
    retired_.store(true);
  }
  cancel_();
}

void ClientAdmissionV3::Abort() {
  bool published = false;
  {
    std::lock_guard lock(mu_);
    published = published_;
  }
  if (!published) retire();
}

void ClientAdmissionV3::CancelFactor() {
  std::shared_ptr<clientadmission::Factor> f;
  {
    std::lock_guard lock(mu_);
    f = factor_;
  }
  if (f) f->Cancel();
}

void ClientAdmissionV3::Watch() {
  for (;;) {
    if (!ctx_.Sleep(kAdmissionWatchTick).has_value()) break;
    if (!current()) {
      retire();
      break;
    }
  }
  DoneWorker();
}

void ClientAdmissionV3::Cleanup() {
  {
    // Waits for the admission's context to end.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    (void)ctx_.Wait(lock, cv, [] { return false; });
  }
  std::shared_ptr<clientChannelV3> ch;
  std::shared_ptr<clientadmission::Factor> factor;
  {
    std::lock_guard lock(mu_);
    ch = std::move(ch_);
    factor = factor_;
  }
  if (factor) factor->Cancel();
  if (ch) {
    ch->close();
    (void)ch->Done().Wait(Context::Background());
  }
  std::function<void()> detach;
  {
    std::unique_lock lock(mu_);
    workers_cv_.wait(lock, [&] { return workers_ == 0; });
    key_.Wipe();
    factor_.reset();
    detach = std::move(detach_);
  }
  factor.reset();
  if (detach) detach();
  done_->Fire();
}

Status ClientAdmissionV3::OpenDevice(const Context& ctx, const session::VerifiedLeaseContextV3& lease,
                                     const std::string& sid, const std::string& attempt,
                                     const std::string& transport_pub, wire::AccessDeviceAdmission& authorized) {
  const ClientDeviceAdmissionV3& device = *cfg_.Device;
  const session::AuthorizationExpectation& e = cfg_.Authorization;
  auto m = ch_->receive(ctx, "access-device-challenge-v3");
  if (!m) return Fail(Refused());
  auto [challenge, ok] = m->AsAccessDevice();
  if (!ok) return Fail(Refused());
  auto now = current();
  if (!now) return Fail(Refused());
  const auto claims = lease.Claims();
  const bool fits =
      pairing::VerifyAccessDeviceAdmission(cfg_.ConnectorKey, *now, challenge) &&
      challenge.Type == "access-device-challenge-v3" && challenge.Principal == e.Principal &&
      challenge.HostID == e.HostID && challenge.SID == sid && challenge.AttemptIDBase64 == attempt &&
      challenge.Target == e.Target && challenge.TransportPubBase64 == transport_pub && challenge.Gen == 1 &&
      challenge.AuthorizationDigestBase64 == B64(lease.Authorization().Digest()) &&
      challenge.LeaseDigestBase64 == B64(lease.SignedLeaseDigest()) && challenge.Revision >= device.Grant.Revision &&
      challenge.ExpiresAt <= claims.Exp;
  if (!fits) return Fail(Refused());
  if (device.Checkpoint) {
    if (challenge.Revision < device.Checkpoint->Revision) return Fail(Refused());
    if (challenge.Revision == device.Checkpoint->Revision &&
        challenge.HeadBase64 != B64(registry::HostEventHash(*device.Checkpoint))) {
      return Fail(Refused());
    }
  }
  auto proof = clientadmission::SignDeviceProof(
      ctx, cfg_.ConnectorKey, device.Sign, [this] { return current() ? Ok() : Fail(Refused()); },
      [this]() -> Result<Time> { return current(); }, challenge, device.Grant);
  if (!proof) return Fail(Refused());
  if (!ch_->arm("access-device-authorized-v3", false).has_value()) return Fail(Refused());
  auto frame = wire::NewAccessDevice(*proof);
  if (!frame || !ch_->send(ctx, *frame).has_value()) return Fail(Refused());
  auto reply = ch_->receive(ctx, "access-device-authorized-v3");
  if (!reply) return Fail(Refused());
  auto [record, is] = reply->AsAccessDevice();
  if (!is) return Fail(Refused());
  now = current();
  if (!now) return Fail(Refused());
  if (!pairing::MatchesAccessDeviceAuthorization(cfg_.ConnectorKey, *now, record, *proof)) return Fail(Refused());
  authorized = record;
  return Ok();
}

Status ClientAdmissionV3::Open() {
  if (!current()) return Fail(Refused());
  const session::AuthorizationExpectation& e = cfg_.Authorization;
  auto first = Now();
  if (!first) return Fail(Refused());
  const Time d0 = std::min(cfg_.SetupDeadline, cfg_.OwnerDeadline);
  auto [dial_ctx, end_dial] = Until(ctx_, *first, d0);

  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  const std::array<std::byte, 32> transport_key = pair.public_key;
  {
    std::lock_guard lock(mu_);
    if (EndedLocked()) return Fail(Refused());
    key_ = std::move(pair.secret_key);
  }
  const Bytes attempt_bytes = crypto::RandomBytes(16);
  const std::string attempt = encoding::Base64UrlEncode(attempt_bytes);
  const std::string request_id = encoding::Base64UrlEncode(crypto::RandomBytes(16));
  const std::string transport_pub = B64(transport_key);

  auto dialled = dialClientModeV3(dial_ctx, ctx_, cfg_.SignalURL, cfg_.HTTPClient, *cfg_.OutboundPolicy);
  if (!dialled) return Fail(Error::Join({Refused(), outbound::RedactError(dialled.error())}));
  std::shared_ptr<clientChannelV3> ch = *dialled;
  {
    std::lock_guard lock(mu_);
    if (EndedLocked()) {
      ch->close();
      return Fail(Refused());
    }
    ch_ = ch;
  }

  // Client authentication.
  auto auth = wire::NewClientAuth({request_id, std::string(cfg_.Token.view())});
  if (!auth || !ch->send(dial_ctx, *auth).has_value()) return Fail(Refused());
  auto ok_frame = ch->receive(dial_ctx, "client-auth-ok-v3");
  if (!ok_frame) return Fail(Refused());
  auto reply_ctx = wire::NewClientAuthReplyContext({request_id, "initial", "", e.Principal, "", true});
  if (!reply_ctx) return Fail(Refused());
  auto auth_fc = wire::NewFrameContext(3, 2, request_id, {}, {}, *reply_ctx);
  if (!auth_fc || !wire::ValidateContext(*ok_frame, *auth_fc).has_value()) return Fail(Refused());
  auto now = current();
  if (!now) return Fail(Refused());
  auto checked = wire::NewCheckedTime(*now);
  if (!checked) return Fail(Refused());
  auto [auth_ok, is_auth_ok] = ok_frame->AsClientAuthOK();
  auto expectation = wire::NewClientAuthOKExpectation(*reply_ctx, e.Principal);
  if (!is_auth_ok || !expectation ||
      !wire::VerifyClientAuthOK(*checked, auth_ok.Body, cfg_.FramePins, *expectation).has_value()) {
    return Fail(Refused());
  }
  const std::string channel_id = auth_ok.Body.Value.ChannelID;
  auto auth_expires = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(auth_ok.Body.Value.AuthExpiresAt));
  if (!auth_expires) return Fail(Refused());
  const Time d1 = std::min(d0, *auth_expires);
  auto [open_ctx, end_open] = Until(ctx_, *now, d1);

  // Connect.
  ch->SetAccessDevice(cfg_.Device.has_value());
  if (!ch->arm("connect-ok-v3", false).has_value()) return Fail(Refused());
  wire::ConnectInitV3 init{3, "connect-init-v3", e.HostID, e.Target, attempt, transport_pub};
  auto pending = wire::NewPendingConnect({request_id, channel_id, e.Principal, init, 1});
  auto assigned = wire::AssignedChannel(channel_id);
  auto principal = wire::AuthenticatedPrincipal(e.Principal);
  if (!pending || !assigned || !principal) return Fail(Refused());
  auto out_fc = wire::NewFrameContext(1, 3, request_id, *assigned, *principal, *pending);
  if (!out_fc) return Fail(Refused());
  auto connect = wire::NewConnectInit(init);
  if (!connect || !wire::ValidateContext(*connect, *out_fc).has_value()) return Fail(Refused());
  auto connect_time = current();
  if (!connect_time) return Fail(Refused());
  if (!ch->send(open_ctx, *connect).has_value()) return Fail(Refused());
  auto connect_ok = ch->receive(open_ctx, "connect-ok-v3");
  if (!connect_ok) return Fail(Refused());
  wire::FrameContext in_fc = *out_fc;
  in_fc.Side = 3;
  if (!wire::ValidateContext(*connect_ok, in_fc).has_value()) return Fail(Refused());
  auto [ok_rec, is_ok] = connect_ok->AsConnectOK();
  if (!is_ok) return Fail(Refused());
  const std::string sid = ok_rec.Value.SID;

  // Lease.
  session::AuthorizationExpectation completed = e;
  completed.SID = sid;
  completed.AttemptIDBase64 = attempt;
  now = current();
  if (!now) return Fail(Refused());
  auto lease = cfg_.LeaseVerifier->VerifyLeaseV3(ok_rec.Value.LeaseJWS, *now, completed);
  if (!lease || lease->Authorization().Value().TransportPubBase64 != transport_pub) return Fail(Refused());
  auto bound = bridge::VerifyLeaseV3ForSession(*lease, sid, e.HostID, e.Principal, *now);
  if (!bound) return Fail(Refused());
  auto anchor = std::make_shared<clientSess>();
  anchor->anchorInitial(*connect_time, *bound);
  const Time lease_deadline = Earliest({anchor->deadlineSnapshot(), cfg_.OwnerDeadline, *auth_expires});
  const Time setup_deadline = std::min(d1, lease_deadline);

  // Access device.
  wire::AccessDeviceAdmission authorized;
  if (cfg_.Device && !OpenDevice(open_ctx, *lease, sid, attempt, transport_pub, authorized).has_value()) {
    return Fail(Refused());
  }

  // The factor challenge.
  auto challenge_frame = ch->receive(open_ctx, "challenge");
  if (!challenge_frame) return Fail(Refused());
  auto [challenge_rec, is_challenge] = challenge_frame->AsFactorChallenge();
  if (!is_challenge) return Fail(Refused());
  const wire::ConnectFactorChallenge& challenge = challenge_rec.Value;
  std::string snapshot, host_generation;
  std::uint64_t issued = 0, expires = 0;
  if (e.TwoFactorRequired && challenge.Context.Required) {
    snapshot = challenge.Context.Required->TargetSnapshotVersion;
    host_generation = challenge.Context.Required->HostSessionGeneration;
    issued = challenge.Context.Required->IssuedAt;
    expires = challenge.Context.Required->ExpiresAt;
  } else if (!e.TwoFactorRequired && challenge.Context.Unattended) {
    snapshot = challenge.Context.Unattended->TargetSnapshotVersion;
    host_generation = challenge.Context.Unattended->HostSessionGeneration;
    issued = challenge.Context.Unattended->IssuedAt;
    expires = challenge.Context.Unattended->ExpiresAt;
  } else {
    return Fail(Refused());
  }
  const crypto::Sha256Digest digest = lease->Authorization().Digest();
  pairing::ConnectFactorBinding binding{sid,      attempt,   e.HostID,       e.Principal, e.Target, B64(digest),
                                        snapshot, host_generation, setup_deadline};
  now = current();
  if (!now) return Fail(Refused());
  if (!pairing::VerifyConnectFactorChallenge(challenge, binding, cfg_.ConnectorKey, e.PasswordGeneration,
                                             e.KDFSaltBase64, *now)
           .has_value()) {
    return Fail(Refused());
  }
  auto issued_at = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(issued));
  auto expires_at = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(expires));
  if (!issued_at || !expires_at) return Fail(Refused());

  ClientAdmissionCaptureV3 capture;
  capture.DeviceAuthorization = authorized;
  capture.Authorization = completed;
  capture.Factor = binding;
  std::copy(attempt_bytes.begin(), attempt_bytes.end(), capture.Attempt.begin());
  capture.TransportKey = transport_key;
  std::copy(cfg_.ConnectorKey.begin(), cfg_.ConnectorKey.end(), capture.ConnectorKey.begin());
  std::copy(digest.begin(), digest.end(), capture.AuthorizationDigest.begin());
  capture.IssuedAt = *issued_at;
  capture.FactorDeadline = std::min(*expires_at, setup_deadline);
  capture.SetupDeadline = setup_deadline;
  capture.LeaseDeadline = lease_deadline;

  clientadmission::Expected expected{completed, binding, transport_key, capture.ConnectorKey,
                                     capture.AuthorizationDigest};
  std::weak_ptr<ClientAdmissionV3> weak = weak_from_this();
  auto liveness = [weak]() -> Status {
    auto self = weak.lock();
    if (!self || !self->current()) return Fail(Refused());
    return Ok();
  };
  auto factor = clientadmission::Factor::New(ctx_, cfg_.Clock, liveness, *lease, expected, challenge);
  if (!factor) return Fail(Refused());
  std::shared_ptr<clientadmission::Factor> made(std::move(*factor));

  std::lock_guard lock(mu_);
  if (EndedLocked()) {
    made->Cancel();
    return Fail(Refused());
  }
  capture_ = capture;
  recorded_ = true;
  lease_ = *lease;
  factor_ = made;
  live_ = clientLiveV3{anchor,  *lease,     lease_deadline - kLiveDeadlineMargin, *auth_expires, *connect_time,
                       request_id, channel_id, 1};
  ++workers_;
  auto self = shared_from_this();
  std::thread([self] { self->Watch(); }).detach();
  return Ok();
}

Result<std::shared_ptr<ClientAdmissionV3>> StartClientAdmissionV3(const Context& ctx, ClientAdmissionConfigV3 cfg) {
  const session::AuthorizationExpectation& e = cfg.Authorization;
  if (e.Target == "stream" && !cfg.StreamPrelude) {
    return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kUnsupported));
  }
  if (!cfg.OutboundPolicy) {
    auto policy = outbound::Policy::FromEnvironment();
    if (!policy) return Fail(policy.error());
    cfg.OutboundPolicy = *policy;
  }
  if (cfg.Transport.StrictProxyOnly && !cfg.OutboundPolicy->StrictProxyOnly()) {
    cfg.OutboundPolicy = cfg.OutboundPolicy->WithStrict(true);
  }
  auto client = cfg.OutboundPolicy->HTTPClient(cfg.HTTPClient);
  if (!client) return Fail(client.error());
  cfg.HTTPClient = *client;
  cfg.Transport.OutboundPolicy = *cfg.OutboundPolicy;
  if (cfg.Device) {
    // The admission's own copy: what the caller holds may change afterwards without effect.
    ClientDeviceAdmissionV3 copy = *cfg.Device;
    if (copy.Checkpoint && (!registry::VerifyHostEvent(e.Principal, e.HostID, cfg.ConnectorKey, *copy.Checkpoint) ||
                            copy.Checkpoint->Revision < copy.Grant.Revision)) {
      return Fail(Refused());
    }
    if (!copy.Sign || !registry::VerifyHostGrant(e.Principal, e.HostID, cfg.ConnectorKey, copy.Grant)) {
      return Fail(Refused());
    }
    cfg.Device = std::move(copy);
  } else if (e.Target == "stream") {
    return Fail(Refused());
  }
  if (!cfg.Clock || !cfg.Current || !cfg.OnRetired || cfg.LeaseVerifier == nullptr || cfg.Token.empty()) {
    return Fail(Refused());
  }
  if (!CheckAdmissionExpectationV3(e, cfg.ConnectorKey).has_value()) return Fail(Refused());
  if (cfg.SetupDeadline.IsZero() || cfg.OwnerDeadline.IsZero()) return Fail(Refused());

  std::shared_ptr<ClientAdmissionV3> c(new ClientAdmissionV3(ctx, std::move(cfg)));
  auto detach = c->cfg_.OnRetired([weak = std::weak_ptr<ClientAdmissionV3>(c)] {
    if (auto self = weak.lock()) self->retire();
  });
  if (!detach) {
    c->cancel_();
    return Fail(Refused());
  }
  {
    std::lock_guard lock(c->mu_);
    c->detach_ = std::move(detach);
  }
  std::thread([c] { c->Cleanup(); }).detach();
  Status opened = c->Open();
  if (!opened.has_value()) {
    c->retire();
    return Fail(opened.error());
  }
  return c;
}

Status ClientAdmissionV3::RunFactor(const Context& ctx, std::span<std::byte> secret,
                                    const std::function<Status()>& check, const ClientAdmissionCaptureV3& capture) {
  struct WipeOnReturn {
    std::span<std::byte> s;
    ~WipeOnReturn() { Wipe(s); }
  } wipe{secret};
  if (!check || !Check(ctx, capture).has_value() || !check().has_value()) return Fail(Refused());
  std::shared_ptr<clientadmission::Factor> factor;
  {
    std::lock_guard lock(mu_);
    if (running_ || prepared_ || published_ || EndedLocked()) return Fail(Refused());
    running_ = true;
    ++workers_;
    factor = factor_;
  }
  struct Worker {
    ClientAdmissionV3& c;
    ~Worker() { c.DoneWorker(); }
  } worker{*this};
  auto refuse = [this] {
    retire();
    return Fail(Refused());
  };
  if (!factor) return refuse();
  clientFactorPeerV3 peer(*this, ctx, check);
  if (!factor->Execute(secret, &peer).has_value()) return refuse();
  if (!Check(ctx, capture).has_value() || !check().has_value()) return refuse();
  std::lock_guard lock(mu_);
  if (EndedLocked()) {
    retired_.store(true);
    cancel_();
    return Fail(Refused());
  }
  factorComplete_ = true;
  return Ok();
}

Result<wire::Message> clientFactorPeerV3::exchange(const Context& ctx, const Result<wire::Message>& frame,
                                                   std::string_view reply_kind) {
  if (!frame || ctx_.Done() || !current_().has_value() || !c_.current()) return Fail(Refused());
  std::shared_ptr<clientChannelV3> ch;
  {
    std::lock_guard lock(c_.mu_);
    ch = c_.ch_;
  }
  if (!ch || !ch->arm(reply_kind, false).has_value() || !ch->send(ctx, *frame).has_value()) return Fail(Refused());
  const ClientAdmissionCaptureV3 capture = c_.Capture();
  auto now = c_.Now();
  if (!now) return Fail(Refused());
  const Time until = Earliest({capture.FactorDeadline, capture.SetupDeadline, capture.LeaseDeadline});
  auto [wait_ctx, end_wait] = Until(ctx, *now, until);
  // The wait also ends as soon as the factor call's own context ends.
  std::stop_callback on_end(ctx_.StopToken(), [&end_wait] { end_wait(); });
  auto reply = ch->receive(wait_ctx, reply_kind);
  if (!reply || !current_().has_value() || ctx_.Done()) return Fail(Refused());
  return reply;
}

Result<wire::ConnectFactorPakeB> clientFactorPeerV3::ExchangeA(const Context& ctx, const wire::ConnectFactorPakeA& a) {
  auto reply = exchange(ctx, wire::NewFactorPakeA(a), "pake-b");
  if (!reply) return Fail(reply.error());
  auto [b, ok] = reply->AsFactorPakeB();
  if (!ok) return Fail(Refused());
  return b.Value;
}

Result<wire::ConnectFactorConfirmA> clientFactorPeerV3::ExchangeConfirmA(const Context& ctx,
                                                                         const wire::ConnectFactorConfirmA& confirm_a) {
  auto reply = exchange(ctx, wire::NewFactorConfirmA(confirm_a), "confirm-b");
  if (!reply) return Fail(reply.error());
  auto [b, ok] = reply->AsFactorConfirmB();
  if (!ok) return Fail(Refused());
  return b.Value;
}

}  // namespace kiv::p2p::ruriclient
