// What the access devices keep of a host's access-device ledger: the notifications caught up
// with ("notification/" ref "/" transaction id, the validated bundle), the highest revision kept
// ("notification-cursor/" ref) and the newest state seen, as the pin's observed checkpoint.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "clients/ruri/custody.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/fences.h"
#include "p2p/registry/canonical.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::clients::ruri {
namespace {

// The largest cursor a record may hold: 2^53 - 1.
constexpr std::uint64_t kMaxCursor = (std::uint64_t{1} << 53) - 1;

std::string CursorKey(std::string_view prefix, const HostPinRecord& pin) {
  return std::string(prefix) + "notification-cursor/" + pin.RuriRef;
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Result<std::uint64_t> VaultCustody::accessNotificationCursor(const HostPinRecord& pin) {
  Result<std::string> prefix = principalPrefix(pin.Principal);
  if (!prefix || !ValidRuriRef(pin.RuriRef)) return Fail(ErrUnavailable());
  std::uint64_t cursor = 0;
  Status read = vault_->Read([&](vault::Store& store) -> Status {
    return store.View(CursorKey(*prefix, pin), [&](ByteView bytes) -> Status {
      return DecodeCanonical(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), cursor);
    });
  });
  if (!read) {
    if (Is(read.error(), vault::ErrRecordMissing())) return std::uint64_t{0};
    return Fail(read.error());
  }
  if (cursor > kMaxCursor) return Fail(ErrUnavailable());
  return cursor;
}

Status VaultCustody::retainAccessNotification(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                              ByteView signal_pub, const HostPinRecord& pin,
                                              const signal::AccessDeviceBundle& bundle) {
  const registry::HostAccessEvent& event = bundle.Event;
  Result<std::string> prefix = principalPrefix(pin.Principal);
  if (!authority || !prefix || !ValidRuriRef(pin.RuriRef) || !event.Grant) return Fail(ErrUnavailable());
  p2p::ruriclient::AccessDeviceBundleCheck check{bundle, event.Grant->DevicePub, Bytes(signal_pub.begin(), signal_pub.end())};
  if (!p2p::ruriclient::ValidateAccessDeviceBundle(pin.Principal, pin.HostID, pin.ConnectorPub, event.TransactionID,
                                                   check)) {
    return Fail(ErrUnavailable());
  }
  Result<std::string> encoded = EncodeCanonical(bundle);
  if (!encoded) return Fail(encoded.error());
  const std::string key = *prefix + "notification/" + pin.RuriRef + "/" + event.TransactionID;
  return authority->Commit(ctx, [&]() -> Status {
    return vault_->Update([&](vault::Tx& tx) -> Status {
      if (std::optional<vault::RecordValue> stored = tx.Get(key)) {
        const bool same = SameBytes(stored->bytes.View(), AsBytes(*encoded));
        stored->bytes.Wipe();
        return same ? Ok() : Fail(ErrPairingStale());
      }
      if (Status put = tx.Put(key, AsBytes(*encoded)); !put) return put;
      std::uint64_t cursor = 0;
      Result<bool> found = TxRead(tx, CursorKey(*prefix, pin), cursor);
      if (!found) return Fail(ErrUnavailable());
      if (cursor >= event.Revision) return Fail(ErrPairingStale());
      Result<std::string> next = EncodeCanonical(event.Revision);
      if (!next) return Fail(next.error());
      return TxPut(tx, CursorKey(*prefix, pin), std::move(*next));
    });
  });
}

Status VaultCustody::observeAccessSnapshot(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                           const HostPinRecord& pin, const registry::HostAccessState& state) {
  Result<std::string> prefix = principalPrefix(pin.Principal);
  if (!prefix) return Fail(prefix.error());
  if (!authority || !ValidRuriRef(pin.RuriRef) || state.Principal != pin.Principal || state.HostID != pin.HostID ||
      !SameBytes(state.ConnectorPub, pin.ConnectorPub) || state.Events.empty()) {
    return Fail(ErrUnavailable());
  }
  const std::string pin_key = *prefix + "pin/" + pin.RuriRef;
  return authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(pin.Principal, pin.HostID, [&](HostMutation&) -> Status {
      return vault_->Update([&](vault::Tx& tx) -> Status {
        HostPinRecord stored;
        Result<bool> found = TxRead(tx, pin_key, stored);
        if (!found || !*found || !validRecord(PinState::kServing, stored) || stored.LocalRevision != pin.LocalRevision ||
            stored.KeyRef != pin.KeyRef) {
          return Fail(ErrPairingStale());
        }
        if (stored.ObservedCheckpoint) {
          const registry::HostAccessEvent& checkpoint = *stored.ObservedCheckpoint;
          if (checkpoint.Revision > state.Revision) return Fail(ErrPairingStale());
          const auto at = std::find_if(state.Events.begin(), state.Events.end(),
                                       [&](const registry::HostAccessEvent& e) { return e.Revision == checkpoint.Revision; });
          if (at == state.Events.end() || registry::HostEventHash(*at) != registry::HostEventHash(checkpoint)) {
            return Fail(ErrPairingStale());
          }
        }
        stored.ObservedCheckpoint.emplace(state.Events.back());
        // A pin every reader would refuse is never written.
        if (!validRecord(PinState::kServing, stored)) return Fail(ErrUnavailable());
        Result<std::string> bytes = encodeJSON(stored);
        if (!bytes) return Fail(bytes.error());
        return TxPut(tx, pin_key, std::move(*bytes));
      });
    });
  });
}

}  // namespace kiv::clients::ruri
