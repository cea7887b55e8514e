#include "p2p/hostchannel/admission_source.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostactivation/observation.h"
#include "p2p/hostchannel/channel.h"
#include "p2p/pairing/code.h"

namespace kiv::p2p::hostchannel {
namespace {

Error Refused() { return ruri::ErrAdmissionRefused(); }

bool ConsistentKey(const Secret& key) {
  if (key.size() != crypto::kEd25519SecretKeySize) return false;
  auto seed = crypto::Ed25519SeedOf(key);
  if (!seed) return false;
  auto pair = crypto::Ed25519FromSeed(*seed);
  if (!pair) return false;
  const ByteView whole = key.View();
  const ByteView derived = pair->secret_key.View();
  return derived.size() == whole.size() && std::equal(whole.begin(), whole.end(), derived.begin());
}

}  // namespace

std::string PlaceholderLeaseDigest() { return encoding::Base64UrlEncode(Bytes(32, std::byte{0})); }

bool matchesLocal(const session::SessionAuthorization& a, const AdmissionObservation& o) {
  if (std::find(o.Targets.begin(), o.Targets.end(), a.Target) == o.Targets.end()) return false;
  if (a.Sid != o.SID || a.HostId != o.HostID) return false;
  if (a.AssociationGeneration != o.AssociationGeneration || a.PolicyRevision != o.PolicyRevision) return false;
  if (a.TwoFactorRequired != o.TwoFactorRequired || a.SecondFactor != o.SecondFactor) return false;
  const std::uint64_t generation = a.PasswordGeneration.has_value() ? a.PasswordGeneration.value() : 0;
  const std::string salt = a.KdfSaltBase64.has_value() ? a.KdfSaltBase64.value() : std::string();
  return generation == o.PasswordGeneration && salt == o.KDFSaltBase64;
}

// ---- the source ----

AdmissionSourceImpl::AdmissionSourceImpl(AdmissionConfig c, std::string host_id)
    : c_(std::move(c)), host_id_(std::move(host_id)) {}

Result<std::shared_ptr<AdmissionSourceImpl>> AdmissionSourceImpl::New(const AdmissionConfig& config) {
  const bool present = config.HostPriv.size() == crypto::kEd25519SecretKeySize && config.LeaseVerifier.has_value() &&
                       config.LeaseVerifier->Epochs != nullptr && config.Policy && config.Targets &&
                       config.Activation && config.Secrets && config.Budget && config.Display && config.Now &&
                       !config.FramePins.issuer().empty() && !config.HostSessionGeneration.empty();
  if (!present || !ConsistentKey(config.HostPriv.secret())) return Fail(Refused());
  // The copy clones the key; the verifier's keys are copied, its epoch guard stays shared.
  AdmissionConfig own = config;
  const ByteView whole = own.HostPriv.View();
  const std::string host_id = pairing::DeriveHostID(whole.subspan(crypto::kEd25519SeedSize));
  std::shared_ptr<AdmissionSourceImpl> source(new AdmissionSourceImpl(std::move(own), host_id));

  auto observed = source->observe("");
  if (!observed) return Fail(observed.error());
  if (observed->EnabledTargets.Endpoints.empty()) return Fail(Refused());
  auto snapshot = source->authority(observed->EnabledTargets.Endpoints.begin()->first, PlaceholderLeaseDigest(),
                                    *observed);
  if (!snapshot) return Fail(snapshot.error());
  auto owner = ruri::NewAdmissionAuthorityOwner(*snapshot);
  if (!owner) return Fail(owner.error());
  source->owner_ = std::move(*owner);
  if (!source->c_.Policy->SetAdmissionAuthorityOwner(source->owner_)) return Fail(Refused());
  if (!source->c_.Targets->SetAdmissionAuthorityOwner(source->owner_)) return Fail(Refused());
  if (!source->c_.Secrets->SetLifecycle(source->owner_)) return Fail(Refused());
  return source;
}

Status AdmissionSourceImpl::HandleHostFrame(const Context&, std::string_view,
                                            const std::function<Status(std::string_view)>&) {
  return Fail(Refused());
}

Result<AdmissionObservation> AdmissionSourceImpl::observe(const std::string& sid) const {
  hostactivation::Store& store = *c_.Activation;
  if (store.Observe() != hostactivation::kObservedActivated) return Fail(Refused());
  auto local = store.Snapshot();
  if (!local || !local->Server || local->Server->HighWater.Status != "current") return Fail(Refused());
  // The newest local record must itself be the activated one.
  const json::Value* state = local->LastRecord.Signed("state");
  if (state == nullptr || state->if_string() == nullptr || *state->if_string() != "activated") {
    return Fail(Refused());
  }
  AdmissionObservation o;
  o.Activation = {local->HighWater, local->Server->HighWater};

  o.Policy = c_.Policy->Observe();
  const ruri::PolicyResolution resolved = ruri::ResolvePolicy(o.Policy, o.Policy);
  if (!resolved.Ready || (resolved.Code != "REQUIRED" && resolved.Code != "OFF") || !o.Policy.Snapshot) {
    return Fail(Refused());
  }
  o.EnabledTargets = c_.Targets->Snapshot();
  const ruri::PolicyStateSnapshot& policy = o.Policy.Snapshot->Value;
  if (policy.HostID != host_id_) return Fail(Refused());

  o.SID = sid;
  o.HostID = host_id_;
  for (const auto& [name, endpoint] : o.EnabledTargets.Endpoints) o.Targets.push_back(name);
  o.AssociationGeneration = policy.AssociationGeneration;
  o.PolicyRevision = policy.PolicyRevision;
  o.TwoFactorRequired = policy.TwoFactorRequired;
  o.SecondFactor = policy.SecondFactor;
  if (o.TwoFactorRequired) return o;

  o.Secret = c_.Secrets->ObserveUnattendedSecret();
  if (!policy.PasswordGeneration || !policy.KdfSaltBase64) return Fail(Refused());
  if (o.Secret.State != pairing::UnattendedSecretState::kPresent || o.Secret.HostID != host_id_ ||
      o.Secret.Token.empty() || o.Secret.PasswordGeneration != *policy.PasswordGeneration ||
      o.Secret.KDFSaltBase64 != *policy.KdfSaltBase64) {
    return Fail(Refused());
  }
  o.PasswordGeneration = o.Secret.PasswordGeneration;
  o.KDFSaltBase64 = o.Secret.KDFSaltBase64;
  return o;
}

Result<AdmissionAuthoritySnapshot> AdmissionSourceImpl::authority(const std::string& target,
                                                                  const std::string& lease_digest,
                                                                  const AdmissionObservation& o) const {
  auto endpoint = o.EnabledTargets.Endpoints.find(target);
  if (endpoint == o.EnabledTargets.Endpoints.end()) return Fail(Refused());
  AdmissionAuthoritySnapshot s;
  s.AssociationGeneration = o.AssociationGeneration;
  s.PolicyRevision = o.PolicyRevision;
  s.PolicyObservationGeneration = o.Policy.ProcessObservationGeneration;
  s.TargetSnapshotVersion = o.EnabledTargets.Version;
  s.HostSessionGeneration = c_.HostSessionGeneration;
  s.Endpoint = endpoint->second;
  s.LeaseAuthorizationDigest = lease_digest;
  s.FactorPurpose = std::string(o.TwoFactorRequired ? kFactorPurposeRequired : kFactorPurposeUnattended);
  s.PasswordGeneration = o.PasswordGeneration;
  s.UnattendedSecretToken = o.TwoFactorRequired ? std::string() : o.Secret.Token;
  return s;
}

std::shared_ptr<BoundAdmission> AdmissionSourceImpl::CurrentBinding() const {
  std::lock_guard<std::mutex> guard(mu_);
  return channel_;
}

std::shared_ptr<hostadapter::Admission> AdmissionSourceImpl::BindHostRegistration(
    const Context& channel_ctx, SendFunc send, const HostRegistration& registration) {
  std::lock_guard<std::mutex> binding(bind_mu_);
  std::shared_ptr<BoundAdmission> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(mu_);
    generation = ++generation_;
    current_.store(generation);
    previous = std::move(channel_);
    channel_.reset();
  }
  if (previous) {
    previous->MarkOpensExternal();
    previous->cancel_();
    previous->WaitDone();
  }
  owner_->Invalidate();
  // Read before anything is observed: a withdrawal while the binding observes (a revoked secret,
  // a changed policy) makes the publication below fail instead of being overwritten by it.
  const ruri::AdmissionTicket ticket = owner_->Ticket();

