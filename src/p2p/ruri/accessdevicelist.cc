// Listing, removal and revocation of access devices, the device authority of served sessions,
// and the fence every durable change of the paired store passes through.
#include <algorithm>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/timefmt/timefmt.h"
#include "p2p/hostid/hostid.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"

namespace kiv::p2p::ruri {

const json::LenientMembers<AccessDeviceView>& AccessDeviceView::Members() {
  using V = AccessDeviceView;
  static const json::LenientMembers<V> table{
      json::Plain<&V::Principal>("principal"),
      json::Plain<&V::DeviceID>("deviceId"),
      json::Plain<&V::Fingerprint>("fingerprint"),
      json::Plain<&V::EnrollmentID>("enrollmentId"),
      json::Plain<&V::Label>("label"),
      json::Plain<&V::EnrolledAt>("enrolledAt"),
      json::Plain<&V::CurrentDevice>("currentDevice"),
      json::Plain<&V::State>("state"),
      json::Plain<&V::PendingSync>("pendingSync"),
      json::Plain<&V::CanRemove>("canRemove"),
  };
  return table;
}

namespace {

bool InFlightPhase(const std::string& phase) { return phase == kPhasePendingSignal || phase == kPhaseAbortedSignal; }

bool Expired(const HostOutboxItem& item, Time now) {
  return item.Authorization && item.Authorization->Request.ExpiresAt <= now.UnixSeconds();
}

// An enrolment of the principal still in flight: an enroll item pending or aborted whose device
// the binding does not record as revoked.
bool InFlight(const HostOutboxItem& item, const UserHostBinding& binding) {
  if (item.Event.Principal != binding.Access.Principal || item.Event.Operation != "enroll" ||
      !InFlightPhase(item.Phase)) {
    return false;
  }
  auto dev = binding.Access.Devices.find(item.Event.DeviceID);
  return dev == binding.Access.Devices.end() || !dev->second.Revocation;
}

bool Committed(const UserHostBinding& binding, const std::string& device_id) {
  auto it = binding.Committed.find(device_id);
  return it != binding.Committed.end() && it->second;
}

bool PendingSyncOf(const pairedFileV2& file, const std::string& device_id) {
  return std::any_of(file.Outbox.begin(), file.Outbox.end(), [&](const HostOutboxItem& item) {
    return item.Event.DeviceID == device_id && item.Phase != kPhaseCommitted && item.Phase != kPhaseRecoveredSignal;
  });
}

AccessDeviceView BareView(const std::string& principal, const std::string& device_id,
                          const registry::DeviceEnrollment& enrollment) {
  AccessDeviceView v;
  v.Principal = principal;
  v.DeviceID = device_id;
  v.Fingerprint = device_id;
  v.EnrollmentID = enrollment.Grant.EnrollmentID;
  v.Label = enrollment.Label;
  v.EnrolledAt = enrollment.Grant.EnrolledAt;
  return v;
}

}  // namespace

Result<std::vector<AccessDeviceView>> AccessDeviceManager::ListAccessDevices() {
  std::lock_guard lock(mu_);
  switch (AccessGate(PhaseLocked(), AccessAsk::kManage)) {
    case AccessVerdict::kAccept:
      break;
    case AccessVerdict::kDisabled:
      return Fail(ErrStorageDisabled());
    case AccessVerdict::kBlocked:
      return Fail(ErrManagementBlocked());
  }
  return ListingLocked();
}

Result<std::vector<AccessDeviceView>> AccessDeviceManager::ListingLocked() const {
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return Fail(paired.error());
  if (!paired->access) return Fail(ErrStorageDisabled());
  const pairedFileV2& file = *paired->access;
  const Time now = NowLocked();
  std::vector<AccessDeviceView> views;
  for (const UserHostBinding& binding : file.Bindings) {
    bool blocked = std::any_of(file.Outbox.begin(), file.Outbox.end(), [&](const HostOutboxItem& item) {
      return InFlight(item, binding) && !Expired(item, now);
    });
    for (const auto& [device_id, enrollment] : binding.Access.Devices) {
      AccessDeviceView v = BareView(binding.Access.Principal, device_id, enrollment);
      v.State = "pending";
      const bool committed = Committed(binding, device_id);
      v.CanRemove = committed && !blocked;
      if (!committed) {
        std::optional<HostOutboxItem> item = paired->HostAccessOutbox(enrollment.Grant.EnrollmentID);
        if (item && Expired(*item, now)) v.CanRemove = true;
      } else {
        v.State = "active";
      }
      if (enrollment.Revocation) {
        v.State = "revoked";
        v.CanRemove = false;
      }
      v.PendingSync = PendingSyncOf(file, device_id);
      views.push_back(std::move(v));
    }
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const AccessDeviceView& a, const AccessDeviceView& b) { return a.DeviceID < b.DeviceID; });
  return views;
}

