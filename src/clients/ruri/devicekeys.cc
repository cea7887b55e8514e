#include "clients/ruri/devicekeys.h"

#include <optional>
#include <utility>

#include "base/crypto/crypto.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {
namespace {

namespace devicekey = vault::devicekey;

struct DerivedKey {
  Secret priv;  // the 64-byte form
  Bytes pub;
  std::string ref;
};

Result<DerivedKey> Derive(ByteView seed) {
  if (seed.size() != 32) return Fail(ErrUnavailable());
  Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(Secret(seed));
  if (!pair) return Fail(ErrUnavailable());
  DerivedKey k;
  k.pub.assign(pair->public_key.begin(), pair->public_key.end());
  k.ref = keyReference(k.pub);
  k.priv = std::move(pair->secret_key);
  return k;
}

bool Qualifies(devicekey::DeviceKeyProtection& p, const Context& ctx) {
  devicekey::Inspection i = p.Inspect(ctx);
  return !i.error && i.properties.Qualified();
}

void AppendU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
}

// A stored wrapped record checked against its reference, without unwrapping it.
Result<wrappedDeviceKey> DecodeWrapped(ByteView value, std::string_view key_ref) {
  wrappedDeviceKey w;
  if (!decodeJSON(AsText(value), w)) return Fail(ErrUnavailable());
  if (w.Version != 1 || w.Purpose != kDeviceKeyPurpose || w.Reference != key_ref ||
      keyReference(w.Public) != key_ref) {
    return Fail(ErrUnavailable());
  }
  return w;
}

// Rewrites the principal's version-0 pins and pending pins, bound implicitly to the default key,
// to name the key `ref` of `pub`. Any record that is invalid or made with another key fails it.
Status migrateLegacyKeyReferences(vault::Tx& tx, const std::string& prefix, std::string_view principal,
                                  const std::string& ref, const Bytes& pub, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const bool pin = key.rfind(prefix + "pin/", 0) == 0;
    const bool pending = key.rfind(prefix + "pending/", 0) == 0;
    if (!pin && !pending) continue;
    std::optional<vault::RecordValue> value = tx.Get(key);
    if (!value) continue;
    const std::string_view stored = AsText(value->bytes.View());
    std::optional<std::string> rewritten;
    Status bad = Ok();
    if (pin) {
      HostPinRecord r;
      if (!decodeJSON(stored, r)) {
        bad = Fail(ErrUnavailable());
      } else if (r.Version == 0) {
        if (!validRecord(PinState::kServing, r) || r.Principal != principal || r.Enrollment.DevicePub != pub) {
          bad = Fail(ErrUnavailable());
        } else {
          r.Version = kPinVersionKeyed;
          r.KeyRef = ref;
          Result<std::string> enc = encodeJSON(r);
          if (!enc) bad = Fail(enc.error());
          else rewritten = std::move(*enc);
        }
      }
    } else {
      PendingPin r;
      if (!decodeJSON(stored, r)) {
        bad = Fail(ErrUnavailable());
      } else if (r.Candidate.Version == 0) {
        if (!validRecord(PinState::kPending, r.Candidate) || r.Candidate.Principal != principal ||
            r.Candidate.Enrollment.DevicePub != pub) {
          bad = Fail(ErrUnavailable());
        } else {
          r.Candidate.Version = kPinVersionKeyed;
          r.Candidate.KeyRef = ref;
          Result<std::string> enc = encodeJSON(r);
          if (!enc) bad = Fail(enc.error());
          else rewritten = std::move(*enc);
        }
      }
    }
    value->bytes.Wipe();
    if (!bad) return bad;
    if (rewritten) {
      if (Status put = tx.Put(key, AsBytes(*rewritten)); !put) return put;
    }
  }
  return Ok();
}

