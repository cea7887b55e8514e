// The owner of the host's published admission authority: what the serving loop admits sessions
// under, and the hook that ends live admissions when the unattended secret changes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"
#include "p2p/pairing/factorhost.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/refusal.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::ruri {

inline constexpr std::string_view kAdmissionPurposeRequired = "kiv-connect-factor-v1";
inline constexpr std::string_view kAdmissionPurposeUnattended = "kiv-connect-unattended-v1";

// The policy, target and unattended-secret facts a session is admitted under. A plain value.
struct AdmissionAuthoritySnapshot {
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PolicyObservationGeneration = 0;
  std::string TargetSnapshotVersion;
  std::string HostSessionGeneration;
  std::string Endpoint;
  std::string LeaseAuthorizationDigest;  // unpadded base64url of the session-authorization digest
  std::string FactorPurpose;
  std::uint64_t PasswordGeneration = 0;  // 0 under the host code
  std::string UnattendedSecretToken;     // empty under the host code
  bool operator==(const AdmissionAuthoritySnapshot&) const = default;
};

// Non-zero generations and revision, non-empty versions, endpoint and digest, and either the host
// code (generation 0, no token) or the unattended password (a generation and a token).
bool ValidAdmissionAuthoritySnapshot(const AdmissionAuthoritySnapshot& s);
// Whether two snapshots name the same authority: everything but the endpoint and the lease digest.
bool SameAdmissionAuthority(const AdmissionAuthoritySnapshot& a, const AdmissionAuthoritySnapshot& b);

// Whose OFF capabilities these are: one object per file policy provider; only its identity counts.
struct OffCapabilitySource {
  char unused = 0;
};

// The OFF capability a file policy provider derives from a READY_OFF observation.
struct OffCapabilityInstallation {
  bool Durable = false;  // the record is "confirmed-off"
  std::shared_ptr<const OffCapabilitySource> Source;
  std::string PolicyDigest;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PolicyObservationGeneration = 0;
  std::uint64_t PasswordGeneration = 0;
  std::string SecretToken;
  std::int64_t Deadline = 0;  // Unix seconds: the relaxation's expiry; 0 is unset
  bool operator==(const OffCapabilityInstallation&) const = default;
};

// Both exist and are the same observation of the same provider: source object, non-empty digest
// and token, generations, durability and a set deadline.
bool sameOffCapability(const OffCapabilityInstallation* a, const OffCapabilityInstallation* b);

class AdmissionAttempt;
class AdmissionAuthorityOwner;

// What a provider offers that takes the admission authority owner: the policy provider and the
// enabled-target provider each withdraw the owner's authority when what it rests on changes.
class AdmissionAuthorityOwnerBinding {
 public:
  virtual ~AdmissionAuthorityOwnerBinding() = default;
  // Binds the owner once (the same owner again succeeds). Every refusal is ErrAdmissionRefused.
  virtual Status SetAdmissionAuthorityOwner(std::shared_ptr<AdmissionAuthorityOwner> owner) = 0;
};

// The owner and its publication epoch as they were read. Every change of publication and every
// withdrawal moves the epoch on, so a ticket read before either publishes nothing.
struct AdmissionPublicationTicket {
  std::uint64_t Owner = 0;  // the owner's identity; 0 for none
  std::uint64_t Epoch = 0;
  bool operator==(const AdmissionPublicationTicket&) const = default;
};
using AdmissionTicket = AdmissionPublicationTicket;

class AdmissionAuthorityOwner final : public pairing::UnattendedSecretLifecycle {
 public:
  ~AdmissionAuthorityOwner() override = default;
  AdmissionAuthorityOwner(const AdmissionAuthorityOwner&) = delete;
  AdmissionAuthorityOwner& operator=(const AdmissionAuthorityOwner&) = delete;

