// The protection of automatic unlock: the wrap key is a random 32-byte root sealed by one of two
// mechanisms, and only this user on this machine can recover it.
//   - "windows-dpapi": the user-scoped data protection (platform/dataprotection), with the purpose
//     label and the scope as the protection's entropy. Its root file is a 16-byte root id followed
//     by the protected wrap key; its reference is "dpapi-" and the id's 32 hex digits.
//   - "windows-tpm": RSA-OAEP (SHA-256) under a qualified RSA-2048 key of the key storage provider
//     (platform/keystorage), named by the root's reference "kiv-connect-vault-auto-v1-" and 32 hex
//     digits. Its root file is the compact JSON record {"version":1,"scope":...,"mechanism":
//     "windows-tpm","ref":...,"sealed":<base64 of the 256-byte ciphertext>}, read back only when it
//     is byte for byte the encoding of what it holds. The TPM key exists before the root file that
//     names it, and a key whose creation, qualification or encrypt-and-verify round failed is
//     deleted again.
// Without a key storage provider, a new "windows-tpm" root fails "tpm-provider-open-refused", which
// matches ErrTPMUnavailable, so callers fall back to the data protection as on a machine without a
// TPM. An existing root is kept whatever mechanism is asked for.
//
// The root file is <D>/vault-custody/root.v1 for a vault folder D, whose envelope is
// <D>/credentials.vault.autounlock. Root changes (CreateWrap, Remove, PrepareRecovery) hold the
// guard lease (the root path + ".guard") across processes; UnwrapExisting reads the root before and
// after its work and refuses when the two differ. Inspect and Remove read the root record only, so
// a root whose key no longer unseals (the data protection key was lost, the TPM key was deleted) can
// still be reported and removed.
//
// A recovery keeps the root when it still unseals; otherwise it stages a new root at the root
// path + ".next", keeps a copy of the replaced root file at the root path + ".recovery-" and the
// hex SHA-256 of the new root's reference, and installs the staged root over the root file on
// Commit. Close before Commit removes the staged root again (its TPM key too). A recovery never
// moves a TPM root to the data protection.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "clients/vault/autounlock/autounlock.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/keystorage/keystorage.h"
#include "platform/roots/roots.h"

namespace kiv::clients::vault::autounlock {

class UserRecoveryWrap;

// The TPM side of a protection: the provider, the user the keys are made for, and the check that
// this user is the one in effect on the ordinary desktop (VaultAutoActiveUser when not given).
struct TpmProtection {
  std::shared_ptr<platform::KeyStorage> storage;
  std::string user_sid;
  std::function<bool(const std::string& sid)> active_user;
};

// The protection's diagnostic lines ("KIV_VAULT_TPM state=" here, "KIV_RURI_CUSTODY state=" of the
// device key custody), each ending in a line feed: one write each to standard error, unless the
// program takes them (one whose standard error a person reads, who needs no code for a machine
// without a TPM). Process-wide; a null function gives them back to standard error.
void SetProtectionDiagnostics(std::function<void(std::string_view line)> take);
void WriteProtectionDiagnostic(std::string_view line);

// True only when the effective user's SID is `sid` and the console's input desktop is "Default"
// (not the secure desktop of the sign-in and lock screens). Any failure to tell gives false.
bool VaultAutoActiveUser(const std::string& sid);

class UserDataProtection final : public RecoveryProtection {
 public:
  UserDataProtection(platform::DataProtection protection, std::string root_path, std::string scope)
      : protection_(std::move(protection)), root_path_(std::move(root_path)), scope_(std::move(scope)) {}
  // With a TPM: "windows-tpm" roots are made and used through `tpm`, and every unwrap requires the
  // user to be active.
  UserDataProtection(platform::DataProtection protection, std::string root_path, std::string scope, TpmProtection tpm);

  // The root file's path.
  const std::string& RootPath() const { return root_path_; }

  // The SID of the effective user as this machine names it (from the machine id it reads).
  static Result<std::string> EffectiveUserSID();

  // The scope of a vault folder for the effective user on this machine: ScopeHash of the purpose
  // label, the folder, the user's SID and the machine's id. ErrProtectionFailed when the machine's
  // id cannot be read or is empty: a scope made without it would not be the one of the next start.
  static Result<std::string> ScopeFor(const std::string& vault_folder);