RevocationResult AccessDeviceManager::RemoveAccessDevice(const std::optional<Context>& ctx, const std::string& principal,
                                                         const std::string& device_id, const std::string& enrollment_id,
                                                         const std::function<Status(const AccessDeviceView&)>& confirm) {
  if (!ctx || !confirm) return {std::nullopt, Fail(ErrStorageDisabled())};
  {
    std::lock_guard lock(mu_);
    Status begun = BeginManagingLocked(AccessAsk::kManage);
    if (!begun) return {std::nullopt, begun};
  }
  struct ManagingGuard {
    AccessDeviceManager* m;
    ~ManagingGuard() { m->EndManaging(); }
  } end{this};

  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return {std::nullopt, Fail(paired.error())};
  const std::string host_id = hostid::deriveHostID(store_.ConnectorPub);
  std::optional<UserHostBinding> binding = paired->LookupBinding(principal, host_id);
  if (!binding) return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
  auto dev = binding->Access.Devices.find(device_id);
  if (dev == binding->Access.Devices.end() || dev->second.Grant.EnrollmentID != enrollment_id) {
    return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
  }
  Status confirmed = confirm(BareView(principal, device_id, dev->second));
  if (!confirmed) return {std::nullopt, confirmed};

  std::lock_guard lock(mu_);
  if (ctx->Done()) return {std::nullopt, Fail(*ctx->Err())};
  if (!attached_ || !managing_ || !sessions_.empty()) return {std::nullopt, Fail(ErrManagementBlocked())};
  return revokeLocked(principal, device_id, enrollment_id);
}

Result<registry::HostAccessEvent> AccessDeviceManager::SignRevokeLocked(const UserHostBinding& binding,
                                                                        const std::string& device_id,
                                                                        const std::string& enrollment_id) {
  registry::HostAccessEvent e;
  e.Operation = "revoke";
  e.Principal = binding.Access.Principal;
  e.HostID = binding.Access.HostID;
  e.ConnectorPub = store_.ConnectorPub;
  e.Revision = binding.Access.Revision + 1;
  e.PreviousHead = binding.Access.HeadHash;
  e.TransactionID = RandomTransactionID();
  e.DeviceID = device_id;
  e.EnrollmentID = enrollment_id;
  e.At.emplace(timefmt::FormatSeconds(NowLocked()));
  if (!cfg_.HostPriv) return Fail(registry::ErrInvalidAuthority());
  return registry::SignHostEvent(*cfg_.HostPriv, e);
}

RevocationResult AccessDeviceManager::revokeLocked(const std::string& principal, const std::string& device_id,
                                                   const std::string& enrollment_id) {
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return {std::nullopt, Fail(paired.error())};
  const std::string host_id = HostIDLocked();
  std::optional<UserHostBinding> binding = paired->LookupBinding(principal, host_id);
  if (!binding) return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
  auto dev = binding->Access.Devices.find(device_id);
  if (dev == binding->Access.Devices.end() || dev->second.Grant.EnrollmentID != enrollment_id) {
    return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
  }
  if (dev->second.Revocation) return {*dev->second.Revocation, Ok()};
  if (Committed(*binding, device_id)) {
    const Time now = NowLocked();
    const std::vector<HostOutboxItem> outbox = paired->access ? paired->access->Outbox : std::vector<HostOutboxItem>{};
    for (const HostOutboxItem& item : outbox) {
      if (!InFlight(item, *binding)) continue;
      if (!item.Authorization || !Expired(item, now)) return {std::nullopt, Fail(ErrFinishEnrollment())};
      RevocationResult aborted =
          abortExpiredLocked(*paired, principal, item.Event.DeviceID, item.Event.EnrollmentID);
      if (!aborted.status) return aborted;
      paired = LoadPairedStore(store_.Path);
      if (!paired) return {std::nullopt, Fail(paired.error())};
      binding = paired->LookupBinding(principal, host_id);
      if (!binding) return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
    }
  }
  if (Committed(*binding, device_id)) {
    Result<registry::HostAccessEvent> event = SignRevokeLocked(*binding, device_id, enrollment_id);
    if (!event) return {std::nullopt, Fail(event.error())};
    const std::uint64_t revision = binding->Access.Revision;
    Status recorded = accessMutation([&]() -> Status {
      Result<PairedStore> r = store_.RevokeDevice(revision, *event);
      if (!r) return Fail(r.error());
      return Ok();
    });
    return {*event, recorded};
  }
  return abortExpiredLocked(*paired, principal, device_id, enrollment_id);
}

RevocationResult AccessDeviceManager::abortExpiredLocked(const PairedStore& paired, const std::string& principal,
                                                         const std::string& device_id,
                                                         const std::string& enrollment_id) {
  std::optional<UserHostBinding> binding = paired.LookupBinding(principal, HostIDLocked());
  std::optional<HostOutboxItem> item = paired.HostAccessOutbox(enrollment_id);
  const Time now = NowLocked();
  if (!binding || !item || !item->Authorization || !InFlightPhase(item->Phase) || !Expired(*item, now)) {
    return {std::nullopt, Fail(registry::ErrInvalidAuthority())};
  }
  Result<registry::HostAccessEvent> event = SignRevokeLocked(*binding, device_id, enrollment_id);
  if (!event) return {std::nullopt, Fail(event.error())};
  const registry::HostAccessEvent enroll = item->Event;
  Status recorded = accessMutation([&]() -> Status {
    Result<PairedStore> r = store_.CompleteExpiredAbort(now, enroll, *event);
    if (!r) return Fail(r.error());
    return Ok();
  });
  return {*event, recorded};
}

