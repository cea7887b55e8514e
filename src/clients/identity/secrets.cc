#include "clients/identity/secrets.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/durable/durable.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/errors.h"
#include "clients/signin/errors.h"
#include "clients/signin/tokencache.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::identity {

namespace pf = vault::privatefile;
using signin::ErrCustodyUnavailable;

KIV_DEFINE_SENTINEL(ErrSyncSecretNameInvalid, "sync secret name invalid")
KIV_DEFINE_SENTINEL(ErrSecretServiceAbsent, "Secret Service absent")

namespace {

// The fixed suffix of a secret's entropy: the namespace, this, a zero byte, then the name.
constexpr std::string_view kEntropySuffix = ".sync";
static_assert(kEntropySuffix.size() == 5);

std::atomic<detail::SecretAddObserver> add_observer{nullptr};

bool LowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The one mapping of backend errors: "Secret Service absent" stays visible beside the fixed error.
Error Mapped(const Error& err) {
  if (Is(err, ErrSecretServiceAbsent())) return Error::Join({ErrCustodyUnavailable(), err});
  if (Is(err, ErrCustodyUnavailable())) return err;
  return ErrCustodyUnavailable().Because(err);
}

}  // namespace

bool ValidSyncSecretName(std::string_view name) {
  if (name == "install-scope") return true;
  if (name.starts_with("graph-") || name.starts_with("actor-")) return LowerHex32(name.substr(6));
  return false;
}

// ---- Backend ------------------------------------------------------------------------------------

std::string windowsSyncSecretBackend::PathOf(std::string_view name) const {
  return folder_ + "/" + std::string(name) + ".bin";
}

