#include "p2p/ruriclient/admissionv3.h"

#include <algorithm>
#include <cstddef>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/encoding/encoding.h"
#include "p2p/bridge/gate.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/streamcontrol.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/resume.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/session.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/bridge/bridge.h"
#include "p2p/session/transcript.h"
#include "p2p/signal/transcript.h"
#include "base/json/record.h"
#include "base/sync/select.h"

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

void ClientAdmissionV3::AddWorker() { workers_->Add(); }

void ClientAdmissionV3::DoneWorker() { workers_->Done(); }

void ClientAdmissionV3::Workers::Add(int n) {
  std::lock_guard lock(mu);
  running += n;
}

void ClientAdmissionV3::Workers::Done() {
  std::lock_guard lock(mu);
  if (--running == 0) cv.notify_all();
}

void ClientAdmissionV3::Workers::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return running == 0; });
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
  std::lock_guard in_order(clock_mu_);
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

void ClientAdmissionV3::RetireFence() {
  std::lock_guard lock(retire_mu_);
  if (retired_.load()) return;
  retired_.store(true);
  if (stream_) stream_->retire();
}

void ClientAdmissionV3::retire() {
  RetireFence();
  cancel_();
}

Status ClientAdmissionV3::RequestRecreation(const Context&) {
  retire();
  return Fail(session::ErrNewConnectRequired());
}

ClientContinuationSnapshotV3 ClientAdmissionV3::ContinuationSnapshotV3() const {
  ClientContinuationSnapshotV3 s;
  std::lock_guard lock(mu_);
  s.Taken = taken_;
  s.Retired = retired_.load();
  s.Canceled = ctx_.Done();
  s.OwnerDeadline = cfg_.OwnerDeadline;
  if (live_) {
    const session::LeaseClaimsV3 claims = live_->lease.Claims();
    s.Present = true;
    s.Detached = live_->detached;
    s.Pending = pending_.has_value();
    s.Epoch = claims.Epoch;
    s.IAT = claims.Iat;
    s.Exp = claims.Exp;
    s.Deadline = live_->deadline;
    s.AuthDeadline = live_->authDeadline;
    s.Generation = live_->generation;
  }
  return s;
}

ClientContinuationSnapshotV3 ContinuationSnapshotV3(const std::shared_ptr<ClientAdmissionV3>& c) {
  return c ? c->ContinuationSnapshotV3() : ClientContinuationSnapshotV3{};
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
}

