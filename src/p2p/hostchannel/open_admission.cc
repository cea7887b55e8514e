// The admission channel's frames: session opens admitted end to end on the open's own task, the
// factor and proof frames handed to the open they belong to, verified terminals, and the
// retirement of a sid's admission state. The binding's lock and the source's lock are never held
// together, and neither is held while a frame is sent or awaited.
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostchannel/admission_source.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/ruzozarwirev3/host.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::hostchannel {

namespace wire = ruzozarwirev3;

namespace {

Error Refused() { return ruri::ErrAdmissionRefused(); }

constexpr Duration kOpenTime = std::chrono::seconds(60);

// The steps an open runs when it returns, the last registered first.
class ExitSteps {
 public:
  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;
  ~ExitSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

Status SendEncoded(const SendFunc& send, const Context& ctx, Result<wire::Message> built) {
  if (!built) return Fail(built.error());
  auto raw = wire::Encode(*built);
  if (!raw) return Fail(raw.error());
  return send(ctx, *raw);
}

}  // namespace

// ---- dispatch ----

Status BoundAdmission::HandleHostFrame(const Context& ctx, std::string_view frame,
                                       const std::function<Status(std::string_view)>& forward) {
  auto m = wire::Decode(frame);
  if (!m) return Fail(m.error());
  const std::string& kind = m->Kind();
  if (kind == "session-open-v3") {
    const wire::SessionOpenV3& open_frame = m->AsSessionOpen().first.Value;
    return open(ctx, open_frame.SID, open_frame.LeaseJWS, frame, forward);
  }
  if (kind == "session-terminal-v3") return Terminal(*m);
  if (kind == "pake-a") return Deliver(ctx, m->AsFactorPakeA().first.Value.SID, frame);
  if (kind == "confirm-a") return Deliver(ctx, m->AsFactorConfirmA().first.Value.SID, frame);
  if (kind == "access-device-proof-v3") return Deliver(ctx, m->AsAccessDevice().first.SID, frame);
  return Fail(Refused());
}

Status BoundAdmission::Deliver(const Context& ctx, const std::string& sid, std::string_view raw) {
  std::shared_ptr<FactorEntry> entry;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = pending_.find(sid);
    if (it == pending_.end()) return Fail(Refused());
    entry = it->second;
  }
  if (ctx_.Done()) return Fail(Refused());
  if (auto e = ctx.Err()) return Fail(*e);
  if (entry->session.frames.TrySend(std::string(raw))) return Ok();
  // A full queue ends the open rather than stalling the channel's admission task.
  entry->cancel();
  return Fail(Refused());
}

Status BoundAdmission::Terminal(const wire::Message& m) {
  const wire::SignedSessionTerminal& body = m.AsSessionTerminal().first.Body;
  const std::string sid = body.Value.SID;
  wire::OwnedSession owned;
  std::shared_ptr<OpenToken> token;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = owned_.find(sid);
    if (it == owned_.end()) return Fail(Refused());
    owned = it->second;
    auto open_it = opens_.find(sid);
    if (open_it != opens_.end()) token = open_it->second;
  }
  auto source = source_.lock();
  if (!source) return Fail(Refused());
  auto expectation = wire::NewOwnedSessionTerminalExpectation(owned);
  if (!expectation) return Fail(expectation.error());
  auto now = wire::NewCheckedTime(source->c_.Now());
  if (!now) return Fail(now.error());
  if (Status verified = wire::VerifySessionTerminal(*now, body, source->c_.FramePins, *expectation); !verified) {
    return Fail(verified.error());
  }
  if (!retireOpen941(sid, token, true)) return Fail(Refused());
  return Ok();
}

// ---- opening ----

