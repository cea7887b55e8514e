#include "clients/ruri/enrollment.h"

#include <algorithm>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/devicekeys.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"

namespace kiv::clients::ruri {
namespace {

constexpr std::size_t kKeyRefSize = 64;

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Bytes RequestDigest(const pairing::AccessDeviceRequest& request) {
  const crypto::Sha256Digest d = crypto::Sha256(pairing::AccessDeviceRequestBytes(request));
  return Bytes(d.begin(), d.end());
}

// Reads `key` through the store's View, strictly; a missing key is "vault record missing".
template <class R>
Status ViewRecord(vault::Store& store, const std::string& key, R& out) {
  return store.View(key, [&](ByteView bytes) -> Status {
    return DecodeCanonical(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
  });
}

// The checks every plain read makes first: a live context, a principal with a prefix and a link
// reference of its form. Gives the prefix.
Result<std::string> ReadPrefix(const Context& ctx, std::string_view principal, std::string_view ruri_ref) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || ctx.Done() || !ValidRuriRef(ruri_ref)) return Fail(ErrUnavailable());
  return prefix;
}

bool Granted(const HostPinRecord& pin) { return pin.Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted; }

}  // namespace

const json::LenientMembers<PendingAccess>& PendingAccess::Members() {
  using A = PendingAccess;
  static const json::LenientMembers<A> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&A::Pin>("Pin"),
          json::Plain<&A::Request>("Request"),
          json::Plain<&A::Digest>("Digest"),
      }};
  return table;
}

const json::LenientMembers<RevocationIntent>& RevocationIntent::Members() {
  using I = RevocationIntent;
  static const json::LenientMembers<I> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&I::Operation>("Operation"),
          json::Plain<&I::Principal>("Principal"),
          json::Plain<&I::RuriRef>("RuriRef"),
          json::Plain<&I::HostID>("HostID"),
          json::Plain<&I::KeyRef>("KeyRef"),
          json::Plain<&I::DeviceID>("DeviceID"),
          json::Plain<&I::EnrollmentID>("EnrollmentID"),
      }};
  return table;
}

Result<std::string> encodeJSON(const PendingAccess& record) { return EncodeCanonical(record); }
Result<std::string> encodeJSON(const RevocationIntent& record) { return EncodeCanonical(record); }
Status decodeJSON(std::string_view stored, PendingAccess& out) { return DecodeCanonical(stored, out); }
Status decodeJSON(std::string_view stored, RevocationIntent& out) { return DecodeCanonical(stored, out); }

Error NewEnrollmentPending(std::string_view ruri_ref) {
  return Error::WithCause("enrollment not confirmed; retry recovery or use a fresh Host code",
                          clientpairing::FailureError(clientpairing::FailureClass::kEnrollmentUnconfirmed))
      .WithPayload(EnrollmentPending{std::string(ruri_ref)});
}

std::optional<RuriRef> EnrollmentPendingRef(const Error& err) {
  if (const EnrollmentPending* p = As<EnrollmentPending>(err)) return p->Ref;
  return std::nullopt;
}

Result<std::shared_ptr<ManagementReservation>> VaultCustody::BeginEnrollment(
    const Context& ctx, const std::shared_ptr<Authority>& authority, std::string_view principal,
    std::string_view host_id) {
  return hosts_->BeginManagement(ctx, authority, principal, host_id);
}

Result<EnrollmentKey> VaultCustody::NewEnrollmentKey(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                     std::string_view principal) {
  return ruri::NewEnrollmentKey(*this, ctx, authority, principal);
}

Result<std::shared_ptr<DeviceKeyLease>> VaultCustody::ReferencedKey(const Context& ctx,
                                                                    const std::shared_ptr<Authority>& authority,
                                                                    std::string_view principal,
                                                                    std::string_view key_ref) {
  return ruri::ReferencedKey(*this, ctx, authority, principal, key_ref);
}

