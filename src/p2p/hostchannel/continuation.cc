// Lease continuations of taken sessions, the preparation of an admitted session for the serving
// loop, and the delivery of renewal answers from the host channel's router. The source's lock, the
// binding's lock and a continuation's lock are taken one at a time; none is held while a frame is
// sent or awaited, a lease verified or the serving loop's Install called.
#include "p2p/hostchannel/continuation.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::hostchannel {

namespace wire = ruzozarwirev3;

namespace {

Error Refused() { return ruri::ErrAdmissionRefused(); }

constexpr std::int64_t kMaxContinuationSeconds = (std::int64_t{1} << 53) - 1;

bool SameLease(const session::VerifiedLeaseContextV3& a, const session::VerifiedLeaseContextV3& b) {
  return a.Claims().Epoch == b.Claims().Epoch && a.Authorization().Digest() == b.Authorization().Digest();
}

wire::LeaseObservation ObservationOf(const session::VerifiedLeaseContextV3& lease) {
  const session::LeaseClaimsV3 c = lease.Claims();
  wire::LeaseObservation o;
  o.SID = c.Sid;
  o.HostID = c.HostId;
  o.Principal = c.Principal;
  o.AuthorizationDigest = c.AuthorizationDigestBase64;
  o.Epoch = c.Epoch;
  o.Exp = c.Exp;
  const session::SessionAuthorization& a = c.Authorization;
  o.Authorization.V = a.V;
  o.Authorization.SID = a.Sid;
  o.Authorization.AttemptIDBase64 = a.AttemptIdBase64;
  o.Authorization.Principal = a.Principal;
  o.Authorization.HostID = a.HostId;
  o.Authorization.Target = a.Target;
  o.Authorization.AssociationGeneration = a.AssociationGeneration;
  o.Authorization.PolicyRevision = a.PolicyRevision;
  o.Authorization.TwoFactorRequired = a.TwoFactorRequired;
  o.Authorization.SecondFactor = a.SecondFactor;
  o.Authorization.PolicyAckState = a.PolicyAckState;
  o.Authorization.HostCapabilityDigest = a.HostCapabilityDigest;
  o.Authorization.TransportPubBase64 = a.TransportPubBase64;
  if (a.PasswordGeneration.has_value()) o.Authorization.PasswordGeneration = a.PasswordGeneration.value();
  if (a.KdfSaltBase64.has_value()) o.Authorization.KdfSaltBase64 = a.KdfSaltBase64.value();
  return o;
}

}  // namespace

bool ValidHostContinuationTimeV3(Time t) {
  if (t.IsZero()) return false;
  const std::int64_t s = t.UnixSeconds();
  return s >= 1 && s <= kMaxContinuationSeconds;
}

std::optional<ContinuationState> NextContinuationState(ContinuationState from, ContinuationEvent event) {
  if (from == ContinuationState::kEnded) return std::nullopt;
  switch (event) {
    case ContinuationEvent::kStart:
      return from == ContinuationState::kAttached ? std::optional(ContinuationState::kRunning) : std::nullopt;
    case ContinuationEvent::kSend:
      return from == ContinuationState::kRunning ? std::optional(ContinuationState::kPending) : std::nullopt;
    case ContinuationEvent::kSettle:
      return from == ContinuationState::kPending ? std::optional(ContinuationState::kRunning) : std::nullopt;
    case ContinuationEvent::kEnd: return ContinuationState::kEnded;
  }
  return std::nullopt;
}

std::string NewRenewalRequestID() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Bytes raw = crypto::RandomBytes(16);
  std::string out;
  out.reserve(raw.size() * 2);
  for (std::byte b : raw) {
    const auto v = static_cast<unsigned>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 0xF]);
  }
  return out;
}