std::function<void()> ClientAdmissionV3::Cleanup() {
  {
    // Waits for the admission's context to end.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    (void)ctx_.Wait(lock, cv, [] { return false; });
  }
  std::shared_ptr<clientChannelV3> ch, provisional;
  std::shared_ptr<clientadmission::Factor> factor;
  std::shared_ptr<transport::Agent> agent;
  std::unique_ptr<bridge::TCPConn> endpoint, held;
  {
    std::lock_guard lock(mu_);
    ch = ch_;
    provisional = provisional_;
    factor = factor_;
    agent = agent_;
    endpoint = std::move(endpoint_);
    held = std::move(held_);
  }
  if (endpoint) (void)endpoint->Close();
  if (held) (void)held->Close();
  if (factor) factor->Cancel();
  for (const auto& c : {ch, provisional}) {
    if (!c) continue;
    c->close();
    (void)c->Done().Wait(Context::Background());
  }
  if (agent) (void)agent->Close();
  std::function<void()> detach;
  workers_->Wait();
  {
    std::lock_guard lock(mu_);
    key_.Wipe();
    factor_.reset();
    detach = std::move(detach_);
  }
  factor.reset();
  return detach;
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
  workers_->Add();
  std::thread([self = shared_from_this(), workers = workers_]() mutable {
    self->Watch();
    self.reset();
    workers->Done();
  }).detach();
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
  // The owner's undo and Done come only once the channels and the admission itself are released
  // (when this thread holds the last reference): an owner that ends on either finds nothing of
  // the admission still being freed.
  std::thread([c, done = c->done_]() mutable {
    std::function<void()> detach = c->Cleanup();
    c.reset();
    if (detach) detach();
    done->Fire();
  }).detach();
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
    workers_->Add();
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
  auto waiting = Until(ctx, *now, until);
  const Context& wait_ctx = waiting.first;
  Canceler& end_wait = waiting.second;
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

// ---- the peer connection, its hand-over and its continuation ----

namespace kiv::p2p::ruriclient {

namespace {

bool SameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  if (alen != blen || a.ss_family != b.ss_family || a.ss_family != AF_INET) return false;
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Take() { return std::exchange(fd, -1); }
};

}  // namespace

wire::LeaseObservation leaseObservationV3(const session::VerifiedLeaseContextV3& lease) {
  const session::LeaseClaimsV3 c = lease.Claims();
  const session::SessionAuthorization& a = c.Authorization;
  wire::LeaseObservation o{c.Sid, c.HostId, c.Principal, c.AuthorizationDigestBase64, c.Epoch, c.Exp, {}};
  wire::SessionAuthorization& w = o.Authorization;
  w.V = a.V;
  w.SID = a.Sid;
  w.AttemptIDBase64 = a.AttemptIdBase64;
  w.Principal = a.Principal;
  w.HostID = a.HostId;
  w.Target = a.Target;
  w.AssociationGeneration = a.AssociationGeneration;
  w.PolicyRevision = a.PolicyRevision;
  w.TwoFactorRequired = a.TwoFactorRequired;
  w.SecondFactor = a.SecondFactor;
  w.PolicyAckState = a.PolicyAckState;
  w.HostCapabilityDigest = a.HostCapabilityDigest;
  w.TransportPubBase64 = a.TransportPubBase64;
  if (a.PasswordGeneration.has_value()) w.PasswordGeneration = a.PasswordGeneration.value();
  if (a.KdfSaltBase64.has_value()) w.KdfSaltBase64 = a.KdfSaltBase64.value();
  return o;
}

Result<std::pair<std::unique_ptr<bridge::TCPConn>, std::unique_ptr<bridge::TCPConn>>> clientTCPPairV3(
    const Context& ctx, const std::function<void(std::uint16_t port)>& after_listen) {
  auto sys = [](const char* what) { return Error::New(std::string("ruri: local pair: ") + what + ": " + std::strerror(errno)); };
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (listener.fd < 0) return Fail(sys("socket"));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.fd, 8) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    return Fail(sys("listen"));
  }
  if (after_listen) after_listen(ntohs(at.sin_port));
  Fd dialled{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (dialled.fd < 0) return Fail(sys("socket"));
  if (::connect(dialled.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return Fail(sys("dial"));
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(dialled.fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return Fail(sys("dial"));
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(sys("wait"));
  // Only the socket just dialled is the accepted end: a stranger that connected first is closed.
  for (;;) {
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(sys("accept"));
    }
    if (fds[1].revents != 0 || ctx.Done()) return Fail(ctx.Err() ? *ctx.Err() : Canceled());
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    Fd accepted{::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC)};
    if (accepted.fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(sys("accept"));
    }
    if (!SameAddress(own, own_len, peer, peer_len)) continue;  // closed on leaving the scope
    return std::make_pair(std::make_unique<bridge::TCPConn>(dialled.Take()),
                          std::make_unique<bridge::TCPConn>(accepted.Take()));
  }
}

Status ClientAdmissionV3::Prepare(const Context& ctx, const ClientAdmissionCaptureV3& capture) {
  if (!Check(ctx, capture)) return Fail(Refused());
  std::shared_ptr<clientChannelV3> ch;
  {
    std::lock_guard lock(mu_);
    if (!factorComplete_ || preparing_ || prepared_ || published_ || agent_ || EndedLocked()) return Fail(Refused());
    preparing_ = true;
    workers_->Add();
    ch = ch_;
  }
  struct Guard {
    ClientAdmissionV3& c;
    bool done = false;
    ~Guard() {
      if (!done) c.retire();
      c.DoneWorker();
    }
  } guard{*this};
  if (!ch) return Fail(Refused());
  const session::AuthorizationExpectation& a = capture.Authorization;
  const std::string& sid = a.SID;
  auto start = Now();
  if (!start) return Fail(Refused());
  auto [pctx, end_prepare] =
      Until(ctx, *start, Earliest({capture.FactorDeadline, capture.SetupDeadline, capture.LeaseDeadline}));

  transport::TransportConfig tc = cfg_.Transport;
  tc.SID = sid;
  tc.Lifetime = ctx_;
  std::weak_ptr<ClientAdmissionV3> weak = weak_from_this();
  auto made = transport::NewAgent(
      [weak](transport::PeerState s) {
        if (s != transport::PeerState::kFailed && s != transport::PeerState::kClosed) return;
        if (auto self = weak.lock()) self->retire();
      },
      tc);
  if (!made) return Fail(Refused());
  std::shared_ptr<transport::Agent> agent = *made;
  {
    std::lock_guard lock(mu_);
    if (EndedLocked() || agent_) {
      (void)agent->Close();
      return Fail(Refused());
    }
    agent_ = agent;
  }
  auto local = std::make_shared<sync::BoundedQueue<sigwire::ICECandidate>>(kLocalCandidateQueue);
  agent->OnLocalCandidate([weak, local](const sigwire::ICECandidate& c) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->live_ && self->live_->detached) return;
    }
    if (!local->TrySend(sigwire::ICECandidate(c))) self->retire();
  });
  const std::string label = a.Target == "stream" && cfg_.StreamControlVersion == 2 ? "ruzozar-stream-control/2" : "stream-1";
  auto offer_sdp = agent->OfferInit(label);
  if (!offer_sdp) return Fail(Refused());
  if (!Check(ctx, capture)) return Fail(Refused());
  auto now = current();
  if (!now) return Fail(Refused());
  auto transcript = bridge::SignSessionTranscript(*agent, key_, *now, Duration::zero(),
                                                  {"client", a.Principal, a.HostID, a.Target});
  if (!transcript) return Fail(Refused());
  auto encoded = signal::EncodeTranscript(*transcript);
  if (!encoded) return Fail(Refused());
  auto strict = json::DecodeRecord<wire::SignedTransportTranscript>(
      std::string_view(*encoded),
      json::Limits(4096, 8, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0}));
  if (!strict) return Fail(Refused());
  auto offer = wire::NewOffer(wire::OfferV3{3, "offer-v3", sid, 1, offer_sdp->sdp, *strict});
  if (!offer || !ch->arm("answer-v3", true) || !ch->send(pctx, *offer)) return Fail(Refused());

  // Negotiation.
  std::optional<wire::AnswerV3> answer;
  std::vector<std::string> early;
  std::shared_ptr<sync::Signal> ready = agent->Ready();
  auto add = [&](const std::string& text) {
    sigwire::ICECandidate c;
    c.Candidate = text;
    return static_cast<bool>(agent->AddRemoteCandidate(c));
  };
  for (;;) {
    auto which = sync::Select(pctx, {sync::Case::Done(ch->ChannelContext()), sync::Case::Done(ctx_), *ready, ch->In(), *local});
    if (!which || *which < 2) return Fail(Refused());
    if (*which == 2) break;
    if (!Check(ctx, capture)) return Fail(Refused());
    if (*which == 3) {
      auto frame = ch->In().TryReceive();
      if (!frame) continue;
      if (auto [ans, is] = frame->AsAnswer(); is) {
        if (answer || ans.Value.SID != sid || ans.Value.Gen != 1) return Fail(Refused());
        if (!agent->HandleAnswer({"answer", ans.Value.SDP})) return Fail(Refused());
        answer = ans.Value;
        for (const std::string& e : early) {
          if (!add(e)) return Fail(Refused());
        }
        early.clear();
      } else if (auto [cand, is_cand] = frame->AsCandidate(); is_cand && cand.Value.SID == sid) {
        if (answer) {
          if (!add(cand.Value.Candidate)) return Fail(Refused());
        } else {
          if (early.size() >= kMaxEarlyCandidates) return Fail(Refused());
          early.push_back(cand.Value.Candidate);
        }
      } else {
        return Fail(Refused());
      }
    } else {
      auto c = local->TryReceive();
      if (!c) continue;
      auto m = wire::NewCandidate({3, "candidate-v3", sid, c->Candidate});
      if (!m || !ch->send(pctx, *m)) return Fail(Refused());
    }
  }
  if (!answer) return Fail(Refused());
  now = current();
  if (!now) return Fail(Refused());
  auto peer = signal::DecodeTranscript(json::EncodeRecord(answer->Transcript, json::WriteOptions{}), sid);
  if (!peer) return Fail(Refused());
  session::ReplayGuard replay;
  auto input = bridge::BuildVerifyTranscriptInput(
      *agent, std::move(*peer), Bytes(capture.ConnectorKey.begin(), capture.ConnectorKey.end()), answer->SDP, &replay,
      {sid, "connector", a.HostID, a.Principal, a.Target}, *now);
  if (!input) return Fail(Refused());
  session::VerifiedLeaseContextV3 lease;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  auto bound = bridge::VerifyLeaseV3ForSession(lease, sid, a.HostID, a.Principal, *now);
  if (!bound) return Fail(Refused());
  auto auth = bridge::AuthorizeBridge(*agent, *input, *bound);
  if (!auth) return Fail(Refused());
  auto faces = agent->Channel();
  if (!faces) return Fail(Refused());
  if (a.Target == "stream") {
    if (Status streamed = PrepareStream(pctx, capture, *agent, *faces->rwc); !streamed) return streamed;
  }

  auto pair = clientTCPPairV3(pctx);
  if (!pair) return Fail(Refused());
  {
    std::lock_guard lock(mu_);
    if (EndedLocked() || prepared_) {
      (void)pair->first->Close();
      (void)pair->second->Close();
      return Fail(Refused());
    }
    endpoint_ = std::move(pair->first);
    held_ = std::move(pair->second);
    prepared_ = true;
    workers_->Add(2);
  }
  std::thread([self = shared_from_this(), workers = workers_, auth = *auth, faces = *faces]() mutable {
    self->BridgeTask(auth, faces);
    self.reset();
    auth = {};
    faces = {};
    workers->Done();
  }).detach();
  std::thread([self = shared_from_this(), workers = workers_, local]() mutable {
    self->LiveFrames(local);
    self.reset();
    local = {};
    workers->Done();
  }).detach();
  if (!Check(ctx, capture)) return Fail(Refused());
  guard.done = true;
  return Ok();
}