std::shared_ptr<OpenToken> BoundAdmission::beginOpen941(const Context& ctx, const std::string& sid) {
  CaptureHook capture;
  {
    std::lock_guard<std::mutex> guard(mu_);
    capture = capture_;
  }
  // The channel's hook takes the channel's lock: it runs before this binding's lock is taken.
  std::shared_ptr<OpenToken> token = capture ? capture(ctx, sid) : std::make_shared<OpenToken>(ctx, sid);
  if (!token) return nullptr;
  std::lock_guard<std::mutex> guard(mu_);
  if (ctx_.Done() || opens_.count(sid) != 0 || pending_.count(sid) != 0) return nullptr;
  std::weak_ptr<BoundAdmission> weak = weak_from_this();
  std::weak_ptr<AdmissionSourceImpl> source = source_;
  const std::uint64_t generation = generation_;
  token->SetBinding([weak, source, generation] {
    auto self = weak.lock();
    auto src = source.lock();
    return self && src && !self->ctx_.Done() && src->CurrentGeneration() == generation;
  });
  opens_.emplace(sid, token);
  return token;
}

Status BoundAdmission::open(const Context& ctx, const std::string& sid, const std::string& lease,
                            std::string_view raw, const std::function<Status(std::string_view)>& forward) {
  auto source_ptr = source_.lock();
  if (!source_ptr) return Fail(Refused());
  AdmissionSourceImpl& source = *source_ptr;
  const AdmissionConfig& c = source.c_;

  // 1. The open token; without one the open is refused and nothing is sent.
  std::shared_ptr<OpenToken> token = beginOpen941(ctx, sid);
  if (!token) return Fail(Refused());

  bool succeeded = false;
  std::string route;
  std::shared_ptr<ruri::DeviceAdmissionV3> device;
  {
    wire::SessionOpenV3 unverified;
    unverified.SID = sid;
    unverified.LeaseJWS = lease;
    route = RefusalRoute(unverified, source.HostID());
  }
  ExitSteps exit;
  // 2. A failed open retires its state and refuses the session once, on the route known by then.
  exit.Add([this, &succeeded, &route, sid, token] {
    if (succeeded) return;
    (void)retireOpen941(sid, token, false);
    SendRefusalHook refuse;
    {
      std::lock_guard<std::mutex> guard(mu_);
      refuse = refuse_;
    }
    if (refuse) refuse(token, route);
    if (!token->Captured()) (void)retireOpen941(sid, token, true);
  });

  // 3. The serving subscription.
  std::shared_ptr<hostactivation::ServingSubscription> subscription;
  {
    std::lock_guard<std::mutex> guard(mu_);
    subscription = subscription_;
  }
  if (!subscription || subscription->Lost()) return Fail(Refused());

  // 4, 5. The lease, against the first observation's local tuple.
  auto first = source.observe(sid);
  if (!first) return Fail(Refused());
  session::HostLeaseExpectation expectation;
  expectation.SID = sid;
  expectation.HostID = first->HostID;
  expectation.EnabledTargets = first->Targets;
  expectation.AssociationGeneration = first->AssociationGeneration;
  expectation.PolicyRevision = first->PolicyRevision;
  expectation.TwoFactorRequired = first->TwoFactorRequired;
  expectation.SecondFactor = first->SecondFactor;
  expectation.PasswordGeneration = first->PasswordGeneration;
  expectation.KDFSaltBase64 = first->KDFSaltBase64;
  auto verified = c.LeaseVerifier->VerifyLeaseV3ForHost(lease, c.Now(), expectation);
  if (!verified) return Fail(verified.error());
  const session::SessionAuthorization authorization = verified->Authorization().Value();
  const std::string authorization_digest = encoding::Base64UrlEncode(verified->Authorization().Digest());

  // 6. Stream support.
  if (authorization.Target == "stream" && !stream_support_) return Fail(Refused());

  // 7. The open's context and its factor session.
  auto [open_ctx, open_canceler] = WithTimeout(ctx, kOpenTime);
  auto canceler = std::make_shared<Canceler>(std::move(open_canceler));
  const std::function<void()> open_cancel = [canceler] { (*canceler)(); };
  auto entry = std::make_shared<FactorEntry>();
  entry->cancel = open_cancel;
  exit.Add(open_cancel);

  // 8. The pending registration.
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (ctx_.Done() || pending_.count(sid) != 0) return Fail(Refused());
    pending_.emplace(sid, entry);
  }
  exit.Add([this, sid, entry] {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = pending_.find(sid);
    if (it != pending_.end() && it->second == entry) pending_.erase(it);
  });

  // 9, 10, 11. The ticket, then the observation the later steps use.
  const ruri::AdmissionTicket ticket = source.owner_->Ticket();
  auto second = source.observe(sid);
  if (!second) return Fail(Refused());
  if (!matchesLocal(authorization, *second)) return Fail(Refused());

  // 12. The authority, now bound to the verified lease.
  route = authorization_digest;
  auto snapshot = source.authority(authorization.Target, authorization_digest, *second);
  if (!snapshot) return Fail(snapshot.error());

  // 13, 14. The owned session.
  wire::OwnedSessionInput in;
  in.SID = sid;
  in.HostID = authorization.HostId;
  in.Principal = authorization.Principal;
  in.AttemptID = authorization.AttemptIdBase64;
  in.Target = authorization.Target;
  in.Proto = authorization.Target;
  in.Purpose = snapshot->FactorPurpose;
  in.AuthorizationDigest = authorization_digest;
  in.SocketIdentity = info_.SocketIdentity;
  in.ChannelID = info_.ChannelID;
  in.Gen = 1;
  in.Phase = 2;
  in.Side = 2;
  in.Host = info_;
  auto owned = wire::NewOwnedSession(std::move(in));
  if (!owned) return Fail(owned.error());
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = opens_.find(sid);
    if (it == opens_.end() || it->second != token || token->IsExternal() || open_ctx.Done()) return Fail(Refused());
    owned_[sid] = *owned;
  }

  // 15. The access device.
  exit.Add([&succeeded, &device] {
    if (!succeeded && device) device->Close();
  });
  if (Status s = DeviceStep(open_ctx, open_cancel, source, *entry, *verified, device); !s) return Fail(s.error());

  // 16. The connect factor.
  FactorExchangeDeps deps;
  deps.HostPriv = &c.HostPriv.secret();
  deps.Secrets = c.Secrets;
  deps.Budget = c.Budget;
  deps.Display = c.Display;
  deps.Now = c.Now;
  deps.Send = send_;
  deps.rate = &source.rate_;
  deps.Channel = ctx_;
  FactorExchangeBegin begin;
  begin.Authorization = authorization;
  begin.HostID = source.HostID();
  begin.LeaseAuthorizationDigest = authorization_digest;
  begin.TargetSnapshotVersion = snapshot->TargetSnapshotVersion;
  begin.HostSessionGeneration = snapshot->HostSessionGeneration;
  begin.Deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(verified->Claims().Exp));
  begin.PasswordGeneration = second->PasswordGeneration;
  begin.KDFSaltBase64 = second->KDFSaltBase64;
  auto factor = pake(open_ctx, entry->session, deps, begin);
  if (!factor) return Fail(factor.error());

  // 17. Nothing the admission was decided under may have moved meanwhile.
  auto third = source.observe(sid);
  if (!third) return Fail(third.error());
  auto again = source.authority(authorization.Target, authorization_digest, *third);
  if (!again || !(*again == *snapshot) || !(third->Activation.local == second->Activation.local) ||
      !(third->Activation.server == second->Activation.server)) {
    return Fail(Refused());
  }

  // 18. The evidence.
  const ruri::AdmittedAuthorization admitted{sid, authorization.AttemptIdBase64, authorization.Principal,
                                             authorization.Target, authorization_digest};
  std::uint64_t factor_expires = 0;
  Result<ruri::AdmissionEvidence> evidence = Fail(Refused());
  if (factor->Required) {
    factor_expires = factor->Required->ExpiresAt;
    evidence = ruri::NewRequiredFactorAdmissionEvidence(factor->Result, *factor->Required, admitted, c.Now());
  } else if (factor->Unattended) {
    factor_expires = factor->Unattended->ExpiresAt;
    evidence = ruri::NewUnattendedPasswordAdmissionEvidence(factor->Result, *factor->Unattended, admitted,
                                                            second->Secret, c.Now());
  }
  if (!evidence) return Fail(evidence.error());

  // 19. The publication, while the served identity is still the one observed.
  ruri::AdmissionTicket published;
  const Status publication = subscription->WithServingSnapshot(
      [&](const hostactivation::LocalSnapshot&) -> Status {
        auto next = source.owner_->PublishWithTicket(AuthorityOf(*snapshot), ticket);
        if (!next) return Fail(next.error());
        published = *next;
        return Ok();
      },
      second->Activation);
  if (!publication) return Fail(publication.error());

  // 20. The attempt; from here every failure invalidates it.
  auto attempt = ruri::NewAdmissionAttemptWithTicket(
      source.owner_, published, std::move(*evidence),
      {sid, authorization.AttemptIdBase64, authorization.Target, AuthorityOf(*snapshot)});
  if (!attempt) return Fail(attempt.error());
  std::shared_ptr<ruri::AdmissionAttempt> admitted_attempt = *attempt;
  exit.Add([&succeeded, admitted_attempt] {
    if (!succeeded) admitted_attempt->Invalidate();
  });
  if (device) {
    if (Status s = admitted_attempt->AttachDeviceAdmissionV3(device); !s) return Fail(s.error());
  }

  // 21. The prepared session.
  const session::LeaseClaimsV3 claims = verified->Claims();
  auto prepared = ruri::NewPreparedAuthorizedSession(c.Now(), admitted_attempt, claims.Exp,
                                                     authorization.TwoFactorRequired ? nullptr : c.Secrets);
  if (!prepared) return Fail(prepared.error());

  // 22. The key and the deadline: the earlier of the factor context's and the lease's expiry.
  const crypto::Sha256Digest lease_digest = crypto::Sha256(AsBytes(lease));
  CompletionKey key{std::string(reinterpret_cast<const char*>(lease_digest.data()), lease_digest.size()), sid,
                    authorization.AttemptIdBase64, generation_};
  const Time deadline = Time::FromUnixSeconds(static_cast<std::int64_t>(std::min(factor_expires, claims.Exp)));

  // 23. The channel's record.
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = opens_.find(sid);
    if (open_ctx.Done() || ctx_.Done() || it == opens_.end() || it->second != token || token->IsExternal()) {
      return Fail(Refused());
    }
    attempts_[sid] = admitted_attempt;
    deadlines_[sid] = deadline;
  }

  // 24, 25. The source's record and the deadline's timer.
  auto completion = std::make_shared<Completion>();
  completion->key = key;
  completion->verified = *verified;
  completion->target = authorization.Target;
  completion->ticket = published;
  completion->activation = second->Activation;
  completion->prepared = *prepared;
  completion->attempt = admitted_attempt;
  completion->authority = *snapshot;
  completion->deadline = deadline;
  completion->channel = weak_from_this();
  completion->open941 = token;
  completion->device = device;
  {
    std::lock_guard<std::mutex> guard(source.mu_);
    if (generation_ != source.CurrentGeneration() || ctx_.Done() || open_ctx.Done() || token->IsExternal()) {
      return Fail(Refused());
    }
    std::weak_ptr<AdmissionSourceImpl> weak_source = source_ptr;
    std::weak_ptr<Completion> weak_completion = completion;
    // The wait is read on the clock the timer runs on.
    Clock& clock = ctx_.clock();
    const Duration until = deadline - clock.Now();
    completion->timer = clock.AfterFunc(until > Duration::zero() ? until : Duration::zero(),
                                               [weak_source, weak_completion] {
                                                 // Off the clock's timer thread: retiring takes locks.
                                                 std::thread([weak_source, weak_completion] {
                                                   auto s = weak_source.lock();
                                                   auto done = weak_completion.lock();
                                                   if (s && done) s->Expire(done);
                                                 }).detach();
                                               });
    source.completions_[key] = completion;
    source.prepared_[completion->prepared.get()] = completion;
  }

  // 26. The release to the serving loop.
  if (Status s = forward(raw); !s) return Fail(s.error());
  succeeded = true;
  return Ok();
}