// Runs the step through the authority; a lease it made is closed when the commit fails.
Result<std::shared_ptr<DeviceKeyLease>> CommitLease(const std::shared_ptr<Authority>& authority, const Context& ctx,
                                                    std::shared_ptr<DeviceKeyLease>& lease,
                                                    const std::function<Status()>& step) {
  Status s = authority->Commit(ctx, step);
  if (!s) {
    if (lease) lease->Close();
    return Fail(s.error());
  }
  return lease;
}

// Path C: the plain default key, registered from the legacy seed or made when the principal has
// no link records yet.
Result<std::shared_ptr<DeviceKeyLease>> PlainDefaultKey(VaultCustody& custody, const Context& ctx,
                                                        const std::shared_ptr<Authority>& authority,
                                                        std::string_view principal) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || !authority) return Fail(ErrUnavailable());
  std::vector<std::string> present;
  if (Status s = vaultKeyPresence(custody, principal, present); !s) return Fail(s.error());
  const std::string& p = *prefix;
  std::shared_ptr<DeviceKeyLease> lease;
  return CommitLease(authority, ctx, lease, [&]() -> Status {
    return custody.vault()->Update([&](vault::Tx& tx) -> Status {
      lease.reset();
      if (std::optional<vault::RecordValue> ref = tx.Get(p + "default-key-ref")) {
        const std::string want = ToString(ref->bytes.View());
        ref->bytes.Wipe();
        std::optional<vault::RecordValue> seed = tx.Get(p + "keys/" + want);
        if (!seed) return Fail(ErrUnavailable());
        Result<DerivedKey> k = Derive(seed->bytes.View());
        seed->bytes.Wipe();
        if (!k || k->ref != want) return Fail(ErrUnavailable());
        lease = std::make_shared<keyLease>(std::move(k->priv));
        return Ok();
      }
      Secret seed;
      if (std::optional<vault::RecordValue> legacy = tx.Get(p + "device-seed")) {
        seed = std::move(legacy->bytes);
      } else {
        if (!present.empty()) return Fail(ErrUnavailable());
        seed = Secret(crypto::RandomBytes(32));
        if (Status put = tx.Put(p + "device-seed", seed.View()); !put) return put;
      }
      Result<DerivedKey> k = Derive(seed.View());
      if (!k) return Fail(k.error());
      if (Status put = tx.Put(p + "keys/" + k->ref, seed.View()); !put) return put;
      if (Status put = tx.Put(p + "default-key-ref", AsBytes(k->ref)); !put) return put;
      lease = std::make_shared<keyLease>(std::move(k->priv));
      return Ok();
    });
  });
}

