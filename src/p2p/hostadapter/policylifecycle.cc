// The session's exchanges with the service: bounded writes, signed requests and their results,
// expected frames, REQUIRED installs and pushes, password and metadata reports, the attach of a
// fresh channel and the return from OFF to REQUIRED.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/sync/select.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/policysession.h"

namespace kiv::p2p::hostadapter {

using namespace std::chrono_literals;
namespace control = ruzozarcontrolv1;

namespace {

constexpr Duration kStep = 30s;
constexpr Duration kWrite = 5s;

tl::unexpected<Error> Refused() { return Fail(ErrServerAgreementRequired()); }

bool IsFailure(const kiv::Status& s, std::string_view reason) {
  return !s && closedPolicyReason(s.error()) == reason;
}

}  // namespace

Time AtUnixSecond(std::uint64_t seconds) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > static_cast<std::uint64_t>(kLatest)) return Time::FromUnixSeconds(kLatest);
  return Time::FromUnixSeconds(static_cast<std::int64_t>(seconds));
}

Time PolicyControlSession::stepDeadline() const { return Now() + kStep; }

kiv::Status PolicyControlSession::write(Time deadline, std::string_view frame) {
  const Time now = Now();
  if (!ch_ || !life_ || !(now < deadline)) return Fail(policyFailure("server-expired"));
  auto bounded = WithTimeout(*life_, std::min(deadline, now + kWrite) - now);
  const Context& wctx = bounded.first;
  const Canceler& wcancel = bounded.second;
  sync::Signal written;
  std::thread watcher([&] {
    auto ready = sync::Select(wctx, {urgent_, written});
    if (ready && *ready == 0 && urgent_.TryReceive()) wcancel();
  });
  const kiv::Status wrote = ch_->Write(wctx, AsBytes(frame));
  written.Fire();
  watcher.join();
  const bool cut = wctx.Done();
  wcancel();
  if (!wrote) return Fail(policyFailure("disconnected"));
  if (cut || !(Now() < deadline)) return Fail(policyFailure("server-expired"));
  return Ok();
}

Result<control::SignedHostControlResult> PolicyControlSession::requestSigned(Time deadline,
                                                                             const policyRequest& request) {
  if (kiv::Status w = write(deadline, request.raw); !w) return Fail(w.error());
  auto raw = next(deadline);
  if (!raw) return Fail(raw.error());
  auto value = control::DecodeFor(*raw, frames_.channel);
  if (!value) return Fail(value.error());
  if (value->Kind() == control::kKindState) {
    if (kiv::Status pushed = acceptRequiredPush(*raw); !pushed) return Fail(pushed.error());
    return Fail(policyFailure("server-conflict"));
  }
  const std::string state = snapshot_ ? snapshot_->Value.State : std::string("required");
  policyFrames::Checked checked = frames_.result(*raw, state, request);
  if (!checked.err) return Fail(checked.err.error());
  lastFrame_ = Now();
  if (checked.result.Outcome != "stored") {
    if (checked.result.Outcome == "conflict" && request.kind == control::kKindPasswordObservation && !request.absent) {
      return Fail(policyFailure("generation-behind-server"));
    }
    return Fail(policyFailure("server-" + checked.result.Outcome));
  }
  return bodyOf<control::SignedHostControlResult>(*value);
}

Result<std::string> PolicyControlSession::step(std::string_view kind, Time deadline) {
  const Time until = kind == control::kKindReauthReady ? deadline : std::min(deadline, Now() + kStep);
  auto raw = next(until);
  if (!raw) return Fail(raw.error());
  auto value = control::DecodeFor(*raw, frames_.channel);
  if (!value) return Fail(value.error());
  if (value->Kind() == control::kKindState && kind != control::kKindState) {
    if (kiv::Status pushed = acceptRequiredPush(*raw); !pushed) return Fail(pushed.error());
    return Fail(policyFailure("server-conflict"));
  }
  if (value->Kind() == kind) return raw;
  return Refused();
}

kiv::Status PolicyControlSession::installRequired(const ruri::SignedPolicyStateSnapshot& snapshot) {
  if (snapshot.Value.State != "required") return Refused();
  if (kiv::Status s = c_.Store->InstallRequired(snapshot); !s) return s;
  snapshot_ = snapshot;
  frames_.a = snapshot.Value.AssociationGeneration;
  frames_.r = snapshot.Value.PolicyRevision;
  lastFrame_ = Now();
  publish();
  return Ok();
}

kiv::Status PolicyControlSession::awaitRequired(std::uint64_t association, std::uint64_t revision, Time deadline) {
  auto raw = next(deadline);
  if (!raw) return Fail(raw.error());
  auto snapshot = frames_.state(*raw, association, 0, nullptr);
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->Value.State != "required" || snapshot->Value.PolicyRevision < revision) return Refused();
  if (kiv::Status s = installRequired(*snapshot); !s) return s;
  if (snapshot->Value.PolicyRevision != revision) return Fail(policyFailure("server-conflict"));
  return Ok();
}

