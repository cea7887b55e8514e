// A deleted profile's link records forgotten on this device, across the device library and the
// vault: the intent is stored before the profile goes and removed once its records are; an
// intent a crash left behind is listed and finished later.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/forget.h"
#include "clients/vault/pinstore/pinstore.h"

namespace kiv::clients::ruri {
namespace {

namespace diag = clientdiagnostics;

constexpr std::string_view kIntentPrefix = "local/ruri-profile-delete/v1/";

// The families of records one link reference owns, removed with a whole-host forget.
constexpr std::string_view kLinkFamilies[] = {"pin/",    "pending/",        "access-pending/", "access-pending-history/",
                                              "revoke/", "revoke-history/", "revoke-event/",   "revoked-pin/"};

std::uint8_t StateCode(const HostPinRecord& pin) {
  const auto s = static_cast<std::uint8_t>(pin.State);
  return s >= 1 && s <= 4 ? s : 0;
}

void Row(const Context& ctx, std::uint8_t stage, std::uint8_t cause, std::uint8_t error,
         const std::function<void(diag::Row&)>& more = {}) {
  diag::Row row;
  row.Stage = stage;
  row.Cause = cause;
  row.Error = error;
  if (more) more(row);
  diag::Record(&ctx, row);
}

std::uint8_t Code(const Status& s) { return forgetErrorEnum(s ? std::nullopt : std::optional<Error>(s.error())); }

std::string ConnectorDigest(ByteView connector_pub) { return encoding::HexEncode(crypto::Sha256(connector_pub)); }

bool HasTarget(const HostPinRecord& pin, std::string_view tag) {
  return std::find(pin.Targets.begin(), pin.Targets.end(), tag) != pin.Targets.end();
}

// A pin in a committed state that names the principal and link reference.
bool Committed(const HostPinRecord& pin, std::string_view principal, std::string_view ruri_ref) {
  return pin.Principal == principal && pin.RuriRef == ruri_ref && pin.State != PinState::kPending &&
         validRecord(pin.State, pin);
}

}  // namespace

Status VaultCustody::ValidatePublication(vault::Store& store, std::string_view principal, std::string_view ruri_ref,
                                         std::string_view tag) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || (tag != "stream" && tag != "rdp" && tag != "vnc")) return Fail(ErrUnavailable());
  HostPinRecord pin;
  if (Status read = readJSON(store, *prefix + "pin/" + std::string(ruri_ref), pin); !read) return read;
  if (pin.Principal != principal || pin.RuriRef != ruri_ref || !validRecord(PinState::kServing, pin) ||
      !HasTarget(pin, tag)) {
    return Fail(ErrPairingStale());
  }
  return checkForgetFence(store, *prefix, pin.HostID, tag);
}