  auto observed = observe("");
  if (!observed || observed->EnabledTargets.Endpoints.empty()) return nullptr;
  auto snapshot = authority(observed->EnabledTargets.Endpoints.begin()->first, PlaceholderLeaseDigest(), *observed);
  if (!snapshot) return nullptr;

  std::shared_ptr<BoundAdmission> bound(
      new BoundAdmission(WithCancel(channel_ctx), generation, registration, std::move(send)));
  bound->source_ = weak_from_this();
  // The owner withdraws its authority as the served identity changes, under the store's lock; the
  // store runs the retirement effects once that lock is released.
  std::weak_ptr<ruri::AdmissionAuthorityOwner> owner = owner_;
  auto subscribed = c_.Activation->SubscribeServing(
      [owner] {
        std::vector<hostactivation::ServingEffect> effects;
        if (auto o = owner.lock()) effects = o->MarkRetired();
        return effects;
      },
      observed->Activation);
  if (!subscribed) {
    bound->cancel_();
    bound->Teardown();
    bound->done_->Mark();
    return nullptr;
  }
  bound->store_ = c_.Activation;
  bound->subscription_ = *subscribed;
  // The identity may have changed between the observation and the subscription: publish only
  // while it is still the one observed.
  const Status published = bound->subscription_->WithServingSnapshot(
      [&](const hostactivation::LocalSnapshot&) -> Status {
        auto published = owner_->PublishWithTicket(*snapshot, ticket);
        if (!published) return Fail(published.error());
        return Ok();
      },
      observed->Activation);
  if (!published) {
    owner_->Invalidate();
    bound->cancel_();
    bound->Teardown();
    bound->done_->Mark();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    channel_ = bound;
  }
  // The task lets go of the binding before it marks it done: whoever waited for that (the channel's
  // waiter, the next binding) may then tear down at once what the binding refers to.
  std::thread([bound, done = bound->done_]() mutable {
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      (void)bound->ctx_.Wait(lock, cv, [] { return false; });
    }
    bound->Teardown();
    bound.reset();
    done->Mark();
  }).detach();
  return bound;
}

