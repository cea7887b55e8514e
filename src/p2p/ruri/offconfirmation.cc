// The confirmation of OFF: the pinned verifier of a stored confirmation, the connector's commit
// over a confirmed record, and the store's move from "effective-off" through "confirming-off" to
// "confirmed-off".
#include <future>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystore.h"

namespace kiv::p2p::ruri {
namespace {

tl::unexpected<Error> Unavailable() { return Fail(ErrPolicyUnavailable()); }
tl::unexpected<Error> Expired() { return Fail(ErrPolicyRelaxationExpired()); }

constexpr std::string_view kCommitLabel = "kiv-host-confirmed-off-commit-v1";
constexpr std::int64_t kMaxConfirmationElapsed = 30'000'000'000;

std::string EncodeConfirmation(const DurableOffConfirmation& c) {
  return json::Encode(json::ToValue(c), json::WriteOptions{});
}

Result<DurableOffConfirmation> DecodeConfirmation(std::string_view text) {
  auto tree = json::DecodeStrict(text, json::Limits(kMaxPolicyRecordBytes, 16,
                                                    {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!tree) return Unavailable();
  auto c = json::FromValue<DurableOffConfirmation>(*tree);
  if (!c) return Unavailable();
  return std::move(*c);
}

}  // namespace

Result<std::shared_ptr<PinnedOffConfirmationVerifier>> PinnedOffConfirmationVerifier::New(
    std::map<std::string, Bytes, std::less<>> frame_keys, MonotonicFunc monotonic) {
  if (frame_keys.empty()) return Unavailable();
  for (const auto& [kid, key] : frame_keys) {
    if (kid.empty() || key.size() != crypto::kEd25519PublicKeySize) return Unavailable();
  }
  if (!monotonic) {
    const MonoTime start = SystemClock().Monotonic();
    monotonic = [start] { return (SystemClock().Monotonic() - start).count(); };
  }
  return std::shared_ptr<PinnedOffConfirmationVerifier>(
      new PinnedOffConfirmationVerifier(std::move(frame_keys), std::move(monotonic)));
}

bool PinnedOffConfirmationVerifier::validate(ByteView connector_public_key, const DurablePolicyRecord& record) {
  const PolicyStateSnapshot& v = record.Snapshot.Value;
  if (!record.OffConfirmation || !record.PreparedAck || !v.RelaxationExpiresAt) return false;
  const std::uint64_t expiry = *v.RelaxationExpiresAt;
  const DurableOffConfirmation& conf = *record.OffConfirmation;
  const HostPolicyAck& ack = *record.PreparedAck;

  const ruzozarcontrolv1::HostPasswordObservation& o = conf.Observation.Value;
  const bool salts = (!o.KdfSaltBase64 && !v.KdfSaltBase64) ||
                     (o.KdfSaltBase64 && v.KdfSaltBase64 && *o.KdfSaltBase64 == *v.KdfSaltBase64);
  if (o.State != "set" || o.HostID != v.HostID || o.AssociationGeneration != v.AssociationGeneration ||
      o.PolicyRevision != v.PolicyRevision || !v.PasswordGeneration || o.PasswordGeneration != *v.PasswordGeneration ||
      !salts || o.HostChannelID != ack.HostChannelID || o.IssuedAt >= expiry) {
    return false;
  }
  auto observation_bytes = ruzozarcontrolv1::HostPasswordObservationBytes(o);
  PolicyB64 observation_sig = decodePolicyB64(conf.Observation.ConnectorSigBase64, crypto::kEd25519SignatureSize);
  auto observation_digest = ruzozarcontrolv1::HostPasswordObservationDigest(o);
  if (!observation_bytes || !observation_sig.ok || !observation_digest) return false;

  const ruzozarcontrolv1::HostControlResult& r = conf.Result.Value;
  if (r.Outcome != "stored" || r.RequestID != conf.ObservationRequestID || r.HostChannelID != ack.HostChannelID ||
      !r.ObservationDigestBase64 || *r.ObservationDigestBase64 != encoding::Base64UrlEncode(*observation_digest) ||
      r.AssociationGeneration != v.AssociationGeneration || r.PolicyRevision != v.PolicyRevision ||
      r.IssuedAt >= expiry) {
    return false;
  }
  auto result_bytes = ruzozarcontrolv1::HostControlResultBytes(r);
  auto key = frame_keys_.find(conf.Result.Kid);
  PolicyB64 result_sig = decodePolicyB64(conf.Result.SigBase64, crypto::kEd25519SignatureSize);
  if (!result_bytes || key == frame_keys_.end() || key->second.size() != crypto::kEd25519PublicKeySize ||
      !result_sig.ok) {
    return false;
  }
  // The connector's two signatures are checked in tasks of their own while this thread checks the
  // service's; both answers are awaited before returning.
  std::future<bool> observation = std::async(std::launch::async, [&] {
    return static_cast<bool>(crypto::Ed25519Verify(connector_public_key, *observation_bytes, observation_sig.bytes));
  });
  std::future<bool> commit = std::async(std::launch::async, [&] {
    return record.Phase != "confirmed-off" || validOffCommit(connector_public_key, record);
  });
  const bool result_ok = static_cast<bool>(crypto::Ed25519Verify(key->second, *result_bytes, result_sig.bytes));
  const bool observation_ok = observation.get();
  const bool commit_ok = commit.get();
  return result_ok && observation_ok && commit_ok;
}

Result<Bytes> offCommitBytes(const DurablePolicyRecord& record) {
  DurablePolicyRecord covered = record;
  covered.OffCommit.reset();
  const std::string text = EncodePolicyRecord(covered);
  Bytes out(AsBytes(kCommitLabel).begin(), AsBytes(kCommitLabel).end());
  out.push_back(std::byte{0});
  const ByteView body = AsBytes(text);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool validOffCommit(ByteView connector_public_key, const DurablePolicyRecord& record) {
  if (record.Phase != "confirmed-off" || !record.OffCommit || record.OffCommit->V != 1) return false;
  auto bytes = offCommitBytes(record);
  PolicyB64 sig = decodePolicyB64(record.OffCommit->ConnectorSigBase64, crypto::kEd25519SignatureSize);
  return bytes && sig.ok && static_cast<bool>(crypto::Ed25519Verify(connector_public_key, *bytes, sig.bytes));
}

std::int64_t DurablePolicyStore::confirmationElapsed(const OffConfirmationEvidence& evidence) const {
  const std::int64_t reading = off_ ? off_->Monotonic() : -1;
  if (evidence.SentMonotonic < 0 || reading < evidence.SentMonotonic) return -1;
  const std::int64_t elapsed = reading - evidence.SentMonotonic;
  return elapsed <= kMaxConfirmationElapsed ? elapsed : -1;
}

bool DurablePolicyStore::confirmationInDeadline(const OffConfirmationEvidence& evidence) const {
  const std::int64_t elapsed = confirmationElapsed(evidence);
  const std::optional<std::uint64_t>& expiry_s = record_.Snapshot.Value.RelaxationExpiresAt;
  if (elapsed < 0 || !expiry_s) return false;
  const std::optional<Time> expiry = Time::FromUnixSecondsChecked(static_cast<std::int64_t>(*expiry_s));
  const std::optional<Time> issued =
      Time::FromUnixSecondsChecked(static_cast<std::int64_t>(evidence.Result.Value.IssuedAt));
  if (!expiry || !issued || !(now_->Now() < *expiry)) return false;
  // The result's issue time, the 3 s the service may have taken, and the time the exchange took
  // with a 0.1 % margin (rounded up) for the two clocks' rates.
  const std::int64_t margin = (elapsed + 999) / 1000;
  const Time latest = *issued + std::chrono::seconds(3) + Duration(elapsed) + Duration(margin);
  return latest < *expiry;
}

Status DurablePolicyStore::ConfirmEffectiveOff(const OffConfirmationEvidence& evidence) {
  std::lock_guard lock(mu_);
  const DurableOffConfirmation fresh{evidence.ObservationRequestID, evidence.Observation, evidence.Result};
  const std::string text = EncodeConfirmation(fresh);
  Result<DurableOffConfirmation> decoded = DecodeConfirmation(text);
  if (!decoded) return Unavailable();

  const PolicyPhase phase = PhaseLocked();
  if (phase == PolicyPhase::kConfirmedOff) {
    if (record_.OffConfirmation && EncodeConfirmation(*record_.OffConfirmation) == text && validateRecord(record_)) {
      return Ok();
    }
    return Unavailable();
  }
  const std::optional<PolicyPhase> confirming = NextPolicyPhase(phase, PolicyTrigger::kBeginConfirmation);
  if (!confirming || !off_ || record_.OffConfirmation) return Unavailable();
  DurablePolicyRecord candidate = record_;
  candidate.Phase = std::string(PolicyPhaseWord(*confirming));
  candidate.OffConfirmation = std::move(*decoded);
  if (!validateRecord(candidate) || confirmationElapsed(evidence) < 0) return Unavailable();

  auto expire = [&]() -> Status {
    if (Status s = expireLocked(); !s) return s;
    return Expired();
  };
  if (!confirmationInDeadline(evidence)) return expire();
  ++candidate.ObservationGeneration;
  if (Status s = WriteLocked(candidate); !s) return s;
  record_ = std::move(candidate);

  if (!confirmationInDeadline(evidence)) return expire();
  DurablePolicyRecord confirmed = record_;
  confirmed.Phase = std::string(PolicyPhaseWord(*NextPolicyPhase(PhaseLocked(), PolicyTrigger::kCommitConfirmation)));
  ++confirmed.ObservationGeneration;
  confirmed.OffCommit.reset();
  Result<Bytes> commit = offCommitBytes(confirmed);
  if (!commit) return Fail(commit.error());
  auto sig = crypto::Ed25519Sign(connector_priv_, *commit);
  if (!sig) return Unavailable();
  confirmed.OffCommit = DurableOffCommit{1, encoding::Base64UrlEncode(*sig)};
  if (Status s = WriteLocked(confirmed); !s) return s;
  record_ = std::move(confirmed);
  InvalidateOwnerLocked();
  return Ok();
}

std::optional<std::string> DurablePolicyStore::ConfirmedOffDigest() const {
  std::lock_guard lock(mu_);
  Result<DurablePolicyRecord> read = readPolicyRecord(path_);
  if (!read || read->Phase != "confirmed-off" || !validateRecord(*read)) return std::nullopt;
  auto digest = PolicyStateDigestText(read->Snapshot.Value);
  if (!digest) return std::nullopt;
  return *digest;
}

}  // namespace kiv::p2p::ruri
