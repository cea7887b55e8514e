#include "clients/ruri/custody.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/secret/secret.h"
#include "clients/engine/diagnostic.h"
#include "clients/ruri/errors.h"
#include "clients/ruri/forget.h"
#include "clients/ruri/outcome.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/canonical.h"

namespace kiv::clients::ruri {
namespace {

std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

class ServiceVaultPort : public VaultPort {
 public:
  ServiceVaultPort(std::shared_ptr<vault::Service> service, std::uint64_t epoch)
      : service_(std::move(service)), epoch_(epoch) {}
  Status Read(const std::function<Status(vault::Store&)>& step) override { return service_->Read(epoch_, step); }
  Status Update(const std::function<Status(vault::Tx&)>& step) override { return service_->Update(epoch_, step); }

 private:
  const std::shared_ptr<vault::Service> service_;
  const std::uint64_t epoch_;
};

// The public key of a 32-byte seed; the derived private key is wiped with the pair.
Result<Bytes> SeedPublic(ByteView seed) {
  if (seed.size() != 32) return Fail(ErrUnavailable());
  Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(Secret(seed));
  if (!pair) return Fail(ErrUnavailable());
  Bytes pub(pair->public_key.begin(), pair->public_key.end());
  pair->secret_key.Wipe();
  return pub;
}


bool SameTargets(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// The diagnostic of a refused pin read for a target.
void RefusedFenceEvent(const Context& ctx, const Error& err) {
  engine::SessionDiagnosticFrom(&ctx).Event("custody-fence", "refused", ruriDiagnosticReason(err), "custody", 0, 0);
}

}  // namespace

Status TxPut(vault::Tx& tx, const std::string& key, std::string bytes) {
  Status s = tx.Put(key, AsBytes(bytes));
  Wipe(bytes);
  return s;
}

std::shared_ptr<VaultPort> NewServiceVaultPort(std::shared_ptr<vault::Service> service, std::uint64_t epoch) {
  if (!service) return nullptr;
  return std::make_shared<ServiceVaultPort>(std::move(service), epoch);
}

const json::LenientMembers<wrappedDeviceKey>& wrappedDeviceKey::Members() {
  using W = wrappedDeviceKey;
  static const json::LenientMembers<W> table{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&W::Version>("Version"),
          json::Plain<&W::Purpose>("Purpose"),
          json::Plain<&W::Reference>("Reference"),
          json::Plain<&W::Public>("Public"),
          json::Plain<&W::Ciphertext>("Ciphertext"),
      }};
  return table;
}

Result<std::string> encodeJSON(const wrappedDeviceKey& record) { return EncodeCanonical(record); }
Status decodeJSON(std::string_view stored, wrappedDeviceKey& out) { return DecodeCanonical(stored, out); }

Result<Bytes> storedKeyPublic(ByteView value, std::string_view key_ref) {
  if (value.size() == 32) {
    Result<Bytes> pub = SeedPublic(value);
    if (!pub || keyReference(*pub) != key_ref) return Fail(ErrUnavailable());
    return pub;
  }
  wrappedDeviceKey w;
  if (!DecodeCanonical(AsText(value), w)) return Fail(ErrUnavailable());
  if (w.Version != 1 || w.Purpose != kDeviceKeyPurpose || w.Reference != key_ref ||
      keyReference(w.Public) != key_ref) {
    return Fail(ErrUnavailable());
  }
  return w.Public;
}

Result<Bytes> txKeyPublic(vault::Tx& tx, std::string_view prefix, std::string_view key_ref) {
  const std::string key = std::string(prefix) + (key_ref.empty() ? "device-seed" : "keys/" + std::string(key_ref));
  std::optional<vault::RecordValue> value = tx.Get(key);
  if (!value) return Fail(ErrUnavailable());
  Result<Bytes> pub = key_ref.empty() ? SeedPublic(value->bytes.View()) : storedKeyPublic(value->bytes.View(), key_ref);
  value->bytes.Wipe();
  return pub;
}

std::uint64_t pairingPublicationOrder(vault::Tx& tx, std::string_view prefix) {
  Result<std::vector<std::string>> keys = tx.RecordKeys(std::string(prefix) + "pin/");
  if (!keys) return 0;
  std::optional<std::uint64_t> largest;
  for (const std::string& key : *keys) {
    HostPinRecord pin;
    Result<bool> read = TxRead(tx, key, pin);
    if (!read || !*read) continue;
    if (pin.State == PinState::kPending || !validRecord(pin.State, pin) || !pin.PublicationOrder) continue;
    largest = std::max(largest.value_or(0), *pin.PublicationOrder);
  }
  if (!largest) return 1;
  if (*largest == UINT64_MAX) return 0;
  return *largest + 1;
}

bool resultMatches(const PendingPin& pending, const clientpairing::Result& result) {
  const HostPinRecord& c = pending.Candidate;
  if (c.CeremonyID.empty() || !result.VerifiedFor(c.CeremonyID)) return false;
  const clientpairing::HostPin& h = result.Host;
  if (h.Principal != c.Principal || h.HostID != c.HostID || !SameBytes(h.ConnectorPub, c.ConnectorPub) ||
      h.HostName != c.HostName || h.HostOS != c.HostOS || h.ConnectorVersion != c.ConnectorVersion ||
      !SameTargets(h.Targets, c.Targets)) {
    return false;
  }
  const clientpairing::DeviceEnrollment& e = result.Enrollment;
  return e.Kind == c.Enrollment.Kind && SameBytes(e.DevicePub, c.Enrollment.DevicePub) && e.Label == c.Enrollment.Label;
}

VaultCustody::VaultCustody(std::shared_ptr<VaultPort> vault_port, std::shared_ptr<HostFences> hosts,
                           std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection, bool protect_new)
    : vault_(std::move(vault_port)),
      hosts_(std::move(hosts)),
      protection_(std::move(protection)),
      protectNew_(protect_new) {}

Result<std::shared_ptr<VaultCustody>> VaultCustody::NewVaultCustody(std::shared_ptr<VaultPort> vault_port,
                                                                     std::shared_ptr<HostFences> hosts) {
  if (!vault_port || !hosts) return Fail(ErrUnavailable());
  return std::shared_ptr<VaultCustody>(new VaultCustody(std::move(vault_port), std::move(hosts), nullptr, false));
}

Result<std::shared_ptr<VaultCustody>> VaultCustody::NewProtectedVaultCustody(
    std::shared_ptr<VaultPort> vault_port, std::shared_ptr<HostFences> hosts,
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection) {
  if (!vault_port || !hosts || !protection) return Fail(ErrUnavailable());
  return std::shared_ptr<VaultCustody>(
      new VaultCustody(std::move(vault_port), std::move(hosts), std::move(protection), true));
}

Result<std::shared_ptr<VaultCustody>> VaultCustody::NewCompatibleVaultCustody(
    std::shared_ptr<VaultPort> vault_port, std::shared_ptr<HostFences> hosts,
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection) {
  if (!vault_port || !hosts || !protection) return Fail(ErrUnavailable());
  return std::shared_ptr<VaultCustody>(
      new VaultCustody(std::move(vault_port), std::move(hosts), std::move(protection), false));
}

Result<VaultCustody::PinRecords> VaultCustody::records(std::string_view principal) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  PinRecords out;
  Status s = vault_->Read([&](vault::Store& store) -> Status {
    Result<std::vector<std::string>> pin_keys = store.RecordKeys(p + "pin/");
    if (!pin_keys) return Fail(pin_keys.error());
    for (const std::string& key : *pin_keys) {
      HostPinRecord pin;
      if (Status r = readJSON(store, key, pin); !r) return Fail(Is(r.error(), ErrUnavailable()) ? ErrUnavailable() : r.error());
      if (pin.Principal != principal || key != p + "pin/" + pin.RuriRef || pin.State == PinState::kPending ||
          !validRecord(pin.State, pin)) {
        return Fail(ErrUnavailable());
      }
      out.pins.push_back(std::move(pin));
    }
    Result<std::vector<std::string>> pending_keys = store.RecordKeys(p + "pending/");
    if (!pending_keys) return Fail(pending_keys.error());
    for (const std::string& key : *pending_keys) {
      PendingPin pending;
      if (Status r = readJSON(store, key, pending); !r) return r;
      const HostPinRecord& c = pending.Candidate;
      if (c.Principal != principal || !ValidRuriRef(pending.Operation) ||
          key != p + "pending/" + c.RuriRef + "/" + pending.Operation || !validRecord(PinState::kPending, c)) {
        return Fail(ErrUnavailable());
      }
      out.pending.push_back(std::move(pending));
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<PendingPin> VaultCustody::PendPin(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                         std::string_view operation, const HostPinRecord& given) {
  if (!authority || !ValidRuriRef(operation)) return Fail(ErrUnavailable());
  HostPinRecord candidate;
  {
    Result<std::string> bytes = EncodeCanonical(given);
    if (!bytes) return Fail(bytes.error());
    Status copied = DecodeCanonical(*bytes, candidate);
    Wipe(*bytes);
    if (!copied) return Fail(copied.error());
  }
  candidate.RuriRef.clear();
  candidate.LocalRevision = 0;
  candidate.State = PinState::kPending;
  candidate.Version = kPinVersionKeyed;
  candidate.KeyRef = keyReference(candidate.Enrollment.DevicePub);
  Result<std::string> prefix = principalPrefix(candidate.Principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  PendingPin pending;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(candidate.Principal, candidate.HostID, [&](HostMutation&) -> Status {
      if (!protectNew_ && candidate.Enrollment.Kind == clientpairing::EnrollmentKind::kLegacyUnenrolled) {
        std::optional<Bytes> seed_pub;
        Status read = vault_->Read([&](vault::Store& store) -> Status {
          return store.View(p + "device-seed", [&](ByteView seed) -> Status {
            Result<Bytes> pub = SeedPublic(seed);
            if (!pub) return Fail(ErrUnavailable());
            seed_pub = std::move(*pub);
            return Ok();
          });
        });
        if (!read && !Is(read.error(), vault::ErrRecordMissing())) return read;
        if (seed_pub) {
          if (!SameBytes(*seed_pub, candidate.Enrollment.DevicePub)) return Fail(ErrUnavailable());
          candidate.Version = kPinVersionSeed;
          candidate.KeyRef.clear();
        }
      }
      Result<PinRecords> all = records(candidate.Principal);
      if (!all) return Fail(all.error());
      std::string ref;
      std::uint64_t expected = 0;
      for (const HostPinRecord& pin : all->pins) {
        if (pin.HostID != candidate.HostID) continue;
        if (pin.Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted &&
            candidate.Enrollment.Kind == clientpairing::EnrollmentKind::kLegacyUnenrolled) {
          return Fail(ErrUnavailable());
        }
        if (pin.State == PinState::kRevocationRetained) return Fail(ErrEnrollmentNonServing());
        if (!ref.empty()) return Fail(ErrUnavailable());
        if (!SameBytes(pin.ConnectorPub, candidate.ConnectorPub)) return Fail(ErrUnavailable());
        ref = pin.RuriRef;
        expected = pin.LocalRevision;
      }
      for (const PendingPin& other : all->pending) {
        if (other.Operation == operation) return Fail(ErrPairingStale());
        if (other.Candidate.HostID != candidate.HostID) continue;
        if ((!ref.empty() && ref != other.Candidate.RuriRef) ||
            !SameBytes(other.Candidate.ConnectorPub, candidate.ConnectorPub)) {
          return Fail(ErrUnavailable());
        }
        ref = other.Candidate.RuriRef;
      }
      if (ref.empty()) {
        Result<RuriRef> fresh = newRuriRef();
        if (!fresh) return Fail(fresh.error());
        ref = *fresh;
      }
      candidate.RuriRef = ref;
      if (!validRecord(PinState::kPending, candidate)) return Fail(ErrUnavailable());
      pending.Operation = std::string(operation);
      pending.ExpectedLocalRevision = expected;
      pending.Candidate = candidate;
      const std::string key = p + "pending/" + ref + "/" + std::string(operation);
      return vault_->Update([&](vault::Tx& tx) -> Status {
        if (tx.Get(key)) return Fail(ErrPairingStale());
        if (Status admit = admitFreshForgetTx(tx, p, true, pending); !admit) return admit;
        Result<std::string> bytes = EncodeCanonical(pending);
        if (!bytes) return Fail(bytes.error());
        return TxPut(tx, key, std::move(*bytes));
      });
    });
  });
  if (!s) return Fail(s.error());
  return pending;
}

Result<HostPinRecord> VaultCustody::CommitPin(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                              const PendingPin& given, const clientpairing::Result& result) {
  const HostPinRecord& c = given.Candidate;
  Result<std::string> prefix = principalPrefix(c.Principal);
  if (!prefix || !authority || !ValidRuriRef(given.Operation) || !validRecord(PinState::kPending, c)) {
    return Fail(ErrUnavailable());
  }
  const std::string& p = *prefix;
  const std::string pending_key = p + "pending/" + c.RuriRef + "/" + given.Operation;
  const std::string access_key = p + "access-pending/" + c.RuriRef;
  const std::string pin_key = p + "pin/" + c.RuriRef;
  HostPinRecord committed;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return hosts_->WithMutation(c.Principal, c.HostID, [&](HostMutation& mutation) -> Status {
      Status updated = vault_->Update([&](vault::Tx& tx) -> Status {
        if (Status admit = admitFreshForgetTx(tx, p, false, given); !admit) return admit;
        PendingPin stored;
        Result<bool> found = TxRead(tx, pending_key, stored);
        if (!found || !*found || !(stored == given) || !resultMatches(stored, result) ||
            stored.ExpectedLocalRevision == UINT64_MAX) {
          return Fail(ErrPairingStale());
        }
        const HostPinRecord& candidate = stored.Candidate;
        if (candidate.Enrollment.Kind == clientpairing::EnrollmentKind::kHostGranted) {
          PendingAccess staged;
          Result<bool> has = TxRead(tx, access_key, staged);
          if (!has || !*has || !(staged.Pin == stored) || !result.Enrollment.Request ||
              p2p::pairing::AccessDeviceRequestBytes(staged.Request) !=
                  p2p::pairing::AccessDeviceRequestBytes(*result.Enrollment.Request)) {
            return Fail(ErrPairingStale());
          }
        }
        std::uint64_t current = 0;
        json::Ref<registry::HostAccessEvent> checkpoint;
        if (std::optional<vault::RecordValue> existing = tx.Get(pin_key)) {
          HostPinRecord old;
          Status decoded = DecodeCanonical(AsText(existing->bytes.View()), old);
          if (!decoded || old.State == PinState::kPending || !validRecord(old.State, old) ||
              old.Principal != candidate.Principal || old.RuriRef != candidate.RuriRef ||
              old.HostID != candidate.HostID || !SameBytes(old.ConnectorPub, candidate.ConnectorPub)) {
            existing->bytes.Wipe();
            return Fail(ErrUnavailable());
          }
          if (old.State == PinState::kRevocationRetained) {
            existing->bytes.Wipe();
            return Fail(ErrEnrollmentNonServing());
          }
          if (old.State == PinState::kRevoked) {
            Status kept = tx.Put(p + "revoked-pin/" + old.RuriRef + "/" + old.Enrollment.EnrollmentID,
                                 existing->bytes.View());
            if (!kept) {
              existing->bytes.Wipe();
              return kept;
            }
          }
          existing->bytes.Wipe();
          if (old.ObservedCheckpoint && result.Enrollment.Request) {
            const p2p::pairing::AccessDeviceRequest& request = *result.Enrollment.Request;
            const std::uint64_t at = old.ObservedCheckpoint->Revision;
            if (request.ExpectedRevision < at) return Fail(ErrPairingStale());
            if (request.ExpectedRevision == at) {
              const crypto::Sha256Digest head = registry::HostEventHash(*old.ObservedCheckpoint);
              if (!SameBytes(request.ExpectedHead, head)) return Fail(ErrPairingStale());
            }
          }
          checkpoint = old.ObservedCheckpoint;
          current = old.LocalRevision;
        }
        if (current != stored.ExpectedLocalRevision) return Fail(ErrPairingStale());
        Result<Bytes> key_pub = txKeyPublic(tx, p, candidate.KeyRef);
        if (!key_pub || !SameBytes(*key_pub, result.Enrollment.DevicePub)) return Fail(ErrUnavailable());
        HostPinRecord record = candidate;
        record.ObservedCheckpoint = checkpoint;
        record.State = PinState::kServing;
        record.CeremonyID.clear();
        record.LocalRevision = current + 1;
        record.PublicationOrder.emplace(pairingPublicationOrder(tx, p));
        record.Enrollment = cloneEnrollment(result.Enrollment);
        record.PairedAt = result.Host.PairedAt;
        record.BindingB64 = result.Host.BindingB64;
        record.BindingSigB64 = result.Host.BindingSigB64;
        if (!validRecord(PinState::kServing, record)) return Fail(ErrUnavailable());
        Result<std::string> bytes = EncodeCanonical(record);
        if (!bytes) return Fail(bytes.error());
        if (Status put = TxPut(tx, pin_key, std::move(*bytes)); !put) return put;
        tx.Delete(pending_key);
        tx.Delete(access_key);
        if (Status cleared = clearVerifiedForgetTx(tx, p, record); !cleared) return cleared;
        committed = std::move(record);
        return Ok();
      });
      if (!updated) return updated;
      mutation.retire("stopped", "pinSuperseded");
      return Ok();
    });
  });
  if (!s) return Fail(s.error());
  return committed;
}

PinRead VaultCustody::pinLocked(std::string_view principal, std::string_view ruri_ref) {
  PinRead out;
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || !ValidRuriRef(ruri_ref)) {
    out.status = Fail(ErrUnavailable());
    return out;
  }
  const std::string& p = *prefix;
  out.status = vault_->Read([&](vault::Store& store) -> Status {
    HostPinRecord& pin = out.record;
    if (Status r = readJSON(store, p + "pin/" + std::string(ruri_ref), pin); !r) return r;
    if (pin.Principal != principal || pin.RuriRef != ruri_ref || pin.State == PinState::kPending ||
        !validRecord(pin.State, pin)) {
      return Fail(ErrUnavailable());
    }
    if (Status fence = checkForgetFence(store, p, pin.HostID, ""); !fence) return fence;
    switch (pin.State) {
      case PinState::kRevoked:
        return Fail(Error::Join({ErrEnrollmentNonServing(), ErrAccessRevoked()}));
      case PinState::kRevocationRetained:
        return Fail(ErrEnrollmentNonServing());
      case PinState::kServing:
        if (pin.Version == kPinVersionKeyed) {
          return store.View(p + "keys/" + pin.KeyRef, [&](ByteView value) -> Status {
            Result<Bytes> pub = storedKeyPublic(value, pin.KeyRef);
            if (!pub || !SameBytes(*pub, pin.Enrollment.DevicePub)) return Fail(ErrUnavailable());
            return Ok();
          });
        }
        return store.View(p + "device-seed", [&](ByteView seed) -> Status {
          Result<Bytes> pub = SeedPublic(seed);
          if (!pub || !SameBytes(*pub, pin.Enrollment.DevicePub)) return Fail(ErrUnavailable());
          return Ok();
        });
      case PinState::kPending:
        break;
    }
    return Fail(ErrUnavailable());
  });
  return out;
}