Result<HostPinRecord> VaultCustody::RetainedPin(const Context& ctx, std::string_view principal,
                                                std::string_view ruri_ref) {
  if (ctx.Done() || !ValidRuriRef(ruri_ref)) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  const std::string key = *prefix + "pin/" + std::string(ruri_ref);
  const auto load = [&]() -> Result<HostPinRecord> {
    HostPinRecord pin;
    Status read = vault_->Read([&](vault::Store& store) { return readJSON(store, key, pin); });
    if (!read) {
      Row(ctx, 11, 16, Code(read));
      return Fail(read.error());
    }
    if (!Committed(pin, principal, ruri_ref)) {
      Row(ctx, 11, 11, 7, [&](diag::Row& r) { r.PinState = StateCode(pin); });
      return Fail(ErrUnavailable());
    }
    Row(ctx, 11, 0, 0, [&](diag::Row& r) { r.PinState = StateCode(pin); });
    return pin;
  };
  Result<HostPinRecord> first = load();
  if (!first) return first;
  Result<HostPinRecord> second = Fail(ErrUnavailable());
  Status s = hosts_->WithMutation(principal, first->HostID, [&](HostMutation&) -> Status {
    second = load();
    if (!second) return Fail(second.error());
    if (second->HostID != first->HostID) return Fail(ErrPairingStale());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return second;
}

Result<LocalForgetIntent> VaultCustody::BeginLocalForget(const Context& ctx, const LocalForgetIntent& given,
                                                          LocalForgetIntent* completed) {
  if (completed != nullptr) *completed = LocalForgetIntent{};
  if (ctx.Done()) {
    Row(ctx, 12, 8, 7);
    return Fail(ErrUnavailable());
  }
  Result<std::string> prefix = principalPrefix(given.Principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  const std::string pin_key = p + "pin/" + given.RuriRef;
  HostPinRecord pin;
  Status read = vault_->Read([&](vault::Store& store) { return readJSON(store, pin_key, pin); });
  if (!read || !Committed(pin, given.Principal, given.RuriRef) || !HasTarget(pin, given.Tag)) {
    const std::uint8_t cause = !read ? 16 : (Committed(pin, given.Principal, given.RuriRef) ? 12 : 11);
    Row(ctx, 12, cause, !read ? Code(read) : 7, [&](diag::Row& r) { r.PinState = read ? StateCode(pin) : 0; });
    return Fail(ErrUnavailable());
  }
  LocalForgetIntent intent = given;
  intent.V = 1;
  intent.HostID = pin.HostID;
  intent.ConnectorSHA256 = ConnectorDigest(pin.ConnectorPub);
  if (!intent.valid()) {
    Row(ctx, 12, 13, 9);
    return Fail(ErrUnavailable());
  }
  if (completed != nullptr) *completed = intent;
  const std::string intent_key = LocalForgetKey(intent);
  Status s = hosts_->WithMutation(intent.Principal, intent.HostID, [&](HostMutation& mutation) -> Status {
    Status updated = vault_->Update([&](vault::Tx& tx) -> Status {
      HostPinRecord now;
      Result<bool> found = TxRead(tx, pin_key, now);
      if (!found || !*found || now.LocalRevision != pin.LocalRevision || now.HostID != pin.HostID ||
          now.RuriRef != pin.RuriRef || now.Principal != pin.Principal) {
        const std::uint64_t current = found && *found ? now.LocalRevision : 0;
        Row(ctx, 13, 14, 8, [&](diag::Row& r) {
          r.Expected = pin.LocalRevision;
          r.Current = current;
        });
        return Fail(ErrPairingStale());
      }
      LocalForgetIntent stored;
      Result<bool> has = TxRead(tx, intent_key, stored);
      if (!has || (*has && !(stored == intent))) {
        Row(ctx, 14, 15, 8);
        return Fail(ErrPairingStale());
      }
      Result<std::string> bytes = EncodeCanonical(intent);
      if (!bytes) return Fail(bytes.error());
      if (Status put = TxPut(tx, intent_key, std::move(*bytes)); !put) {
        Row(ctx, 15, 16, Code(put));
        return put;
      }
      if (!intent.ForgetTarget) return Ok();
      if (Status fenced = putForgetFenceTx(tx, p, intent.HostID, intent.ForgetHost ? "*" : intent.Tag, true); !fenced) {
        Row(ctx, 16, 16, Code(fenced));
        return fenced;
      }
      if (std::optional<vault::certtrust::PinScope> scope = intent.certificateScope()) {
        Status retired = vault::pinstore::RetireInTransaction(tx, *scope);
        Row(ctx, 17, 0, Code(retired));
        return retired;
      }
      return Ok();
    });
    if (!updated) return updated;
    if (intent.ForgetTarget) mutation.retireTarget(intent.Tag, intent.ForgetHost);
    return Ok();
  });
  Row(ctx, 15, 0, Code(s), [&](diag::Row& r) { r.CommitKnown = static_cast<bool>(s); });
  if (!s) return Fail(s.error());
  return intent;
}

Result<std::vector<LocalForgetIntent>> VaultCustody::LocalForgetIntents(const Context& ctx) {
  if (ctx.Done()) return Fail(ErrUnavailable());
  std::vector<LocalForgetIntent> out;
  Status s = vault_->Read([&](vault::Store& store) -> Status {
    Result<std::vector<std::string>> keys = store.RecordKeys(kIntentPrefix);
    if (!keys) return Fail(keys.error());
    std::sort(keys->begin(), keys->end());
    for (const std::string& key : *keys) {
      LocalForgetIntent intent;
      Status read = store.View(key, [&](ByteView bytes) -> Status {
        return DecodeCanonical(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), intent);
      });
      if (!read || !intent.valid() || key != LocalForgetKey(intent)) return Fail(ErrUnavailable());
      out.push_back(std::move(intent));
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Status VaultCustody::FinishLocalForget(const Context& ctx, const LocalForgetIntent& intent) {
  if (ctx.Done() || !intent.valid()) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(intent.Principal);
  if (!prefix) return Fail(ErrUnavailable());
  const std::string& p = *prefix;
  const std::string intent_key = LocalForgetKey(intent);
  return hosts_->WithMutation(intent.Principal, intent.HostID, [&](HostMutation&) -> Status {
    return vault_->Update([&](vault::Tx& tx) -> Status {
      LocalForgetIntent stored;
      Result<bool> has = TxRead(tx, intent_key, stored);
      if (has && !*has) return Ok();  // already finished
      if (!has || !(stored == intent)) return Fail(ErrPairingStale());
      if (intent.ForgetHost) {
        HostPinRecord pin;
        Result<bool> found = TxRead(tx, p + "pin/" + intent.RuriRef, pin);
        if (!found) return Fail(ErrPairingStale());
        if (*found && (pin.Principal != intent.Principal || pin.RuriRef != intent.RuriRef ||
                       pin.HostID != intent.HostID || ConnectorDigest(pin.ConnectorPub) != intent.ConnectorSHA256)) {
          return Fail(ErrPairingStale());
        }
        for (std::string_view family : kLinkFamilies) {
          const std::string base = p + std::string(family) + intent.RuriRef;
          Result<std::vector<std::string>> keys = tx.RecordKeys(base);
          if (!keys) return Fail(keys.error());
          for (const std::string& key : *keys) {
            if (key == base || key.rfind(base + "/", 0) == 0) tx.Delete(key);
          }
        }
        tx.Delete(ForgetFenceKey(p, intent.HostID, "*"));
        tx.Delete(ForgetFenceKey(p, intent.HostID, intent.Tag));
      } else if (intent.ForgetTarget) {
        if (Status fenced = putForgetFenceTx(tx, p, intent.HostID, intent.Tag, false); !fenced) return fenced;
      }
      if (intent.ForgetTarget) {
        if (std::optional<vault::certtrust::PinScope> scope = intent.certificateScope()) {
          if (Status done = vault::pinstore::FinishDeletionInTransaction(tx, *scope); !done) return done;
        }
      }
      tx.Delete(intent_key);
      return Ok();
    });
  });
}

}  // namespace kiv::clients::ruri
