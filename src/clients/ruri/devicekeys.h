// Device key custody: the principal's default key and enrolment keys, found, created, wrapped by
// the custody's device protection where it has one, and handed out only as leases that own their
// key bytes and wipe them when closed. A protected lease checks the protection again on every
// use and signs only inside its authority.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/vault/devicekey/devicekey.h"

namespace kiv::clients::ruri {

// A plain key: the 64-byte private key until Close.
class keyLease final : public DeviceKeyLease {
 public:
  explicit keyLease(Secret key) : key_(std::move(key)) {}
  void Close() override;
  Secret PrivateKey() override;
  Bytes Public() override;
  std::string String() const { return "DeviceKeyLease{redacted}"; }
  Result<std::string> MarshalJSON() const { return Fail(ErrUnavailable()); }

 private:
  std::mutex mu_;
  Secret key_;
};

// What a lease that can sign offers beside DeviceKeyLease.
class KeySigner {
 public:
  virtual ~KeySigner() = default;
  // A pure Ed25519 signature over exactly `message`.
  virtual Result<Bytes> Sign(const Context& ctx, ByteView message) = 0;
};

// A protected key: usable only while its context runs and its protection qualifies; dead once
// its authority retires or it is closed.
class protectedKeyLease final : public DeviceKeyLease, public KeySigner {
 public:
  protectedKeyLease(Secret key, std::shared_ptr<Authority> authority,
                    std::shared_ptr<vault::devicekey::DeviceKeyProtection> provider, Context ctx);
  void Close() override;
  Secret PrivateKey() override;
  Bytes Public() override;
  Result<Bytes> Sign(const Context& ctx, ByteView message) override;
  std::string String() const { return "DeviceKeyLease{redacted}"; }
  Result<std::string> MarshalJSON() const { return Fail(ErrUnavailable()); }

  bool available();
  void revoke();
  void SetUnretire(std::function<void()> unretire);

 private:
  std::mutex mu_;
  Secret key_;
  bool dead_ = false;
  const std::shared_ptr<Authority> authority_;
  const std::shared_ptr<vault::devicekey::DeviceKeyProtection> provider_;
  const Context ctx_;
  std::function<void()> unretire_;
};

// The associated data of every wrap and unwrap of a device seed: the purpose, then the
// principal, the reference and the public key, each after its length (64-bit little endian).
Bytes DeviceKeyBinding(std::string_view principal, std::string_view key_ref, ByteView public_key);

// The principal's default key, by the custody's mode.
Result<std::shared_ptr<DeviceKeyLease>> DeviceKey(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  std::string_view principal);
// The key a reference names.
Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(VaultCustody& custody, const Context& ctx,
                                                      const std::shared_ptr<Authority>& authority,
                                                      std::string_view principal, std::string_view key_ref);
// A new protected key beside the default one; refused by a custody without protection.
Result<EnrollmentKey> NewEnrollmentKey(VaultCustody& custody, const Context& ctx,
                                       const std::shared_ptr<Authority>& authority, std::string_view principal);
// The key a pin names: its reference from version 2 on, else the default key.
Result<std::shared_ptr<DeviceKeyLease>> keyForPin(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  const HostPinRecord& pin);

// Appends the principal's pin, pending pin and revocation intent record keys, each group sorted.
Status vaultKeyPresence(VaultCustody& custody, std::string_view principal, std::vector<std::string>& keys);

}  // namespace kiv::clients::ruri