Result<HostPinRecord> VaultCustody::Pin(const Context& ctx, std::string_view principal, std::string_view ruri_ref) {
  if (ctx.Done() || !ValidRuriRef(ruri_ref)) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  HostPinRecord first;
  Status read = vault_->Read(
      [&](vault::Store& store) { return readJSON(store, *prefix + "pin/" + std::string(ruri_ref), first); });
  if (!read) return Fail(read.error());
  PinRead locked;
  Status s = hosts_->WithMutation(principal, first.HostID, [&](HostMutation&) -> Status {
    locked = pinLocked(principal, ruri_ref);
    return locked.status;
  });
  if (!s) return Fail(s.error());
  return std::move(locked.record);
}

Result<PairingDisplayMetadata> VaultCustody::PairingDisplay(const Context& ctx, std::string_view principal,
                                                            std::string_view ruri_ref) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || ctx.Done() || !ValidRuriRef(ruri_ref)) return Fail(ErrUnavailable());
  HostPinRecord record;
  Status read = vault_->Read(
      [&](vault::Store& store) { return readJSON(store, *prefix + "pin/" + std::string(ruri_ref), record); });
  if (!read) return Fail(read.error());
  if (record.Principal != principal || record.RuriRef != ruri_ref || record.State == PinState::kPending ||
      !validRecord(record.State, record)) {
    return Fail(ErrUnavailable());
  }
  PairingDisplayMetadata out;
  out.Principal = record.Principal;
  out.HostID = record.HostID;
  out.HostName = record.HostName;
  out.PairedAt = record.PairedAt;
  // The stored order is passed on as the display has always read it: a record without one shows
  // order 0, a record whose order is 0 shows none.
  if (!record.PublicationOrder) {
    out.PublicationOrder = 0;
  } else if (*record.PublicationOrder != 0) {
    out.PublicationOrder = *record.PublicationOrder;
  }
  return out;
}

