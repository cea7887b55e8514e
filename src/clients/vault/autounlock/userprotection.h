// The protection of automatic unlock in this build: the wrap key is a random 32-byte root sealed
// with the user-scoped data protection (platform/dataprotection), the "windows-dpapi" mechanism.
// A TPM is not offered: asked for "windows-tpm", CreateWrap answers ErrTPMUnavailable, so callers
// fall back to this mechanism as they would on a machine without one.
//
// The root lives in one private file: a 16-byte root id followed by the protected wrap key, with
// the purpose label and the scope as the protection's entropy. Its reference is "dpapi-" and the
// id's 32 hex digits. The root file is <D>/vault-custody/root.v1 for a vault folder D, whose
// envelope is <D>/credentials.vault.autounlock. Inspect and Remove read the root record only, so
// a root whose key no longer unseals (the data protection key was lost) can still be reported and
// removed.
//
// A recovery keeps the root when it still unseals; otherwise it stages a new root at the root
// path + ".next", keeps a copy of the replaced root file at the root path + ".recovery-" and the
// hex SHA-256 of the new root's reference, and installs the staged root over the root file on
// Commit. Close before Commit removes the staged root again.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "clients/vault/autounlock/autounlock.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::vault::autounlock {

class UserRecoveryWrap;

class UserDataProtection final : public RecoveryProtection {
 public:
  UserDataProtection(platform::DataProtection protection, std::string root_path, std::string scope)
      : protection_(std::move(protection)), root_path_(std::move(root_path)), scope_(std::move(scope)) {}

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

  KIV_REDACTED_AS(UserDataProtection, "autounlock.UserDataProtection")

 private:
  friend class UserRecoveryWrap;
  // The root file as read: its bytes and its reference.
  struct Record {
    Secret raw;
    std::string ref;
  };
  struct Root {
    std::string ref;
    Secret wrap_key;
  };
  Result<Record> ReadRootRecord() const;
  Result<Secret> Unseal(const Record& record) const;
  Result<Root> LoadRoot() const;
  // Makes a root when there is none; outside a recovery only while the envelope is absent.
  Result<Wrapped> CreateWrapLocked(const Header& header, const Secret& vault_key, bool recovery);
  Result<Unwrapped> OpenWith(const Root& root, ByteView envelope) const;
  ProtectionInfo InfoFor(const std::string& ref) const;
  std::string EnvelopePath() const;

  platform::DataProtection protection_;
  std::string root_path_;
  std::string scope_;
  std::shared_mutex mu_;
};

}  // namespace kiv::clients::vault::autounlock
