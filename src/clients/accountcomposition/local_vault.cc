#include "clients/accountcomposition/local_vault.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace kiv::clients::accountcomposition {

KIV_DEFINE_SENTINEL(ErrLocalVaultKeyUnavailable, "local vault key unavailable")
KIV_DEFINE_SENTINEL(ErrLocalVaultKeyMissing, "local vault key missing")

namespace privatefile = vault::privatefile;
using desktopstate::ErrDocumentAuthorityRevoked;

namespace {

tl::unexpected<Error> Unavailable() { return Fail(ErrLocalVaultKeyUnavailable()); }

bool NotFound(const Error& err) { return Is(err, privatefile::ErrNotFound()); }

bool SameFile(const privatefile::PrivateFileInfoResult& a, const privatefile::PrivateFileInfoResult& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

}  // namespace

// ---- custody ----

localVaultCustody::localVaultCustody(std::string path, std::shared_ptr<LocalVaultKey> key)
    : path_(std::move(path)), key_(std::move(key)) {
  modePath_ = std::filesystem::path(path_).parent_path().append(kModeFileName).string();
}

Result<std::shared_ptr<localVaultCustody>> newLocalVaultCustody(const std::string& path,
                                                                std::shared_ptr<LocalVaultKey> key) {
  std::filesystem::path given(path);
  if (path.empty() || !given.is_absolute() || !key) return Unavailable();
  std::filesystem::path cleaned = given.lexically_normal();
  // A trailing separator names a folder, never the vault file.
  if (!cleaned.has_filename() || cleaned.filename() != kVaultFileName) return Unavailable();
  return std::make_shared<localVaultCustody>(cleaned.string(), std::move(key));
}

Result<std::unique_ptr<localVaultUnlockIntent>> localVaultCustody::prepare(const Context& ctx, bool create) {
  if (ctx.Done()) return Unavailable();
  Result<privatefile::PrivateFileLease> lease = privatefile::AcquirePrivateFileLease(modePath_);
  if (!lease) return Fail(lease.error());
  // From here on, every failure closes the intent (its destructor releases the lease).
  std::unique_ptr<localVaultUnlockIntent> intent(new localVaultUnlockIntent(this, std::move(*lease), create));

  Result<Secret> stored = privatefile::ReadPrivateFile(modePath_, kModeFileLimit);
  if (!stored) {
    if (!NotFound(stored.error())) return Unavailable();
    intent->recorded_ = false;
  } else {
    std::string_view content(reinterpret_cast<const char*>(stored->data()), stored->size());
    if (content != kPassphraseMode && content != kKeychainRootMode) return Unavailable();
    intent->recorded_ = true;
    intent->mode_ = std::string(content);
  }

  Result<privatefile::PrivateFileInfoResult> info = privatefile::PrivateFileInfo(path_);
  if (!info) {
    if (!NotFound(info.error())) return Fail(info.error());
  } else {
    intent->original_ = *info;
  }
  const bool vault_exists = intent->original_.has_value();
  if (create == vault_exists) return Unavailable();

  if (!intent->recorded_) {
    if (vault_exists) {
      // A vault without a mode file is a passphrase vault made before modes were recorded; the
      // key store must then hold no root key.
      Result<Secret> existing = key_->LoadExisting(ctx);
      if (existing) {
        existing->Wipe();
        return Unavailable();
      }
      if (!Is(existing.error(), ErrLocalVaultKeyMissing())) return Unavailable();
      intent->mode_ = std::string(kPassphraseMode);
    } else {
      intent->mode_ = std::string(kKeychainRootMode);
    }
  }
  if (intent->recorded_ && intent->mode_ == kPassphraseMode && !vault_exists) return Unavailable();
  if (ctx.Done()) return Unavailable();
  return intent;
}

// ---- intent ----

localVaultUnlockIntent::localVaultUnlockIntent(const localVaultCustody* custody,
                                               privatefile::PrivateFileLease lease, bool create)
    : custody_(custody), lease_(std::move(lease)), create_(create) {}

localVaultUnlockIntent::~localVaultUnlockIntent() {
  ClearKey();
  (void)Close();
}

Status localVaultUnlockIntent::Close() { return lease_.Close(); }

void localVaultUnlockIntent::ClearKey() {
  key_.Wipe();
  key_ = Secret();
}

bool localVaultUnlockIntent::KeyBufferClear() const {
  for (std::byte b : key_.View()) {
    if (b != std::byte{0}) return false;
  }
  return true;
}

Status localVaultUnlockIntent::current(const Context& ctx) {
  if (ctx.Done() || !lease_.held()) return Fail(ErrDocumentAuthorityRevoked());
  Result<Secret> stored = privatefile::ReadPrivateFile(custody_->modePath(), kModeFileLimit);
  if (recorded_) {
    if (!stored) return Unavailable();
    std::string_view content(reinterpret_cast<const char*>(stored->data()), stored->size());
    if (content != mode_) return Unavailable();
  } else if (stored || !NotFound(stored.error())) {
    return Unavailable();
  }
  Result<privatefile::PrivateFileInfoResult> info = privatefile::PrivateFileInfo(custody_->path());
  if (original_) {
    if (!info || !SameFile(*info, *original_)) return Unavailable();
  } else if (info || !NotFound(info.error())) {
    return Unavailable();
  }
  return {};
}

Status localVaultUnlockIntent::recordMode() {
  if (recorded_) return {};
  Status written = privatefile::WritePrivateFile(custody_->modePath(), AsBytes(mode_));
  if (!written) return written;
  recorded_ = true;
  return {};
}

Status localVaultUnlockIntent::unlock(const Context& ctx, vault::Service& service, ByteView secret,
                                      const LocalVaultStepFence& fence) {
  if (!fence) return Fail(ErrDocumentAuthorityRevoked());
  const bool keychain = mode_ == kKeychainRootMode;
  Status step_a = fence([&]() -> Status {
    if (Status fresh = current(ctx); !fresh) return fresh;
    if (!keychain) return {};
    Result<Secret> key = create_ && !recorded_ ? custody_->key().CreateIfAbsent(ctx) : custody_->key().LoadExisting(ctx);
    if (!key) return Unavailable();
    key_ = std::move(*key);
    if (key_.size() != kRootKeySize) return Unavailable();
    return recordMode();
  });
  if (!step_a) {
    ClearKey();
    return step_a;
  }
  // A passphrase vault's mode is recorded only after its first successful unlock.
  const bool record_after = !keychain && !recorded_;
  Status opened = service.Unlock(ctx, create_, keychain ? key_.View() : secret);
  ClearKey();
  if (!opened) return opened;
  if (record_after) {
    return fence([&]() -> Status {
      if (ctx.Done()) return Fail(ErrDocumentAuthorityRevoked());
      Result<Secret> stored = privatefile::ReadPrivateFile(custody_->modePath(), kModeFileLimit);
      if (stored || !NotFound(stored.error())) return Unavailable();
      return recordMode();
    });
  }
  return fence([&]() -> Status {
    if (ctx.Done()) return Fail(ErrDocumentAuthorityRevoked());
    return {};
  });
}

// ---- the fence ----

void SetAccountWriteSource(desktopstate::Runtime& runtime, std::shared_ptr<identity::AccountWriteSource> source) {
  std::lock_guard lock(runtime.mu);
  runtime.loginWriteSource = std::static_pointer_cast<void>(std::move(source));
}

std::shared_ptr<identity::AccountWriteSource> AccountWriteSourceOf(desktopstate::Runtime& runtime) {
  std::shared_ptr<void> untyped;
  {
    std::lock_guard lock(runtime.mu);
    untyped = runtime.loginWriteSource;
  }
  return std::static_pointer_cast<identity::AccountWriteSource>(untyped);
}

Result<LocalVaultFence> localVaultIntentFence(desktopstate::Runtime& runtime, const Context& ctx,
                                              const std::shared_ptr<desktopstate::Document>& document,
                                              std::function<void()> onRetired) {
  if (!document) return Fail(ErrDocumentAuthorityRevoked());
  LocalVaultFence result;
  result.stop = [] {};
  if (std::shared_ptr<identity::AccountWriteSource> source = AccountWriteSourceOf(runtime)) {
    std::function<void()> unregister = source->OnAccountWriteRetired(std::move(onRetired));
    if (!unregister) return Fail(ErrDocumentAuthorityRevoked());
    result.stop = std::move(unregister);
  }
  Context request = ctx;
  result.fence = [document, request](const std::function<Status()>& step) -> Status {
    return document->Commit([&]() -> Status {
      if (request.Done()) return Fail(ErrDocumentAuthorityRevoked());
      if (!step) return Fail(ErrDocumentAuthorityRevoked());
      return step();
    });
  };
  Status probe = document->Commit([&]() -> Status {
    if (request.Done()) return Fail(ErrDocumentAuthorityRevoked());
    return {};
  });
  if (!probe) {
    result.stop();
    return Fail(probe.error());
  }
  return result;
}

}  // namespace kiv::clients::accountcomposition
