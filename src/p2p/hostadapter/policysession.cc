// The session's construction, its loop (dialling, back-off, attached idling, waiting for frames)
// and the status it publishes.
#include "p2p/hostadapter/policysession.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/sync/select.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/management.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/policystate.h"

namespace kiv::p2p::hostadapter {

using namespace std::chrono_literals;

namespace {

constexpr Duration kLife = 600s;
constexpr Duration kSilence = 120s;
constexpr Duration kTick = 10ms;
constexpr Duration kFirstDelay = 1s;
constexpr Duration kLongestDelay = 30s;
// How many of the loop's latest moves LoopTrace keeps.
constexpr std::size_t kTraceKept = 1024;

// Marks an error as a policy failure; its text is the owner's reason.
struct PolicyFailureMark {
  std::string reason;
};

}  // namespace

std::string_view PolicyLoopStateName(PolicyLoopState s) {
  switch (s) {
    case PolicyLoopState::kCreated: return "created";
    case PolicyLoopState::kDialling: return "dialling";
    case PolicyLoopState::kAttaching: return "attaching";
    case PolicyLoopState::kAttached: return "attached";
    case PolicyLoopState::kDisconnected: return "disconnected";
    case PolicyLoopState::kBackingOff: return "backing-off";
    case PolicyLoopState::kEnded: return "ended";
  }
  return "unknown";
}

std::optional<PolicyLoopState> NextPolicyLoopState(PolicyLoopState from, PolicyLoopEvent event) {
  using S = PolicyLoopState;
  using E = PolicyLoopEvent;
  switch (from) {
    case S::kCreated:
      if (event == E::kRun) return S::kDialling;
      break;
    case S::kDialling:
      if (event == E::kDialled) return S::kAttaching;
      if (event == E::kDialFailed) return S::kDisconnected;
      break;
    case S::kAttaching:
      if (event == E::kAttachDone) return S::kAttached;
      if (event == E::kAttachFailed) return S::kDisconnected;
      break;
    case S::kAttached:
      if (event == E::kIdleEnded) return S::kDisconnected;
      break;
    case S::kDisconnected:
      if (event == E::kBackOff) return S::kBackingOff;
      if (event == E::kEnd) return S::kEnded;
      break;
    case S::kBackingOff:
      if (event == E::kWaited) return S::kDialling;
      if (event == E::kEnd) return S::kEnded;
      break;
    case S::kEnded:
      break;
  }
  return std::nullopt;
}

Error policyFailure(std::string_view reason) {
  return Error::New(std::string(reason)).WithPayload(PolicyFailureMark{std::string(reason)});
}

std::string closedPolicyReason(const Error& err) {
  if (const PolicyFailureMark* mark = As<PolicyFailureMark>(err)) return mark->reason;
  if (Is(err, ruri::ErrPolicyRelaxationExpired())) return "server-expired";
  if (Is(err, Canceled())) return "disconnected";
  return "verification-failed";
}

std::string policyDigest(const ruri::SignedPolicyStateSnapshot& snapshot) {
  auto digest = ruri::PolicyStateDigestText(snapshot.Value);
  return digest ? *digest : std::string();
}

ownerauth::Event OwnerResult(std::string_view outcome, std::string_view reason) {
  ownerauth::Event e;
  e.V = 1;
  e.Type = "owner-action-result";
  e.Outcome = std::string(outcome);
  e.Reason = std::string(reason);
  return e;
}

Result<std::shared_ptr<PolicyControlSession>> NewPolicyControlSession(PolicyControlConfig config) {
  const auto refused = [] { return Fail(ErrServerAgreementRequired()); };
  if (!config.Dialer || !config.Store || !config.Secrets || !config.PolicyVerifier ||
      config.HostPriv.size() != crypto::kEd25519SecretKeySize || config.FrameKeys.empty() ||
      config.PolicyKeys.empty() || !config.Metadata) {
    return refused();
  }
  // The key regenerated from its seed must be the whole key.
  if (!crypto::Ed25519FromSecretKey(config.HostPriv)) return refused();
  KeyTable frame_keys, policy_keys;
  for (auto [from, to] : {std::pair{&config.FrameKeys, &frame_keys}, std::pair{&config.PolicyKeys, &policy_keys}}) {
    for (const auto& [kid, key] : *from) {
      if (kid.empty() || key.size() != crypto::kEd25519PublicKeySize) return refused();
      to->emplace(kid, Bytes(key.begin(), key.end()));
    }
  }
  config.FrameKeys = std::move(frame_keys);
  config.PolicyKeys = std::move(policy_keys);
  config.HostPriv = config.HostPriv.Clone();
  if (!config.Wait) {
    config.Wait = [](const Context& ctx, Duration d) { return ctx.Sleep(d); };
  }
  return std::shared_ptr<PolicyControlSession>(new PolicyControlSession(std::move(config)));
}

PolicyControlSession::PolicyControlSession(PolicyControlConfig c) : c_(std::move(c)) {
  status_ = OwnerResult("refused", "disconnected");
}

PolicyControlSession::~PolicyControlSession() {
  if (reader_task_.joinable()) {
    if (cancel_) (*cancel_)();
    if (ch_) ch_->Close();
    reader_task_.join();
  }
}

Time PolicyControlSession::Now() const {
  if (c_.Now) return c_.Now();
  if (ctx_) return ctx_->clock().Now();
  return SystemClock().Now();
}

Result<std::string> PolicyControlSession::NextRandom() const { return c_.RandomID ? c_.RandomID() : randomID(); }

void PolicyControlSession::Enter(PolicyLoopEvent event) {
  const std::optional<PolicyLoopState> to = NextPolicyLoopState(loop_state_.load(), event);
  if (!to) std::abort();
  loop_state_.store(*to);
  std::lock_guard lock(trace_mu_);
  // Only the latest moves are kept: a service that keeps dropping the channel must not make
  // the record grow for as long as the process runs.
  if (trace_.size() >= kTraceKept) trace_.erase(trace_.begin());
  trace_.push_back(*to);
}

std::vector<PolicyLoopState> PolicyControlSession::LoopTrace() const {
  std::lock_guard lock(trace_mu_);
  return trace_;
}

// ---- Calls from other tasks ----

kiv::Status PolicyControlSession::SetServing(std::shared_ptr<ruri::PolicyProvider> provider) {
  if (!provider) return Fail(ErrServerAgreementRequired());
  auto reply = std::make_shared<sync::BoundedQueue<kiv::Status>>(1);
  if (!serving_.Send(Context::Background(), servingCommand{std::move(provider), reply})) {
    return Fail(ErrServerAgreementRequired());
  }
  auto ready = sync::Select(Context::Background(), {*reply, done_});
  if (auto got = reply->TryReceive()) return *got;
  (void)ready;
  return Fail(ErrServerAgreementRequired());
}

ownerauth::Event PolicyControlSession::Status() {
  std::lock_guard lock(published_mu_);
  ownerauth::Event copy = status_;
  // Fresh storage for the texts a caller may keep.
  if (copy.Outcome) copy.Outcome = std::string(copy.Outcome->data(), copy.Outcome->size());
  if (copy.Reason) copy.Reason = std::string(copy.Reason->data(), copy.Reason->size());
  if (copy.PolicyState) copy.PolicyState = std::string(copy.PolicyState->data(), copy.PolicyState->size());
  return copy;
}

std::string PolicyControlSession::AttachedDigest() const {
  std::lock_guard lock(published_mu_);
  return attachedDigest_;
}

ownerauth::Event PolicyControlSession::HandleOwnerAction(const Context& ctx, std::string_view action,
                                                         const Progress& progress) {
  if (action == "status") return Status();
  const bool require = action == "require";
  if (require) urgent_.TrySend(true);
  auto reply = std::make_shared<sync::BoundedQueue<ownerauth::Event>>(1);
  if (!actions_.Send(ctx, ownerAction{ctx, std::string(action), progress, reply})) {
    if (require) urgent_.TryReceive();
    return OwnerResult("refused", "disconnected");
  }
  // Taken: the caller's context no longer counts.
  (void)sync::Select(Context::Background(), {*reply, done_});
  if (auto got = reply->TryReceive()) return std::move(*got);
  return OwnerResult("failed", "disconnected");
}

// ---- The loop ----

kiv::Status PolicyControlSession::Run(const Context& run_ctx) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return Fail(ErrServerAgreementRequired());
  ctx_ = run_ctx;
  Enter(PolicyLoopEvent::kRun);
  Duration delay = kFirstDelay;
  kiv::Status out = Ok();
  for (;;) {
    if (!dial()) {
      Enter(PolicyLoopEvent::kDialFailed);
    } else {
      Enter(PolicyLoopEvent::kDialled);
      if (!attach()) {
        Enter(PolicyLoopEvent::kAttachFailed);
      } else {
        Enter(PolicyLoopEvent::kAttachDone);
        attached_ = true;
        publish();
        ready();
        (void)idle();
        Enter(PolicyLoopEvent::kIdleEnded);
        delay = kFirstDelay;
      }
    }
    disconnectChannel();
    if (auto waiting = actions_.TryReceive()) {
      respondOffline(std::move(*waiting));
    } else {
      publish();
    }
    if (ctx_->Done()) break;
    Enter(PolicyLoopEvent::kBackOff);
    if (kiv::Status waited = backoff(delay); !waited) {
      out = waited;
      break;
    }
    Enter(PolicyLoopEvent::kWaited);
    delay = std::min(2 * delay, kLongestDelay);
  }
  if (out) out = ctx_->Check();
  Enter(PolicyLoopEvent::kEnd);
  closeChannel();
  actions_.Close();
  serving_.Close();
  done_.Fire();
  return out;
}

