// The device admission of v3 session opens: the signed challenge, the device's proof checked
// against the durable ledger, the host's authorization, and the checks every later step of the
// session's attempt runs under.
#include <memory>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruri {

namespace {

int ApprovalRank(std::string_view p) {
  if (p.empty() || p == "off") return 0;
  if (p == "on") return 1;
  if (p == "other-device") return 2;
  return 3;
}

}  // namespace

Result<std::shared_ptr<DeviceAdmissionV3>> AccessDeviceManager::BeginDeviceAdmissionV3(Time now,
                                                                                      const DeviceLeaseV3& lease,
                                                                                      std::function<void()> withdraw) {
  if (!withdraw) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(mu_);
  if (!enabled_ || !attached_ || managing_ || HostIDLocked() != lease.HostID || sessions_.count(lease.SID) != 0) {
    return Fail(ErrAdmissionRefused());
  }
  if (sessions_.size() >= kMaxReservedSessions) return Fail(ErrAdmissionRefused());
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return Fail(ErrAdmissionRefused());
  std::optional<UserHostBinding> binding = paired->LookupBinding(lease.Principal, lease.HostID);
  if (!binding || binding->Access.Revision == 0) return Fail(ErrAdmissionRefused());
  // The stricter of the binding's and the host's approval policies; only "off" is admitted.
  const std::string& host_policy = cfg_.ApprovalPolicy;
  const std::string& policy =
      ApprovalRank(binding->ApprovalPolicy) > ApprovalRank(host_policy) ? binding->ApprovalPolicy : host_policy;
  if (ApprovalRank(policy) != 0) return Fail(ErrAdmissionRefused());
  const Bytes nonce = crypto::RandomBytes(32);
  if (nonce.size() != 32) return Fail(Error::New("ruri: random source failed"));
  const std::int64_t issued = now.UnixSeconds();
  const std::int64_t expires = std::min<std::int64_t>(issued + 60, static_cast<std::int64_t>(lease.ExpiresAt));
  if (issued < 0 || issued >= expires) return Fail(ErrAdmissionRefused());
  ruzozarwirev3::AccessDeviceAdmission c;
  c.V = 3;
  c.Type = std::string(pairing::kAccessDeviceChallengeType);
  c.Capability = std::string(pairing::kAccessDeviceCapability);
  c.SID = lease.SID;
  c.HostID = lease.HostID;
  c.Principal = lease.Principal;
  c.AttemptIDBase64 = lease.AttemptID;
  c.Gen = 1;
  c.TransportPubBase64 = lease.TransportPubBase64;
  c.Target = lease.Target;
  c.LeaseDigestBase64 = lease.LeaseDigestBase64;
  c.AuthorizationDigestBase64 = lease.AuthorizationDigestBase64;
  c.Revision = binding->Access.Revision;
  c.HeadBase64 = encoding::Base64UrlEncode(binding->Access.HeadHash);
  c.NonceBase64 = encoding::Base64UrlEncode(nonce);
  c.IssuedAt = static_cast<std::uint64_t>(issued);
  c.ExpiresAt = static_cast<std::uint64_t>(expires);
  if (!cfg_.HostPriv) return Fail(ErrAdmissionRefused());
  Result<ruzozarwirev3::AccessDeviceAdmission> signed_challenge = pairing::SignAccessDeviceAdmission(*cfg_.HostPriv, c);
  if (!signed_challenge) return Fail(ErrAdmissionRefused());
  if (Result<ruzozarwirev3::Message> checked = ruzozarwirev3::NewAccessDevice(*signed_challenge); !checked) {
    return Fail(checked.error());
  }
  auto admission = std::make_shared<AccessDeviceAdmissionV3>(this, *signed_challenge, std::move(withdraw), now);
  v3Admissions_[lease.SID] = admission;
  sessions_.insert(lease.SID);
  return std::shared_ptr<DeviceAdmissionV3>(admission);
}

std::size_t AccessDeviceManager::V3AdmissionsForTest() const {
  std::lock_guard lock(mu_);
  return v3Admissions_.size();
}

void AccessDeviceManager::CloseV3AdmissionsLocked(const std::function<bool(const AccessDeviceAdmissionV3&)>& which) {
  for (auto& [sid, admission] : v3Admissions_) {
    if (!which || which(*admission)) admission->MarkClosedLocked();
  }
}

void AccessDeviceManager::retireDeviceAdmissionsV3(const std::string& principal, const std::string& device_id,
                                                   const std::string& enrollment_id) {
  std::vector<std::shared_ptr<AccessDeviceAdmissionV3>> closing;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, admission] : v3Admissions_) {
      const ruzozarwirev3::AccessDeviceAdmission& z = admission->AuthorizationLocked();
      if (admission->ClosedLocked() && z.Principal == principal && z.DeviceID == device_id &&
          z.EnrollmentID == enrollment_id) {
        closing.push_back(admission);
      }
    }
  }
  // Closing takes the lock itself and removes the admission from the tables.
  for (const auto& admission : closing) admission->Close();
}

bool AccessDeviceAdmissionV3::StoredLocked() const {
  auto it = manager_->v3Admissions_.find(challenge_.SID);
  return it != manager_->v3Admissions_.end() && it->second.get() == this;
}

