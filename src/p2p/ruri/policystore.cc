#include "p2p/ruri/policystore.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "p2p/durablereplace/durablereplace.h"
#include "p2p/hostid/hostid.h"
#include "p2p/ruri/filepolicy.h"
#include "p2p/ruri/policystate.h"

namespace kiv::p2p::ruri {
namespace {

tl::unexpected<Error> Unavailable() { return Fail(ErrPolicyUnavailable()); }
tl::unexpected<Error> Expired() { return Fail(ErrPolicyRelaxationExpired()); }

bool Listed(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

bool Unattended(PolicyPhase p) {
  return p == PolicyPhase::kEffectiveOff || p == PolicyPhase::kConfirmingOff || p == PolicyPhase::kConfirmedOff;
}

bool Confirming(PolicyPhase p) { return p == PolicyPhase::kConfirmingOff || p == PolicyPhase::kConfirmedOff; }

// The phases a change to OFF passes through before it is confirmed, when its deadline applies.
bool Deadlined(PolicyPhase p) {
  return p == PolicyPhase::kPreparedOff || p == PolicyPhase::kEffectiveOff || p == PolicyPhase::kConfirmingOff;
}

bool SameOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// PolicyAvailability as it is written.
struct AvailabilityText {
  std::string Status;
  std::optional<SignedPolicyStateSnapshot> Snapshot;
  std::string StateDigest;
  std::uint64_t ProcessObservationGeneration = 0;
  std::string Reason;
  static const json::Table<AvailabilityText>& JsonTable() {
    using A = AvailabilityText;
    static const json::Table<A> table{{
        json::Required("status", &A::Status),
        json::Optional("snapshot", &A::Snapshot, json::kOmitEmpty),
        json::Optional("stateDigest", &A::StateDigest, json::kOmitEmpty),
        json::Optional("processObservationGeneration", &A::ProcessObservationGeneration, json::kOmitEmpty),
        json::Optional("reason", &A::Reason, json::kOmitEmpty),
    }};
    return table;
  }
};

}  // namespace

std::string EncodePolicyAvailability(const PolicyAvailability& a) {
  const AvailabilityText text{std::string(PolicyStatusWord(a.Status)), a.Snapshot, a.StateDigest,
                              a.ProcessObservationGeneration, a.Reason};
  return json::Encode(json::ToValue(text), json::WriteOptions{});
}

std::string_view PolicyPhaseWord(PolicyPhase phase) {
  switch (phase) {
    case PolicyPhase::kNone:
      return "";
    case PolicyPhase::kRequired:
      return "required";
    case PolicyPhase::kPreparedOff:
      return "prepared-off";
    case PolicyPhase::kEffectiveOff:
      return "effective-off";
    case PolicyPhase::kConfirmingOff:
      return "confirming-off";
    case PolicyPhase::kConfirmedOff:
      return "confirmed-off";
    case PolicyPhase::kExpired:
      return "expired";
  }
  return "";
}

std::optional<PolicyPhase> PolicyPhaseOf(std::string_view word) {
  for (PolicyPhase p : {PolicyPhase::kNone, PolicyPhase::kRequired, PolicyPhase::kPreparedOff,
                        PolicyPhase::kEffectiveOff, PolicyPhase::kConfirmingOff, PolicyPhase::kConfirmedOff,
                        PolicyPhase::kExpired}) {
    if (PolicyPhaseWord(p) == word) return p;
  }
  return std::nullopt;
}

std::optional<PolicyPhase> NextPolicyPhase(PolicyPhase from, PolicyTrigger trigger) {
  using P = PolicyPhase;
  switch (trigger) {
    case PolicyTrigger::kInstallRequired:
      return P::kRequired;
    case PolicyTrigger::kPrepareOff:
      if (from == P::kRequired) return P::kPreparedOff;
      return std::nullopt;
    case PolicyTrigger::kInstallEffectiveOff:
      if (from == P::kPreparedOff) return P::kEffectiveOff;
      return std::nullopt;
    case PolicyTrigger::kBeginConfirmation:
      if (from == P::kEffectiveOff) return P::kConfirmingOff;
      return std::nullopt;
    case PolicyTrigger::kCommitConfirmation:
      if (from == P::kConfirmingOff) return P::kConfirmedOff;
      return std::nullopt;
    case PolicyTrigger::kExpire:
      // "required" expires only inside PrepareOff, when the consumed relaxation is already late.
      if (from == P::kNone || from == P::kExpired) return std::nullopt;
      return P::kExpired;
  }
  return std::nullopt;
}

Result<std::shared_ptr<PinnedPolicySnapshotVerifier>> PinnedPolicySnapshotVerifier::New(
    std::map<std::string, Bytes, std::less<>> keys) {
  if (keys.empty()) return Unavailable();
  for (const auto& [kid, key] : keys) {
    if (kid.empty() || key.size() != crypto::kEd25519PublicKeySize) return Unavailable();
  }
  return std::shared_ptr<PinnedPolicySnapshotVerifier>(new PinnedPolicySnapshotVerifier(std::move(keys)));
}

Status PinnedPolicySnapshotVerifier::VerifyPolicySnapshot(const SignedPolicyStateSnapshot& snapshot) {
  if (!validSignedPolicySnapshot(snapshot)) return Unavailable();
  auto key = keys_.find(snapshot.Kid);
  if (key == keys_.end()) return Unavailable();
  auto sig = encoding::Base64UrlDecode(snapshot.SigBase64);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return Unavailable();
  auto bytes = PolicyStateBytes(snapshot.Value);
  if (!bytes || !crypto::Ed25519Verify(key->second, *bytes, *sig)) return Unavailable();
  return Ok();
}

PolicyAvailability availabilityFromRecord(const DurablePolicyRecord& record) {
  PolicyAvailability out;
  out.Status = PolicyStatus::kUnavailable;
  const PolicyStateSnapshot& v = record.Snapshot.Value;
  auto digest = PolicyStateDigestText(v);
  if (!digest) {
    out.Reason = "corrupt";
    return out;
  }
  auto ready = [&](PolicyStatus status) {
    out.Status = status;
    out.Snapshot = record.Snapshot;
    out.StateDigest = *digest;
    out.ProcessObservationGeneration = record.ObservationGeneration;
    return out;
  };
  const std::optional<PolicyPhase> phase = PolicyPhaseOf(record.Phase);
  if (phase == PolicyPhase::kRequired) {
    if (ValidRequiredShape(v)) return ready(PolicyStatus::kReadyRequired);
    out.Reason = "corrupt";
    return out;
  }
  if (phase == PolicyPhase::kPreparedOff) {
    if (validPendingOff(v) && record.PreparedAck && ackMatchesPolicySnapshot(false, *record.PreparedAck, v)) {
      return ready(PolicyStatus::kPendingOff);
    }
    out.Reason = "corrupt";
    return out;
  }
  if (phase && Unattended(*phase)) {
    if (validEffectiveOff(v) && record.PreparedAck && ackMatchesPolicySnapshot(true, *record.PreparedAck, v)) {
      return ready(PolicyStatus::kReadyOff);
    }
    out.Reason = "corrupt";
    return out;
  }
  out.Reason = "durability-uncertain";
  return out;
}

Error PolicyWriteError(const Error& cause) {
  return Error::Wrap("", ErrPolicyUnavailable().Because(cause), ": " + cause.Text());
}

DurablePolicyStore::Opened OpenDurablePolicyStoreWithOffConfirmation(
    std::string path, const Secret& connector_private_key, std::shared_ptr<PolicySnapshotVerifier> verifier,
    std::shared_ptr<PinnedOffConfirmationVerifier> off, const Clock* clock,
    std::shared_ptr<pairing::UnattendedSecretProvider> secrets, ReplaceFunc replace) {
  if (path.empty() || connector_private_key.size() != crypto::kEd25519SecretKeySize || !verifier || !secrets ||
      clock == nullptr) {
    return {nullptr, Unavailable()};
  }
  std::shared_ptr<DurablePolicyStore> store(new DurablePolicyStore());
  store->path_ = std::move(path);
  store->connector_priv_ = Secret(connector_private_key.View());
  store->verifier_ = std::move(verifier);
  store->secrets_ = std::move(secrets);
  store->now_ = clock;
  store->off_ = std::move(off);
  store->replace_ = replace ? std::move(replace) : ReplaceFunc(durablereplace::Replace);
  // A write a crash cut short left its temporary file, a whole record, beside the policy file.
  RemovePolicyRecordTemporaries(store->path_);

  Result<DurablePolicyRecord> read = readPolicyRecord(store->path_);
  if (!read) {
    if (durable::IsNotFound(read.error())) return {store, Ok()};
    return {nullptr, Fail(read.error())};
  }
  const Status valid = store->validateRecord(*read);
  const bool expired = !valid && Is(valid.error(), ErrPolicyRelaxationExpired());
  if (!valid && !expired) return {nullptr, valid};
  // Not shared yet: no lock is needed, but the helpers expect it held.
  std::lock_guard lock(store->mu_);
  store->record_ = std::move(*read);
  const PolicyStateSnapshot& v = store->record_.Snapshot.Value;
  const bool late = Deadlined(store->PhaseLocked()) && v.RelaxationExpiresAt &&
                    store->NowSeconds() >= *v.RelaxationExpiresAt;
  if (!expired && !late) return {store, Ok()};
  if (Status s = store->expireLocked(); !s) return {nullptr, s};
  return {store, Expired()};
}

ByteView DurablePolicyStore::PublicKey() const { return connector_priv_.View().subspan(crypto::kEd25519SeedSize); }

std::uint64_t DurablePolicyStore::NowSeconds() const {
  const std::int64_t s = now_->Now().UnixSeconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

PolicyPhase DurablePolicyStore::PhaseLocked() const {
  if (record_.V == 0 && record_.Phase.empty()) return PolicyPhase::kNone;
  // A record the store holds was validated, so its phase is a known one.
  return PolicyPhaseOf(record_.Phase).value_or(PolicyPhase::kNone);
}

bool DurablePolicyStore::Allowed(PolicyTrigger trigger) const {
  return NextPolicyPhase(PhaseLocked(), trigger).has_value();
}

Status DurablePolicyStore::WriteLocked(const DurablePolicyRecord& record) {
  if (Status s = writePolicyRecordReplacing(path_, replace_, record); !s) return Fail(PolicyWriteError(s.error()));
  return Ok();
}

Status DurablePolicyStore::expireLocked() {
  const std::optional<PolicyPhase> next = NextPolicyPhase(PhaseLocked(), PolicyTrigger::kExpire);
  if (!next) return Unavailable();
  DurablePolicyRecord& r = record_;
  const std::optional<std::string>& transaction = r.Snapshot.Value.TransactionDigest;
  if (transaction && !Listed(r.ExpiredTransactions, *transaction)) {
    if (!r.ExpiredTransactions) r.ExpiredTransactions.emplace();
    r.ExpiredTransactions->push_back(*transaction);
    // Only the newest are kept, so the record never outgrows what the store reads back. An older
    // transaction's change stays refused: its revision is below the next one PrepareOff takes.
    std::vector<std::string>& listed = *r.ExpiredTransactions;
    if (listed.size() > kMaxExpiredTransactions) {
      listed.erase(listed.begin(), listed.end() - static_cast<std::ptrdiff_t>(kMaxExpiredTransactions));
    }
  }
  r.Phase = std::string(PolicyPhaseWord(*next));
  r.OffCommit.reset();
  r.OffConfirmation.reset();
  ++r.ObservationGeneration;
  return WriteLocked(r);
}

Status DurablePolicyStore::validateRecord(const DurablePolicyRecord& record) const {
  return validateDurablePolicyRecord(verifier_.get(), secrets_.get(), PublicKey(), record, off_.get());
}

bool DurablePolicyStore::verifySnapshot(const SignedPolicyStateSnapshot& signed_snapshot) const {
  return validSignedPolicySnapshot(signed_snapshot) && verifier_->VerifyPolicySnapshot(signed_snapshot);
}

void DurablePolicyStore::InvalidateOwnerLocked() {
  if (admission_) admission_->Invalidate();
}

Status DurablePolicyStore::SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) {
  if (!owner) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (admission_ && admission_ != owner) return Fail(ErrAdmissionRefused());
  admission_ = std::move(owner);
  return Ok();
}

Status DurablePolicyStore::InstallRequired(const SignedPolicyStateSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  const PolicyStateSnapshot& v = snapshot.Value;
  if (!verifySnapshot(snapshot) || !ValidRequiredShape(v)) return Unavailable();
  if (v.HostID != hostid::deriveHostID(PublicKey())) return Unavailable();
  const PolicyPhase phase = PhaseLocked();
  const bool exists = phase != PolicyPhase::kNone;
  if (exists && v.PolicyRevision < record_.HighWaterRevision) return Unavailable();
  if (exists && v.PolicyRevision == record_.HighWaterRevision) {
    auto stored = PolicyStateDigestText(record_.Snapshot.Value);
    auto fresh = PolicyStateDigestText(v);
    if (phase == PolicyPhase::kRequired && stored && fresh && *stored == *fresh) return Ok();
    return Unavailable();
  }
  std::uint64_t retired = record_.RetiredPasswordGeneration;
  if (record_.Snapshot.Value.PasswordGeneration) retired = std::max(retired, *record_.Snapshot.Value.PasswordGeneration);
  if (phase == PolicyPhase::kPreparedOff || Unattended(phase)) {
    if (auto* manager = dynamic_cast<pairing::UnattendedSecretManager*>(secrets_.get())) {
      if (!pairing::RevokeForRequired(manager)) return Unavailable();
    } else if (auto* revoker = dynamic_cast<RequiredSecretRevoker*>(secrets_.get())) {
      if (!revoker->RevokeForRequired()) return Unavailable();
    }
  }
  DurablePolicyRecord next;
  next.V = 1;
  next.Phase = std::string(PolicyPhaseWord(*NextPolicyPhase(phase, PolicyTrigger::kInstallRequired)));
  next.Snapshot = snapshot;
  next.HighWaterRevision = v.PolicyRevision;
  next.ObservationGeneration = record_.ObservationGeneration + 1;
  next.RetiredPasswordGeneration = retired;
  next.ExpiredTransactions = record_.ExpiredTransactions;
  if (Status s = WriteLocked(next); !s) return s;
  record_ = std::move(next);
  InvalidateOwnerLocked();
  return Ok();
}

Result<HostPolicyAck> DurablePolicyStore::PrepareOff(std::string_view host_channel_id,
                                                     PreparedPolicyRelaxation* relaxation,
                                                     const SignedPolicyStateSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  const PolicyStateSnapshot& v = snapshot.Value;
  if (v.TransactionDigest && Listed(record_.ExpiredTransactions, *v.TransactionDigest)) return Expired();
  if (!verifySnapshot(snapshot) || !validPendingOff(v)) return Unavailable();
  if (relaxation == nullptr || !v.PasswordGeneration || record_.RetiredPasswordGeneration >= *v.PasswordGeneration ||
      !secretMatchesPolicy(secrets_.get(), relaxation->SecretToken(), v)) {
    return Unavailable();
  }
  const PolicyStateSnapshot& stored = record_.Snapshot.Value;
  if (!Allowed(PolicyTrigger::kPrepareOff) || v.HostID != stored.HostID ||
      v.AssociationGeneration != stored.AssociationGeneration ||
      record_.HighWaterRevision == std::numeric_limits<std::uint64_t>::max() ||
      v.PolicyRevision != record_.HighWaterRevision + 1 || !validPolicyB64(host_channel_id, 16)) {
    return Unavailable();
  }
  const std::uint64_t t1 = NowSeconds();
  const PreparedPolicyRelaxation::Consumed consumed =
      PreparedPolicyRelaxation::consume(relaxation, host_channel_id, static_cast<std::int64_t>(t1), v);
  if (!consumed.Done) return Unavailable();
  const std::uint64_t expires = *v.RelaxationExpiresAt;
  // Expires the record now held and answers as an out-of-time change does.
  auto expire = [&]() -> tl::unexpected<Error> {
    if (Status s = expireLocked(); !s) return Fail(s.error());
    return Expired();
  };
  if (!consumed.in_time || t1 >= expires) {
    record_.Snapshot = snapshot;
    record_.HighWaterRevision = v.PolicyRevision;
    record_.RelaxationCeiling = consumed.ChallengeExpiresAt;
    return expire();
  }
  DurablePolicyRecord next;
  next.V = 1;
  next.Phase = std::string(PolicyPhaseWord(*NextPolicyPhase(PhaseLocked(), PolicyTrigger::kPrepareOff)));
  next.Snapshot = snapshot;
  next.HighWaterRevision = v.PolicyRevision;
  next.ObservationGeneration = record_.ObservationGeneration + 1;
  next.RelaxationCeiling = consumed.ChallengeExpiresAt;
  next.UnattendedSecretToken = relaxation->SecretToken();
  next.RetiredPasswordGeneration = record_.RetiredPasswordGeneration;
  next.ExpiredTransactions = record_.ExpiredTransactions;
  if (Status s = WriteLocked(next); !s) return Fail(s.error());
  record_ = std::move(next);
  if (NowSeconds() >= expires) return expire();

  auto digest = PolicyStateDigestText(v);
  if (!digest) return Unavailable();
  HostPolicyAck ack;
  ack.V = 1;
  ack.HostID = v.HostID;
  ack.AssociationGeneration = v.AssociationGeneration;
  ack.PolicyRevision = v.PolicyRevision;
  ack.TransactionDigest = *v.TransactionDigest;
  ack.RelaxationExpiresAt = expires;
  ack.PasswordGeneration = *v.PasswordGeneration;
  ack.KdfSaltBase64 = *v.KdfSaltBase64;
  ack.PreparedStateDigest = *digest;
  ack.HostChannelID = std::string(host_channel_id);
  const Bytes ack_bytes = HostPolicyAckBytes(ack);
  if (ack_bytes.empty()) return Unavailable();
  auto sig = crypto::Ed25519Sign(connector_priv_, ack_bytes);
  if (!sig) return Unavailable();
  ack.ConnectorSigBase64 = encoding::Base64UrlEncode(*sig);
  record_.PreparedAck = ack;
  if (Status s = WriteLocked(record_); !s) return Fail(s.error());
  if (NowSeconds() >= expires) return expire();
  return ack;
}

Status DurablePolicyStore::InstallEffectiveOff(const SignedPolicyStateSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  const PolicyStateSnapshot& v = snapshot.Value;
  if (!verifySnapshot(snapshot) || !validEffectiveOff(v) ||
      !secretMatchesPolicy(secrets_.get(), record_.UnattendedSecretToken, v)) {
    return Unavailable();
  }
  if (!Allowed(PolicyTrigger::kInstallEffectiveOff) || !record_.PreparedAck) return Unavailable();
  const PolicyStateSnapshot& pending = record_.Snapshot.Value;
  if (v.HostID != pending.HostID || v.AssociationGeneration != pending.AssociationGeneration ||
      v.PolicyRevision != pending.PolicyRevision || !v.TransactionDigest || !pending.TransactionDigest ||
      *v.TransactionDigest != *pending.TransactionDigest || !v.RelaxationExpiresAt || !pending.RelaxationExpiresAt ||
      *v.RelaxationExpiresAt != *pending.RelaxationExpiresAt || v.PasswordGeneration != pending.PasswordGeneration ||
      !SameOptional(v.KdfSaltBase64, pending.KdfSaltBase64)) {
    return Unavailable();
  }
  auto ack_digest = HostPolicyAckDigest(*record_.PreparedAck);
  if (!ack_digest || !v.HostAckDigest || *ack_digest != *v.HostAckDigest) return Unavailable();
  const std::uint64_t expires = *v.RelaxationExpiresAt;
  auto expire = [&]() -> Status {
    if (Status s = expireLocked(); !s) return s;
    return Expired();
  };
  if (NowSeconds() >= expires) return expire();
  DurablePolicyRecord next = record_;
  next.Phase = std::string(PolicyPhaseWord(*NextPolicyPhase(PhaseLocked(), PolicyTrigger::kInstallEffectiveOff)));
  next.Snapshot = snapshot;
  ++next.ObservationGeneration;
  if (Status s = WriteLocked(next); !s) return s;
  record_ = std::move(next);
  if (NowSeconds() >= expires) return expire();
  return Ok();
}

PolicyAvailability DurablePolicyStore::Availability() const {
  std::lock_guard lock(mu_);
  const PolicyPhase phase = PhaseLocked();
  PolicyAvailability uncertain;
  uncertain.Reason = "durability-uncertain";
  if (Unattended(phase) &&
      !secretMatchesPolicy(secrets_.get(), record_.UnattendedSecretToken, record_.Snapshot.Value)) {
    return uncertain;
  }
  if (Confirming(phase) && (!off_ || !off_->validate(PublicKey(), record_))) return uncertain;
  return availabilityFromRecord(record_);
}

DurablePolicyRecord DurablePolicyStore::RecordForTest() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::shared_ptr<FilePolicyProvider> DurablePolicyStore::NewFilePolicyProvider(const Clock* clock) const {
  const ByteView pub = PublicKey();
  return std::make_shared<FilePolicyProvider>(path_, verifier_, secrets_, Bytes(pub.begin(), pub.end()), off_,
                                              clock != nullptr ? clock : &SystemClock());
}

bool HasOffConfirmation(const DurablePolicyStore* store) { return store != nullptr && store->HasOffConfirmation(); }

std::int64_t Monotonic(const DurablePolicyStore* store) { return store != nullptr ? store->Monotonic() : -1; }

}  // namespace kiv::p2p::ruri