Result<std::map<std::string, std::string>> VaultCustody::Pins(const Context& ctx, std::string_view principal) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || ctx.Done()) return Fail(ErrUnavailable());
  const std::string pins_prefix = *prefix + "pin/";
  std::vector<std::string> keys;
  Status listed = vault_->Read([&](vault::Store& store) -> Status {
    Result<std::vector<std::string>> k = store.RecordKeys(pins_prefix);
    if (!k) return Fail(k.error());
    keys = std::move(*k);
    return Ok();
  });
  if (!listed) return Fail(listed.error());
  std::map<std::string, std::string> out;
  std::set<std::string> hosts;
  for (const std::string& key : keys) {
    const std::string ref = key.substr(pins_prefix.size());
    Result<HostPinRecord> pin = Pin(ctx, principal, ref);
    if (!pin) {
      if (pin.error().SameAs(ErrEnrollmentNonServing())) continue;
      return Fail(pin.error());
    }
    if (!hosts.insert(pin->HostID).second) return Fail(ErrUnavailable());
    out[ref] = pin->HostID;
  }
  return out;
}

PinRead VaultCustody::pinForTargetLocked(std::string_view principal, std::string_view ruri_ref, std::string_view tag) {
  PinRead read = pinLocked(principal, ruri_ref);
  if (!read.status) return PinRead{HostPinRecord{}, read.status};
  Result<std::string> prefix = principalPrefix(principal);
  read.status = vault_->Read(
      [&](vault::Store& store) { return checkForgetFence(store, *prefix, read.record.HostID, tag); });
  return read;
}

Result<HostPinRecord> VaultCustody::PinForTarget(const Context& ctx, std::string_view principal,
                                                 std::string_view ruri_ref, std::string_view tag) {
  Result<HostPinRecord> first = Pin(ctx, principal, ruri_ref);
  if (!first) {
    RefusedFenceEvent(ctx, first.error());
    return first;
  }
  PinRead locked;
  Status s = hosts_->WithMutation(principal, first->HostID, [&](HostMutation&) -> Status {
    locked = pinForTargetLocked(principal, ruri_ref, tag);
    return locked.status;
  });
  if (!s) {
    RefusedFenceEvent(ctx, s.error());
    return Fail(s.error());
  }
  return std::move(locked.record);
}

}  // namespace kiv::clients::ruri