Result<std::shared_ptr<DeviceKeyLease>> protectedKey(VaultCustody& custody, const Context& ctx,
                                                     const std::shared_ptr<Authority>& authority,
                                                     std::string_view principal, const std::string& ref) {
  const std::shared_ptr<devicekey::DeviceKeyProtection>& protection = custody.protection();
  if (!protection || !authority || ref.size() != 64) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  std::vector<std::string> present;
  if (Status s = vaultKeyPresence(custody, principal, present); !s) return Fail(s.error());
  const std::string& p = *prefix;
  std::shared_ptr<protectedKeyLease> lease;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return custody.vault()->Update([&](vault::Tx& tx) -> Status {
      lease.reset();
      std::optional<vault::RecordValue> value = tx.Get(p + "keys/" + ref);
      if (!value) return Fail(ErrUnavailable());
      Secret stored = std::move(value->bytes);
      Secret priv;
      if (stored.size() == 32) {
        Result<DerivedKey> k = Derive(stored.View());
        if (!k || k->ref != ref) return Fail(ErrUnavailable());
        Result<Bytes> wrapped = devicekey::WrapDeviceSeed(ctx, protection.get(), stored,
                                                          DeviceKeyBinding(principal, ref, k->pub));
        if (!wrapped) return Fail(ErrDeviceProtectionUnavailable());
        wrappedDeviceKey w{1, std::string(kDeviceKeyPurpose), ref, k->pub, std::move(*wrapped)};
        Result<std::string> enc = encodeJSON(w);
        if (!enc) return Fail(enc.error());
        if (Status put = tx.Put(p + "keys/" + ref, AsBytes(*enc)); !put) return put;
        if (Status m = migrateLegacyKeyReferences(tx, p, principal, ref, k->pub, present); !m) return m;
        if (std::optional<vault::RecordValue> def = tx.Get(p + "default-key-ref")) {
          const bool is_default = AsText(def->bytes.View()) == ref;
          def->bytes.Wipe();
          if (is_default) tx.Delete(p + "device-seed");
        }
        priv = std::move(k->priv);
      } else {
        Result<wrappedDeviceKey> w = DecodeWrapped(stored.View(), ref);
        if (!w) return Fail(w.error());
        Result<Secret> seed = devicekey::UnwrapDeviceSeed(ctx, protection.get(), w->Ciphertext,
                                                          DeviceKeyBinding(principal, ref, w->Public));
        if (!seed) return Fail(ErrDeviceProtectionUnavailable());
        Result<DerivedKey> k = Derive(seed->View());
        seed->Wipe();
        if (!k || k->pub != w->Public) return Fail(ErrUnavailable());
        priv = std::move(k->priv);
      }
      lease = std::make_shared<protectedKeyLease>(std::move(priv), authority, protection, ctx);
      return Ok();
    });
  });
  if (!s) {
    if (lease) lease->Close();
    return Fail(s.error());
  }
  std::weak_ptr<protectedKeyLease> weak = lease;
  lease->SetUnretire(authority->OnRetired([weak] {
    if (std::shared_ptr<protectedKeyLease> l = weak.lock()) l->revoke();
  }));
  if (ctx.Done()) {
    lease->Close();
    return Fail(ErrAuthorityRetired());
  }
  return std::shared_ptr<DeviceKeyLease>(lease);
}

Result<EnrollmentKey> newProtectedKey(VaultCustody& custody, const Context& ctx,
                                      const std::shared_ptr<Authority>& authority, std::string_view principal,
                                      bool set_default) {
  const std::shared_ptr<devicekey::DeviceKeyProtection>& protection = custody.protection();
  if (!authority || !protection) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  if (pair.secret_key.size() != 64) return Fail(ErrUnavailable());
  const Secret seed(pair.secret_key.View().subspan(0, 32));
  pair.secret_key.Wipe();
  const Bytes pub(pair.public_key.begin(), pair.public_key.end());
  const std::string ref = keyReference(pub);
  Status s = authority->Commit(ctx, [&]() -> Status {
    Result<Bytes> wrapped = devicekey::WrapDeviceSeed(ctx, protection.get(), seed, DeviceKeyBinding(principal, ref, pub));
    if (!wrapped) return Fail(ErrDeviceProtectionUnavailable());
    Result<std::string> enc = encodeJSON(wrappedDeviceKey{1, std::string(kDeviceKeyPurpose), ref, pub, std::move(*wrapped)});
    if (!enc) return Fail(enc.error());
    return custody.vault()->Update([&](vault::Tx& tx) -> Status {
      if (set_default) {
        if (tx.Get(p + "default-key-ref")) return Fail(ErrPairingStale());
        if (Status put = tx.Put(p + "default-key-ref", AsBytes(ref)); !put) return put;
      }
      return tx.Put(p + "keys/" + ref, AsBytes(*enc));
    });
  });
  if (!s) return Fail(s.error());
  Result<std::shared_ptr<DeviceKeyLease>> lease = protectedKey(custody, ctx, authority, principal, ref);
  if (!lease) return Fail(lease.error());
  return EnrollmentKey{ref, *lease};
}

}  // namespace