Result<session::VerifiedLeaseContextV3> VerifyLiveLeaseRenewalV3(const ruri::AdmissionAttempt* attempt,
                                                                 const session::LeaseVerifier* verifier,
                                                                 std::string_view lease, Time now,
                                                                 const session::VerifiedLeaseContextV3& previous,
                                                                 Time deadline, Time last) {
  if (attempt == nullptr || !attempt->Valid() || verifier == nullptr || !ValidHostContinuationTimeV3(now) ||
      now < last || !(now < deadline)) {
    return Fail(session::ErrNewConnectRequired());
  }
  auto renewed = verifier->VerifyLeaseRenewalV3(previous, lease, now);
  if (!renewed) return Fail(renewed.error());
  const session::LeaseClaimsV3 before = previous.Claims();
  const session::LeaseClaimsV3 after = renewed->Claims();
  if (after.Sid != before.Sid || after.HostId != before.HostId || after.Principal != before.Principal ||
      !(renewed->Authorization().Digest() == previous.Authorization().Digest())) {
    return Fail(session::ErrNewConnectRequired());
  }
  return renewed;
}

// ---- one continuation ----

class HostContinuationImpl final : public HostSessionContinuationV3,
                                   public std::enable_shared_from_this<HostContinuationImpl> {
 public:
  struct Renewal {
    wire::PendingRenew context;
    session::VerifiedLeaseContextV3 previous;
    Time sent_at;
    std::string request;
  };

  HostContinuationImpl(std::shared_ptr<Completion> record, HostContinuationAttachmentV3 cfg, wire::OwnedSession owned,
                       std::pair<Context, Canceler> ctx, Time last_time, std::function<void()> release_slot,
                       std::weak_ptr<AdmissionSourceImpl> source, std::weak_ptr<BoundAdmission> channel)
      : record_(std::move(record)),
        cfg_(std::move(cfg)),
        owned_(std::move(owned)),
        ctx_(std::move(ctx.first)),
        cancel_(std::move(ctx.second)),
        last_time_(last_time),
        release_slot_(std::move(release_slot)),
        source_(std::move(source)),
        channel_(std::move(channel)) {}

  HostActivationReadV3 CapturedActivation() const override {
    return {record_->activation.local, record_->activation.server};
  }
  void Close() override {
    cancelOnly();
    if (auto ch = channel_.lock()) ch->retire(record_->verified.Claims().Sid);
  }
  const sync::Signal& Done() const override { return *done_; }
  Status GuardBridgeStart(const std::function<Status(const HostActivationReadV3&)>& fn) override;
  Status Start() override;

  ContinuationState State() const {
    std::lock_guard l(mu_);
    return state_;
  }

  // Marks the continuation closed and cancels it; a never-started one ends here.
  void cancelOnly();
  // The end of a retirement: the continuation is cancelled and the channel's slot released.
  void retired() {
    cancelOnly();
    if (release_slot_) release_slot_();
  }
  // Offers an answer for `req_id` to the waiting renewal: false when `replies` is full.
  // Answers for another request or a closed continuation are dropped (true).
  bool offer(const std::string& req_id, std::string_view raw);

 private:
  friend class AdmissionSourceImpl;
  std::shared_ptr<Completion> record_;
  const HostContinuationAttachmentV3 cfg_;
  const wire::OwnedSession owned_;
  Context ctx_;
  Canceler cancel_;
  bool current(const AdmissionSourceImpl& source, const BoundAdmission& channel) const {
    return !ctx_.Done() && !record_->retired.load() && source.CurrentGeneration() == channel.Generation();
  }
  Status observeAuthority(const AdmissionSourceImpl& source, const BoundAdmission& channel) const;
  Result<Time> sample(const AdmissionSourceImpl& source);
  bool MoveLocked(ContinuationEvent event) {
    std::optional<ContinuationState> next = NextContinuationState(state_, event);
    if (!next) return false;
    state_ = *next;
    return true;
  }
  Status WithGuards(const AdmissionSourceImpl& source, const BoundAdmission& channel,
                    const std::function<Status(const hostactivation::LocalSnapshot&)>& fn) const;
  void run();
  Status renew();
  Status accept(AdmissionSourceImpl& source, BoundAdmission& channel, const Renewal& renewal, std::string_view raw);
  void unregisterDone();

  // Fired once the continuation has ended and unregistered, by the ticker only after it has let
  // go of the continuation: whoever saw it may tear down at once what the continuation refers to.
  const std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  sync::BoundedQueue<std::string> replies_{1};
  mutable std::mutex mu_;
  ContinuationState state_ = ContinuationState::kAttached;
  bool closed_ = false;
  std::optional<Renewal> pending_;
  Time last_time_;
  const std::function<void()> release_slot_;
  const std::weak_ptr<AdmissionSourceImpl> source_;
  const std::weak_ptr<BoundAdmission> channel_;
};