Status BoundAdmission::DeviceStep(const Context& open_ctx, const std::function<void()>& open_cancel,
                                  const AdmissionSourceImpl& source, FactorEntry& entry,
                                  const session::VerifiedLeaseContextV3& lease,
                                  std::shared_ptr<ruri::DeviceAdmissionV3>& device) {
  const session::SessionAuthorization a = lease.Authorization().Value();
  const std::shared_ptr<ruri::AccessDeviceManagerV3>& manager = source.c_.AccessDevices;
  if (!manager) {
    if (a.Target == "rdp" || a.Target == "stream") return Fail(Refused());
    return Ok();
  }
  ruri::DeviceLeaseV3 view;
  view.SID = a.Sid;
  view.HostID = a.HostId;
  view.Principal = a.Principal;
  view.AttemptID = a.AttemptIdBase64;
  view.Target = a.Target;
  view.TransportPubBase64 = a.TransportPubBase64;
  view.LeaseDigestBase64 = encoding::Base64UrlEncode(lease.SignedLeaseDigest());
  view.AuthorizationDigestBase64 = encoding::Base64UrlEncode(lease.Authorization().Digest());
  view.ExpiresAt = lease.Claims().Exp;
  std::weak_ptr<BoundAdmission> weak = weak_from_this();
  const std::string sid = a.Sid;
  auto begun = manager->BeginDeviceAdmissionV3(source.c_.Now(), view, [weak, open_cancel, sid] {
    open_cancel();
    if (auto self = weak.lock()) self->retire(sid);
  });
  if (!begun) return Fail(begun.error());
  device = *begun;
  if (Status s = SendEncoded(send_, open_ctx, wire::NewAccessDevice(device->Challenge())); !s) return Fail(s.error());
  auto frame = entry.session.frames.Receive(open_ctx);
  if (!frame) return Fail(Refused());
  auto m = wire::Decode(*frame);
  if (!m || m->Kind() != "access-device-proof-v3") return Fail(Refused());
  auto [proof, is_proof] = m->AsAccessDevice();
  if (!is_proof) return Fail(Refused());
  auto authorized = device->Consume(source.c_.Now(), proof);
  if (!authorized) return Fail(authorized.error());
  auto built = wire::NewAccessDevice(*authorized);
  if (!built) return Fail(built.error());
  auto raw = wire::Encode(*built);
  if (!raw) return Fail(raw.error());
  return device->WithAuthority([&]() -> Status { return send_(open_ctx, *raw); });
}

