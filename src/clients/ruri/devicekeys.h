// Device key leases of the link custody for plain keys: the principal's legacy device seed and
// the keys stored under their reference as plain seeds. A lease owns its key bytes and wipes
// them when closed.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"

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

// The principal's device key: its legacy device seed, read through the authority.
Result<std::shared_ptr<DeviceKeyLease>> DeviceKey(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  std::string_view principal);
// The key a reference names, stored as a plain seed; a wrapped key is refused without a
// protection.
Result<std::shared_ptr<DeviceKeyLease>> ReferencedKey(VaultCustody& custody, const Context& ctx,
                                                      const std::shared_ptr<Authority>& authority,
                                                      std::string_view principal, std::string_view key_ref);
// The key a pin names: its reference from version 2 on, else the device seed.
Result<std::shared_ptr<DeviceKeyLease>> keyForPin(VaultCustody& custody, const Context& ctx,
                                                  const std::shared_ptr<Authority>& authority,
                                                  const HostPinRecord& pin);

}  // namespace kiv::clients::ruri