void PolicyControlSession::HandleServing() {
  auto cmd = serving_.TryReceive();
  if (!cmd) return;
  if (provider_) {
    cmd->reply->TrySend(Fail(ErrServerAgreementRequired()));
    return;
  }
  provider_ = std::move(cmd->provider);
  cmd->reply->TrySend(Ok());
  publish();
}

kiv::Status PolicyControlSession::dial() {
  auto [life, cancel] = WithTimeout(*ctx_, kLife);
  life_ = life;
  cancel_.emplace(std::move(cancel));
  startedAt_ = Now();
  sync::Rendezvous<result> results;
  std::thread task([&results, dialer = c_.Dialer, life = *life_] {
    result r;
    auto got = dialer->DialControlDuplex(life);
    if (got) {
      r.ch = std::shared_ptr<hostchannel::ControlDuplex>(std::move(*got));
    } else {
      r.e = Fail(got.error());
    }
    auto ch = r.ch;
    if (!results.Send(life, std::move(r)) && ch) ch->Close();
  });
  std::optional<result> got;
  kiv::Status ended = Ok();
  while (!got) {
    auto ready = sync::Select(*life_, {results, actions_, serving_});
    if (!ready) {
      ended = Fail(ready.error());
      break;
    }
    if (*ready == 0) {
      got = results.TryReceive();
    } else if (*ready == 1) {
      if (auto a = actions_.TryReceive()) respondOffline(std::move(*a));
    } else {
      HandleServing();
    }
  }
  if (!got) (*cancel_)();
  task.join();
  if (!ended) return ended;
  if (!got->e) {
    (*cancel_)();
    return got->e;
  }
  if (!got->ch) {
    (*cancel_)();
    return Fail(ErrServerAgreementRequired());
  }
  ch_ = std::move(got->ch);
  reader_ = std::make_shared<sync::Rendezvous<policyRead>>();
  lastFrame_ = Now();
  const Bytes pub = [&] {
    const ByteView v = c_.HostPriv.View();
    return Bytes(v.begin() + crypto::kEd25519SeedSize, v.end());
  }();
  frames_ = policyFrames{};
  frames_.host = pairing::DeriveHostID(pub);
  frames_.channel = ch_->ChannelID();
  frames_.priv = std::make_shared<const Secret>(c_.HostPriv.Clone());
  frames_.frameKeys = c_.FrameKeys;
  frames_.policyKeys = c_.PolicyKeys;
  frames_.verifier = c_.PolicyVerifier;
  frames_.urls = c_.AuthorizationURLs;
  frames_.now = [this] { return Now().UnixSeconds(); };
  frames_.random_id = c_.RandomID;
  if (ch_->HostID() != frames_.host) {
    ch_->Close();
    ch_.reset();
    (*cancel_)();
    return Fail(ErrServerAgreementRequired());
  }
  reader_task_ = std::thread([ch = ch_, reader = reader_, life = *life_] {
    for (;;) {
      policyRead read;
      auto got = ch->Read(life);
      const bool failed = !got;
      if (failed) {
        read.err = Fail(got.error());
      } else {
        read.raw.assign(reinterpret_cast<const char*>(got->data()), got->size());
      }
      if (!reader->Send(life, std::move(read)) || failed) return;
    }
  });
  return Ok();
}