Bytes DeviceKeyBinding(std::string_view principal, std::string_view key_ref, ByteView public_key) {
  Bytes out(AsBytes(kDeviceKeyPurpose).begin(), AsBytes(kDeviceKeyPurpose).end());
  for (ByteView item : {AsBytes(principal), AsBytes(key_ref), public_key}) {
    AppendU64(out, item.size());
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

void keyLease::Close() {
  std::lock_guard lock(mu_);
  key_.Wipe();
  key_ = Secret();
}

Secret keyLease::PrivateKey() {
  std::lock_guard lock(mu_);
  return key_.Clone();
}

Bytes keyLease::Public() {
  std::lock_guard lock(mu_);
  if (key_.size() != 64) return {};
  ByteView v = key_.View();
  return Bytes(v.begin() + 32, v.end());
}

protectedKeyLease::protectedKeyLease(Secret key, std::shared_ptr<Authority> authority,
                                     std::shared_ptr<devicekey::DeviceKeyProtection> provider, Context ctx)
    : key_(std::move(key)), authority_(std::move(authority)), provider_(std::move(provider)), ctx_(std::move(ctx)) {}

bool protectedKeyLease::available() { return provider_ && !ctx_.Done() && Qualifies(*provider_, ctx_); }

Secret protectedKeyLease::PrivateKey() {
  std::lock_guard lock(mu_);
  if (dead_ || !available()) return Secret();
  return key_.Clone();
}

Bytes protectedKeyLease::Public() {
  std::lock_guard lock(mu_);
  if (dead_ || key_.size() != 64 || !available()) return {};
  ByteView v = key_.View();
  return Bytes(v.begin() + 32, v.end());
}

Result<Bytes> protectedKeyLease::Sign(const Context& ctx, ByteView message) {
  Bytes out;
  Status s = authority_->Commit(ctx, [&]() -> Status {
    std::lock_guard lock(mu_);
    if (dead_ || key_.size() != 64) return Fail(ErrAuthorityRetired());
    if (!Qualifies(*provider_, ctx)) return Fail(ErrDeviceProtectionUnavailable());
    Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(key_, message);
    if (!sig) return Fail(ErrDeviceProtectionUnavailable());
    if (!Qualifies(*provider_, ctx) || ctx.Done()) {
      sig->fill(std::byte{0});
      return Fail(ErrDeviceProtectionUnavailable());
    }
    out.assign(sig->begin(), sig->end());
    return Ok();
  });
  if (!s) return Fail(s.error());
  return out;
}

void protectedKeyLease::revoke() {
  std::lock_guard lock(mu_);
  dead_ = true;
}

void protectedKeyLease::SetUnretire(std::function<void()> unretire) {
  std::unique_lock lock(mu_);
  if (dead_ && key_.size() == 0) {
    // Closed meanwhile: the registration goes at once.
    lock.unlock();
    if (unretire) unretire();
    return;
  }
  unretire_ = std::move(unretire);
}

void protectedKeyLease::Close() {
  std::function<void()> unretire;
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    key_.Wipe();
    key_ = Secret();
    unretire = std::move(unretire_);
    unretire_ = nullptr;
  }
  if (unretire) unretire();
}

Status vaultKeyPresence(VaultCustody& custody, std::string_view principal, std::vector<std::string>& keys) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  return custody.vault()->Read([&](vault::Store& store) -> Status {
    for (const char* group : {"pin/", "pending/", "revoke/"}) {
      Result<std::vector<std::string>> found = store.RecordKeys(*prefix + group);
      if (!found) return Fail(found.error());
      keys.insert(keys.end(), found->begin(), found->end());
    }
    return Ok();
  });
}

