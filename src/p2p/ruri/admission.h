// The owner of the host's published admission authority: what the serving loop admits sessions
// under, and the hook that ends live admissions when the unattended secret changes.
#pragma once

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
#include "p2p/ruri/refusal.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruri {

struct AdmissionAuthority {
  bool Available = false;
  std::string FactorPurpose;  // "kiv-connect-factor-v1" or "kiv-connect-unattended-v1"
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::uint64_t PolicyObservationGeneration = 0;
  std::uint64_t PasswordGeneration = 0;
  std::string UnattendedSecretToken;
};

// Whose OFF capabilities these are: one object per file policy provider; only its identity counts.
struct OffCapabilitySource {};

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
  std::int64_t Deadline = 0;  // Unix seconds: the relaxation's expiry
  bool operator==(const OffCapabilityInstallation&) const = default;
};

// The owner's publication epoch as it was read. Every Publish and Invalidate moves the epoch on,
// so a ticket read before either publishes nothing.
struct AdmissionTicket {
  std::uint64_t Epoch = 0;
  bool operator==(const AdmissionTicket&) const = default;
};

class AdmissionAuthorityOwner final : public pairing::UnattendedSecretLifecycle {
 public:
  // Publishes the authority; one that differs from the current one in its generations, factor
  // purpose, password generation or token drops the installed OFF capability.
  void Publish(AdmissionAuthority authority);
  AdmissionTicket Ticket() const;
  // Publishes only while the epoch is still the ticket's; the new ticket names this publication.
  Result<AdmissionTicket> PublishWithTicket(AdmissionAuthority authority, AdmissionTicket ticket);
  // The authority now available, or none.
  std::optional<AdmissionAuthority> Current() const;
  bool Retired() const;
  // Runs `fn` under the owner's lock only while `expected` is the available authority (its
  // generations, purpose, password generation and token); else ErrAdmissionRefused, not run.
  // `fn` must not call the owner.
  Status WithCurrentAuthority(const AdmissionAuthority& expected, const std::function<Status()>& fn) const;

  // Retires the authority: none is available, the installed OFF capability is dropped, and every
  // live attempt is cancelled (after the lock is released) until the next Publish. Callers may
  // hold their own lock (the policy store's, the file provider's).
  void Invalidate();

  // Installs an OFF capability that matches the available unattended authority (its generations,
  // password generation and token) and has a source, a digest and a deadline. With
  // `check_deadline`, a capability that is not durable and whose deadline is not after `now` is
  // refused unless that very capability is already installed. Every refusal is
  // ErrAdmissionRefused.
  Status bindOffCapability(const OffCapabilityInstallation* capability, Time now, bool check_deadline);
  // Whether the available authority matches the capability and exactly it is installed.
  bool hasInstalledOffCapability(const OffCapabilityInstallation& capability) const;

  // Registers a running admission attempt with the function that cancels it. Once the authority
  // is retired (until the next Publish), the attempt is not registered: its cancel function runs
  // at once, on the caller's thread, before BeginAttempt returns.
  std::uint64_t BeginAttempt(std::function<void()> cancel);
  void EndAttempt(std::uint64_t id);

  // Under the lock: an available host-code authority stays as it is; any other is marked retired,
  // and once the lock is released the cancel functions of the attempts admitted under it run.
  // Never calls back into the unattended secret's custodian.
  Status RevokeUnattendedSecret(std::string_view host_id, std::uint64_t generation,
                                std::string_view action) override;

 private:
  mutable std::mutex mu_;
  bool MatchesLocked(const OffCapabilityInstallation& capability) const;
  std::vector<std::function<void()>> TakeAttemptsLocked();
  std::vector<std::function<void()>> markRetiredLocked();
  static void RunCancels(std::vector<std::function<void()>>& cancels);

  AdmissionAuthority authority_;
  std::optional<OffCapabilityInstallation> installed_;
  bool retired_ = false;
  std::uint64_t epoch_ = 0;
  std::uint64_t next_attempt_ = 1;
  std::map<std::uint64_t, std::function<void()>> attempts_;
};

// ---- one admitted session: evidence, attempt and prepared session ----

// Which authorisation an admission was decided for.
struct AdmittedAuthorization {
  std::string SID;
  std::string AttemptID;
  std::string Principal;
  std::string Target;
  std::string AuthorizationDigestBase64;
};

// The proof that the session's connect factor was verified: the factor result, reserved for the
// context it was proven under, and what it was proven for.
class AdmissionEvidence {
 public:
  const std::string& FactorPurpose() const { return purpose_; }
  const AdmittedAuthorization& Authorization() const { return authorization_; }
  // Under OFF: the unattended secret the password was checked against.
  const std::string& SecretToken() const { return secret_token_; }

 private:
  friend Result<AdmissionEvidence> NewRequiredFactorAdmissionEvidence(
      const std::shared_ptr<pairing::ConnectFactorResult>&, const ruzozarwirev3::ConnectFactorContext&,
      const AdmittedAuthorization&, Time);
  friend Result<AdmissionEvidence> NewUnattendedPasswordAdmissionEvidence(
      const std::shared_ptr<pairing::ConnectFactorResult>&, const ruzozarwirev3::UnattendedFactorContext&,
      const AdmittedAuthorization&, const pairing::UnattendedSecretSnapshot&, Time);
  AdmissionEvidence(std::string purpose, AdmittedAuthorization authorization, pairing::ConnectFactorReservation r)
      : purpose_(std::move(purpose)), authorization_(std::move(authorization)), reservation_(std::move(r)) {}
  std::string purpose_;
  AdmittedAuthorization authorization_;
  pairing::ConnectFactorReservation reservation_;
  std::string secret_token_;
};

