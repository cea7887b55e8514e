// Local vault custody: which of two ways protects the desktop client's vault file, recorded in a
// small mode file beside it, and the unlock intent that turns one "vault.create" or "vault.unlock"
// request of a UI document into a create or an unlock of the vault service.
//
// The vault is protected either by a passphrase typed into the secure input dialog
// ("passphrase-v1\n") or by a 32-byte root key kept in the platform key store
// ("keychain-root-v1\n"). The mode file "local-vault-mode" holds one of the two texts; it is
// written once through the private-file layer and never rewritten or removed here.
//
// An intent holds the mode file's lease (its ".lock") for its whole life, so intents for one vault
// run one at a time within the process and between processes. It remembers what it saw of the
// mode file and the vault file at prepare, checks both again before it acts, and runs each step
// through the requesting document's fence, so that nothing is written after the document or the
// signed-in account has gone away.
//
// Errors: "local vault key unavailable" (ErrLocalVaultKeyUnavailable) for every refusal of this
// custody; the key provider's "local vault key missing" is consumed by prepare and never returned;
// "DOCUMENT_AUTHORITY_REVOKED" when the request's context ended or the account's writes retired.
// Failures of the private-file layer and of the vault service pass unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/owner.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::accountcomposition {

const Error& ErrLocalVaultKeyUnavailable();  // "local vault key unavailable"
const Error& ErrLocalVaultKeyMissing();      // "local vault key missing"

inline constexpr std::string_view kPassphraseMode = "passphrase-v1\n";
inline constexpr std::string_view kKeychainRootMode = "keychain-root-v1\n";
inline constexpr std::string_view kVaultFileName = "credentials.vault";
inline constexpr std::string_view kModeFileName = "local-vault-mode";
// The mode file is read with this limit.
inline constexpr std::int64_t kModeFileLimit = 64;
inline constexpr std::size_t kRootKeySize = 32;

// The platform key store's provider of the local vault root key.
class LocalVaultKey {
 public:
  virtual ~LocalVaultKey() = default;
  // The stored root key, made and stored first when none exists.
  virtual Result<Secret> CreateIfAbsent(const Context& ctx) = 0;
  // The stored root key, or ErrLocalVaultKeyMissing when none is stored.
  virtual Result<Secret> LoadExisting(const Context& ctx) = 0;
};

// Runs a step inside the requesting document's commit.
using LocalVaultStepFence = std::function<Status(const std::function<Status()>&)>;

// The fence of one request and the operation that detaches it from the account write source.
struct LocalVaultFence {
  LocalVaultStepFence fence;
  std::function<void()> stop;
};

class localVaultCustody;

// One prepared create or unlock. The caller closes it on every path.
class localVaultUnlockIntent {
 public:
  localVaultUnlockIntent(const localVaultUnlockIntent&) = delete;
  localVaultUnlockIntent& operator=(const localVaultUnlockIntent&) = delete;
  ~localVaultUnlockIntent();

  // Creates or unlocks the vault through `service` and records the mode when that is still to be
  // done. In keychain-root mode the root key is used and `secret` ignored; in passphrase mode the
  // secret is passed to the vault (it stays the caller's).
  Status unlock(const Context& ctx, vault::Service& service, ByteView secret, const LocalVaultStepFence& fence);
  // Releases the lease; a second Close does nothing.
  Status Close();

  const std::string& mode() const { return mode_; }
  bool recorded() const { return recorded_; }
  bool create() const { return create_; }
  bool HoldsLease() const { return lease_.held(); }
  // Whether the key buffer holds only zeros (or nothing).
  bool KeyBufferClear() const;

 private:
  friend class localVaultCustody;
  localVaultUnlockIntent(const localVaultCustody* custody, vault::privatefile::PrivateFileLease lease, bool create);

  // Checks that the mode file and the vault file are as prepare saw them.
  Status current(const Context& ctx);
  // Writes the mode unless already recorded.
  Status recordMode();
  void ClearKey();

  const localVaultCustody* custody_;
  vault::privatefile::PrivateFileLease lease_;
  std::string mode_;
  bool recorded_ = false;
  bool create_ = false;
  std::optional<vault::privatefile::PrivateFileInfoResult> original_;
  Secret key_;
};

class localVaultCustody : public desktopstate::LocalVaultCustody {
 public:
  localVaultCustody(std::string path, std::shared_ptr<LocalVaultKey> key);

  // An intent holding the mode file's lease, its mode decided from the mode file, the vault file
  // and the key store; create must be true exactly when there is no vault file.
  Result<std::unique_ptr<localVaultUnlockIntent>> prepare(const Context& ctx, bool create);

  const std::string& path() const { return path_; }
  const std::string& modePath() const { return modePath_; }
  LocalVaultKey& key() const { return *key_; }

 private:
  std::string path_;
  std::string modePath_;
  std::shared_ptr<LocalVaultKey> key_;
};

// The custody of the vault at `path` (absolute, its base name "credentials.vault"), or
// ErrLocalVaultKeyUnavailable.
Result<std::shared_ptr<localVaultCustody>> newLocalVaultCustody(const std::string& path,
                                                                std::shared_ptr<LocalVaultKey> key);

// ---- the account write source the Runtime holds ----
// The Runtime keeps the account write source as an untyped pointer; the account composition is
// the one that installs it, and it always holds an identity::AccountWriteSource.
void SetAccountWriteSource(desktopstate::Runtime& runtime, std::shared_ptr<identity::AccountWriteSource> source);
// The source, read under the Runtime's source lock (released at once); none when absent.
std::shared_ptr<identity::AccountWriteSource> AccountWriteSourceOf(desktopstate::Runtime& runtime);

// The fence of one request of `document`: each step runs inside the document's commit, refused
// with "DOCUMENT_AUTHORITY_REVOKED" once ctx has ended. With an account write source, onRetired is
// registered to run when the account's writes retire and stop unregisters it.
Result<LocalVaultFence> localVaultIntentFence(desktopstate::Runtime& runtime, const Context& ctx,
                                              const std::shared_ptr<desktopstate::Document>& document,
                                              std::function<void()> onRetired);

}  // namespace kiv::clients::accountcomposition