EnforcedRevocation AccessDeviceManager::enforceDeviceRevocationLocked(const std::string& principal,
                                                                      const std::string& device_id,
                                                                      const std::string& enrollment_id) {
  RevocationResult revoked = revokeLocked(principal, device_id, enrollment_id);
  EnforcedRevocation out{revoked.event, {}, revoked.status};
  if (revoked.status || Is(revoked.status.error(), ErrDurabilityUncertain())) {
    CloseV3AdmissionsLocked([&](const AccessDeviceAdmissionV3& a) {
      const ruzozarwirev3::AccessDeviceAdmission& z = a.AuthorizationLocked();
      return z.Principal == principal && z.DeviceID == device_id && z.EnrollmentID == enrollment_id;
    });
    for (const auto& [sid, session] : authorities_) {
      if (session->principal == principal && session->deviceID == device_id &&
          session->enrollmentID == enrollment_id) {
        out.stop.push_back(session);
      }
    }
  }
  return out;
}

bool AccessDeviceManager::sessionDeviceKeyLocked(const AccessSession& session,
                                                 const registry::HostDeviceGrant& grant) const {
  if (session.v3) {
    // The device its attempt's admission authorized, and the transport key that admission named.
    auto it = v3Admissions_.find(session.sid);
    if (!session.deviceAdmission || it == v3Admissions_.end() || it->second.get() != session.deviceAdmission.get()) {
      return false;
    }
    const AccessDeviceAdmissionV3& admission = *it->second;
    if (!admission.UsableLocked()) return false;
    const ruzozarwirev3::AccessDeviceAdmission& z = admission.AuthorizationLocked();
    if (z.Principal != session.principal || z.DeviceID != session.deviceID || z.EnrollmentID != session.enrollmentID) {
      return false;
    }
    Result<Bytes> key = encoding::Base64UrlDecode(z.TransportPubBase64);
    return key && key->size() == session.devicePub.size() && crypto::ConstantTimeEqual(*key, session.devicePub);
  }
  return !session.devicePub.empty() && session.devicePub.size() == grant.DevicePub.size() &&
         crypto::ConstantTimeEqual(session.devicePub, grant.DevicePub);
}

Status AccessDeviceManager::sessionAuthority(const std::shared_ptr<AccessSession>& session,
                                             const std::function<Status()>& op) {
  if (!session) return Fail(registry::ErrInvalidAuthority());
  std::lock_guard lock(mu_);
  auto bound = authorities_.find(session->sid);
  if (!attached_ || managing_ || bound == authorities_.end() || bound->second != session) {
    return Fail(registry::ErrInvalidAuthority());
  }
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return Fail(paired.error());
  std::optional<registry::DeviceEnrollment> active =
      paired->LookupActiveDevice(session->principal, HostIDLocked(), session->deviceID);
  if (!active || active->Grant.EnrollmentID != session->enrollmentID || !sessionDeviceKeyLocked(*session, active->Grant)) {
    return Fail(registry::ErrInvalidAuthority());
  }
  if (session->AccessRetired()) return Fail(registry::ErrInvalidAuthority());
  return op ? op() : Ok();
}

bool AccessDeviceManager::bindSession(const std::shared_ptr<AccessSession>& session) {
  if (!session) return false;
  std::lock_guard lock(mu_);
  if (!attached_ || managing_ || sessions_.count(session->sid) == 0) return false;
  Result<PairedStore> paired = LoadPairedStore(store_.Path);
  if (!paired) return false;
  const std::string host_id = HostIDLocked();
  std::optional<UserHostBinding> binding = paired->LookupBinding(session->principal, host_id);
  if (!binding) return false;
  if (session->deviceID.empty()) session->deviceID = binding->LegacyDeviceID;
  std::optional<registry::DeviceEnrollment> active =
      paired->LookupActiveDevice(session->principal, host_id, session->deviceID);
  if (!active || !sessionDeviceKeyLocked(*session, active->Grant) ||
      (!session->enrollmentID.empty() && session->enrollmentID != active->Grant.EnrollmentID)) {
    return false;
  }
  session->enrollmentID = active->Grant.EnrollmentID;
  authorities_[session->sid] = session;
  if (session->proto == "stream") {
    streamEnrollmentIndex_[session->deviceID + std::string(1, '\0') + session->enrollmentID][session->sid] = session;
  }
  return true;
}

Status AccessDeviceManager::accessMutation(const std::function<Status()>& mutation) {
  if (enrollmentMutationFence_) return enrollmentMutationFence_(mutation);
  if (cfg_.AccessDeviceMutationFence) return cfg_.AccessDeviceMutationFence(mutation);
  return mutation();
}

}  // namespace kiv::p2p::ruri
