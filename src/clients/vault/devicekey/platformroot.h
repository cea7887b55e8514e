// The device key protection of one data root for the effective user on this machine: the custody
// root (custody.h) bound to
//   - this machine, through /etc/machine-id (read only; missing, unreadable or empty is a failure);
//   - this data root, through its cleaned path;
//   - this user, through the SID of the effective user, read when the protection is built and
//     compared again on every call.
// The binding is the lower-case hex SHA-256 of the machine id, one zero byte and the cleaned path;
// it is the record's scope, and the reference base is "kiv-connect-ruzozar-device-v1-" and the
// binding.
//
// Files in the private folder <data root>/ruzozar:
//   - "device-wrapping.v1": the root record, through the private-file layer (read up to 16,384
//     bytes; a pending recovery of it refuses the read);
//   - "device-wrapping.guard": the private-file lease that serialises root work across processes;
//   - "device-wrapping.dpapi": a raw 32-byte root kept by an earlier version, a data protection
//     blob with the label "kiv-ruzozar-device:" and the binding as its entropy; and
//     "device-key-root.v1", the earlier user-scope root of this tree (NewUserScopeWrappingRoot:
//     the blob with the device key purpose as its entropy). Either is carried into the record and
//     then removed, so seeds wrapped under it still open.
//
// A new root is sealed with RSA-OAEP under a new qualified TPM key of the key storage provider,
// named by the reference base, "-" and 32 hex digits; without a provider, or when the TPM seal
// fails, the data protection seals it ("windows-dpapi").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clients/vault/autounlock/tpmkey.h"
#include "clients/vault/devicekey/custody.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/keystorage/keystorage.h"

namespace kiv::clients::vault::devicekey {

inline constexpr std::string_view kRuzOzarFolder = "ruzozar";
inline constexpr std::string_view kRuzOzarRecordFile = "device-wrapping.v1";
inline constexpr std::string_view kRuzOzarLegacyFile = "device-wrapping.dpapi";
inline constexpr std::string_view kRuzOzarGuardFile = "device-wrapping.guard";
inline constexpr std::string_view kRuzOzarRefPrefix = "kiv-connect-ruzozar-device-v1-";
inline constexpr std::string_view kRuzOzarLabelPrefix = "kiv-ruzozar-device:";

// The TPM steps the seal of a new root uses.
struct RuzOzarCNGOps {
  std::function<Status(const std::string& name)> probe;
  std::function<Result<autounlock::VaultTPMHandles>(const std::string& name, const std::string& sid)> create;
  std::function<Result<platform::KeyStorageHandle>(platform::KeyStorageHandle provider, const std::string& name)> open;
  std::function<Status(platform::KeyStorageHandle provider, platform::KeyStorageHandle key, const std::string& name,
                       const std::string& sid)>
      qualify;
  std::function<Result<Secret>(platform::KeyStorageHandle key, ByteView input, bool encrypt)> rsa;
  std::function<void(platform::KeyStorageHandle handle)> free;
  std::function<Status(platform::KeyStorageHandle key)> remove;  // consumes the handle on success
};

// The steps over one provider.
RuzOzarCNGOps ProductionRuzOzarCNGOps(std::shared_ptr<platform::KeyStorage> storage);

// Succeeds when no key of the name exists: "tpm-key-found" or "tpm-probe-indeterminate" at
// "key-probe" otherwise ("tpm-provider-open-refused" when the provider does not open).
Status ProbeRuzOzarCNG(platform::KeyStorage& storage, const std::string& name);

// Creates a qualified key of the name, seals the root under it and proves the seal by opening it
// again; on failure the key is deleted again and the failure's cleanup says how that went.
Result<RuzOzarSealedTPM> SealNewRuzOzarTPM(const std::string& name, const std::string& sid, const Secret& root,
                                           const RuzOzarCNGOps& ops);

struct RuzOzarPlatform {
  platform::DataProtection protection;
  // The key storage provider; null where the machine has none.
  std::shared_ptr<platform::KeyStorage> storage;
  // Test seams: the machine id file and the TPM steps (ProductionRuzOzarCNGOps when empty).
  std::string machine_id_path = "/etc/machine-id";
  std::function<RuzOzarCNGOps(std::shared_ptr<platform::KeyStorage>)> cng_ops;
};

// The binding of a machine id and a data root.
std::string RuzOzarBinding(std::string_view machine_id, const std::string& data_root);

// ErrUnavailable for a relative data root or a machine or user that cannot be told; the private
// folder's error as it is; otherwise what NewRuzOzarRootProtection gives.
Result<std::unique_ptr<DiagnosedRuzOzarProtection>> NewRuzOzarDeviceKeyProtection(const std::string& data_root,
                                                                                  RuzOzarPlatform platform);

}  // namespace kiv::clients::vault::devicekey
