// The protection of automatic unlock in this build: the wrap key is a random 32-byte root sealed
// with the user-scoped data protection (platform/dataprotection), the "windows-dpapi" mechanism.
// A TPM is not offered: asked for "windows-tpm", CreateWrap answers ErrTPMUnavailable, so callers
// fall back to this mechanism as they would on a machine without one.
//
// The root lives in one private file: a 16-byte root id followed by the protected wrap key, with
// the purpose label and the scope as the protection's entropy. Its reference is "dpapi-" and the
// id's 32 hex digits.
#pragma once

#include <string>

#include "clients/vault/autounlock/autounlock.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::vault::autounlock {

class UserDataProtection final : public Protection {
 public:
  UserDataProtection(platform::DataProtection protection, std::string root_path, std::string scope)
      : protection_(std::move(protection)), root_path_(std::move(root_path)), scope_(std::move(scope)) {}

  // The scope of a vault folder for the effective user on this machine: ScopeHash of the purpose
  // label, the folder, the user's SID and the machine's id.
  static std::string ScopeFor(const std::string& vault_folder);

  Result<Wrapped> CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                             const Mechanism& mechanism) override;
  Result<ProtectionInfo> Inspect(const Context& ctx) override;
  Status Remove(const Context& ctx, const std::string& root_ref) override;
  std::string Scope() override { return scope_; }
  Result<Unwrapped> UnwrapExisting(const Context& ctx, ByteView envelope) override;

  KIV_REDACTED_AS(UserDataProtection, "autounlock.UserDataProtection")

 private:
  struct Root {
    std::string ref;
    Secret wrap_key;
  };
  Result<Root> LoadRoot();
  ProtectionInfo InfoFor(const std::string& ref) const;

  platform::DataProtection protection_;
  std::string root_path_;
  std::string scope_;
};

}  // namespace kiv::clients::vault::autounlock