void EndContinuation(HostContinuationImpl& continuation) { continuation.retired(); }

Status HostContinuationImpl::observeAuthority(const AdmissionSourceImpl& source, const BoundAdmission& channel) const {
  if (!current(source, channel)) return Fail(Refused());
  const std::string sid = record_->verified.Claims().Sid;
  auto observed = source.observe(sid);
  if (!observed) return Fail(Refused());
  auto snapshot = source.authority(record_->target, record_->authority.LeaseAuthorizationDigest, *observed);
  if (!snapshot || !(*snapshot == record_->authority) || !(observed->Activation == record_->activation)) {
    return Fail(Refused());
  }
  return Ok();
}

Result<Time> HostContinuationImpl::sample(const AdmissionSourceImpl& source) {
  std::lock_guard l(mu_);
  const Time now = source.Config().Now();
  if (!ValidHostContinuationTimeV3(now) || now < last_time_) return Fail(Refused());
  last_time_ = now;
  return now;
}

Status HostContinuationImpl::WithGuards(const AdmissionSourceImpl& source, const BoundAdmission& channel,
                                        const std::function<Status(const hostactivation::LocalSnapshot&)>& fn) const {
  (void)source;
  std::shared_ptr<hostactivation::ServingSubscription> subscription = channel.Subscription();
  if (!subscription) return Fail(Refused());
  return subscription->WithServingSnapshot(
      [&](const hostactivation::LocalSnapshot& local) -> Status {
        return record_->prepared->WithLiveContinuation([&]() -> Status { return fn(local); });
      },
      record_->activation);
}

void HostContinuationImpl::cancelOnly() {
  bool never_started = false;
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      closed_ = true;
      if (state_ == ContinuationState::kAttached) {
        never_started = true;
        (void)MoveLocked(ContinuationEvent::kEnd);
      }
    }
  }
  cancel_();
  if (never_started) {
    unregisterDone();
    done_->Fire();
  }
}

void HostContinuationImpl::unregisterDone() {
  if (auto ch = channel_.lock()) {
    std::lock_guard l(ch->mu_);
    ch->handles_.erase(this);
  }
}

Status HostContinuationImpl::GuardBridgeStart(const std::function<Status(const HostActivationReadV3&)>& fn) {
  auto source = source_.lock();
  auto channel = channel_.lock();
  if (!fn || !source || !channel) return Fail(Refused());
  if (Status s = observeAuthority(*source, *channel); !s) return s;
  return WithGuards(*source, *channel, [&](const hostactivation::LocalSnapshot& local) -> Status {
    if (!current(*source, *channel) || !local.Server) return Fail(Refused());
    return fn(HostActivationReadV3{local.HighWater, local.Server->HighWater});
  });
}

Status HostContinuationImpl::Start() {
  auto source = source_.lock();
  auto channel = channel_.lock();
  if (!source || !channel || !current(*source, *channel)) return Fail(Refused());
  if (!cfg_.Snapshot().Active) return Fail(Refused());
  {
    std::lock_guard l(mu_);
    if (closed_ || !MoveLocked(ContinuationEvent::kStart)) return Fail(Refused());
  }
  std::thread([self = shared_from_this(), done = done_]() mutable {
    self->run();
    self.reset();
    done->Fire();
  }).detach();
  return Ok();
}