kiv::Status PolicyControlSession::backoff(Duration delay) {
  auto [child, cancel] = WithCancel(*ctx_);
  sync::BoundedQueue<kiv::Status> waited(1);
  std::thread task([&, child = child] { waited.TrySend(c_.Wait(child, delay)); });
  kiv::Status out = Ok();
  for (;;) {
    // The wait's end comes first, so that owner actions arriving without pause cannot hold it up.
    auto ready = sync::Select(*ctx_, {waited, serving_, actions_});
    if (!ready) {
      out = Fail(ready.error());
      break;
    }
    if (*ready == 0) {
      out = *waited.TryReceive();
      break;
    }
    if (*ready == 1) {
      HandleServing();
    } else if (auto a = actions_.TryReceive()) {
      respondOffline(std::move(*a));
    }
  }
  cancel();
  task.join();
  return out;
}

kiv::Status PolicyControlSession::idle() {
  // The tick runs on time however busy the other cases keep the loop (a stream of owner actions
  // must not keep an expired channel alive or the OFF watch from running).
  Time next_tick = Now() + kTick;
  for (;;) {
    const Duration until_tick = std::max(Duration(0), next_tick - Now());
    auto ready = sync::Select(*life_, {*reader_, actions_, serving_, sync::Case::After(until_tick)});
    if (!ready) return Fail(ready.error());
    switch (*ready) {
      case 0: {
        auto read = reader_->TryReceive();
        if (!read) break;
        if (!read->err) return read->err;
        if (kiv::Status s = unsolicited(read->raw); !s) return s;
        publish();
        break;
      }
      case 1: {
        auto a = actions_.TryReceive();
        if (!a) break;
        if (a->action == "require") urgent_.TryReceive();
        ownerActive_ = true;
        ownerauth::Event out = action(*a);
        ownerActive_ = false;
        // The password goes to the owner only; a copy kept for the status and dropped would
        // leave it behind in freed memory.
        std::optional<std::string> password = std::move(out.Password);
        out.Password.reset();
        lastAction_ = out;
        lastAction_.AuthorizationURL.reset();
        out.Password = std::move(password);
        a->reply->TrySend(std::move(out));
        publish();
        if (!ch_) return Fail(policyFailure("disconnected"));
        break;
      }
      case 2:
        HandleServing();
        break;
      default:
        break;
    }
    if (!(Now() < next_tick)) {
      next_tick = Now() + kTick;
      if (kiv::Status s = watchOff(); !s) return s;
      if (expired()) return Fail(policyFailure("disconnected"));
    }
  }
}

