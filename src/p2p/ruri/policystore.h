// The host's single writer of its access policy. DurablePolicyStore keeps the record of
// "policy-state.v1" in memory and on disk and moves it between phases only on server-signed
// input: it installs REQUIRED policies, prepares a change to OFF the owner authorised, installs
// the effective OFF the service signs in return, confirms that OFF once the service has seen the
// host's password, expires a change whose time has run out, and tells readers the availability.
//
// Every public operation holds the store's lock for its whole run, file writes included; under it
// the store calls the secret provider, the relaxation, the OFF verifier and the admission owner,
// never the other way round. Every time is read from the store's Clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/admission.h"
#include "p2p/ruri/policyrecord.h"
#include "p2p/ruri/relaxation.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::ruri {

// How many expired transactions the record keeps, the newest last.
inline constexpr std::size_t kMaxExpiredTransactions = 16;

class FilePolicyProvider;

// The phases a stored record moves through; kNone is the missing file.
enum class PolicyPhase {
  kNone,
  kRequired,
  kPreparedOff,
  kEffectiveOff,
  kConfirmingOff,
  kConfirmedOff,
  kExpired,
};

// What moves a record from one phase to another.
enum class PolicyTrigger {
  kInstallRequired,       // a verified REQUIRED policy of a higher revision (or the first one)
  kPrepareOff,            // a pending OFF consumed in time
  kInstallEffectiveOff,   // the service's effective OFF for the prepared acknowledgement
  kBeginConfirmation,     // the service's signed "stored" result, within the deadline
  kCommitConfirmation,    // the connector's commit over the confirming record
  kExpire,                // the change to OFF is out of time or can no longer be honoured
};

// The record's phase word and back; an unknown word is nothing.
std::string_view PolicyPhaseWord(PolicyPhase phase);
std::optional<PolicyPhase> PolicyPhaseOf(std::string_view word);

// The one transition function: the phase a trigger leads to, or nothing when the trigger is not
// accepted in that phase. "expired" is left only by kInstallRequired.
std::optional<PolicyPhase> NextPolicyPhase(PolicyPhase from, PolicyTrigger trigger);

// The availability a record stands for, classified by its phase, shape and acknowledgement alone
// (the store also checks the secret and the confirmation first).
PolicyAvailability availabilityFromRecord(const DurablePolicyRecord& record);

// The availability as JSON: "status" (its status word), then "snapshot", "stateDigest",
// "processObservationGeneration" and "reason", each left out when empty.
std::string EncodePolicyAvailability(const PolicyAvailability& availability);

// The service's policy keys by key id; checks the service's signature on a snapshot.
class PinnedPolicySnapshotVerifier final : public PolicySnapshotVerifier {
 public:
  // ErrPolicyUnavailable for an empty map, an empty key id or a key that is not 32 bytes.
  static Result<std::shared_ptr<PinnedPolicySnapshotVerifier>> New(std::map<std::string, Bytes, std::less<>> keys);
  Status VerifyPolicySnapshot(const SignedPolicyStateSnapshot& snapshot) override;

 private:
  explicit PinnedPolicySnapshotVerifier(std::map<std::string, Bytes, std::less<>> keys) : keys_(std::move(keys)) {}
  const std::map<std::string, Bytes, std::less<>> keys_;
};

// The service's control-frame keys by key id and a monotonic clock: checks a stored confirmation
// of OFF and the connector's commit over the record.
class PinnedOffConfirmationVerifier final : public OffConfirmationVerifier {
 public:
  // Nanoseconds elapsed on a monotonic clock.
  using MonotonicFunc = std::function<std::int64_t()>;
  // ErrPolicyUnavailable for an empty map, an empty key id or a key that is not 32 bytes. Without
  // a clock the verifier measures the time since its own construction on the system clock.
  static Result<std::shared_ptr<PinnedOffConfirmationVerifier>> New(std::map<std::string, Bytes, std::less<>> frame_keys,
                                                                    MonotonicFunc monotonic = nullptr);
  // True only for a confirmation the record's snapshot, acknowledgement and keys all bear out,
  // and for a "confirmed-off" record also the connector's commit.
  bool validate(ByteView connector_public_key, const DurablePolicyRecord& record) override;
  std::int64_t Monotonic() const { return monotonic_(); }

 private:
  PinnedOffConfirmationVerifier(std::map<std::string, Bytes, std::less<>> keys, MonotonicFunc monotonic)
      : frame_keys_(std::move(keys)), monotonic_(std::move(monotonic)) {}
  const std::map<std::string, Bytes, std::less<>> frame_keys_;
  const MonotonicFunc monotonic_;
};

// The bytes the connector's commit covers: "kiv-host-confirmed-off-commit-v1", a zero byte and
// the record's file text without its commit.
Result<Bytes> offCommitBytes(const DurablePolicyRecord& record);
// Whether a "confirmed-off" record carries a valid commit of the connector.
bool validOffCommit(ByteView connector_public_key, const DurablePolicyRecord& record);

// What the off ceremony hands ConfirmEffectiveOff once the service has answered.
struct OffConfirmationEvidence {
  std::string ObservationRequestID;
  ruzozarcontrolv1::SignedHostPasswordObservation Observation;
  ruzozarcontrolv1::SignedHostControlResult Result;
  // The verifier's Monotonic() just before the observation was sent; -1 without one.
  std::int64_t SentMonotonic = -1;
};

