#include "clients/vault/autounlock/userprotection.h"

#include <unistd.h>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/encoding/encoding.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::clients::vault::autounlock {

namespace {

constexpr std::size_t kIdSize = 16;
constexpr std::int64_t kRootLimit = 4096;

Bytes Entropy(const std::string& scope) {
  Bytes out = ToBytes(kPurpose);
  out.push_back(std::byte{0});
  Bytes s = ToBytes(scope);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace

std::string UserDataProtection::ScopeFor(const std::string& vault_folder) {
  std::string machine;
  Result<Bytes> id = durable::ReadFileBounded("/etc/machine-id", 256);
  if (id) machine = std::string(AsText(*id));
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == ' ')) machine.pop_back();
  return ScopeHash({std::string(kPurpose), vault_folder,
                    platform::FileOwnerSID(platform::DefaultFileIdentity(), geteuid()), machine});
}

ProtectionInfo UserDataProtection::InfoFor(const std::string& ref) const {
  return ProtectionInfo{std::string(kPurpose), std::string(kMechanismDPAPI), ref, false, true, true};
}

Result<UserDataProtection::Root> UserDataProtection::LoadRoot() {
  Result<Secret> file = privatefile::ReadPrivateFile(root_path_, kRootLimit);
  if (!file) {
    if (Is(file.error(), privatefile::ErrNotFound())) return Fail(ErrNotEnrolled());
    return Fail(ErrProtectionFailed().Because(file.error()));
  }
  if (file->size() <= kIdSize) return Fail(ErrProtectionFailed());
  Result<Secret> key = protection_.Unprotect(file->View().subspan(kIdSize), Entropy(scope_),
                                             platform::DataProtectionScope::kUser);
  if (!key || key->size() != 32) return Fail(ErrProtectionFailed());
  return Root{"dpapi-" + encoding::HexEncode(file->View().first(kIdSize)), std::move(*key)};
}

Result<Wrapped> UserDataProtection::CreateWrap(const Context& ctx, const Header& header, const Secret& vault_key,
                                               const Mechanism& mechanism) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  if (mechanism == kMechanismTPM) return Fail(ErrTPMUnavailable());
  if (mechanism != kMechanismDPAPI) return Fail(ErrProtectionFailed());
  Result<Root> root = LoadRoot();
  if (!root) {
    if (!Is(root.error(), ErrNotEnrolled())) return Fail(root.error());
    Bytes id = crypto::RandomBytes(kIdSize);
    Secret wrap_key = Secret::Random(32);
    Result<Bytes> blob = protection_.Protect(wrap_key.View(), Entropy(scope_), platform::DataProtectionScope::kUser);
    if (!blob) return Fail(ErrProtectionFailed().Because(blob.error()));
    Bytes file = id;
    file.insert(file.end(), blob->begin(), blob->end());
    if (Status s = privatefile::WritePrivateFile(root_path_, file); !s) return Fail(ErrProtectionFailed().Because(s.error()));
    root = Root{"dpapi-" + encoding::HexEncode(id), std::move(wrap_key)};
  }
  Header sealed_header = header;
  sealed_header.Mechanism = std::string(kMechanismDPAPI);
  sealed_header.RootRef = root->ref;
  Result<Bytes> envelope = Seal(sealed_header, root->wrap_key, vault_key);
  if (!envelope) return Fail(envelope.error());
  return Wrapped{std::move(*envelope), InfoFor(root->ref)};
}

Result<ProtectionInfo> UserDataProtection::Inspect(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<Root> root = LoadRoot();
  if (!root) return Fail(root.error());
  return InfoFor(root->ref);
}

Status UserDataProtection::Remove(const Context& ctx, const std::string& root_ref) {
  if (Status s = ctx.Check(); !s) return s;
  Result<Root> root = LoadRoot();
  if (!root) return Is(root.error(), ErrNotEnrolled()) ? Ok() : Status(Fail(root.error()));
  if (root->ref != root_ref) return Fail(ErrProtectionFailed());
  if (Status s = privatefile::RemovePrivateFile(root_path_); !s) return Fail(ErrProtectionFailed().Because(s.error()));
  return Ok();
}

Result<Unwrapped> UserDataProtection::UnwrapExisting(const Context& ctx, ByteView envelope) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<Root> root = LoadRoot();
  if (!root) return Fail(root.error());
  Result<Opened> opened = Open(envelope, root->wrap_key);
  if (!opened) return Fail(opened.error());
  if (opened->header.RootRef != root->ref || opened->header.Mechanism != kMechanismDPAPI ||
      opened->header.ProfileScopeSHA256 != scope_) {
    return Fail(ErrProtectionFailed());
  }
  return Unwrapped{std::move(opened->vault_key), InfoFor(root->ref)};
}

}  // namespace kiv::clients::vault::autounlock