bool PolicyControlSession::expired() const {
  const Time now = Now();
  return now - startedAt_ >= kLife || now - lastFrame_ >= kSilence;
}

Result<std::string> PolicyControlSession::next(Time deadline) {
  for (;;) {
    const Time now = Now();
    if (!(now < deadline) || expired()) return Fail(policyFailure("server-expired"));
    if (!reader_ || !life_) return Fail(policyFailure("disconnected"));
    const Duration wait = std::min(kTick, deadline - now);
    auto ready = sync::Select(*life_, {*reader_, serving_, actions_, sync::Case::After(wait)});
    if (!ready) return Fail(ready.error());
    if (*ready == 0) {
      auto read = reader_->TryReceive();
      if (!read) continue;
      if (!read->err) return Fail(policyFailure("disconnected"));
      if (Now() < deadline) return std::move(read->raw);
      return Fail(policyFailure("server-expired"));
    }
    if (*ready == 1) {
      HandleServing();
      continue;
    }
    if (*ready == 2) {
      auto a = actions_.TryReceive();
      if (!a) continue;
      if (!ownerActive_ && a->action == "require") {
        urgent_.TryReceive();
        ownerauth::Event out = pairing::Clear(c_.Secrets.get()) ? OwnerResult("done-local", "")
                                                                 : OwnerResult("failed", "secret-unavailable");
        lastAction_ = out;
        publish();
        a->reply->TrySend(std::move(out));
        return Fail(policyFailure("disconnected"));
      }
      a->reply->TrySend(OwnerResult("refused", "busy"));
      continue;
    }
    // A tick: check the deadline and the channel's age again.
  }
}