// The context must name the authorisation (sid, attempt, principal, target, digest) under the
// host-code purpose; the result is reserved for it at `now`. Every refusal is ErrAdmissionRefused
// or the reservation's own error.
Result<AdmissionEvidence> NewRequiredFactorAdmissionEvidence(const std::shared_ptr<pairing::ConnectFactorResult>& result,
                                                             const ruzozarwirev3::ConnectFactorContext& context,
                                                             const AdmittedAuthorization& authorization, Time now);
// The same under the unattended purpose; the secret must be present and of the context's
// password generation and salt.
Result<AdmissionEvidence> NewUnattendedPasswordAdmissionEvidence(
    const std::shared_ptr<pairing::ConnectFactorResult>& result, const ruzozarwirev3::UnattendedFactorContext& context,
    const AdmittedAuthorization& authorization, const pairing::UnattendedSecretSnapshot& secret, Time now);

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

// What an attempt admits: the session and the authority it was published under.
struct AdmissionBinding {
  std::string SID;
  std::string AttemptID;
  std::string Target;
  AdmissionAuthority Authority;
};

// One admitted session's standing with the authority owner: valid until invalidated, by its
// holder or by the owner's retirement of the authority it was admitted under.
class AdmissionAttempt {
 public:
  ~AdmissionAttempt();
  AdmissionAttempt(const AdmissionAttempt&) = delete;
  AdmissionAttempt& operator=(const AdmissionAttempt&) = delete;

  void Invalidate();
  bool Valid() const;
  const AdmissionBinding& Binding() const { return binding_; }
  const AdmissionEvidence& Evidence() const { return evidence_; }
  // At most one device admission, and only while valid.
  Status AttachDeviceAdmissionV3(std::shared_ptr<DeviceAdmissionV3> device);
  std::shared_ptr<DeviceAdmissionV3> Device() const;

 private:
  friend Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
      const std::shared_ptr<AdmissionAuthorityOwner>&, AdmissionTicket, AdmissionEvidence, AdmissionBinding);
  friend class PreparedAuthorizedSession;
  AdmissionAttempt(std::weak_ptr<AdmissionAuthorityOwner> owner, AdmissionEvidence evidence, AdmissionBinding binding)
      : owner_(std::move(owner)), evidence_(std::move(evidence)), binding_(std::move(binding)) {}
  std::weak_ptr<AdmissionAuthorityOwner> owner_;
  const AdmissionEvidence evidence_;
  const AdmissionBinding binding_;
  mutable std::mutex mu_;
  bool valid_ = true;
  std::uint64_t id_ = 0;
  std::shared_ptr<DeviceAdmissionV3> device_;
};

// Refused unless the ticket is the owner's current epoch, its authority is the binding's and
// available, and the evidence is for the binding's session under the authority's purpose.
Result<std::shared_ptr<AdmissionAttempt>> NewAdmissionAttemptWithTicket(
    const std::shared_ptr<AdmissionAuthorityOwner>& owner, AdmissionTicket ticket, AdmissionEvidence evidence,
    AdmissionBinding binding);

// An admitted session ready for the serving loop to take.
class PreparedAuthorizedSession {
 public:
  const std::shared_ptr<AdmissionAttempt>& Attempt() const { return attempt_; }
  std::uint64_t LeaseExpiresAt() const { return lease_expires_at_; }
  // Under OFF, the unattended secret's custodian the session's password was checked with.
  const std::shared_ptr<pairing::UnattendedSecretProvider>& Secrets() const { return secrets_; }
  // Runs `fn` under the attempt's authority: its device admission's when one is attached, else
  // the owner's while the attempt is valid and its authority is the one published. Refused
  // (ErrAdmissionRefused, `fn` not run) when the attempt or `fn` is missing or that fails.
  Status WithLiveContinuation(const std::function<Status()>& fn) const;

 private:
  friend Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
      Time, std::shared_ptr<AdmissionAttempt>, std::uint64_t, std::shared_ptr<pairing::UnattendedSecretProvider>);
  PreparedAuthorizedSession() = default;
  std::shared_ptr<AdmissionAttempt> attempt_;
  std::uint64_t lease_expires_at_ = 0;
  std::shared_ptr<pairing::UnattendedSecretProvider> secrets_;
};

// Refused when the attempt is no longer valid, the lease has expired at `now`, or, under OFF,
// the custodian is missing or no longer holds the secret the evidence names.
Result<std::shared_ptr<PreparedAuthorizedSession>> NewPreparedAuthorizedSession(
    Time now, std::shared_ptr<AdmissionAttempt> attempt, std::uint64_t lease_expires_at,
    std::shared_ptr<pairing::UnattendedSecretProvider> secrets);

// The hook on a possibly missing owner: without one, ErrAdmissionRefused.
Status RevokeUnattendedSecret(AdmissionAuthorityOwner* owner, std::string_view host_id, std::uint64_t generation,
                              std::string_view action);

}  // namespace kiv::p2p::ruri