Result<PendingAccess> VaultCustody::StageEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                    const PendingPin& pending,
                                                    const pairing::AccessDeviceRequest& request) {
  const HostPinRecord& c = pending.Candidate;
  if (!authority || !ValidRuriRef(pending.Operation) || !validRecord(PinState::kPending, c) || !Granted(c) ||
      !pairing::ValidAccessDeviceRequest(request) || request.Principal != c.Principal || request.HostID != c.HostID ||
      !SameBytes(request.ConnectorPub, c.ConnectorPub) || !SameBytes(request.DevicePub, c.Enrollment.DevicePub) ||
      request.Label != c.Enrollment.Label) {
    return Fail(ErrUnavailable());
  }
  Result<std::string> prefix = principalPrefix(c.Principal);
  if (!prefix) return Fail(ErrUnavailable());
  const std::string& p = *prefix;
  PendingAccess staged{pending, request, RequestDigest(request)};
  Result<std::string> encoded = encodeJSON(staged);
  if (!encoded) return Fail(encoded.error());
  std::string bytes = std::move(*encoded);
  PendingAccess copy;
  if (Status again = decodeJSON(bytes, copy); !again) {
    Wipe(bytes);
    return Fail(again.error());
  }
  const std::string pending_key = p + "pending/" + c.RuriRef + "/" + pending.Operation;
  const std::string history_key = p + "access-pending-history/" + c.RuriRef + "/" + pending.Operation;
  const std::string access_key = p + "access-pending/" + c.RuriRef;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(request.Principal, request.HostID, [&](HostMutation&) -> Status {
      return vault_->Update([&](vault::Tx& tx) -> Status {
        if (Status admit = admitFreshForgetTx(tx, p, false, pending); !admit) return admit;
        PendingPin stored;
        Result<bool> found = TxRead(tx, pending_key, stored);
        if (!found || !*found || !(stored == pending)) return Fail(ErrPairingStale());
        if (std::optional<vault::RecordValue> history = tx.Get(history_key)) {
          const bool same = SameBytes(history->bytes.View(), AsBytes(bytes));
          history->bytes.Wipe();
          if (!same) return Fail(ErrPairingStale());
        } else if (Status put = tx.Put(history_key, AsBytes(bytes)); !put) {
          return put;
        }
        return tx.Put(access_key, AsBytes(bytes));
      });
    });
  });
  Wipe(bytes);
  if (!s) return Fail(s.error());
  return copy;
}

Result<PendingAccess> VaultCustody::LoadPending(const Context& ctx, std::string_view principal,
                                                std::string_view ruri_ref) {
  Result<std::string> prefix = ReadPrefix(ctx, principal, ruri_ref);
  if (!prefix) return Fail(prefix.error());
  PendingAccess staged;
  Status read = vault_->Read(
      [&](vault::Store& store) { return ViewRecord(store, *prefix + "access-pending/" + std::string(ruri_ref), staged); });
  if (!read) return Fail(read.error());
  const HostPinRecord& c = staged.Pin.Candidate;
  if (c.Principal != principal || c.RuriRef != ruri_ref || !validRecord(PinState::kPending, c) ||
      !pairing::ValidAccessDeviceRequest(staged.Request) || staged.Digest.size() != crypto::kSha256Size ||
      !SameBytes(staged.Digest, RequestDigest(staged.Request))) {
    return Fail(ErrUnavailable());
  }
  return staged;
}

Result<std::shared_ptr<DeviceKeyLease>> VaultCustody::EnrollmentKeyForHost(const Context& ctx,
                                                                           const std::shared_ptr<Authority>& authority,
                                                                           std::string_view principal,
                                                                           std::string_view host_id) {
  Result<PinRecords> all = records(principal);
  if (!all) return Fail(all.error());
  const auto first = std::find_if(all->pins.begin(), all->pins.end(),
                                  [&](const HostPinRecord& pin) { return pin.HostID == host_id; });
  if (first == all->pins.end()) return ruri::DeviceKey(*this, ctx, authority, principal);
  switch (first->State) {
    case PinState::kRevocationRetained:
      return Fail(ErrEnrollmentNonServing());
    case PinState::kRevoked: {
      Result<PendingAccess> staged = LoadPending(ctx, principal, first->RuriRef);
      if (staged) return Fail(NewEnrollmentPending(first->RuriRef));
      if (!Is(staged.error(), vault::ErrRecordMissing())) return Fail(staged.error());
      Result<EnrollmentKey> fresh = ruri::NewEnrollmentKey(*this, ctx, authority, principal);
      if (!fresh) return Fail(fresh.error());
      return fresh->lease;
    }
    case PinState::kPending:
    case PinState::kServing:
      break;
  }
  return keyForPin(*this, ctx, authority, *first);
}

Result<HostPinRecord> VaultCustody::CommitEnrollment(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                                     const PendingAccess& staged,
                                                     const clientpairing::Result& result) {
  if (!result.Enrollment.Request ||
      pairing::AccessDeviceRequestBytes(*result.Enrollment.Request) != pairing::AccessDeviceRequestBytes(staged.Request)) {
    return Fail(ErrPairingStale());
  }
  return CommitPin(ctx, authority, staged.Pin, result);
}

Result<HostPinRecord> VaultCustody::AccessPin(const Context& ctx, std::string_view principal,
                                              std::string_view ruri_ref) {
  Result<std::string> prefix = ReadPrefix(ctx, principal, ruri_ref);
  if (!prefix) return Fail(prefix.error());
  HostPinRecord pin;
  Status read =
      vault_->Read([&](vault::Store& store) { return readJSON(store, *prefix + "pin/" + std::string(ruri_ref), pin); });
  if (!read) return Fail(read.error());
  if (pin.Version != kPinVersionKeyed || pin.Principal != principal || pin.RuriRef != ruri_ref || !Granted(pin) ||
      pin.State == PinState::kPending || !validRecord(pin.State, pin)) {
    return Fail(ErrUnavailable());
  }
  return pin;
}