void HostContinuationImpl::run() {
  if (cfg_.Every >= Duration::zero()) {
    const Duration every = cfg_.Every == Duration::zero() ? kDefaultRenewalInterval : cfg_.Every;
    // The ticker: one renewal per interval on the context's clock, until one fails or the
    // context ends.
    while (ctx_.Sleep(every)) {
      if (!renew()) break;
    }
  }
  {
    std::lock_guard l(mu_);
    (void)MoveLocked(ContinuationEvent::kEnd);
  }
  if (auto ch = channel_.lock()) ch->retire(record_->verified.Claims().Sid);
  // Retirement released the slot when it found the completion; a completion retired before this
  // continuation was installed did not.
  if (release_slot_) release_slot_();
  unregisterDone();
}

Status HostContinuationImpl::renew() {
  auto source = source_.lock();
  auto channel = channel_.lock();
  if (!source || !channel) return Fail(Refused());
  if (Status s = observeAuthority(*source, *channel); !s) return s;
  auto now = sample(*source);
  if (!now) return Fail(now.error());
  const HostContinuationLiveV3 live = cfg_.Snapshot();
  if (!live.Active || live.Terminal || *now < live.LastTime || !(*now < live.Deadline)) return Fail(Refused());

  const std::string request = NewRenewalRequestID();
  const session::LeaseClaimsV3 claims = live.Lease.Claims();
  auto pending = wire::NewPendingRenew({owned_, request, claims.AuthorizationDigestBase64, ObservationOf(live.Lease)});
  if (!pending) return Fail(pending.error());
  auto channel_id = wire::AssignedChannel(channel->info_.ChannelID);
  if (!channel_id) return Fail(channel_id.error());
  auto frame_ctx = wire::NewFrameContext(2, 8, channel->info_.SocketIdentity, *channel_id, {}, owned_);
  if (!frame_ctx) return Fail(frame_ctx.error());
  auto frame = wire::NewLeaseRenew({3, "lease-renew-v3", claims.Sid, request, claims.AuthorizationDigestBase64});
  if (!frame || !wire::ValidateContext(*frame, *frame_ctx)) return Fail(Refused());
  auto encoded = wire::Encode(*frame);
  if (!encoded) return Fail(encoded.error());

  {
    std::lock_guard l(mu_);
    if (pending_ || closed_ || !MoveLocked(ContinuationEvent::kSend)) return Fail(Refused());
    pending_ = Renewal{*pending, live.Lease, *now, request};
    // A stale answer left by an earlier renewal is not this one's.
    (void)replies_.TryReceive();
  }
  struct Clear {
    HostContinuationImpl* self;
    std::string request;
    ~Clear() {
      std::lock_guard l(self->mu_);
      if (self->pending_ && self->pending_->request == request) {
        self->pending_.reset();
        (void)self->MoveLocked(ContinuationEvent::kSettle);
      }
    }
  } clear{this, request};

  const Time bound = std::min(*now + kRenewalAnswerWait, live.Deadline);
  auto now2 = sample(*source);
  if (!now2) return Fail(now2.error());
  if (!(*now2 < bound)) return Fail(Refused());
  auto [renewal_ctx, renewal_cancel] = WithTimeout(ctx_, std::min(bound - *now2, kRenewalAnswerWait));
  if (Status s = channel->send_(renewal_ctx, *encoded); !s) return s;
  auto answer = replies_.Receive(renewal_ctx);
  if (!answer) {
    if (auto e = renewal_ctx.Err()) return Fail(*e);
    return Fail(answer.error());
  }
  Renewal renewal;
  {
    std::lock_guard l(mu_);
    if (!pending_ || pending_->request != request) return Fail(Refused());
    renewal = *pending_;
  }
  return accept(*source, *channel, renewal, *answer);
}