  Result<Wrapped> CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                             const Mechanism& mechanism) override;
  Result<ProtectionInfo> Inspect(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& root_ref) override;
  std::string Scope() override { return scope_; }
  Result<Unwrapped> UnwrapExisting(const Context& ctx, ByteView envelope) override;

  Result<ProtectionInfo> InspectRecovery(const Context& ctx) override;
  // Holds this protection's lock and the guard lease (the root path + ".guard") until the wrap's
  // Close.
  Result<std::unique_ptr<RecoveryWrap>> PrepareRecovery(const Context& ctx, const Header& header,
                                                        const Secret& vault_key, const Mechanism& mechanism) override;

  // The reason of the last TPM failure a "windows-tpm" CreateWrap met, or "tpm-retained-dpapi"
  // before any.
  std::string TPMUnavailableReason();

  KIV_REDACTED_AS(UserDataProtection, "autounlock.UserDataProtection")

 private:
  friend class UserRecoveryWrap;
  // The root file as read: its bytes, its mechanism and reference, and the sealed wrap key.
  struct Record {
    Secret raw;
    std::string mechanism;
    std::string ref;
    Bytes sealed;
    std::string scope;  // empty for a data-protection root, whose scope is in its entropy
  };
  struct Root {
    std::string mechanism;
    std::string ref;
    Secret wrap_key;
    Bytes sealed;
  };
  Result<Record> ReadRootRecord() const;
  // ReadRootRecord of a root of this scope.
  Result<Record> ReadRoot() const;
  Result<Secret> Unseal(const Record& record) const;
  Result<Secret> UnsealTPM(const Record& record) const;
  Result<Root> LoadRoot() const;
  // Under the guard lease: makes a root when there is none (outside a recovery only while the
  // envelope is absent), seals the envelope and reads the root back.
  Result<Wrapped> CreateWrapGuarded(const Context& ctx, const Header& header, const Secret& vault_key,
                                    const Mechanism& mechanism, bool recovery);
  Result<Wrapped> CreateWrapLocked(const Context& ctx, const Header& header, const Secret& vault_key,
                                   const Mechanism& mechanism, bool recovery);
  // A new root of the mechanism, written to the root file; its wrap key in `root`.
  Status MakeRoot(const Context& ctx, const Mechanism& mechanism, Root* root);
  Status MakeTPMRoot(const std::string& ref, const Secret& wrap_key, Bytes* sealed);
  Result<Unwrapped> OpenWith(const Root& root, ByteView envelope) const;
  ProtectionInfo InfoFor(const std::string& mechanism, const std::string& ref) const;
  std::string EnvelopePath() const;
  bool ActiveUser() const;

  platform::DataProtection protection_;
  std::string root_path_;
  std::string scope_;
  std::optional<TpmProtection> tpm_;
  std::string tpm_reason_;
  std::shared_mutex mu_;
};

// The protection of the vault folder `folder` (absolute): the folder is made a private directory,
// and the protection's scope and root file (<folder>/vault-custody/root.v1) are those of its final
// path; "windows-tpm" roots go through `tpm` when given (with no TPM they fail
// "tpm-provider-open-refused"). Every failure is ErrProtectionFailed.
Result<std::shared_ptr<UserDataProtection>> NewVaultAutoProtection(const std::string& folder,
                                                                   platform::DataProtection protection,
                                                                   std::optional<TpmProtection> tpm = std::nullopt);

// The machine's TPM as the effective user's key storage provider, and that user's SID.
struct UserMachineKeys {
  std::shared_ptr<platform::KeyStorage> storage;
  std::string sid;
};

// The machine's TPM of `device` (in tests, the simulator `simulator` names) for the effective
// user, its keys in the user's key folder (platform::kUserKeyFolder below the local application
// data `roots` gives): no storage where the machine has no TPM the user may open, and neither
// storage nor SID where the user's SID or folder cannot be read.
UserMachineKeys OpenUserMachineKeys(const platform::Roots& roots,
                                    const std::string& device = std::string(platform::kTpmDevice),
                                    const std::string& simulator = {});

}  // namespace kiv::clients::vault::autounlock