Status ClientAdmissionV3::PrepareStream(const Context& pctx, const ClientAdmissionCaptureV3& capture,
                                        transport::Agent& agent, transport::DetachedChannel& channel) {
  namespace sc = streamcredentialv1;
  const Status denied = Fail(sc::CodeError(sc::Code::kDenied));
  auto local_fp = agent.LocalCertFingerprint();
  auto remote_fp = agent.RemoteCertFingerprint();
  const wire::AccessDeviceAdmission& device = capture.DeviceAuthorization;
  if (!local_fp || !remote_fp || device.DeviceID.empty() || device.EnrollmentID.empty()) return denied;
  const session::AuthorizationExpectation& a = capture.Authorization;
  sc::VerifiedBindingInput binding;
  binding.Family = "v3";
  binding.HostID = a.HostID;
  binding.SID = a.SID;
  binding.DeviceID = device.DeviceID;
  binding.EnrollmentID = device.EnrollmentID;
  binding.AttemptID = a.AttemptIDBase64;
  binding.HostDTLSSHA256 = *remote_fp;
  binding.ClientDTLSSHA256 = *local_fp;
  sc::Setup setup;
  setup.HostID = a.HostID;
  setup.SID = a.SID;
  setup.DeviceID = device.DeviceID;
  setup.EnrollmentID = device.EnrollmentID;
  setup.AttemptID = a.AttemptIDBase64;
  setup.PolicyRevision = a.PolicyRevision;
  setup.AccessRevision = device.Revision;
  setup.CancellationEpoch = static_cast<std::uint64_t>(agent.Gen());
  setup.Deadline = Earliest({capture.FactorDeadline, capture.SetupDeadline, capture.LeaseDeadline, cfg_.OwnerDeadline});
  std::weak_ptr<ClientAdmissionV3> weak = weak_from_this();
  CommitGate gate = [weak, capture](const Context& ctx, const Action& step) -> Status {
    auto self = weak.lock();
    if (!self) return Fail(sc::CodeError(sc::Code::kDenied));
    return self->CommitStream(ctx, capture, step);
  };
  auto fence = newClientStream(ctx_.clock(), std::move(gate), std::move(binding), std::move(setup));
  if (!fence) return Fail(fence.error());
  {
    std::lock_guard lock(retire_mu_);
    if (retired_.load()) {
      (*fence)->retire();
      return denied;
    }
    stream_ = *fence;
  }
  ChannelByteStream stream(channel);
  Status ran = cfg_.StreamPrelude(pctx, stream, VerifiedClientStream(*fence));
  if (!ran) return Fail(sc::CodeError(PreludeCode(ran.error())));
  return Ok();
}