bool AccessDeviceAdmissionV3::UsableLocked() const {
  return !closed_ && consumed_ && !authorization_.SigBase64.empty() && StoredLocked();
}

Result<ruzozarwirev3::AccessDeviceAdmission> AccessDeviceAdmissionV3::Consume(
    Time now, const ruzozarwirev3::AccessDeviceAdmission& proof) {
  std::lock_guard lock(manager_->mu_);
  if (closed_ || consumed_ || !StoredLocked()) return Fail(ErrAdmissionRefused());
  if (proof.Type != pairing::kAccessDeviceProofType) return Fail(ErrAdmissionRefused());
  ruzozarwirev3::AccessDeviceAdmission rebuilt = proof;
  rebuilt.Type = std::string(pairing::kAccessDeviceChallengeType);
  rebuilt.SigBase64 = proof.ChallengeSigBase64;
  rebuilt.DeviceID.clear();
  rebuilt.EnrollmentID.clear();
  rebuilt.ChallengeSigBase64.clear();
  rebuilt.ProofHashBase64.clear();
  if (!(rebuilt == challenge_)) return Fail(ErrAdmissionRefused());
  // One proof per admission, whatever follows.
  consumed_ = true;
  if (now < last_time_) return Fail(ErrAdmissionRefused());
  last_time_ = now;
  Result<PairedStore> paired = LoadPairedStore(manager_->store_.Path);
  if (!paired) return Fail(ErrAdmissionRefused());
  std::optional<UserHostBinding> binding = paired->LookupBinding(proof.Principal, proof.HostID);
  std::optional<registry::DeviceEnrollment> active =
      paired->LookupActiveDevice(proof.Principal, proof.HostID, proof.DeviceID);
  if (!binding || !active || binding->Access.Revision != proof.Revision ||
      encoding::Base64UrlEncode(binding->Access.HeadHash) != proof.HeadBase64 ||
      active->Grant.EnrollmentID != proof.EnrollmentID) {
    return Fail(ErrAdmissionRefused());
  }
  if (!registry::VerifyHostGrant(proof.Principal, proof.HostID, manager_->store_.ConnectorPub, active->Grant) ||
      !pairing::VerifyAccessDeviceAdmission(active->Grant.DevicePub, now, proof)) {
    return Fail(ErrAdmissionRefused());
  }
  if (!manager_->cfg_.HostPriv) return Fail(ErrAdmissionRefused());
  Result<ruzozarwirev3::AccessDeviceAdmission> authorized =
      pairing::AccessDeviceAuthorizationFor(*manager_->cfg_.HostPriv, proof);
  if (!authorized) return Fail(ErrAdmissionRefused());
  authorization_ = *authorized;
  return authorization_;
}

Status AccessDeviceAdmissionV3::WithAuthority(const std::function<Status()>& send) {
  if (!send) return Fail(ErrAdmissionRefused());
  std::lock_guard lock(manager_->mu_);
  if (!UsableLocked() || !manager_->attached_) return Fail(ErrAdmissionRefused());
  const Time now = manager_->NowLocked();
  if (now < last_time_) return Fail(ErrAdmissionRefused());
  if (!published_ && now.UnixSeconds() >= static_cast<std::int64_t>(authorization_.ExpiresAt)) return Fail(ErrAdmissionRefused());
  last_time_ = now;
  Result<PairedStore> paired = LoadPairedStore(manager_->store_.Path);
  if (!paired) return Fail(ErrAdmissionRefused());
  std::optional<registry::DeviceEnrollment> active =
      paired->LookupActiveDevice(authorization_.Principal, authorization_.HostID, authorization_.DeviceID);
  if (!active || active->Grant.EnrollmentID != authorization_.EnrollmentID ||
      !registry::VerifyHostGrant(authorization_.Principal, authorization_.HostID, manager_->store_.ConnectorPub,
                                 active->Grant)) {
    return Fail(ErrAdmissionRefused());
  }
  return send();
}

void AccessDeviceAdmissionV3::Close() {
  bool acted = false;
  std::call_once(once_, [&] {
    acted = true;
    std::lock_guard lock(manager_->mu_);
    closed_ = true;
    const std::string& sid = challenge_.SID;
    if (StoredLocked()) {
      manager_->v3Admissions_.erase(sid);
      manager_->sessions_.erase(sid);
    }
    for (auto it = manager_->streamEnrollmentIndex_.begin(); it != manager_->streamEnrollmentIndex_.end();) {
      it->second.erase(sid);
      it = it->second.empty() ? manager_->streamEnrollmentIndex_.erase(it) : std::next(it);
    }
    manager_->authorities_.erase(sid);
  });
  if (acted && cancel_) cancel_();
}

ruzozarwirev3::AccessDeviceAdmission AccessDeviceAdmissionV3::Authorization() const {
  std::lock_guard lock(manager_->mu_);
  return authorization_;
}

std::string AccessDeviceAdmissionV3::AuthorizedDeviceID() const {
  std::lock_guard lock(manager_->mu_);
  return authorization_.DeviceID;
}

std::string AccessDeviceAdmissionV3::AuthorizedEnrollmentID() const {
  std::lock_guard lock(manager_->mu_);
  return authorization_.EnrollmentID;
}

}  // namespace kiv::p2p::ruri
