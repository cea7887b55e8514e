#include "clients/ruri/accessdevices.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/errors.h"
#include "p2p/pairing/admissionproof.h"

namespace kiv::clients::ruri {
namespace {

namespace ruriclient = p2p::ruriclient;

constexpr Duration kManagementLimit = std::chrono::seconds(30);
constexpr std::int64_t kRequestLifetimeSeconds = 30;

// Runs the step on every exit.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> step) : step_(std::move(step)) {}
  ~Cleanup() {
    if (step_) step_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> step_;
};

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A fresh request id and expiry for the record, with the operation given.
Status Renew(RemoteAccessManagement& record, std::string_view operation, Time now) {
  Result<RuriRef> id = newRuriRef();
  if (!id) return Fail(id.error());
  record.Request.Operation = std::string(operation);
  record.Request.RequestID = *id;
  record.Request.ExpiresAt = now.UnixSeconds() + kRequestLifetimeSeconds;
  return Ok();
}

bool ThisDevice(const signal::AccessManagementRow& row, const HostPinRecord& pin) {
  return row.Grant.DeviceID == pin.Enrollment.DeviceID && row.Grant.EnrollmentID == pin.Enrollment.EnrollmentID &&
         SameBytes(row.Grant.DevicePub, pin.Enrollment.DevicePub);
}

}  // namespace

RemoteAccessOperations SignalRemoteAccess() {
  RemoteAccessOperations r;
  r.list = ruriclient::ListRemoteAccessDevices;
  r.revoke = ruriclient::RevokeRemoteThisDevice;
  r.catch_up = ruriclient::CatchUpAccessDevices;
  return r;
}

Result<std::shared_ptr<AccessDevices>> AccessDevices::NewAccessDevices(std::shared_ptr<TokenSource> tokens,
                                                                       std::shared_ptr<VaultCustody> custody,
                                                                       std::shared_ptr<HostFences> hosts,
                                                                       Environment env, RemoteAccessOperations remote) {
  if (!env.ManagementEnabled || env.SignalURL.empty() || env.Lease.Pub.size() != 32 || !tokens || !custody || !hosts ||
      custody->hosts() != hosts || !custody->protection() || !remote.list || !remote.revoke || !remote.catch_up) {
    return Fail(ErrUnavailable());
  }
  if (!env.OutboundPolicy) {
    Result<Environment> with = env.WithNetwork(false);
    if (!with) return Fail(with.error());
    env = std::move(*with);
  }
  return std::shared_ptr<AccessDevices>(
      new AccessDevices(std::move(tokens), std::move(custody), std::move(hosts), std::move(env), std::move(remote)));
}

Status AccessDevices::withManagement(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                     std::string_view ruri_ref, std::string_view operation, const ManagementStep& step) {
  if (!authority || !ValidRuriRef(ruri_ref) || !step) return Fail(ErrUnavailable());
  // Cleanups run in the reverse of their declaration: the key, the reservation, the watcher,
  // the token lease, the retirement registration, the management context.
  auto bounded = WithTimeout(ctx, kManagementLimit);
  const Context& mctx = bounded.first;
  // Shared with the retirement step, which may run on another task.
  const auto cancel_step = std::make_shared<Canceler>(std::move(bounded.second));
  const auto cancel = [cancel_step] { (*cancel_step)(); };
  Cleanup cancelled(cancel);
  std::function<void()> unregister = authority->OnRetired(cancel);
  Cleanup unregistered([&] {
    if (unregister) unregister();
  });
  if (mctx.Done()) return Fail(ErrAuthorityRetired());

  Result<std::shared_ptr<TokenLease>> leased = tokens_->LeaseSignalToken(mctx);
  if (!leased) return Fail(leased.error());
  const std::shared_ptr<TokenLease> lease = *leased;
  Cleanup close_lease([&] {
    if (lease) lease->Close();
  });
  const std::string principal = lease ? lease->Principal() : std::string();
  if (!validToken(lease, principal, mctx.clock().Now())) return Fail(ErrAuthorityRetired());
  const std::shared_ptr<const sync::Signal> retired = lease->Retired();
  sync::Signal stop_watcher;
  std::thread watcher([&] {
    Result<std::size_t> first = sync::Select(mctx, {const_cast<sync::Signal&>(*retired), stop_watcher});
    if (first && *first == 0) cancel();
  });
  Cleanup watched([&] {
    stop_watcher.Fire();
    watcher.join();
  });

  Result<HostPinRecord> read = operation == "self-revoke" ? custody_->AccessPin(mctx, principal, ruri_ref)
                                                          : custody_->Pin(mctx, principal, ruri_ref);
  if (!read) return Fail(read.error());
  const HostPinRecord pin = std::move(*read);
  if (pin.Enrollment.Kind != clientpairing::EnrollmentKind::kHostGranted) return Fail(ErrUnavailable());

  Result<std::shared_ptr<ManagementReservation>> held = hosts_->BeginManagement(mctx, authority, principal, pin.HostID);
  if (!held) return Fail(held.error());
  const std::shared_ptr<ManagementReservation> reservation = *held;
  Cleanup close_reservation([&] { reservation->Close(); });

  Result<std::shared_ptr<DeviceKeyLease>> keyed =
      custody_->ReferencedKey(reservation->context(), authority, pin.Principal, pin.KeyRef);
  if (!keyed) return Fail(keyed.error());
  const std::shared_ptr<DeviceKeyLease> key = *keyed;
  Cleanup close_key([&] { key->Close(); });
  KeySigner* signer = dynamic_cast<KeySigner*>(key.get());
  if (signer == nullptr || !SameBytes(key->Public(), pin.Enrollment.DevicePub)) return Fail(ErrUnavailable());

  RemoteAccessManagement record;
  record.SignalURL = env_.SignalURL;
  record.Token = lease->Bearer();
  record.OutboundPolicy = *env_.OutboundPolicy;
  record.Request.Capability = std::string(p2p::pairing::kAccessManagementCapability);
  record.Request.Principal = pin.Principal;
  record.Request.HostID = pin.HostID;
  record.Request.ConnectorPub = pin.ConnectorPub;
  record.Request.DeviceID = pin.Enrollment.DeviceID;
  record.Request.EnrollmentID = pin.Enrollment.EnrollmentID;
  if (Status renewed = Renew(record, operation, mctx.clock().Now()); !renewed) return renewed;
  record.DevicePub = key->Public();
  record.Sign = [&](const Context& sctx, ByteView message) -> Result<Bytes> {
    if (!validToken(lease, pin.Principal, sctx.clock().Now())) return Fail(ErrAuthorityRetired());
    if (Status current = reservation->Current(); !current) return Fail(current.error());
    return signer->Sign(sctx, message);
  };

  if (Status current = reservation->Current(); !current) return current;
  if (Status ran = step(reservation->context(), *reservation, pin, record); !ran) return ran;
  if (!validToken(lease, pin.Principal, mctx.clock().Now())) return Fail(ErrAuthorityRetired());
  return reservation->Current();
}

Result<std::vector<AccessDeviceView>> AccessDevices::List(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                          std::string_view ruri_ref) {
  std::vector<AccessDeviceView> views;
  Status s = withManagement(
      ctx, authority, ruri_ref, "list",
      [&](const Context& mctx, ManagementReservation& reservation, const HostPinRecord& pin,
          const RemoteAccessManagement& record) -> Status {
        Result<std::uint64_t> cursor = custody_->accessNotificationCursor(pin);
        if (!cursor) return Fail(cursor.error());
        Status caught = remote_.catch_up(
            mctx, env_.Lease.Pub, *cursor,
            [&](const signal::AccessDeviceBundle& bundle) -> Status {
              if (Status current = reservation.Current(); !current) return current;
              return custody_->retainAccessNotification(mctx, authority, env_.Lease.Pub, pin, bundle);
            },
            record);
        if (!caught && !Is(caught.error(), ruriclient::ErrAccessManagementUnavailable())) return caught;

        Result<ruriclient::RemoteAccessList> listed = remote_.list(mctx, record);
        if (!listed) {
          if (Is(listed.error(), ruriclient::ErrAccessManagementBusy()) || mctx.Done()) return Fail(listed.error());
          // The host may have revoked this device already: its receipt says so.
          RemoteAccessManagement receipt_record = record;
          if (!Renew(receipt_record, "self-revoke-receipt", mctx.clock().Now())) return Fail(listed.error());
          Result<signal::AccessManagementRevocation> receipt = remote_.revoke(mctx, receipt_record);
          if (!receipt) return Fail(listed.error());
          if (Status current = reservation.Current(); !current) return current;
          Result<RuriRef> operation = newRuriRef();
          if (!operation) return Fail(operation.error());
          Result<RevocationIntent> intent = custody_->RetainRevocationIntent(mctx, authority, *operation, pin);
          if (!intent) return Fail(intent.error());
          if (Status committed = custody_->CommitRevocation(mctx, authority, *intent, receipt->Event); !committed) {
            return committed;
          }
          return Fail(ErrEnrollmentNonServing());
        }
        if (Status current = reservation.Current(); !current) return current;
        if (Status seen = custody_->observeAccessSnapshot(mctx, authority, pin, listed->State); !seen) return seen;
        int current_rows = 0;
        std::vector<AccessDeviceView> rows;
        for (const signal::AccessManagementRow& row : listed->Rows) {
          AccessDeviceView view;
          view.DeviceID = row.Grant.DeviceID;
          view.EnrollmentID = row.Grant.EnrollmentID;
          view.Fingerprint = row.Grant.DeviceID;
          view.Label = row.Label;
          view.State = row.State;
          if (row.Grant.EnrolledAt) view.EnrolledAt = *row.Grant.EnrolledAt;
          view.CurrentDevice = ThisDevice(row, pin);
          view.PendingSync = row.PendingSync;
          if (view.CurrentDevice) {
            if (row.State != "active") return Fail(ErrEnrollmentNonServing());
            ++current_rows;
          }
          rows.push_back(std::move(view));
        }
        if (current_rows != 1) return Fail(ErrUnavailable());
        views = std::move(rows);
        return Ok();
      });
  if (!s) return Fail(s.error());
  return views;
}

Result<RevokeOutcome> AccessDevices::RevokeThisDevice(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                      std::string_view ruri_ref, std::string_view operation) {
  if (!ValidRuriRef(operation)) return Fail(ErrUnavailable());
  RevokeOutcome out;
  Status s = withManagement(
      ctx, authority, ruri_ref, "self-revoke",
      [&](const Context& mctx, ManagementReservation& reservation, const HostPinRecord& pin,
          const RemoteAccessManagement& record) -> Status {
        Result<RevocationIntent> intent = pin.State == PinState::kServing
                                              ? custody_->RetainRevocationIntent(mctx, authority, operation, pin)
                                              : custody_->LoadRevocationIntent(mctx, pin.Principal, ruri_ref);
        if (!intent) return Fail(intent.error());
        if (intent->KeyRef != pin.KeyRef || intent->DeviceID != pin.Enrollment.DeviceID ||
            intent->EnrollmentID != pin.Enrollment.EnrollmentID) {
          return Fail(ErrPairingStale());
        }
        if (Status current = reservation.Current(); !current) return current;
        Result<signal::AccessManagementRevocation> revocation = remote_.revoke(mctx, record);
        if (!revocation) return Fail(revocation.error());
        if (Status current = reservation.Current(); !current) return current;
        if (Status committed = custody_->CommitRevocation(mctx, authority, *intent, revocation->Event); !committed) {
          return committed;
        }
        out.revoked = true;
        out.pending_sync = revocation->PendingSync;
        return Ok();
      });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace kiv::clients::ruri