// ---- one binding ----

BoundAdmission::BoundAdmission(std::pair<Context, Canceler> child, std::uint64_t generation,
                               const HostRegistration& registration, SendFunc send)
    : stream_support_(registration.streamSupport),
      generation_(generation),
      host_(registration.snapshot),
      info_(registration.info),
      send_(std::move(send)),
      ctx_(std::move(child.first)),
      cancel_(std::move(child.second)) {}

BoundAdmission::~BoundAdmission() = default;

void BoundAdmission::MarkOpensExternal() {
  std::map<std::string, std::shared_ptr<OpenToken>> opens;
  {
    std::lock_guard<std::mutex> guard(mu_);
    opens = opens_;
  }
  for (auto& [sid, token] : opens) token->MarkExternal();
}

void BoundAdmission::Teardown() {
  MarkOpensExternal();
  std::shared_ptr<hostactivation::ServingSubscription> subscription;
  std::vector<std::shared_ptr<FactorEntry>> pending;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (torn_down_) return;
    torn_down_ = true;
    subscription = std::move(subscription_);
    // The tokens stay, marked external: an open still in progress retires its own state with them.
    for (auto& [sid, entry] : pending_) pending.push_back(entry);
  }
  // The opens still in progress end; their own exit steps remove them.
  for (const auto& entry : pending) entry->cancel();
  // Continuations end with the binding; a never-started one has no task to see it.
  std::vector<std::shared_ptr<HostContinuationImpl>> handles;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto& [key, continuation] : handles_) handles.push_back(continuation);
  }
  for (const auto& continuation : handles) EndContinuation(*continuation);
  // The sessions admitted on this binding retire with it: their source records, timers and device
  // admissions must not outlive the channel that owns them.
  std::vector<std::string> admitted;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& [sid, attempt] : attempts_) admitted.push_back(sid);
    for (const auto& [sid, deadline] : deadlines_) {
      if (attempts_.count(sid) == 0) admitted.push_back(sid);
    }
  }
  for (const std::string& sid : admitted) retire(sid);
  if (subscription) subscription->Unsubscribe();
}

void BoundAdmission::DoneState::Mark() {
  {
    std::lock_guard<std::mutex> guard(mu);
    done = true;
  }
  cv.notify_all();
}

bool BoundAdmission::Done() const {
  std::lock_guard<std::mutex> guard(done_->mu);
  return done_->done;
}

void BoundAdmission::WaitDone() {
  std::unique_lock<std::mutex> lock(done_->mu);
  done_->cv.wait(lock, [this] { return done_->done; });
}

void BoundAdmission::ConfigureContinuationLifetimeV3(LifetimeHook lifetime, FatalHook fatal) {
  std::lock_guard<std::mutex> guard(mu_);
  lifetime_ = std::move(lifetime);
  fatal_ = std::move(fatal);
}

void BoundAdmission::InstallRefusalHooks(CaptureHook capture, SendRefusalHook send) {
  std::lock_guard<std::mutex> guard(mu_);
  capture_ = std::move(capture);
  refuse_ = std::move(send);
}

}  // namespace kiv::p2p::hostchannel