Status HostContinuationImpl::accept(AdmissionSourceImpl& source, BoundAdmission& channel, const Renewal& renewal,
                                    std::string_view raw) {
  if (!current(source, channel)) return Fail(Refused());
  auto channel_id = wire::AssignedChannel(channel.info_.ChannelID);
  if (!channel_id) return Fail(channel_id.error());
  auto frame_ctx = wire::NewFrameContext(4, 8, channel.info_.SocketIdentity, *channel_id, {}, renewal.context);
  if (!frame_ctx) return Fail(frame_ctx.error());
  auto m = wire::DecodeFor(raw, *frame_ctx);
  if (!m) return Fail(m.error());
  auto [ok, is_ok] = m->AsLeaseRenewOK();
  if (!is_ok) return Fail(Refused());
  auto t = sample(source);
  if (!t) return Fail(t.error());
  auto checked = wire::NewCheckedTime(*t);
  if (!checked) return Fail(checked.error());
  if (!renewal.context.valid()) return Fail(wire::ErrInvalidExpectation());
  auto expectation = wire::NewLeaseRenewOKExpectation(renewal.context);
  if (!expectation) return Fail(expectation.error());
  if (Status v = wire::VerifyLeaseRenewOK(*checked, ok.Body, source.Config().FramePins, *expectation); !v) {
    channel.failContinuation();
    return v;
  }
  if (Status s = observeAuthority(source, channel); !s) return s;
  const HostContinuationLiveV3 live = cfg_.Snapshot();
  if (!live.Active || live.Terminal || !current(source, channel)) return Fail(Refused());
  auto now2 = sample(source);
  if (!now2) return Fail(now2.error());
  if (!(*now2 < renewal.sent_at + kRenewalAnswerWait)) return Fail(Refused());
  const session::LeaseVerifier* verifier = source.Config().LeaseVerifier ? &*source.Config().LeaseVerifier : nullptr;
  auto renewed = VerifyLiveLeaseRenewalV3(record_->attempt.get(), verifier, ok.Body.Value.LeaseJWS, *now2,
                                          renewal.previous, live.Deadline, live.LastTime);
  if (!renewed) return Fail(renewed.error());
  const session::LeaseClaimsV3 c = renewed->Claims();
  auto transport = bridge::VerifyLeaseV3ForSession(*renewed, c.Sid, c.HostId, c.Principal, *now2);
  if (!transport) return Fail(transport.error());
  if (Status s = observeAuthority(source, channel); !s) return s;
  auto now3 = sample(source);
  if (!now3) return Fail(now3.error());
  return WithGuards(source, channel, [&](const hostactivation::LocalSnapshot&) -> Status {
    if (!current(source, channel)) return Fail(Refused());
    return cfg_.Install(renewal.previous, *renewed, *transport, renewal.sent_at, *now3);
  });
}

bool HostContinuationImpl::offer(const std::string& req_id, std::string_view raw) {
  {
    std::lock_guard l(mu_);
    if (closed_ || !pending_ || pending_->request != req_id) return true;
  }
  if (ctx_.Done()) return true;
  return replies_.TrySend(std::string(raw));
}

// ---- the admission channel's side ----

void BoundAdmission::failContinuation() {
  FatalHook fatal;
  {
    std::lock_guard<std::mutex> guard(mu_);
    fatal = fatal_;
  }
  if (fatal) {
    fatal();
  } else {
    cancel_();
  }
}

std::size_t BoundAdmission::Continuations() const {
  std::lock_guard<std::mutex> guard(mu_);
  return handles_.size();
}

std::shared_ptr<hostactivation::ServingSubscription> BoundAdmission::Subscription() const {
  std::lock_guard<std::mutex> guard(mu_);
  return subscription_;
}