Status ClientAdmissionV3::CommitStream(const Context& ctx, const ClientAdmissionCaptureV3& prepared,
                                       const Action& step) {
  std::lock_guard lock(mu_);
  if (ctx.Done() || EndedLocked() || !(capture_ == prepared) || !factorComplete_) {
    return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kDenied));
  }
  return step();
}

void ClientAdmissionV3::BridgeTask(bridge::BridgeAuthorization auth, transport::ChannelFaces faces) {
  auto ran = sync::Select(ctx_, {*startBridge_});
  if (ran) {
    std::unique_ptr<bridge::TCPConn> conn;
    std::shared_ptr<transport::Agent> agent;
    {
      std::lock_guard lock(mu_);
      conn = std::move(held_);
      agent = agent_;
    }
    if (conn && agent && !ctx_.Done()) {
      auto control = ruri::withClientStreamControl(ctx_, faces.rwc, cfg_.Authorization.Target, cfg_.StreamControl,
                                                   streamControl_, cfg_.StreamControlVersion);
      transport::DetachedChannel* rwc = control ? control.get() : faces.rwc.get();
      (void)bridge::Bridge(*agent, auth, faces.dc.get(), rwc, conn.get(), {}, ctx_.clock());
      if (control) streamControl_.clearIf(control);
      if (!ctx_.Done() && cfg_.StreamTransportLost) cfg_.StreamTransportLost();
    }
    if (conn) (void)conn->Close();
  }
  retire();
}

Status ClientAdmissionV3::Publish(const ClientAdmissionCaptureV3& capture) {
  std::lock_guard in_order(clock_mu_);
  auto t = cfg_.Clock->Now();
  std::lock_guard lock(mu_);
  const bool refused =
      !t || t->IsZero() || *t < lastTime_ || *t < capture_.IssuedAt || *t >= capture_.FactorDeadline ||
      *t >= capture_.SetupDeadline || *t >= capture_.LeaseDeadline || *t >= cfg_.OwnerDeadline ||
      !(capture == capture_) || !prepared_ || !factorComplete_ || published_ || EndedLocked() || !ch_ ||
      ch_->ChannelContext().Done();
  if (refused) {
    if (prepared_ && !published_) {
      RetireFence();
      cancel_();
    }
    return Fail(Refused());
  }
  lastTime_ = *t;
  published_ = true;
  startBridge_->Fire();
  return Ok();
}

Result<std::unique_ptr<clientOwnedConnectionV3>> ClientAdmissionV3::TakeConnection() {
  std::unique_lock in_order(clock_mu_);
  auto t = cfg_.Clock->Now();
  std::unique_lock lock(mu_);
  if (!t || t->IsZero() || *t < lastTime_ || *t >= capture_.LeaseDeadline || *t >= capture_.SetupDeadline ||
      *t >= capture_.FactorDeadline || *t >= cfg_.OwnerDeadline || *t < capture_.IssuedAt || !published_ || taken_ ||
      EndedLocked() || !ch_ || ch_->ChannelContext().Done() || !endpoint_) {
    return Fail(Refused());
  }
  if (!ch_->activateContinuation()) {
    lock.unlock();
    in_order.unlock();
    retire();
    return Fail(Refused());
  }
  lastTime_ = *t;
  in_order.unlock();
  taken_ = true;
  observeChannelCompletionV3(ch_, live_ ? live_->generation : 1);
  std::weak_ptr<ClientAdmissionV3> weak = weak_from_this();
  return std::make_unique<clientOwnedConnectionV3>(std::move(endpoint_), [weak] {
    if (auto self = weak.lock()) self->retire();
  });
}

