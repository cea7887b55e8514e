// The owner's actions on the session: require, off and rotate, the off ceremony that walks the
// policy through a prepared and an effective OFF, and the watch that drops an OFF no longer in
// force on the serving side.
#include <algorithm>
#include <chrono>

#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/policysession.h"
#include "p2p/ruri/relaxation.h"

namespace kiv::p2p::hostadapter {

using namespace std::chrono_literals;
namespace control = ruzozarcontrolv1;

namespace {

constexpr Duration kStep = 30s;

tl::unexpected<Error> Refused() { return Fail(ErrServerAgreementRequired()); }

}  // namespace

ownerauth::Event PolicyControlSession::action(const ownerAction& a) {
  const pairing::UnattendedSecretSnapshot secret = pairing::ObserveUnattendedSecret(c_.Secrets.get());
  const bool unavailable = secret.State == pairing::UnattendedSecretState::kUnavailable;
  const bool held = attached_ && snapshot_.has_value();
  if (a.action == "off") {
    if (unavailable) return OwnerResult("refused", "secret-unavailable");
    if (!held) return OwnerResult("refused", "offline");
    if (snapshot_->Value.State == "required" && c_.Store->Availability().Status == ruri::PolicyStatus::kReadyRequired) {
      return off(a, false);
    }
    return OwnerResult("refused", "not-required");
  }
  if (a.action == "rotate") {
    if (unavailable) return OwnerResult("refused", "secret-unavailable");
    if (!held) return OwnerResult("refused", "offline");
    if (snapshot_->Value.State == "effective-off" && canRepublish(*snapshot_)) return rotate(a);
    return OwnerResult("refused", "not-off");
  }
  if (a.action == "require") return require(a);
  return OwnerResult("refused", "bad-request");
}

ownerauth::Event PolicyControlSession::require(const ownerAction&) {
  if (!pairing::Clear(c_.Secrets.get())) return OwnerResult("failed", "secret-unavailable");
  if (ch_ && attached_ && snapshot_) {
    publish();
    const kiv::Status told = snapshot_->Value.State == "required" ? observeSecret(false) : tighten();
    if (!told) {
      closeChannel();
      return OwnerResult("failed", closedPolicyReason(told.error()));
    }
    return OwnerResult("done", "");
  }
  return OwnerResult("done-local", "");
}

ownerauth::Event PolicyControlSession::off(const ownerAction& a, bool rotate) {
  if (a.ctx.Done()) return OwnerResult("failed", "disconnected");
  auto password = rotate ? c_.Secrets->Rotate() : c_.Secrets->Set();
  if (!password) return OwnerResult("failed", "secret-unavailable");
  if (kiv::Status s = ceremony(a); !s) {
    closeChannel();
    return OwnerResult("failed", closedPolicyReason(s.error()));
  }
  if (a.ctx.Done()) return OwnerResult("failed", "disconnected");
  ownerauth::Event out = OwnerResult("done", "");
  out.Password = std::string(password->view());
  if (snapshot_) deliveredDigest_ = policyDigest(*snapshot_);
  return out;
}

ownerauth::Event PolicyControlSession::rotate(const ownerAction& a) {
  ownerauth::Event required = require(a);
  if (required.Outcome != "done") return required;
  return off(a, true);
}

kiv::Status PolicyControlSession::offState(
    std::string_view raw, std::string_view state, std::uint64_t revision,
    const std::function<kiv::Status(const ruri::SignedPolicyStateSnapshot&)>& apply) {
  auto snapshot = frames_.state(raw, frames_.a, 0, nullptr);
  if (!snapshot) return Fail(snapshot.error());
  if (snapshot->Value.State == "required" && snapshot->Value.PolicyRevision > frames_.r) {
    if (kiv::Status s = installRequired(*snapshot); !s) return s;
    return Fail(policyFailure("server-conflict"));
  }
  if (snapshot->Value.State != state || snapshot->Value.PolicyRevision != revision) return Refused();
  if (kiv::Status s = apply(*snapshot); !s) return s;
  snapshot_ = *snapshot;
  frames_.r = revision;
  lastFrame_ = Now();
  publish();
  return Ok();
}

kiv::Status PolicyControlSession::ceremony(const ownerAction& a) {
  const std::uint64_t association = frames_.a;
  const std::uint64_t revision = frames_.r;

  // 1. Report the new password.
  auto observed = frames_.observation(pairing::ObserveUnattendedSecret(c_.Secrets.get()));
  if (!observed) return Fail(observed.error());
  if (observed->request.absent) return Refused();
  if (auto r = requestSigned(Now() + kStep, observed->request); !r) return Fail(r.error());

  // 2. Ask for a challenge answering that report.
  auto asked = frames_.challengeRequest(*observed->request.observationDigest);
  if (!asked) return Fail(asked.error());
  auto asked_result = requestSigned(Now() + kStep, *asked);
  if (!asked_result) return Fail(asked_result.error());

  // 3. The challenge; its expiry is the ceremony's deadline.
  auto raw = step(control::kKindChallenge, AtUnixSecond(asked_result->Value.ExpiresAt));
  if (!raw) return Fail(raw.error());
  policyFrames::Challenged challenged = frames_.challenge(*raw, observed->value);
  if (!challenged.err) return challenged.err;
  lastFrame_ = Now();
  policyTransaction transaction = challenged.transaction;
  Time deadline = AtUnixSecond(transaction.ExpiresAt);

  // 4, 5. The re-authentication start, passed on to the owner.
  raw = step(control::kKindReauthStart, deadline);
  if (!raw) return Fail(raw.error());
  policyFrames::Reauth start = frames_.reauth(*raw, control::kKindReauthStart, transaction);
  if (!start.err) return start.err;
  auto start_body = bodyOf<SignedHostPolicyReauthStart>(start.value);
  if (!start_body) return Fail(start_body.error());
  lastFrame_ = Now();
  if (a.progress) {
    ownerauth::Event progress;
    progress.V = 1;
    progress.Type = "owner-action-progress";
    progress.Stage = "reauth";
    progress.AuthorizationURL = start_body->Value.AuthorizationURL;
    progress.ExpiresAt = start_body->Value.ExpiresAt;
    (void)a.progress(progress);
  }

  // 6. The owner's re-authentication, bounded by the challenge and the channel's silence limit.
  raw = step(control::kKindReauthReady, deadline);
  if (!raw) {
    if (closedPolicyReason(raw.error()) == "server-expired") return Fail(policyFailure("reauth-timeout"));
    return Fail(raw.error());
  }
  policyFrames::Reauth ready = frames_.reauth(*raw, control::kKindReauthReady, transaction);
  if (!ready.err) return ready.err;
  auto ready_body = bodyOf<SignedHostPolicyReauthReady>(ready.value);
  if (!ready_body) return Fail(ready_body.error());
  lastFrame_ = Now();
  transaction.ReauthBindingDigestBase64 = ready_body->Value.ReauthBindingDigestBase64;

  // 7. Prepare the relaxation.
  ruri::RelaxationInput in;
  in.reauth_binding_digest = transaction.ReauthBindingDigestBase64;
  in.ServerKeys = c_.PolicyKeys;
  in.ConnectorKey = &c_.HostPriv;
  in.Secrets = c_.Secrets.get();
  in.Challenge = challenged.challenge;
  in.Principal = challenged.challenge.Value.Principal;
  in.HostID = frames_.host;
  in.HostChannelID = frames_.channel;
  in.AssociationGeneration = association;
  in.PolicyRevision = revision;
  in.Now = Now().UnixSeconds();
  auto prepared = ruri::PreparePolicyRelaxation(in);
  if (!prepared) return Fail(prepared.error());

  // 8. The set request.
  auto set = frames_.build(control::kKindSet, json::ToValue(prepared->Request), transaction, std::nullopt);
  if (!set) return Fail(set.error());
  auto set_result = requestSigned(std::min(deadline, Now() + kStep), *set);
  if (!set_result) return Fail(set_result.error());

  // 9. The pending OFF, recorded durably before the host acknowledges it.
  raw = step(control::kKindState, std::min(AtUnixSecond(set_result->Value.ExpiresAt), deadline));
  if (!raw) return Fail(raw.error());
  ruri::HostPolicyAck ack;
  kiv::Status pending =
      offState(*raw, "pending-off", revision + 1, [&](const ruri::SignedPolicyStateSnapshot& s) -> kiv::Status {
        if (!s.Value.RelaxationExpiresAt) return Refused();
        deadline = std::min(deadline, AtUnixSecond(*s.Value.RelaxationExpiresAt));
        auto got = c_.Store->PrepareOff(frames_.channel, prepared->Record.get(), s);
        if (!got) return Fail(got.error());
        ack = std::move(*got);
        return Ok();
      });
  if (!pending) return pending;

  // 10. The acknowledgement.
  auto acked = frames_.build(control::kKindAck, json::ToValue(ack), transaction, std::nullopt);
  if (!acked) return Fail(acked.error());
  auto ack_result = requestSigned(std::min(deadline, Now() + kStep), *acked);
  if (!ack_result) return Fail(ack_result.error());

  // 11. The effective OFF, recorded durably.
  raw = step(control::kKindState, std::min(AtUnixSecond(ack_result->Value.ExpiresAt), deadline));
  if (!raw) return Fail(raw.error());
  kiv::Status effective = offState(*raw, "effective-off", revision + 1, [&](const ruri::SignedPolicyStateSnapshot& s) {
    return c_.Store->InstallEffectiveOff(s);
  });
  if (!effective) return effective;
  installed_ = true;

  // 12. Confirm with a fresh report of the password.
  const auto in_force = [&] { return snapshot_ && canRepublish(*snapshot_) && Now() < deadline; };
  if (!in_force()) return Fail(policyFailure("server-expired"));
  auto confirm = frames_.observation(pairing::ObserveUnattendedSecret(c_.Secrets.get()));
  if (!confirm) return Fail(confirm.error());
  const std::int64_t sent_at = c_.Store->OffMonotonic();
  auto confirm_result = requestSigned(std::min(deadline, Now() + kStep), confirm->request);
  if (!confirm_result) return Fail(confirm_result.error());

  // 13. Record the confirmation durably.
  if (!in_force()) return Fail(policyFailure("server-expired"));
  auto sent = control::DecodeFor(confirm->request.raw, frames_.channel);
  if (!sent) return Fail(sent.error());
  auto signed_observation = bodyOf<control::SignedHostPasswordObservation>(*sent);
  if (!signed_observation) return Fail(signed_observation.error());
  ruri::OffConfirmationEvidence evidence{confirm->request.requestID, *signed_observation, *confirm_result, sent_at};
  if (kiv::Status s = c_.Store->ConfirmEffectiveOff(evidence); !s) return s;

  // 14.
  if (!in_force()) return Fail(policyFailure("server-expired"));
  return Ok();
}

kiv::Status PolicyControlSession::watchOff() {
  if (!snapshot_ || snapshot_->Value.State != "effective-off" || !provider_) return Ok();
  const ruri::PolicyAvailability served = provider_->Observe();
  if (served.Status == ruri::PolicyStatus::kReadyOff && served.StateDigest == policyDigest(*snapshot_)) return Ok();
  return autoTighten();
}

}  // namespace kiv::p2p::hostadapter
