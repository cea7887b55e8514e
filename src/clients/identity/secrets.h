// Named local secrets: small random secrets that stay on this device and are the same on every
// start, each under a fixed name ("install-scope", "graph-" or "actor-" and 32 lower-case hex
// digits). The store makes a secret on first use, returns it on every later use, and can delete
// it. Each secret is a private file "<data root>/secrets/<name>.bin" holding the user-scoped data
// protection's blob of its bytes, with an entropy that names the secret, so a file copied to
// another name does not open.
//
// Within a process the store's lock makes each operation atomic. Between processes the first
// creation is settled by the file system: a new secret is written to a temporary file and moved to
// its name without replacing anything, so when another process published first the move fails,
// the new secret is wiped and the one already there is loaded and returned.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::identity {

const Error& ErrSyncSecretNameInvalid();  // "sync secret name invalid"
// The platform's "Secret Service absent": what a secret backend of a desktop without a secret
// service reports. The data-protection backend never does; the store keeps it visible.
const Error& ErrSecretServiceAbsent();

inline constexpr std::string_view kSecretsFolder = "secrets";
inline constexpr std::int64_t kSecretReadLimit = 4096;
inline constexpr std::size_t kMinSecretSize = 16;
inline constexpr std::size_t kMaxSecretSize = 64;

// Whether the name is "install-scope", "graph-" or "actor-" followed by 32 lower-case hex digits.
bool ValidSyncSecretName(std::string_view name);

struct SecretLookup {
  Secret secret;
  bool found = false;
};

class SyncSecretStore {
 public:
  virtual ~SyncSecretStore() = default;
  virtual Result<Secret> LoadOrCreate(const Context* ctx, std::string_view name, std::size_t size) = 0;
  virtual Result<SecretLookup> LoadExisting(const Context* ctx, std::string_view name, std::size_t size) = 0;
  virtual Status Delete(const Context* ctx, std::string_view name) = 0;
};

// Where the secrets are kept. add fails with ErrCustodyStateConflict when the name already holds
// a secret.
class SyncSecretBackend {
 public:
  virtual ~SyncSecretBackend() = default;
  virtual Result<SecretLookup> load(const Context& ctx, std::string_view name) = 0;
  virtual Status add(const Context& ctx, std::string_view name, const Secret& secret) = 0;
  virtual Status remove(const Context& ctx, std::string_view name) = 0;
};

class windowsSyncSecretBackend final : public SyncSecretBackend {
 public:
  windowsSyncSecretBackend(std::string folder, std::string product_namespace, platform::DataProtection protection)
      : folder_(std::move(folder)), namespace_(std::move(product_namespace)), protection_(std::move(protection)) {}
  Result<SecretLookup> load(const Context& ctx, std::string_view name) override;
  Status add(const Context& ctx, std::string_view name, const Secret& secret) override;
  Status remove(const Context& ctx, std::string_view name) override;

 private:
  std::string PathOf(std::string_view name) const;
  Bytes EntropyOf(std::string_view name) const;
  const std::string folder_;
  const std::string namespace_;
  const platform::DataProtection protection_;
};

class syncSecretStore final : public SyncSecretStore {
 public:
  explicit syncSecretStore(std::unique_ptr<SyncSecretBackend> backend) : backend_(std::move(backend)) {}
  Result<Secret> LoadOrCreate(const Context* ctx, std::string_view name, std::size_t size) override;
  Result<SecretLookup> LoadExisting(const Context* ctx, std::string_view name, std::size_t size) override;
  Status Delete(const Context* ctx, std::string_view name) override;

 private:
  Status Entry(const Context* ctx, std::string_view name, std::optional<std::size_t> size) const;
  Result<SecretLookup> SizedLoad(const Context& ctx, std::string_view name, std::size_t size);
  std::mutex mu_;
  std::unique_ptr<SyncSecretBackend> backend_;
};

// The store of "<data root>/secrets" (signin::KivConnectWindowsRoot) for the namespace, which must
// be exactly "com.brimwater.connect".
Result<std::unique_ptr<SyncSecretStore>> NewSyncSecretStore(std::string_view product_namespace,
                                                            platform::DataProtection protection);
// The same for an explicit absolute folder and any non-empty namespace.
Result<std::unique_ptr<SyncSecretStore>> NewSyncSecretStoreIn(const std::string& folder,
                                                              std::string_view product_namespace,
                                                              platform::DataProtection protection);

namespace detail {
// Test hook: called by add after its existence check found no file, before the new secret is
// published, with the secret's path.
using SecretAddObserver = void (*)(const std::string& path);
void SetSecretAddObserverForTest(SecretAddObserver observer);
}  // namespace detail

}  // namespace kiv::clients::identity