std::string ClientAdmissionV3::NetworkTransport() {
  std::shared_ptr<transport::Agent> agent;
  {
    std::lock_guard lock(mu_);
    if (!published_ || EndedLocked()) return "";
    agent = agent_;
  }
  if (!agent) return "";
  auto pair = agent->SelectedPair();
  if (!pair || pair->local.address.empty() || pair->remote.address.empty()) return "";
  {
    std::lock_guard lock(mu_);
    if (agent_ != agent || !published_ || EndedLocked()) return "";
  }
  const bool relayed = pair->local.type == transport::CandidateType::kRelay ||
                       pair->remote.type == transport::CandidateType::kRelay;
  if (cfg_.Transport.ICETransportPolicy == 1) return relayed ? "ruri-relay-forced" : "";
  return relayed ? "ruri-relay" : "ruri-direct";
}

void ClientAdmissionV3::LiveFrames(std::shared_ptr<sync::BoundedQueue<sigwire::ICECandidate>> local) {
  std::shared_ptr<clientChannelV3> ch;
  {
    std::lock_guard lock(mu_);
    ch = ch_;
  }
  while (ch) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      ch = ch_;
      generation = live_ ? live_->generation : 0;
    }
    auto which = sync::Select(ctx_, {sync::Case::Done(ch->ChannelContext()), *local, sync::Case::After(kAdmissionWatchTick),
                                     ch->In(), channelCompletions_});
    if (!which) break;  // the admission ended
    if (*which == 0) {
      // The live channel ended: a recoverable loss is resumed on a new socket.
      if (!recoverLiveV3(ch, generation)) break;
      continue;
    }
    if (*which == 4) {
      auto completed = channelCompletions_.TryReceive();
      if (completed && !recoverLiveV3(completed->ch, completed->generation)) break;
      continue;
    }
    if (*which == 1) {
      auto c = local->TryReceive();
      if (!c || ch->ChannelContext().Done()) continue;
      const ClientAdmissionCaptureV3 capture = Capture();
      if (!current()) break;
      auto m = wire::NewCandidate({3, "candidate-v3", capture.Authorization.SID, c->Candidate});
      if (!m) break;
      if (!ch->send(ctx_, *m) && !ch->lostSocket()) break;
    } else if (*which == 2) {
      if (!renewLiveV3() && !ch->lostSocket()) break;
    } else {
      auto frame = ch->In().TryReceive();
      if (!frame) continue;
      if (frame->Kind() == "lease-renew-ok-v3") {
        if (!acceptRenewV3(ch, *frame)) break;
      } else if (auto [cand, is] = frame->AsCandidate(); is && cand.Value.SID == Capture().Authorization.SID) {
        std::shared_ptr<transport::Agent> agent;
        {
          std::lock_guard lock(mu_);
          agent = agent_;
        }
        sigwire::ICECandidate c;
        c.Candidate = cand.Value.Candidate;
        if (!current() || !agent || !agent->AddRemoteCandidate(c)) break;
      } else {
        break;
      }
    }
  }
  retire();
}

Status ClientAdmissionV3::renewLiveV3() {
  auto now = current();
  if (!now) return Fail(now.error());
  std::shared_ptr<clientChannelV3> ch;
  std::uint64_t generation = 0;
  session::VerifiedLeaseContextV3 lease;
  std::string socket, channel;
  std::shared_ptr<clientSess> anchor;
  {
    std::unique_lock lock(mu_);
    if (!taken_ || !live_ || live_->detached || !ch_ || ch_->ChannelContext().Done()) return Ok();
    if (pending_) {
      const Time limit = std::min(pending_->sentAt + std::chrono::seconds(30), live_->deadline);
      if (*now < limit) return Ok();
      auto lost = pending_->ch;
      pending_.reset();
      live_->anchor->ClearOutstanding();
      lock.unlock();
      lost->replaceTimedOutRenewal();
      return Ok();
    }
    if (*now - live_->lastRenew < kDefaultRenewEvery) return Ok();
    ch = ch_;
    generation = live_->generation;
    lease = live_->lease;
    socket = live_->socket;
    channel = live_->channel;
    anchor = live_->anchor;
  }
  const ClientAdmissionCaptureV3 capture = Capture();
  const session::AuthorizationExpectation& a = capture.Authorization;
  const std::string digest = B64(capture.AuthorizationDigest);
  auto owned = wire::NewOwnedSession({a.SID, a.HostID, a.Principal, a.AttemptIDBase64, a.Target, a.Target,
                                      "kiv-connect-factor-v1", digest, socket, channel, 1, 3, 1, std::nullopt});
  if (!owned) return Fail(Refused());
  auto req = anchor->armOwnRenew(*now, nullptr);
  if (!req) return Fail(Refused());
  const wire::LeaseObservation previous = leaseObservationV3(lease);
  auto pending = wire::NewPendingRenew({*owned, *req, digest, previous});
  auto assigned = wire::AssignedChannel(channel);
  auto principal = wire::AuthenticatedPrincipal(a.Principal);
  if (!pending || !assigned || !principal) return Fail(Refused());
  auto fc = wire::NewFrameContext(1, 3, socket, *assigned, *principal, *owned);
  auto frame = wire::NewLeaseRenew({3, "lease-renew-v3", a.SID, *req, digest});
  if (!fc || !frame || !wire::ValidateContext(*frame, *fc)) return Fail(Refused());
  Time limit;
  {
    std::lock_guard lock(mu_);
    if (EndedLocked() || !taken_ || !live_ || live_->generation != generation || ch_ != ch || pending_) {
      return Fail(Refused());
    }
    pending_ = Renewal{generation, ch, *pending, lease, *req, *now, socket, channel};
    live_->lastRenew = *now;
    limit = Earliest({*now + std::chrono::seconds(30), live_->deadline, cfg_.OwnerDeadline, live_->authDeadline});
  }
  if (auto armed = ch->arm("lease-renew-ok-v3", true); !armed) return Fail(armed.error());
  auto t = current();
  if (!t || *t >= limit) return Fail(Refused());
  auto [sctx, end_send] = WithTimeout(ctx_, std::min<Duration>(limit - *t, std::chrono::seconds(30)));
  return ch->send(sctx, *frame);
}