  AdmissionPublicationTicket Ticket() const;
  // Publishes while the ticket is current. A snapshot naming the published authority changes
  // nothing and gives the same ticket back; any other steps the epoch, drops the OFF capability
  // and invalidates every registered attempt once the lock is released.
  Result<AdmissionPublicationTicket> PublishWithTicket(const AdmissionAuthoritySnapshot& snapshot,
                                                       AdmissionPublicationTicket ticket);
  // Publishes without a ticket. The snapshot is stored even when it names the published
  // authority (a new endpoint or lease digest replaces the old one); only another authority, or
  // the first after a withdrawal, steps the epoch, drops the OFF capability and invalidates every
  // registered attempt once the lock is released. An invalid snapshot changes nothing.
  Status Publish(const AdmissionAuthoritySnapshot& snapshot);
  // The authority now published, or none.
  std::optional<AdmissionAuthoritySnapshot> Current() const;
  bool Retired() const;

  // Withdraws the authority: the epoch steps, nothing is available, the OFF capability is dropped
  // and every registered attempt is retired. The effects are the caller's to run, in order, with
  // no lock of the owner held.
  std::vector<std::function<void()>> MarkRetired();
  // MarkRetired, then its effects. Callers may hold their own lock (the policy store's, the file
  // provider's).
  void Invalidate();

  // Under the lock: an available host-code authority stays as it is; any other is withdrawn.
  // Never calls back into the unattended secret's custodian.
  Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                std::string_view action) override;

  // The registry of attempts: joined only under a current ticket while the attempt's authority is
  // the published one.
  Status registerWithTicket(AdmissionPublicationTicket ticket, const std::shared_ptr<AdmissionAttempt>& attempt);
  void unregister(const AdmissionAttempt* attempt);
  // Runs `fn` under the owner's lock only while `snapshot` names the published authority; else
  // ErrAdmissionRefused, not run. `fn` must not call the owner (but installOffCapabilityLocked).
  Status withExact(const AdmissionAuthoritySnapshot& snapshot, const std::function<Status()>& fn) const;

  // Makes an OFF capability that matches the published unattended authority the candidate. With
  // `check_deadline`, a capability that is not durable and whose deadline is not after `now` is
  // refused unless that very capability is already installed. Every refusal is
  // ErrAdmissionRefused.
  Status bindOffCapability(const OffCapabilityInstallation* capability, Time now, bool check_deadline);
  // Whether the published authority matches the capability and exactly it is installed.
  bool hasInstalledOffCapability(const OffCapabilityInstallation& capability) const;
  // Installs the candidate for an activation under `snapshot`; nothing under the host code. The
  // caller holds the owner's lock (inside withExact).
  Status installOffCapabilityLocked(Time now, const AdmissionAuthoritySnapshot& snapshot);

  // A watcher of the published authority: `cancel` runs once, outside the lock, when the
  // authority is withdrawn or replaced; at once when it already is withdrawn.
  std::uint64_t BeginAttempt(std::function<void()> cancel);
  void EndAttempt(std::uint64_t id);

 private:
  friend Result<std::shared_ptr<AdmissionAuthorityOwner>> NewAdmissionAuthorityOwner(const AdmissionAuthoritySnapshot&);
  explicit AdmissionAuthorityOwner(AdmissionAuthoritySnapshot snapshot);
  bool CapabilityMatchesLocked(const OffCapabilityInstallation& capability,
                               const AdmissionAuthoritySnapshot& snapshot) const;
  std::vector<std::function<void()>> TakeWatchersLocked();
  std::vector<std::function<void()>> markRetiredLocked();
  static void Run(std::vector<std::function<void()>>& effects);

  const std::uint64_t id_;
  mutable std::mutex mu_;
  AdmissionAuthoritySnapshot snapshot_;
  bool available_ = true;
  std::uint64_t epoch_ = 0;
  std::map<const AdmissionAttempt*, std::weak_ptr<AdmissionAttempt>> attempts_;
  std::optional<OffCapabilityInstallation> candidate_;
  std::optional<OffCapabilityInstallation> installed_;
  std::uint64_t next_watcher_ = 1;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