kiv::Status PolicyControlSession::acceptRequiredPush(std::string_view raw) {
  auto snapshot = frames_.state(raw, frames_.a, 0, nullptr);
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->Value.State != "required" || snapshot->Value.PolicyRevision <= frames_.r) return Refused();
  return installRequired(*snapshot);
}

kiv::Status PolicyControlSession::unsolicited(std::string_view raw) {
  if (kiv::Status s = acceptRequiredPush(raw); !s) return s;
  return observeSecret(true);
}

kiv::Status PolicyControlSession::observeSecret(bool tolerate) {
  const pairing::UnattendedSecretSnapshot secret = pairing::ObserveUnattendedSecret(c_.Secrets.get());
  if (secret.PasswordGeneration == 0 || secret.State == pairing::UnattendedSecretState::kUnavailable) return Ok();
  auto observed = frames_.observation(secret);
  if (!observed) return Fail(observed.error());
  auto result = requestSigned(stepDeadline(), observed->request);
  if (result) return Ok();
  if (tolerate && observed->request.absent && IsFailure(Fail(result.error()), "server-conflict")) return Ok();
  return Fail(result.error());
}

kiv::Status PolicyControlSession::metadata() {
  const ruri::PolicyAvailability availability = ServingAvailability();
  if (availability.Status != ruri::PolicyStatus::kReadyRequired && availability.Status != ruri::PolicyStatus::kReadyOff) {
    return Ok();
  }
  auto facts = c_.Metadata();
  if (!facts) return Fail(facts.error());
  auto request = frames_.metadata(availability, facts->HostOS, facts->HostName, facts->Targets);
  if (!request) return Fail(request.error());
  auto result = requestSigned(stepDeadline(), *request);
  if (!result) return Fail(result.error());
  return Ok();
}

kiv::Status PolicyControlSession::attach() {
  auto raw = next(stepDeadline());
  if (!raw) return Fail(raw.error());
  auto first = frames_.state(*raw, 0, 0, nullptr);
  if (!first) return Fail(first.error());
  lastFrame_ = Now();
  frames_.a = first->Value.AssociationGeneration;
  frames_.r = first->Value.PolicyRevision;
  snapshot_ = *first;
  if (first->Value.State == "required") {
    if (kiv::Status s = installRequired(*first); !s) return s;
    if (kiv::Status s = observeSecret(true); !s) {
      if (!IsFailure(s, "generation-behind-server")) return s;
      lastAction_ = OwnerResult("failed", "generation-behind-server");
    }
  } else if (first->Value.State == "effective-off") {
    kiv::Status s = canRepublish(*first) ? observeSecret(false) : autoTighten();
    if (!s) return s;
  } else {
    return Refused();
  }
  return metadata();
}

bool PolicyControlSession::canRepublish(const ruri::SignedPolicyStateSnapshot& snapshot) {
  const ruri::PolicyStateSnapshot& v = snapshot.Value;
  if (v.State != "effective-off") return false;
  const std::string digest = policyDigest(snapshot);
  if (digest.empty()) return false;
  const ruri::PolicyAvailability stored = c_.Store->Availability();
  if (stored.Status != ruri::PolicyStatus::kReadyOff || stored.StateDigest != digest) return false;
  const pairing::UnattendedSecretSnapshot secret = pairing::ObserveUnattendedSecret(c_.Secrets.get());
  if (secret.State != pairing::UnattendedSecretState::kPresent || secret.HostID != v.HostID || !v.PasswordGeneration ||
      !v.KdfSaltBase64 || *v.PasswordGeneration != secret.PasswordGeneration || *v.KdfSaltBase64 != secret.KDFSaltBase64) {
    return false;
  }
  if (provider_) {
    const ruri::PolicyAvailability served = provider_->Observe();
    if (served.Status != ruri::PolicyStatus::kReadyOff || served.StateDigest != digest) return false;
    if (installed_) return true;
  }
  const std::optional<std::string> confirmed = c_.Store->ConfirmedOffDigest();
  return confirmed && *confirmed == digest;
}

kiv::Status PolicyControlSession::tighten() {
  const pairing::UnattendedSecretSnapshot secret = pairing::ObserveUnattendedSecret(c_.Secrets.get());
  auto request = frames_.tighten(secret);
  if (!request) return Fail(request.error());
  const Time deadline = stepDeadline();
  auto result = requestSigned(deadline, *request);
  if (!result) return Fail(result.error());
  const Time until = std::min(AtUnixSecond(result->Value.ExpiresAt), deadline);
  if (kiv::Status s = awaitRequired(frames_.a, frames_.r + 1, until); !s) return s;
  return observeSecret(false);
}

kiv::Status PolicyControlSession::autoTighten() {
  if (!pairing::RevokeForRequired(c_.Secrets.get())) return Fail(policyFailure("secret-unavailable"));
  publish();
  return tighten();
}

}  // namespace kiv::p2p::hostadapter