Status ClientAdmissionV3::acceptRenewV3(const std::shared_ptr<clientChannelV3>& ch, const wire::Message& m) {
  std::optional<Renewal> r;
  {
    std::lock_guard lock(mu_);
    if (pending_ && pending_->ch == ch) r = pending_;
  }
  if (!r) return Fail(Refused());
  // The continuation's own time: the owner's liveness, the clock and the authentication deadline.
  auto continuation_time = [this]() -> Result<Time> {
    if (!cfg_.Current()) return Fail(Refused());
    std::lock_guard in_order(clock_mu_);
    auto t = cfg_.Clock->Now();
    std::lock_guard lock(mu_);
    if (!t || t->IsZero() || *t < lastTime_ || *t >= cfg_.OwnerDeadline || !live_ || *t >= live_->authDeadline) {
      return Fail(Refused());
    }
    lastTime_ = *t;
    return *t;
  };
  auto t1 = continuation_time();
  if (!t1) return Fail(t1.error());
  const ClientAdmissionCaptureV3 capture = Capture();
  auto assigned = wire::AssignedChannel(r->channel);
  auto principal = wire::AuthenticatedPrincipal(capture.Authorization.Principal);
  if (!assigned || !principal) return Fail(Refused());
  auto fc = wire::NewFrameContext(3, 3, r->socket, *assigned, *principal, r->context);
  if (!fc || !wire::ValidateContext(m, *fc)) return Fail(Refused());
  auto [ok, is] = m.AsLeaseRenewOK();
  auto checked = wire::NewCheckedTime(*t1);
  auto expectation = wire::NewLeaseRenewOKExpectation(r->context);
  if (!is || !checked || !expectation || !wire::VerifyLeaseRenewOK(*checked, ok.Body, cfg_.FramePins, *expectation)) {
    return Fail(Refused());
  }
  auto t2 = continuation_time();
  if (!t2) return Fail(t2.error());
  {
    std::unique_lock lock(mu_);
    if (EndedLocked() || !taken_ || !live_ || live_->detached || r->generation != live_->generation ||
        *t2 >= live_->deadline) {
      return Fail(Refused());
    }
    if (*t2 >= r->sentAt + std::chrono::seconds(30)) {
      lock.unlock();
      r->ch->replaceTimedOutRenewal();  // a late answer counts as a timeout
      return Ok();
    }
  }
  const session::AuthorizationExpectation& a = capture.Authorization;
  auto renewed = cfg_.LeaseVerifier->VerifyLeaseRenewalV3(r->previous, ok.Body.Value.LeaseJWS, *t2);
  if (!renewed) return Fail(Refused());
  auto bound = bridge::VerifyLeaseV3ForSession(*renewed, a.SID, a.HostID, a.Principal, *t2);
  if (!bound) return Fail(Refused());
  auto t3 = current();
  if (!t3) return Fail(t3.error());
  std::lock_guard lock(mu_);
  if (EndedLocked() || !taken_ || !live_ || ch_ != r->ch || live_->generation != r->generation || !pending_ ||
      pending_->reqID != r->reqID) {
    return Fail(Refused());
  }
  if (!live_->anchor->applyLease(r->reqID, *bound).correlated) return Fail(Refused());
  auto exp = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(renewed->Claims().Exp));
  if (!exp) return Fail(Refused());
  const Time deadline =
      Earliest({live_->anchor->deadlineSnapshot(), cfg_.OwnerDeadline, live_->authDeadline, *exp}) - kLiveDeadlineMargin;
  if (*t3 >= deadline) return Fail(Refused());
  live_->lease = *renewed;
  live_->deadline = deadline;
  pending_.reset();
  lastTime_ = *t3;
  return Ok();
}

}  // namespace kiv::p2p::ruriclient