// An owner publishing a copy of `snapshot` at epoch 0; an invalid one is ErrAdmissionRefused.
Result<std::shared_ptr<AdmissionAuthorityOwner>> NewAdmissionAuthorityOwner(const AdmissionAuthoritySnapshot& snapshot);
// Publish on a possibly missing owner: without one, ErrAdmissionRefused.
Status Publish(AdmissionAuthorityOwner* owner, const AdmissionAuthoritySnapshot& snapshot);
// The ticket of a possibly missing owner: without one, a ticket no publication accepts.
AdmissionPublicationTicket Ticket(const AdmissionAuthorityOwner* owner);

// ---- one admitted session: evidence, attempt and prepared session ----

// What an attempt admits: the session and the authority it was published under.
struct AdmissionBinding {
  std::string SID;
  std::string AttemptID;  // unpadded base64url
  std::string Target;     // "rdp", "vnc" or "stream"
  AdmissionAuthoritySnapshot Authority;
};

// Which authorisation an admission's evidence was made for.
struct AdmittedAuthorization {
  std::string SID;
  std::string AttemptID;
  std::string Principal;
  std::string Target;
  std::string AuthorizationDigestBase64;
};

// The connect factor reserved for one attempt.
class AdmissionEvidenceReservation {
 public:
  virtual ~AdmissionEvidenceReservation() = default;
  // Spends the factor without use; may be repeated.
  virtual void Abort() = 0;
  // Spends the factor: once, inside its window, while its secret is current.
  virtual Status Consume(Time now) = 0;
  virtual Time Deadline() const = 0;
};

class requiredFactorEvidence;
class unattendedFactorEvidence;

// The proof that the session's connect factor was verified, and what it was verified for: the
// host code or the unattended password, and nothing else.
class AdmissionEvidence {
 public:
  virtual ~AdmissionEvidence() = default;
  // Reserves the factor for `binding` once it names what the evidence was made for.
  virtual Result<std::shared_ptr<AdmissionEvidenceReservation>> Reserve(const AdmissionBinding& binding,
                                                                        Time now) = 0;
  const std::string& FactorPurpose() const { return purpose_; }
  const AdmittedAuthorization& Authorization() const { return authorization_; }
  // Under OFF: the unattended secret the password was checked against.
  const std::string& SecretToken() const { return secret_token_; }

 private:
  friend class requiredFactorEvidence;
  friend class unattendedFactorEvidence;
  AdmissionEvidence(std::string purpose, AdmittedAuthorization authorization, std::string secret_token)
      : purpose_(std::move(purpose)), authorization_(std::move(authorization)), secret_token_(std::move(secret_token)) {}
  virtual void b1AdmissionEvidence() const = 0;
  std::string purpose_;
  AdmittedAuthorization authorization_;
  std::string secret_token_;
};

// Evidence of the host code: none unless the authorisation asks for it and names the context's
// session, attempt, target and digest.
std::shared_ptr<AdmissionEvidence> NewRequiredFactorAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::ConnectFactorContext& context,
    const session::VerifiedSessionAuthorization& authorization);
// Evidence of the unattended password: none unless the secret is present and the authorisation,
// the context and the secret agree on its generation and salt, the session and the digest.
std::shared_ptr<AdmissionEvidence> NewUnattendedPasswordAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::UnattendedFactorContext& context,
    const session::VerifiedSessionAuthorization& authorization, const pairing::UnattendedSecretSnapshot& secret);

