#include "clients/ruri/devicekeys.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {
namespace {

// Reads a 32-byte seed under `key` through the authority and leases its key; the seed read must
// give `want_ref` (when not empty).
Result<std::shared_ptr<DeviceKeyLease>> LeaseSeed(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  const std::string& key, std::string_view want_ref) {
  if (!authority || ctx.Done()) return Fail(ErrUnavailable());
  std::shared_ptr<DeviceKeyLease> lease;
  Status s = authority->Commit(ctx, [&]() -> Status {
    return custody.vault()->Read([&](vault::Store& store) -> Status {
      return store.View(key, [&](ByteView value) -> Status {
        if (value.size() != 32) return Fail(ErrUnavailable());
        Result<crypto::Ed25519KeyPair> pair = crypto::Ed25519FromSeed(Secret(value));
        if (!pair) return Fail(ErrUnavailable());
        const Bytes pub(pair->public_key.begin(), pair->public_key.end());
        if (!want_ref.empty() && keyReference(pub) != want_ref) {
          pair->secret_key.Wipe();
          return Fail(ErrUnavailable());
        }
        lease = std::make_shared<keyLease>(std::move(pair->secret_key));
        return Ok();
      });
    });
  });
  if (!s) return Fail(s.error());
  return lease;
}

}  // namespace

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

Result<std::shared_ptr<DeviceKeyLease>> DeviceKey(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  std::string_view principal) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix) return Fail(prefix.error());
  return LeaseSeed(custody, ctx, authority, *prefix + "device-seed", "");
}

Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(VaultCustody& custody, const Context& ctx,
                                                      const std::shared_ptr<Authority>& authority,
                                                      std::string_view principal, std::string_view key_ref) {
  Result<std::string> prefix = principalPrefix(principal);
  if (!prefix || key_ref.size() != 64) return Fail(ErrUnavailable());
  return LeaseSeed(custody, ctx, authority, *prefix + "keys/" + std::string(key_ref), key_ref);
}

Result<std::shared_ptr<DeviceKeyLease>> keyForPin(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  const HostPinRecord& pin) {
  if (pin.Version != 0) return ReferencedKey(custody, ctx, authority, pin.Principal, pin.KeyRef);
  return DeviceKey(custody, ctx, authority, pin.Principal);
}

}  // namespace kiv::clients::ruri