// A secret provider that can also take the unattended secret away when the policy tightens back
// to REQUIRED (the unattended-secret manager can, through pairing::RevokeForRequired).
class RequiredSecretRevoker {
 public:
  virtual ~RequiredSecretRevoker() = default;
  virtual Status RevokeForRequired() = 0;
};

class DurablePolicyStore final : public PolicyStoreView {
 public:
  struct Opened;

  DurablePolicyStore(const DurablePolicyStore&) = delete;
  DurablePolicyStore& operator=(const DurablePolicyStore&) = delete;

  // Binds the admission authority owner once; the same owner again succeeds, another or none is
  // ErrAdmissionRefused.
  Status SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner);
  // Installs a verified REQUIRED policy of this host whose revision is above the high water (the
  // same revision and value again writes nothing).
  Status InstallRequired(const SignedPolicyStateSnapshot& snapshot);
  // Prepares the change to OFF the relaxation admits, and answers with the host's signed
  // acknowledgement, which is on disk by then. The acknowledgement is empty on every failure.
  Result<HostPolicyAck> PrepareOff(std::string_view host_channel_id, PreparedPolicyRelaxation* relaxation,
                                   const SignedPolicyStateSnapshot& snapshot);
  // Installs the service's effective OFF for the prepared acknowledgement.
  Status InstallEffectiveOff(const SignedPolicyStateSnapshot& snapshot);
  // Moves an effective OFF through "confirming-off" to "confirmed-off" on the service's "stored"
  // result, within the relaxation's deadline; the same evidence again on a confirmed record
  // writes nothing.
  Status ConfirmEffectiveOff(const OffConfirmationEvidence& evidence);

  PolicyAvailability Availability() const override;
  std::optional<std::string> ConfirmedOffDigest() const override;
  // The off-confirmation verifier's monotonic reading, taken before a confirming observation is
  // sent; -1 without a verifier.
  std::int64_t OffMonotonic() const { return off_ ? off_->Monotonic() : -1; }

  // A file provider over the same file, verifier, secrets and OFF verifier, reading `clock`
  // (the system clock when null).
  std::shared_ptr<FilePolicyProvider> NewFilePolicyProvider(const Clock* clock = nullptr) const;
  // Whether the store was opened with a verifier of OFF confirmations.
  bool HasOffConfirmation() const { return off_ != nullptr; }
  // The OFF-confirmation verifier's elapsed time in nanoseconds; -1 without a verifier.
  std::int64_t Monotonic() const { return OffMonotonic(); }

  // The in-memory record, for tests and diagnostics.
  DurablePolicyRecord RecordForTest() const;

 private:
  friend Opened OpenDurablePolicyStoreWithOffConfirmation(std::string path, const Secret& connector_private_key,
                                                          std::shared_ptr<PolicySnapshotVerifier> verifier,
                                                          std::shared_ptr<PinnedOffConfirmationVerifier> off,
                                                          const Clock* clock,
                                                          std::shared_ptr<pairing::UnattendedSecretProvider> secrets,
                                                          ReplaceFunc replace);
  DurablePolicyStore() = default;

  ByteView PublicKey() const;
  std::uint64_t NowSeconds() const;
  PolicyPhase PhaseLocked() const;
  // Takes `next` as the record when the transition is one the phase table allows.
  bool Allowed(PolicyTrigger trigger) const;
  Status WriteLocked(const DurablePolicyRecord& record);
  Status expireLocked();
  Status validateRecord(const DurablePolicyRecord& record) const;
  bool verifySnapshot(const SignedPolicyStateSnapshot& signed_snapshot) const;
  bool confirmationInDeadline(const OffConfirmationEvidence& evidence) const;
  std::int64_t confirmationElapsed(const OffConfirmationEvidence& evidence) const;
  void InvalidateOwnerLocked();

  mutable std::mutex mu_;
  std::string path_;
  Secret connector_priv_;
  std::shared_ptr<PolicySnapshotVerifier> verifier_;
  std::shared_ptr<pairing::UnattendedSecretProvider> secrets_;
  const Clock* now_ = nullptr;
  ReplaceFunc replace_;
  DurablePolicyRecord record_;
  std::shared_ptr<AdmissionAuthorityOwner> admission_;
  std::shared_ptr<PinnedOffConfirmationVerifier> off_;
};

// HasOffConfirmation and Monotonic on a possibly missing store: false and -1 without one.
bool HasOffConfirmation(const DurablePolicyStore* store);
std::int64_t Monotonic(const DurablePolicyStore* store);

// What opening gives: a store and no error; a store and ErrPolicyRelaxationExpired when the record
// found has just been turned into an "expired" one (the store is usable); or no store and the
// error.
struct DurablePolicyStore::Opened {
  std::shared_ptr<DurablePolicyStore> store;
  Status err;
};

// Opens the store over `path`. `replace` moves a written temporary file over the policy file (the
// durable replace when empty).
DurablePolicyStore::Opened OpenDurablePolicyStoreWithOffConfirmation(
    std::string path, const Secret& connector_private_key, std::shared_ptr<PolicySnapshotVerifier> verifier,
    std::shared_ptr<PinnedOffConfirmationVerifier> off, const Clock* clock,
    std::shared_ptr<pairing::UnattendedSecretProvider> secrets, ReplaceFunc replace = {});

}  // namespace kiv::p2p::ruri