// The access-device proof of one session open, made by the access-device manager.
class DeviceAdmissionV3 {
 public:
  virtual ~DeviceAdmissionV3() = default;
  // The "access-device-challenge-v3" the host sends.
  virtual ruzozarwirev3::AccessDeviceAdmission Challenge() const = 0;
  // Checks the device's "access-device-proof-v3"; gives the host-signed
  // "access-device-authorized-v3".
  virtual Result<ruzozarwirev3::AccessDeviceAdmission> Consume(Time now,
                                                               const ruzozarwirev3::AccessDeviceAdmission& proof) = 0;
  // Runs `send` while this admission is the manager's current, attached one; else
  // ErrAdmissionRefused without running it.
  virtual Status WithAuthority(const std::function<Status()>& send) = 0;
  virtual void Close() = 0;
  // The device and enrolment the consumed proof authorized (empty before), and the manager that
  // made the admission.
  virtual std::string AuthorizedDeviceID() const { return {}; }
  virtual std::string AuthorizedEnrollmentID() const { return {}; }
  virtual const void* Manager() const { return nullptr; }
  // Set when the attempt it is attached to activates its bridge; from then on its authorization's
  // expiry no longer applies. Called inside WithAuthority.
  virtual void MarkPublishedLocked() {}
  // The host's authorization of the consumed proof (empty before); called inside WithAuthority.
  virtual ruzozarwirev3::AccessDeviceAdmission AuthorizedLocked() const { return {}; }
};

// What the access-device manager is told of the session it admits a device for.
struct DeviceLeaseV3 {
  std::string SID;
  std::string HostID;
  std::string Principal;
  std::string AttemptID;
  std::string Target;
  std::string TransportPubBase64;
  std::string LeaseDigestBase64;  // SHA-256 of the lease text as received
  std::string AuthorizationDigestBase64;
  std::uint64_t ExpiresAt = 0;  // Unix seconds
};

class AccessDeviceManagerV3 {
 public:
  virtual ~AccessDeviceManagerV3() = default;
  // `withdraw` is called (never under the manager's lock) when the manager takes the admission back.
  virtual Result<std::shared_ptr<DeviceAdmissionV3>> BeginDeviceAdmissionV3(Time now, const DeviceLeaseV3& lease,
                                                                           std::function<void()> withdraw) = 0;
};

// An attempt's step: the numeric order counts (from dialing on, an abort closes the socket).
enum class admissionState : std::uint8_t {
  kNew = 0,
  kReserving = 1,
  kReserved = 2,
  kAnswerAuthorized = 3,
  kTransportVerified = 4,
  kDialing = 5,
  kSocketReady = 6,
  kCommitting = 7,
  kCommitted = 8,
  kActive = 9,
  kAborted = 10,
};

class BridgeActivationGate;

// One v3 session's admission: its steps run in order, each re-checked under the owner's lock
// against the authority it was admitted under; any failure aborts it for good. Every refusal is
// ErrAdmissionRefused.
//
// Lock order: the device admission's, the owner's, the attempt's, the factor result's.
class AdmissionAttempt : public std::enable_shared_from_this<AdmissionAttempt> {
 public:
  ~AdmissionAttempt();
  AdmissionAttempt(const AdmissionAttempt&) = delete;
  AdmissionAttempt& operator=(const AdmissionAttempt&) = delete;

  // 0 -> 1 -> 2, the evidence reserved between the halves. A refusal invalidates.
  Status Reserve(Time now);
  // 2 -> 3, 3 -> 4, 4 -> 5, 5 -> 6. In another state a step changes nothing; past the deadline
  // or under another authority it aborts. A refusal never invalidates.
  Status AuthorizeAnswer(Time now);
  Status TransportVerified(Time now);
  Status BeginDial(Time now);
  Status SocketReady(Time now);
  // 6 -> 7 -> 8, the factor consumed between the halves. A refusal invalidates.
  Result<BridgeActivationGate> Commit(Time now);

  // The local socket's close hook: run once, at retirement, or at once when the attempt already
  // must close its socket or is aborted.
  void SetSocketClose(std::function<void()> close);
  // Retires the attempt, closes its device admission, runs the retirement effects and leaves the
  // owner. Repeating it runs nothing again.
  void Invalidate();
  // In 9 with bytes set, under the published authority (and the device admission), and while the
  // continuation's check, when set, answers true.
  bool BytesAuthorized() const;
  bool liveTransportForSID(std::string_view sid) const;
  bool MustCloseSocket() const;
  std::string Endpoint() const;
  std::string TargetSnapshotVersion() const;
  admissionState State() const;
  // Not aborted or retired.
  bool Valid() const;
  const AdmissionBinding& Binding() const { return binding_; }
  const AdmissionEvidence& Evidence() const { return *evidence_; }