namespace kiv::p2p::ruriclient {

Duration ResumeBackoffV3(int attempts) {
  if (attempts <= 0) return Duration::zero();
  return std::chrono::seconds(1) * (1 << std::min(attempts - 1, 2));
}

Error ClientAdmissionV3::channelOperationErrorV3(const Context& ctx, clientChannelV3& ch) {
  if (!ctx.Done() && ch.lostSocket()) return errSocketLoss();
  return Refused();
}

void ClientAdmissionV3::observeChannelCompletionV3(const std::shared_ptr<clientChannelV3>& ch,
                                                   std::uint64_t generation) {
  // Called under mu_.
  if (!ch) return;
  workers_->Add();
  std::thread([self = shared_from_this(), workers = workers_, ch = ch, generation]() mutable {
    if (ch->Done().Wait(self->ctx_) && !self->ctx_.Done() &&
        !self->channelCompletions_.TrySend(clientChannelCompletionV3{ch, generation}) && !self->ctx_.Done()) {
      self->retire();
    }
    self.reset();
    ch.reset();
    workers->Done();
  }).detach();
}

Status ClientAdmissionV3::channelCompletedV3(const std::shared_ptr<clientChannelV3>& ch, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!live_ || generation != live_->generation) return Ok();
  if (EndedLocked() || !taken_ || !ch->lostSocket()) return Fail(Refused());  // a fatal end
  live_->detached = true;
  pending_.reset();
  live_->anchor->ClearOutstanding();
  return Ok();
}

Status ClientAdmissionV3::recoverLiveV3(const std::shared_ptr<clientChannelV3>& lost, std::uint64_t generation) {
  if (Status completed = channelCompletedV3(lost, generation); !completed) return completed;
  {
    std::lock_guard lock(mu_);
    if (!live_ || !live_->detached) return Ok();
  }
  if (!lost->Done().Wait(ctx_)) return Fail(Refused());
  for (;;) {
    auto now = current();
    if (!now) return Fail(now.error());
    int n = 0;
    Time limit;
    {
      std::lock_guard lock(mu_);
      n = live_->recoveries;
      limit = Earliest({*now + std::chrono::seconds(30), live_->deadline, live_->authDeadline, cfg_.OwnerDeadline});
    }
    if (n > 0) {
      if (!ctx_.Sleep(ResumeBackoffV3(n))) return Fail(Refused());
      now = current();
      if (!now) return Fail(now.error());
    }
    {
      std::lock_guard lock(mu_);
      if (EndedLocked() || !live_->detached) return Fail(Refused());
      live_->recoveries = std::min(n + 1, kMaxResumeRecoveries);
    }
    auto [actx, end_attempt] = WithTimeout(ctx_, std::max(Duration::zero(), limit - *now));
    Status resumed = resumeSocketV3(actx, lost, generation, limit);
    if (resumed) return Ok();
    if (!Is(resumed.error(), errSocketLoss())) return Fail(resumed.error());
    if (const auto* wait = As<clientAvailabilityV3>(resumed.error()); wait && wait->delay > Duration::zero()) {
      if (!ctx_.Sleep(wait->delay)) return Fail(Refused());
    }
  }
}