Status BoundAdmission::DeliverHostLeaseRenewalV3(std::string_view frame) {
  auto m = wire::Decode(frame);
  if (!m) return Fail(m.error());
  auto [ok, is_ok] = m->AsLeaseRenewOK();
  if (!is_ok) return Fail(Refused());
  auto source = source_.lock();
  if (!source) return Ok();
  std::shared_ptr<HostContinuationImpl> continuation;
  {
    std::lock_guard<std::mutex> guard(source->mu_);
    for (const auto& [prepared, completion] : source->prepared_) {
      if (completion->channel.lock().get() != this || completion->verified.Claims().Sid != ok.Body.Value.SID) continue;
      std::lock_guard<std::mutex> handle(completion->handle_mu);
      continuation = completion->handle.lock();
      break;
    }
  }
  if (!continuation) return Ok();
  if (!continuation->offer(ok.Body.Value.ReqID, frame)) return Fail(Refused());
  return Ok();
}

// ---- the source's side ----

Result<std::shared_ptr<ruri::PreparedAuthorizedSession>> AdmissionSourceImpl::PrepareAuthorizedSession(
    std::string_view lease, Time now) {
  const crypto::Sha256Digest digest = crypto::Sha256(AsBytes(lease));
  const std::string key_digest(reinterpret_cast<const char*>(digest.data()), digest.size());
  std::shared_ptr<Completion> completion;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto it = completions_.begin(); it != completions_.end(); ++it) {
      if (it->first.LeaseDigest == key_digest && it->first.ChannelGeneration == generation_) {
        completion = it->second;
        completions_.erase(it);
        break;
      }
    }
  }
  if (!completion) return Fail(Refused());
  if (c_.AccessDevices && !completion->device) return Fail(Refused());
  if (completion->timer) completion->timer->Stop();
  const auto fail = [&]() -> Result<std::shared_ptr<ruri::PreparedAuthorizedSession>> {
    if (completion->attempt) completion->attempt->Invalidate();
    return Fail(Refused());
  };
  if (completion->device && !completion->device->WithAuthority([]() -> Status { return Ok(); })) return fail();
  std::shared_ptr<BoundAdmission> channel = completion->channel.lock();
  if (!channel || channel->ctx_.Done() || !(now < completion->deadline)) return fail();
  std::shared_ptr<hostactivation::ServingSubscription> subscription = channel->Subscription();
  if (subscription && subscription->Lost()) return fail();
  auto observed = observe("");
  if (!observed || !(observed->Activation == completion->activation)) return fail();
  auto snapshot = authority(completion->target, completion->authority.LeaseAuthorizationDigest, *observed);
  if (!snapshot || !(*snapshot == completion->authority)) return fail();
  const auto publish = [&]() -> Status {
    auto next = owner_->PublishWithTicket(*snapshot, completion->ticket);
    if (!next) return Fail(next.error());
    completion->taken.store(true);
    return Ok();
  };
  const auto with_device = [&]() -> Status {
    return completion->device ? completion->device->WithAuthority(publish) : publish();
  };
  Status published = subscription ? subscription->WithServingSnapshot(
                                        [&](const hostactivation::LocalSnapshot&) { return with_device(); },
                                        completion->activation)
                                  : with_device();
  if (!published) return fail();
  return completion->prepared;
}