// ---- deadlines and retirement ----

Time BoundAdmission::SessionDeadline(const std::string& sid) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = deadlines_.find(sid);
  return it == deadlines_.end() ? Time() : it->second;
}

void BoundAdmission::RetireSession(const std::string& sid) { retire(sid); }

void BoundAdmission::RetireOpen(const std::string& sid, const std::shared_ptr<OpenToken>& token, bool external) {
  (void)retireOpen941(sid, token, external);
}

void BoundAdmission::retire(const std::string& sid) {
  std::shared_ptr<OpenToken> token;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = opens_.find(sid);
    if (it != opens_.end()) token = it->second;
  }
  (void)retireOpen941(sid, token, true);
}

OpenStage BoundAdmission::Stage(const std::string& sid) const {
  std::lock_guard<std::mutex> guard(mu_);
  if (attempts_.count(sid) != 0 || deadlines_.count(sid) != 0) return OpenStage::kAdmitted;
  if (owned_.count(sid) != 0) return OpenStage::kOwned;
  if (pending_.count(sid) != 0) return OpenStage::kPending;
  if (opens_.count(sid) != 0) return OpenStage::kOpening;
  return OpenStage::kNone;
}

bool BoundAdmission::retireOpen941(const std::string& sid, const std::shared_ptr<OpenToken>& token, bool external) {
  if (external && token) token->MarkExternal();
  std::shared_ptr<FactorEntry> entry;
  std::shared_ptr<ruri::AdmissionAttempt> attempt;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = opens_.find(sid);
    const bool holds = it == opens_.end() ? token == nullptr : it->second == token;
    if (!holds) return false;
    if (external && it != opens_.end()) opens_.erase(it);
    if (auto p = pending_.find(sid); p != pending_.end()) entry = p->second;
    if (auto a = attempts_.find(sid); a != attempts_.end()) attempt = a->second;
    owned_.erase(sid);
    attempts_.erase(sid);
    deadlines_.erase(sid);
  }
  if (entry) entry->cancel();
  std::vector<std::shared_ptr<Completion>> completions;
  if (auto source = source_.lock()) completions = source->TakeCompletions(this, token, sid);
  if (attempt) attempt->Invalidate();
  for (const std::shared_ptr<Completion>& done : completions) {
    std::shared_ptr<HostContinuationImpl> continuation;
    {
      std::lock_guard<std::mutex> handle(done->handle_mu);
      continuation = done->handle.lock();
    }
    if (continuation) EndContinuation(*continuation);
    if (done->device) done->device->Close();
    if (done->timer) done->timer->Stop();
    if (done->attempt) done->attempt->Invalidate();
  }
  return true;
}