  // At most one device admission, and only before the attempt ends.
  Status AttachDeviceAdmissionV3(std::shared_ptr<DeviceAdmissionV3> device);
  std::shared_ptr<DeviceAdmissionV3> Device() const;
  // The continuation's hooks: `marker`'s effects run at retirement; while `runtime_current` is
  // set, bytes flow only while it answers true (called with the owner's and the attempt's locks
  // held; it must call neither).
  void SetContinuationRetirementMarker(std::function<std::vector<std::function<void()>>()> marker,
                                       std::function<bool()> runtime_current);
  // Runs `fn` under the device admission's authority, when one is attached, and the owner's.
  Status withAuthority(const std::function<Status()>& fn) const;
  // A Stream connection's effect: inside the attempt's authority (whose own refusal comes back)
  // and under its lock, `fn` runs only while the attempt is live at `now` and runtime-current and,
  // with `committed`, its bytes are authorized (state 9), else it has begun dialling (state 5);
  // otherwise `refused`. `fn` must not call the attempt or its owner.
  Status WithStreamGate(bool committed, Time now, const Error& refused, const std::function<Status()>& fn) const;
  // The owner the attempt was admitted under, while it lives.
  std::shared_ptr<AdmissionAuthorityOwner> Owner() const { return owner_.lock(); }
  // Sets the continuation's hooks once, refused once the attempt is aborted or retired or when
  // they are set already.
  Status InstallContinuationMarker(std::function<std::vector<std::function<void()>>()> marker,
                                   std::function<bool()> runtime_current);

 private:
  friend class AdmissionAuthorityOwner;
  friend class BridgeActivationGate;
  friend Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
      const std::shared_ptr<AdmissionAuthorityOwner>&, AdmissionPublicationTicket,
      std::shared_ptr<AdmissionEvidence>, AdmissionBinding);
  AdmissionAttempt(std::weak_ptr<AdmissionAuthorityOwner> owner, std::shared_ptr<AdmissionEvidence> evidence,
                   AdmissionBinding binding)
      : owner_(std::move(owner)), evidence_(std::move(evidence)), binding_(std::move(binding)) {}
  Status transition(admissionState from, admissionState to, Time now);
  bool liveLocked(Time now) const;
  void AbortLocked();
  // Under the attempt's lock; acts once.
  std::vector<std::function<void()>> markRetiredLocked();
  void RunClose();

  const std::weak_ptr<AdmissionAuthorityOwner> owner_;
  const std::shared_ptr<AdmissionEvidence> evidence_;
  const AdmissionBinding binding_;
  mutable std::mutex mu_;
  std::shared_ptr<AdmissionEvidenceReservation> reservation_;
  admissionState state_ = admissionState::kNew;
  bool close_socket_ = false;
  bool bytes_ = false;
  std::function<void()> close_fn_;
  std::once_flag close_once_;
  std::function<std::vector<std::function<void()>>()> retirement_marker_;
  bool retirement_marked_ = false;
  std::function<bool()> runtime_current_;
  std::shared_ptr<DeviceAdmissionV3> device_;
  bool device_closed_ = false;
};

// Made only by a successful Commit: its Activate is the step after which bytes may flow.
class BridgeActivationGate {
 public:
  BridgeActivationGate() = default;  // no gate
  // 8 -> 9, reading `clock` once under the attempt's lock; under OFF the bound OFF capability is
  // installed first. A refusal aborts.
  Status Activate(const std::function<Time()>& clock) const;
  bool BytesAuthorized() const { return attempt_ && attempt_->BytesAuthorized(); }
  const std::shared_ptr<AdmissionAttempt>& Attempt() const { return attempt_; }

