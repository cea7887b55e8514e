#include "clients/accountcomposition/device_authority.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrSyncSecretCustodyAbsent, "sync secret custody absent")

namespace {

namespace pf = vault::privatefile;

bool AbsentSecretStore(const Error& err) {
  return Is(err, identity::ErrSecretServiceAbsent()) || Is(err, ErrSyncSecretCustodyAbsent());
}

}  // namespace

Result<Secret> DeviceWrappingKeyFor(const Context& ctx, const std::string& data_dir,
                                    identity::SyncSecretStore& store) {
  Result<bool> wrapped = devicelibrary::DeviceMetadataWrapped(data_dir);
  if (!wrapped && !Is(wrapped.error(), pf::ErrNotFound())) return Fail(accountgraph::ErrUnavailable());
  Secret secret;
  if (wrapped && *wrapped) {
    Result<identity::SecretLookup> existing = store.LoadExisting(&ctx, kInstallScopeSecret, kNamedSecretSize);
    if (!existing) return Fail(accountgraph::ErrUnavailable());
    if (!existing->found || existing->secret.size() != kNamedSecretSize) {
      existing->secret.Wipe();
      return Fail(accountgraph::ErrUnavailable());
    }
    secret = std::move(existing->secret);
  } else {
    Result<Secret> made = store.LoadOrCreate(&ctx, kInstallScopeSecret, kNamedSecretSize);
    if (!made) return Fail(made.error());
    secret = std::move(*made);
  }
  crypto::Sha256Digest digest = crypto::HmacSha256(secret.View(), AsBytes(kDeviceWrapLabel));
  secret.Wipe();
  Secret key{ByteView(digest.data(), digest.size())};
  Wipe(std::span<std::byte>(digest.data(), digest.size()));
  return key;
}

deviceAuthority::deviceAuthority(std::string data_dir, DeviceKeySource key_source)
    : dataDir_(std::move(data_dir)), keySource_(std::move(key_source)) {}

Result<std::shared_ptr<deviceAuthority>> newDeviceAuthority(const std::string& data_dir, DeviceKeySource key_source) {
  std::filesystem::path given(data_dir);
  if (data_dir.empty() || !given.is_absolute()) return Fail(accountgraph::ErrUnavailable());
  std::string cleaned = given.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return std::make_shared<deviceAuthority>(std::move(cleaned), std::move(key_source));
}

Result<std::shared_ptr<devicelibrary::DeviceRepository>> deviceAuthority::OpenLocked(const Context& ctx) {
  std::shared_ptr<identity::SyncSecretStore> store = keySource_ ? keySource_() : nullptr;
  devicelibrary::DeviceWrappingKey key;
  if (store) {
    key = [data_dir = dataDir_, store](const Context& key_ctx) {
      return DeviceWrappingKeyFor(key_ctx, data_dir, *store);
    };
  }
  auto opened = devicelibrary::OpenDeviceRepository(ctx, dataDir_, key);
  if (!opened && key && AbsentSecretStore(opened.error())) {
    // No store to key the file with: a missing or unwrapped library stays unwrapped.
    Result<bool> wrapped = devicelibrary::DeviceMetadataWrapped(dataDir_);
    const bool unwrapped = wrapped ? !*wrapped : Is(wrapped.error(), pf::ErrNotFound());
    if (unwrapped) opened = devicelibrary::OpenDeviceRepository(ctx, dataDir_, nullptr);
  }
  if (!opened) return Fail(opened.error());
  return std::shared_ptr<devicelibrary::DeviceRepository>(std::move(*opened));
}

void deviceAuthority::CloseLocked() {
  if (repo_) (void)repo_->Close();
  repo_.reset();
}

Status deviceAuthority::with(const Context& ctx, const DeviceRepositoryFn& fn) {
  std::lock_guard lock(mu_);
  if (retired_) return Fail(devicelibrary::ErrInvalidState());
  if (!repo_) {
    auto opened = OpenLocked(ctx);
    if (!opened) return Fail(opened.error());
    repo_ = std::move(*opened);
    if (onOpened_) onOpened_();
  }
  if (Status refreshed = repo_->Refresh(ctx); !refreshed) return refreshed;
  return fn(repo_);
}

Status deviceAuthority::rekey(std::shared_ptr<identity::SyncSecretStore> store) {
  std::lock_guard lock(mu_);
  if (retired_) return Fail(devicelibrary::ErrInvalidState());
  CloseLocked();
  keySource_ = [store = std::move(store)] { return store; };
  return Ok();
}

void deviceAuthority::retire() {
  std::lock_guard lock(mu_);
  retired_ = true;
  CloseLocked();
}

void deviceAuthority::retireUnlessAdopted() {
  std::lock_guard lock(mu_);
  if (adopted_) return;
  retired_ = true;
  CloseLocked();
}

void deviceAuthority::adopt(std::function<void()> on_opened, std::function<void()> on_retention_changed) {
  std::lock_guard lock(mu_);
  adopted_ = true;
  onOpened_ = std::move(on_opened);
  onRetentionChanged_ = std::move(on_retention_changed);
}

deviceAuthority::Peek deviceAuthority::peek() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  if (retired_) return {nullptr, true};
  return {repo_, true};
}

void deviceAuthority::notifyRetentionChanged() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (retired_ || !onRetentionChanged_) return;
    callback = onRetentionChanged_;
  }
  callback();
}

}  // namespace kiv::clients::accountcomposition