Status ClientAdmissionV3::resumeSocketV3(const Context& ctx, const std::shared_ptr<clientChannelV3>& lost,
                                         std::uint64_t generation, Time limit) {
  if (auto t = current(); !t) return Fail(t.error());
  auto [dial_ctx, end_dial] = WithTimeout(ctx, std::chrono::seconds(10));
  auto dialled = dialClientModeV3(dial_ctx, ctx_, cfg_.SignalURL, cfg_.HTTPClient, *cfg_.OutboundPolicy);
  if (!dialled) return Fail(dialled.error());
  std::shared_ptr<clientChannelV3> ch = *dialled;
  bool committed = false;
  struct Release {
    ClientAdmissionV3& c;
    std::shared_ptr<clientChannelV3>& ch;
    bool& committed;
    ~Release() {
      if (committed) return;
      {
        std::lock_guard lock(c.mu_);
        if (c.provisional_ == ch) c.provisional_.reset();
      }
      ch->close();
      (void)ch->Done().Wait(Context::Background());
    }
  } release{*this, ch, committed};
  session::VerifiedLeaseContextV3 lease;
  std::string old_socket, old_channel;
  Time auth_deadline;
  {
    std::lock_guard lock(mu_);
    if (EndedLocked() || ch_ != lost || !live_ || live_->generation != generation || !live_->detached || provisional_) {
      return Fail(Refused());
    }
    provisional_ = ch;
    lease = live_->lease;
    old_socket = live_->socket;
    old_channel = live_->channel;
    auth_deadline = live_->authDeadline;
    limit = Earliest({limit, live_->deadline, live_->authDeadline, cfg_.OwnerDeadline});
  }
  const ClientAdmissionCaptureV3 capture = Capture();
  const session::AuthorizationExpectation& a = capture.Authorization;
  const std::string digest = B64(capture.AuthorizationDigest);
  if (!ch->beginResume()) return Fail(Refused());
  const std::string nonce = encoding::Base64UrlEncode(crypto::RandomBytes(16));

  auto auth = wire::NewClientAuth({nonce, std::string(cfg_.Token.view())});
  if (!auth) return Fail(Refused());
  if (!ch->send(ctx, *auth)) return Fail(channelOperationErrorV3(ctx, *ch));
  auto ok_frame = ch->receive(ctx, "client-auth-ok-v3");
  if (!ok_frame) return Fail(channelOperationErrorV3(ctx, *ch));
  auto reply_ctx = wire::NewClientAuthReplyContext({nonce, "initial", "", a.Principal, "", true});
  if (!reply_ctx) return Fail(Refused());
  auto auth_fc = wire::NewFrameContext(3, 2, nonce, {}, {}, *reply_ctx);
  if (!auth_fc || !wire::ValidateContext(*ok_frame, *auth_fc)) return Fail(Refused());
  auto [auth_ok, is_auth_ok] = ok_frame->AsClientAuthOK();
  auto now = current();
  if (!now) return Fail(now.error());
  auto checked = wire::NewCheckedTime(*now);
  auto expectation = wire::NewClientAuthOKExpectation(*reply_ctx, a.Principal);
  if (!is_auth_ok || !checked || !expectation ||
      !wire::VerifyClientAuthOK(*checked, auth_ok.Body, cfg_.FramePins, *expectation)) {
    return Fail(Refused());
  }
  auto auth_expires = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(auth_ok.Body.Value.AuthExpiresAt));
  if (!auth_expires) return Fail(Refused());
  const Time new_auth_deadline = std::min(auth_deadline, *auth_expires);
  limit = std::min(limit, new_auth_deadline);
  const std::string new_channel = auth_ok.Body.Value.ChannelID;

  auto state = wire::NewClientResume({leaseObservationV3(lease),
                                      Bytes(capture.TransportKey.begin(), capture.TransportKey.end()), old_socket,
                                      old_channel, nonce, new_channel, true,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.UnixSeconds()))});
  if (!state) return Fail(Refused());
  auto init = wire::NewResumeInit({a.SID, digest});
  if (!init || !wire::ValidateClientResume(*init, nonce, new_channel, *state, a.Principal, *checked)) {
    return Fail(Refused());
  }
  if (!ch->arm("resume-challenge-v3", false)) return Fail(Refused());
  if (!ch->send(ctx, *init)) return Fail(channelOperationErrorV3(ctx, *ch));
  auto challenge = ch->receive(ctx, "resume-challenge-v3");
  if (!challenge) return Fail(channelOperationErrorV3(ctx, *ch));
  now = current();
  if (!now) return Fail(now.error());
  checked = wire::NewCheckedTime(*now);
  if (!checked) return Fail(Refused());
  auto outstanding =
      wire::VerifyClientResumeChallenge(*challenge, nonce, new_channel, *state, a.Principal, cfg_.FramePins, *checked);
  if (!outstanding) return Fail(Refused());
  now = current();
  if (!now) return Fail(now.error());
  checked = wire::NewCheckedTime(*now);
  if (!checked) return Fail(Refused());
  auto bytes = wire::ClientResumeProofBytes(*checked, *outstanding);
  if (!bytes) return Fail(Refused());
  auto sig = crypto::Ed25519Sign(key_, *bytes);
  if (!sig) return Fail(Refused());
  std::string sig_text = encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
  auto submitted = wire::SubmitClientResumeProof(sig_text, *checked, *outstanding);
  Wipe(std::span<std::byte>(sig->data(), sig->size()));
  Wipe(sig_text);
  if (!submitted) return Fail(Refused());
  if (!ch->arm("resume-ok-v3", false)) return Fail(Refused());
  if (!ch->send(ctx, submitted->proof)) return Fail(channelOperationErrorV3(ctx, *ch));
  auto ok = ch->receive(ctx, "resume-ok-v3");
  if (!ok) return Fail(channelOperationErrorV3(ctx, *ch));
  now = current();
  if (!now) return Fail(now.error());
  checked = wire::NewCheckedTime(*now);
  if (!checked || !wire::ValidateClientResume(*ok, nonce, new_channel, submitted->state, a.Principal, *checked)) {
    return Fail(Refused());
  }
  auto [reply, is_ok] = ok->AsResumeOK();
  if (!is_ok) return Fail(Refused());
  session::ResumeOKV3 answer;
  answer.V = reply.Value.V;
  answer.Type = reply.Value.Type;
  answer.Sid = reply.Value.SID;
  answer.LeaseJws = reply.Value.LeaseJWS;
  auto resumed = cfg_.LeaseVerifier->VerifyResumeOKV3(answer, lease, *now);
  if (!resumed) return Fail(Refused());
  auto bound = bridge::VerifyLeaseV3ForSession(*resumed, a.SID, a.HostID, a.Principal, *now);
  if (!bound) return Fail(Refused());
  auto t = current();
  if (!t) return Fail(t.error());

  std::lock_guard lock(mu_);
  if (EndedLocked() || !taken_ || !live_ || !live_->detached || ch_ != lost || live_->generation != generation ||
      provisional_ != ch || *t >= limit || !ch->finishResume()) {
    return Fail(Refused());
  }
  (void)live_->anchor->applyLease("", *bound);
  auto exp = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(resumed->Claims().Exp));
  if (!exp) return Fail(Refused());
  const Time deadline =
      Earliest({live_->anchor->deadlineSnapshot(), cfg_.OwnerDeadline, new_auth_deadline, *exp}) - kLiveDeadlineMargin;
  if (*t >= deadline) return Fail(Refused());
  ch_ = ch;
  provisional_.reset();
  live_->lease = *resumed;
  live_->deadline = deadline;
  live_->authDeadline = new_auth_deadline;
  live_->socket = nonce;
  live_->channel = new_channel;
  live_->generation += 1;
  observeChannelCompletionV3(ch, live_->generation);
  live_->detached = false;
  live_->recoveries = 0;
  live_->lastRenew = *t - kDefaultRenewEvery;
  lastTime_ = *t;
  committed = true;
  return Ok();
}

}  // namespace kiv::p2p::ruriclient