std::vector<std::shared_ptr<Completion>> AdmissionSourceImpl::TakeCompletions(const BoundAdmission* channel,
                                                                              const std::shared_ptr<OpenToken>& token,
                                                                              const std::string& sid) {
  std::vector<std::shared_ptr<Completion>> taken;
  std::lock_guard<std::mutex> guard(mu_);
  const auto mine = [&](const Completion& done) {
    return done.channel.lock().get() == channel && done.open941 == token && done.key.SID == sid;
  };
  for (auto it = prepared_.begin(); it != prepared_.end();) {
    if (!mine(*it->second)) {
      ++it;
      continue;
    }
    if (!it->second->retired.exchange(true)) taken.push_back(it->second);
    it = prepared_.erase(it);
  }
  for (auto it = completions_.begin(); it != completions_.end();) {
    if (!mine(*it->second)) {
      ++it;
      continue;
    }
    if (!it->second->retired.exchange(true)) taken.push_back(it->second);
    it = completions_.erase(it);
  }
  return taken;
}

void AdmissionSourceImpl::Expire(const std::shared_ptr<Completion>& completion) {
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = completions_.find(completion->key);
    if (it != completions_.end() && it->second == completion) {
      completions_.erase(it);
      held = true;
    }
  }
  if (!held) return;
  if (auto channel = completion->channel.lock()) (void)channel->retireOpen941(completion->key.SID, completion->open941, true);
}

std::size_t AdmissionSourceImpl::Completions() const {
  std::lock_guard<std::mutex> guard(mu_);
  return completions_.size();
}

std::size_t AdmissionSourceImpl::PreparedSessions() const {
  std::lock_guard<std::mutex> guard(mu_);
  return prepared_.size();
}

std::shared_ptr<ruri::PreparedAuthorizedSession> AdmissionSourceImpl::PreparedForTest(const std::string& sid) const {
  std::lock_guard<std::mutex> guard(mu_);
  for (const auto& [prepared, completion] : prepared_) {
    if (completion->key.SID == sid) return completion->prepared;
  }
  return nullptr;
}

std::optional<session::VerifiedLeaseContextV3> AdmissionSourceImpl::AdmittedLeaseForTest(const std::string& sid) const {
  std::lock_guard<std::mutex> guard(mu_);
  for (const auto& [prepared, completion] : prepared_) {
    if (completion->key.SID == sid) return completion->verified;
  }
  return std::nullopt;
}

}  // namespace kiv::p2p::hostchannel