Result<RevocationIntent> VaultCustody::RetainRevocationIntent(const Context& ctx,
                                                              const std::shared_ptr<Authority>& authority,
                                                              std::string_view operation, const HostPinRecord& pin) {
  if (!authority || !ValidRuriRef(operation) || !Granted(pin) || !validRecord(PinState::kServing, pin)) {
    return Fail(ErrUnavailable());
  }
  Result<std::string> prefix = principalPrefix(pin.Principal);
  if (!prefix) return Fail(ErrUnavailable());
  const std::string& p = *prefix;
  RevocationIntent intent{std::string(operation), pin.Principal,           pin.RuriRef,
                          pin.HostID,             pin.KeyRef,              pin.Enrollment.DeviceID,
                          pin.Enrollment.EnrollmentID};
  const std::string pin_key = p + "pin/" + pin.RuriRef;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(pin.Principal, pin.HostID, [&](HostMutation& mutation) -> Status {
      Status updated = vault_->Update([&](vault::Tx& tx) -> Status {
        HostPinRecord stored;
        Result<bool> found = TxRead(tx, pin_key, stored);
        if (!found || !*found || !(stored == pin)) return Fail(ErrPairingStale());
        Result<std::string> bytes = encodeJSON(intent);
        if (!bytes) return Fail(bytes.error());
        if (Status put = tx.Put(p + "revoke-history/" + pin.RuriRef + "/" + intent.Operation, AsBytes(*bytes)); !put) {
          return put;
        }
        if (Status put = TxPut(tx, p + "revoke/" + pin.RuriRef, std::move(*bytes)); !put) return put;
        stored.State = PinState::kRevocationRetained;
        Result<std::string> pin_bytes = encodeJSON(stored);
        if (!pin_bytes) return Fail(pin_bytes.error());
        return TxPut(tx, pin_key, std::move(*pin_bytes));
      });
      if (!updated) return updated;
      mutation.retire("stopped", "pinSuperseded");
      return Ok();
    });
  });
  if (!s) return Fail(s.error());
  return intent;
}

Result<RevocationIntent> VaultCustody::LoadRevocationIntent(const Context& ctx, std::string_view principal,
                                                            std::string_view ruri_ref) {
  Result<std::string> prefix = ReadPrefix(ctx, principal, ruri_ref);
  if (!prefix) return Fail(prefix.error());
  RevocationIntent intent;
  Status read = vault_->Read(
      [&](vault::Store& store) { return ViewRecord(store, *prefix + "revoke/" + std::string(ruri_ref), intent); });
  if (!read) return Fail(read.error());
  if (!ValidRuriRef(intent.Operation) || intent.Principal != principal || intent.RuriRef != ruri_ref ||
      intent.KeyRef.size() != kKeyRefSize || intent.DeviceID.empty() || intent.EnrollmentID.empty()) {
    return Fail(ErrUnavailable());
  }
  return intent;
}

Status VaultCustody::CommitRevocation(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                      const RevocationIntent& intent, const registry::HostAccessEvent& event) {
  if (!authority || !ValidRuriRef(intent.Operation) || !ValidRuriRef(intent.RuriRef)) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(intent.Principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  const std::string& ref = intent.RuriRef;
  return authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(intent.Principal, intent.HostID, [&](HostMutation& mutation) -> Status {
      Status updated = vault_->Update([&](vault::Tx& tx) -> Status {
        RevocationIntent stored;
        Result<bool> found = TxRead(tx, p + "revoke/" + ref, stored);
        if (!found || !*found || !(stored == intent)) return Fail(ErrPairingStale());
        HostPinRecord pin;
        Result<bool> has_pin = TxRead(tx, p + "pin/" + ref, pin);
        if (!has_pin || !*has_pin || !validRecord(pin.State, pin) ||
            (pin.State != PinState::kRevocationRetained && pin.State != PinState::kRevoked) ||
            pin.Principal != intent.Principal || pin.KeyRef != intent.KeyRef || event.Operation != "revoke" ||
            event.DeviceID != intent.DeviceID || event.EnrollmentID != intent.EnrollmentID ||
            !registry::VerifyHostEvent(intent.Principal, intent.HostID, pin.ConnectorPub, event)) {
          return Fail(ErrUnavailable());
        }
        if (pin.RevokeEvent && registry::HostEventHash(*pin.RevokeEvent) != registry::HostEventHash(event)) {
          return Fail(ErrPairingStale());
        }
        pin.State = PinState::kRevoked;
        pin.RevokeEvent.emplace(event);
        // A pin every reader would refuse is never written.
        if (!validRecord(PinState::kRevoked, pin)) return Fail(ErrUnavailable());
        Result<std::string> event_bytes = json::EncodeCanonical(event);
        if (!event_bytes) return Fail(ErrUnavailable());
        if (Status put = TxPut(tx, p + "revoke-event/" + ref + "/" + intent.Operation, std::move(*event_bytes)); !put) {
          return put;
        }
        Result<std::string> pin_bytes = encodeJSON(pin);
        if (!pin_bytes) return Fail(pin_bytes.error());
        return TxPut(tx, p + "pin/" + ref, std::move(*pin_bytes));
      });
      if (!updated) return updated;
      mutation.retire("blocked", "accessRevoked");
      return Ok();
    });
  });
}

}  // namespace kiv::clients::ruri