void PolicyControlSession::respondOffline(ownerAction a) {
  if (a.action == "require") {
    urgent_.TryReceive();
    a.reply->TrySend(require(a));
  } else {
    a.reply->TrySend(OwnerResult("refused", "offline"));
  }
  publish();
}

void PolicyControlSession::ready() {
  std::call_once(readyOnce_, [this] {
    if (c_.OnReady) c_.OnReady(Ok());
  });
}

void PolicyControlSession::disconnectChannel() {
  if (ch_) ch_->Close();
  if (cancel_) (*cancel_)();
  if (reader_task_.joinable()) reader_task_.join();
  ch_.reset();
  reader_.reset();
  snapshot_.reset();
  attached_ = false;
}

void PolicyControlSession::closeChannel() {
  disconnectChannel();
  publish();
}

ruri::PolicyAvailability PolicyControlSession::ServingAvailability() {
  return provider_ ? provider_->Observe() : c_.Store->Availability();
}

std::string PolicyStatusText(const ruri::PolicyAvailability& availability,
                             const pairing::UnattendedSecretSnapshot& secret, bool attached,
                             std::string_view delivered,
                             const std::function<std::optional<std::string>()>& confirmed_off) {
  std::string text = std::string(ruri::PolicyStatusWord(availability.Status)) + "; secret=" +
                     std::string(pairing::UnattendedSecretStateName(secret.State)) +
                     "; generation=" + std::to_string(secret.PasswordGeneration) +
                     "; attached=" + (attached ? "true" : "false");
  if (availability.Status == ruri::PolicyStatus::kReadyOff && delivered != availability.StateDigest) {
    const std::optional<std::string> confirmed = confirmed_off ? confirmed_off() : std::nullopt;
    if (confirmed && *confirmed == availability.StateDigest) {
      text += "; off-delivery=unconfirmed; if you do not have this password, rotate";
    }
  }
  return text;
}

void PolicyControlSession::publish() {
  const ruri::PolicyAvailability availability = ServingAvailability();
  ownerauth::Event event = lastAction_.Outcome ? lastAction_ : OwnerResult("done", "");
  const pairing::UnattendedSecretSnapshot secret = pairing::ObserveUnattendedSecret(c_.Secrets.get());
  std::string text = PolicyStatusText(availability, secret, attached_, deliveredDigest_,
                                      [this] { return c_.Store->ConfirmedOffDigest(); });
  std::string digest = attached_ && snapshot_ ? policyDigest(*snapshot_) : std::string();
  event.PolicyState = std::move(text);
  std::lock_guard lock(published_mu_);
  status_ = std::move(event);
  attachedDigest_ = std::move(digest);
}

}  // namespace kiv::p2p::hostadapter