Bytes windowsSyncSecretBackend::EntropyOf(std::string_view name) const {
  Bytes out = ToBytes(namespace_);
  Bytes suffix = ToBytes(kEntropySuffix);
  out.insert(out.end(), suffix.begin(), suffix.end());
  out.push_back(std::byte{0});
  Bytes n = ToBytes(name);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

Result<SecretLookup> windowsSyncSecretBackend::load(const Context& ctx, std::string_view name) {
  if (Status s = ctx.Check(); !s) return Fail(s.error());
  Result<Secret> raw = pf::ReadPrivateFile(PathOf(name), kSecretReadLimit);
  if (!raw) {
    if (Is(raw.error(), pf::ErrNotFound())) return SecretLookup{};
    return Fail(ErrCustodyUnavailable().Because(raw.error()));
  }
  if (raw->empty()) return Fail(ErrCustodyUnavailable());
  Result<Secret> plain = dpapiUnprotect(protection_, raw->View(), EntropyOf(name));
  if (!plain) return Fail(ErrCustodyUnavailable().Because(plain.error()));
  return SecretLookup{std::move(*plain), true};
}

Status windowsSyncSecretBackend::add(const Context& ctx, std::string_view name, const Secret& secret) {
  if (Status s = ctx.Check(); !s) return s;
  const std::string path = PathOf(name);
  Result<bool> exists = durable::EntryExists(path);
  if (!exists) return Fail(ErrCustodyUnavailable().Because(exists.error()));
  if (*exists) return Fail(ErrCustodyStateConflict());
  Result<Bytes> blob = dpapiProtect(protection_, secret.View(), EntropyOf(name));
  if (!blob) return Fail(ErrCustodyUnavailable().Because(blob.error()));
  if (detail::SecretAddObserver o = add_observer.load()) o(path);
  // Published without replacing: a secret another process moved there first stands.
  if (Status s = pf::PreparePrivateDirectory(folder_); !s) return s;
  Result<pf::VaultTemp> temp = pf::CreateVaultTemp(folder_);
  if (!temp) return Fail(temp.error());
  if (Status s = durable::WriteSyncClose(std::move(temp->file), *blob, temp->path); !s) {
    (void)::unlink(temp->path.c_str());
    return s;
  }
  if (Status s = durable::RenameNoReplace(temp->path, path); !s) {
    (void)::unlink(temp->path.c_str());
    if (durable::Errno(s.error()) == EEXIST) return Fail(ErrCustodyStateConflict());
    return s;
  }
  return durable::SyncFolder(folder_);
}

Status windowsSyncSecretBackend::remove(const Context& ctx, std::string_view name) {
  if (Status s = ctx.Check(); !s) return s;
  return pf::RemovePrivateFile(PathOf(name));
}

// ---- Store --------------------------------------------------------------------------------------

Status syncSecretStore::Entry(const Context* ctx, std::string_view name, std::optional<std::size_t> size) const {
  if (!ValidSyncSecretName(name)) return Fail(ErrSyncSecretNameInvalid());
  if (!backend_ || !ctx || (size && (*size < kMinSecretSize || *size > kMaxSecretSize))) {
    return Fail(ErrCustodyUnavailable());
  }
  return ctx->Check();
}

Result<SecretLookup> syncSecretStore::SizedLoad(const Context& ctx, std::string_view name, std::size_t size) {
  Result<SecretLookup> got = backend_->load(ctx, name);
  if (!got) return Fail(Mapped(got.error()));
  if (!got->found) return SecretLookup{};
  if (got->secret.size() != size) {
    got->secret.Wipe();
    return Fail(ErrCustodyUnavailable());
  }
  return got;
}

Result<SecretLookup> syncSecretStore::LoadExisting(const Context* ctx, std::string_view name, std::size_t size) {
  if (Status s = Entry(ctx, name, size); !s) return Fail(s.error());
  std::lock_guard hold(mu_);
  return SizedLoad(*ctx, name, size);
}

Result<Secret> syncSecretStore::LoadOrCreate(const Context* ctx, std::string_view name, std::size_t size) {
  if (Status s = Entry(ctx, name, size); !s) return Fail(s.error());
  std::lock_guard hold(mu_);
  Result<SecretLookup> got = SizedLoad(*ctx, name, size);
  if (!got) return Fail(got.error());
  if (got->found) return std::move(got->secret);
  Secret fresh = Secret::Random(size);
  Status added = backend_->add(*ctx, name, fresh);
  if (added) return fresh;
  fresh.Wipe();
  if (!Is(added.error(), ErrCustodyStateConflict())) return Fail(Mapped(added.error()));
  // Another process published first: its secret is the one.
  Result<SecretLookup> winner = SizedLoad(*ctx, name, size);
  if (winner && winner->found) return std::move(winner->secret);
  return Fail(winner ? ErrCustodyUnavailable() : ErrCustodyUnavailable().Because(winner.error()));
}

Status syncSecretStore::Delete(const Context* ctx, std::string_view name) {
  if (Status s = Entry(ctx, name, std::nullopt); !s) return s;
  std::lock_guard hold(mu_);
  if (Status s = backend_->remove(*ctx, name); !s) return Fail(Mapped(s.error()));
  return Ok();
}

Result<std::unique_ptr<SyncSecretStore>> NewSyncSecretStoreIn(const std::string& folder,
                                                              std::string_view product_namespace,
                                                              platform::DataProtection protection) {
  if (folder.empty() || folder.front() != '/' || product_namespace.empty()) return Fail(ErrCustodyUnavailable());
  return std::unique_ptr<SyncSecretStore>(new syncSecretStore(std::make_unique<windowsSyncSecretBackend>(
      folder, std::string(product_namespace), std::move(protection))));
}

Result<std::unique_ptr<SyncSecretStore>> NewSyncSecretStore(std::string_view product_namespace,
                                                            platform::DataProtection protection) {
  if (product_namespace != kProductNamespace) return Fail(ErrCustodyUnavailable());
  Result<std::string> root = signin::KivConnectWindowsRoot();
  if (!root) return Fail(ErrCustodyUnavailable().Because(root.error()));
  const std::string folder = (*root == "/" ? "" : *root) + "/" + std::string(kSecretsFolder);
  return NewSyncSecretStoreIn(folder, product_namespace, std::move(protection));
}

namespace detail {
void SetSecretAddObserverForTest(SecretAddObserver observer) { add_observer.store(observer); }
}  // namespace detail

}  // namespace kiv::clients::identity