Result<std::shared_ptr<DeviceKeyLease>> DeviceKey(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  std::string_view principal) {
  if (!custody.protection()) return PlainDefaultKey(custody, ctx, authority, principal);
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  const std::string& p = *prefix;
  if (!custody.protect_new()) {
    // Compatible: a plain default key (or none yet) stays plain.
    bool is_protected = false;
    Status read = custody.vault()->Read([&](vault::Store& store) -> Status {
      std::string ref;
      Status r = store.View(p + "default-key-ref", [&](ByteView v) {
        ref = ToString(v);
        return Ok();
      });
      if (!r) return Is(r.error(), vault::ErrRecordMissing()) ? Ok() : r;
      return store.View(p + "keys/" + ref, [&](ByteView v) {
        is_protected = v.size() != 32;
        return Ok();
      });
    });
    if (!read) return Fail(read.error());
    if (!is_protected) return PlainDefaultKey(custody, ctx, authority, principal);
  }
  for (;;) {
    std::optional<std::string> ref;
    bool has_seed = false;
    Status read = custody.vault()->Read([&](vault::Store& store) -> Status {
      Status r = store.View(p + "default-key-ref", [&](ByteView v) {
        ref = ToString(v);
        return Ok();
      });
      if (r || !Is(r.error(), vault::ErrRecordMissing())) return r;
      Status seed = store.View(p + "device-seed", [&](ByteView v) -> Status {
        if (v.size() != 32) return Fail(ErrUnavailable());
        has_seed = true;
        return Ok();
      });
      if (!seed && Is(seed.error(), vault::ErrRecordMissing())) return Ok();
      return seed;
    });
    if (!read) return Fail(read.error());
    if (ref) return protectedKey(custody, ctx, authority, principal, *ref);
    if (has_seed) {
      // Registered plain first, then wrapped in a transaction of its own.
      Result<std::shared_ptr<DeviceKeyLease>> plain = PlainDefaultKey(custody, ctx, authority, principal);
      if (!plain) return Fail(plain.error());
      const std::string plain_ref = keyReference((*plain)->Public());
      (*plain)->Close();
      return protectedKey(custody, ctx, authority, principal, plain_ref);
    }
    std::vector<std::string> present;
    Status presence = vaultKeyPresence(custody, principal, present);
    if (!presence || !present.empty()) return Fail(ErrUnavailable());
    Result<EnrollmentKey> made = newProtectedKey(custody, ctx, authority, principal, true);
    if (made) return made->lease;
    if (!made.error().SameAs(ErrPairingStale())) return Fail(made.error());
    // Another task installed the default key first: the next pass leases it.
  }
}

Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(VaultCustody& custody, const Context& ctx,
                                                      const std::shared_ptr<Authority>& authority,
                                                      std::string_view principal, std::string_view key_ref) {
  const std::string ref(key_ref);
  if (custody.protection()) {
    bool is_protected = custody.protect_new();
    if (!is_protected) {
      Result<std::string> prefix = principalPrefix(principal);
      if (!prefix) return Fail(prefix.error());
      Status read = custody.vault()->Read([&](vault::Store& store) -> Status {
        return store.View(*prefix + "keys/" + ref, [&](ByteView v) {
          is_protected = v.size() != 32;
          return Ok();
        });
      });
      if (!read) return Fail(read.error());
    }
    if (is_protected) return protectedKey(custody, ctx, authority, principal, ref);
  }
  if (!authority || ref.size() != 64) return Fail(ErrUnavailable());
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  std::shared_ptr<DeviceKeyLease> lease;
  return CommitLease(authority, ctx, lease, [&]() -> Status {
    return custody.vault()->Read([&](vault::Store& store) -> Status {
      return store.View(*prefix + "keys/" + ref, [&](ByteView value) -> Status {
        Result<DerivedKey> k = Derive(value);
        if (!k || k->ref != ref) return Fail(ErrUnavailable());
        lease = std::make_shared<keyLease>(std::move(k->priv));
        return Ok();
      });
    });
  });
}

Result<EnrollmentKey> NewEnrollmentKey(VaultCustody& custody, const Context& ctx,
                                       const std::shared_ptr<Authority>& authority, std::string_view principal) {
  return newProtectedKey(custody, ctx, authority, principal, false);
}

Result<std::shared_ptr<DeviceKeyLease>> keyForPin(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  const HostPinRecord& pin) {
  if (pin.Version != 0) return ReferencedKey(custody, ctx, authority, pin.Principal, pin.KeyRef);
  return DeviceKey(custody, ctx, authority, pin.Principal);
}

}  // namespace kiv::clients::ruri