 private:
  friend class AdmissionAttempt;
  explicit BridgeActivationGate(std::shared_ptr<AdmissionAttempt> attempt) : attempt_(std::move(attempt)) {}
  std::shared_ptr<AdmissionAttempt> attempt_;
};

// Refused unless the binding names a session, an attempt and one of the three targets under a
// valid authority, the evidence is there, and the owner registers it under the ticket.
Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
    const std::shared_ptr<AdmissionAuthorityOwner>& owner, AdmissionPublicationTicket ticket,
    std::shared_ptr<AdmissionEvidence> evidence, AdmissionBinding binding);

// An admitted session ready for the serving loop to take.
class PreparedAuthorizedSession {
 public:
  const std::shared_ptr<AdmissionAttempt>& Attempt() const { return attempt_; }
  const session::VerifiedLeaseContextV3& Verified() const { return verified_; }
  const AdmissionBinding& OriginalBinding() const { return original_binding_; }
  std::uint64_t LeaseExpiresAt() const { return verified_.Claims().Exp; }
  const std::string& SID() const { return sid_; }
  const std::string& HostID() const { return host_id_; }
  const std::string& Principal() const { return principal_; }
  const std::string& Target() const { return target_; }
  const std::array<std::uint8_t, 32>& TransportPub() const { return transport_pub_; }
  // Under OFF, the unattended secret's custodian the session's password was checked with.
  const std::shared_ptr<pairing::UnattendedSecretProvider>& Secrets() const { return secrets_; }
  // The session's ids and host id are these, and the attempt is there.
  bool matches(std::string_view sid, std::string_view host_id) const;
  // The policy the provider observes is still the one the attempt's authority was built from.
  bool matchesPolicy(const PolicyAvailability& availability) const;
  // Runs `fn` under the attempt's authority while the attempt is not aborted. Refused
  // (ErrAdmissionRefused, `fn` not run) when the attempt or `fn` is missing or that fails.
  Status WithLiveContinuation(const std::function<Status()>& fn) const;
  // The session record's continuation retirement and currentness check, set once inside the
  // attempt's authority while its binding is the original one and it is not aborted.
  Status SetContinuationRetirementMarker(std::function<std::vector<std::function<void()>>()> marker,
                                         std::function<bool()> current);
  // Hands the attempt's owner to the policy and target providers (and, under the unattended
  // password, to the secret manager as its lifecycle), for every session open again. False at the
  // first that is missing or refuses; nothing further is bound then.
  bool bindRuntimeAuthorities(AdmissionAuthorityOwnerBinding* policy, AdmissionAuthorityOwnerBinding* targets) const;

 private:
  friend Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
      std::shared_ptr<AdmissionAttempt>, Time, std::vector<std::shared_ptr<pairing::UnattendedSecretProvider>>,
      const session::VerifiedLeaseContextV3&);
  PreparedAuthorizedSession() = default;
  std::shared_ptr<AdmissionAttempt> attempt_;
  session::VerifiedLeaseContextV3 verified_;
  AdmissionBinding original_binding_;
  std::string sid_;
  std::string host_id_;
  std::string principal_;
  std::string target_;
  std::array<std::uint8_t, 32> transport_pub_{};
  std::shared_ptr<pairing::UnattendedSecretProvider> secrets_;
};

// Refused unless the attempt is there ("rdp" and "stream" with a device admission), the lease,
// the binding and the authority all name the verified authorisation, exactly one custodian is
// given under OFF and none otherwise, the transport key is 32 bytes in canonical unpadded
// base64url, and the lease is in force at `now` for the authorisation's session.
Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
    std::shared_ptr<AdmissionAttempt> attempt, Time now,
    std::vector<std::shared_ptr<pairing::UnattendedSecretProvider>> secrets,
    const session::VerifiedLeaseContextV3& verified);

// The hook on a possibly missing owner: without one, ErrAdmissionRefused.
Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action);

}  // namespace kiv::p2p::ruri