Result<std::shared_ptr<HostSessionContinuationV3>> AdmissionSourceImpl::AttachHostContinuationV3(
    const std::shared_ptr<ruri::PreparedAuthorizedSession>& prepared, HostContinuationAttachmentV3 attachment) {
  // 1.
  if (!prepared || !attachment.Snapshot || !attachment.Install) return Fail(Refused());
  // 2, 3.
  std::shared_ptr<Completion> completion;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = prepared_.find(prepared.get());
    if (it != prepared_.end()) completion = it->second;
    generation = current_.load();
  }
  if (!completion || !completion->taken.load() || completion->retired.load() || !completion->attempt) {
    return Fail(Refused());
  }
  std::shared_ptr<BoundAdmission> channel = completion->channel.lock();
  if (!channel || !channel->Subscription() || channel->Generation() != generation) return Fail(Refused());
  // 4, 5.
  ChannelAdmission::LifetimeHook lifetime;
  {
    std::lock_guard<std::mutex> guard(channel->mu_);
    lifetime = channel->lifetime_;
  }
  if (!lifetime) return Fail(Refused());
  const std::string sid = completion->verified.Claims().Sid;
  auto slot = lifetime(sid);
  if (!slot || !slot->commit || !slot->end) return Fail(Refused());
  // 6.
  auto observed = observe(sid);
  if (!observed) return Fail(Refused());
  auto snapshot = authority(completion->target, completion->authority.LeaseAuthorizationDigest, *observed);
  if (!snapshot || !(*snapshot == completion->authority) || !(observed->Activation == completion->activation)) {
    return Fail(Refused());
  }
  // 7, 8.
  const Time now = c_.Now();
  const HostContinuationLiveV3 live = attachment.Snapshot();
  if (!ValidHostContinuationTimeV3(now) || live.Terminal || now < live.LastTime || !(now < live.Deadline)) {
    return Fail(Refused());
  }
  if (!SameLease(live.Lease, completion->verified)) return Fail(Refused());
  // 9.
  const session::SessionAuthorization a = completion->verified.Authorization().Value();
  wire::OwnedSessionInput in;
  in.SID = sid;
  in.HostID = a.HostId;
  in.Principal = a.Principal;
  in.AttemptID = a.AttemptIdBase64;
  in.Target = a.Target;
  in.Proto = a.Target;
  in.Purpose = completion->authority.FactorPurpose;
  in.AuthorizationDigest = completion->authority.LeaseAuthorizationDigest;
  in.SocketIdentity = channel->info_.SocketIdentity;
  in.ChannelID = channel->info_.ChannelID;
  in.Gen = 1;
  in.Phase = 3;
  in.Side = 2;
  in.Host = channel->info_;
  auto owned = wire::NewOwnedSession(std::move(in));
  if (!owned) return Fail(owned.error());
  // 10.
  auto continuation = std::make_shared<HostContinuationImpl>(completion, std::move(attachment), *owned,
                                                             WithCancel(channel->ctx_), now, slot->end,
                                                             weak_from_this(), channel);
  // 11.
  {
    std::lock_guard<std::mutex> guard(channel->mu_);
    if (channel->ctx_.Done() || channel->handles_.size() >= kMaxContinuations) {
      continuation->cancel_();
      return Fail(Refused());
    }
    channel->handles_[continuation.get()] = continuation;
  }
  // 12, 13.
  const auto commit = [&]() -> Status {
    if (completion->retired.load() || CurrentGeneration() != channel->Generation() || channel->ctx_.Done()) {
      return Fail(Refused());
    }
    {
      std::lock_guard<std::mutex> handle(completion->handle_mu);
      if (completion->handle_set) return Fail(Refused());
      completion->handle_set = true;
      completion->handle = continuation;
    }
    return slot->commit();
  };
  std::shared_ptr<hostactivation::ServingSubscription> subscription = channel->Subscription();
  Status committed = subscription ? subscription->WithServingSnapshot(
                                        [&](const hostactivation::LocalSnapshot&) {
                                          return completion->prepared->WithLiveContinuation(commit);
                                        },
                                        completion->activation)
                                  : Status(Fail(Refused()));
  // A retirement that ran before the handle was set could not end this continuation.
  if (committed && completion->retired.load()) committed = Fail(Refused());
  // 14.
  if (!committed) {
    continuation->cancelOnly();
    channel->retire(sid);
    if (slot->end) slot->end();
    return Fail(committed.error());
  }
  return std::shared_ptr<HostSessionContinuationV3>(continuation);
}

}  // namespace kiv::p2p::hostchannel
