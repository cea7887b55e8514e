// The Runtime's native interaction: the page asks for a secret-bearing step by
// kind, the secure input dialog of the platform asks the user, and the secret
// is used here at once (to create or unlock the vault, to switch automatic
// unlock on or off, or to store a new credential) and wiped.
//
// With the account composition's automatic-unlock state, every vault kind runs
// through the Document's vault intent fence, finishes the unlock and offers
// (or, for "vault.automatic", enrols) automatic unlock; "vault.manual" turns it
// off. With its local vault custody, "vault.create" and "vault.unlock" go
// through an unlock intent that knows how the vault file is protected. Without
// either the passphrase goes to the vault directly.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/secret/secret.h"
#include "clients/accountcomposition/local_vault.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/credentials/records.h"
#include "clients/desktop/session_runtime.h"
#include "clients/library/library.h"
#include "clients/sshclient/sshclient.h"
#include "clients/vault/service/service.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {

namespace si = platform::secureinput;
namespace ac = accountcomposition;

namespace {

// Runs its action once, on every way out.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

std::optional<Error> ErrorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

Result<SessionControl::NativeInteractionResult> SessionControl::NativeInteraction(
    const Context& ctx, const std::shared_ptr<Document>& document, const std::string& kind, const std::string& name,
    const std::string& username) {
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  const bool create_vault = kind == si::kVaultCreate;
  const bool automatic_kind = kind == si::kVaultAutomatic;
  const bool manual_kind = kind == si::kVaultManual;
  const bool unlock_kind = create_vault || kind == si::kVaultUnlock;
  const bool vault_kind = unlock_kind || automatic_kind || manual_kind;
  const bool credential_kind =
      kind == si::kPasswordCreate || kind == si::kSshKeyCreate || kind == si::kVncPasswordCreate;
  if (vault_kind) runtime_.retireVaultAuto(false);
  const std::shared_ptr<ac::vaultAutoRuntime> automatic = ac::VaultAutoOf(runtime_);
  const auto local = std::dynamic_pointer_cast<ac::localVaultCustody>(runtime_.localVaultCustody);
  if ((automatic_kind || manual_kind) && !automatic) return Fail(si::ErrNativeSecureInputUnavailable());
  if (!vault_kind && !credential_kind) return Fail(si::ErrNativeSecureInputFailed());
  if (!runtime_.Vault || runtime_.controls == nullptr) return Fail(si::ErrNativeSecureInputUnavailable());
  const vault::ServiceState state = runtime_.Vault->State();
  if (credential_kind && !state.Unlocked) return Fail(vault::ErrLocked());

  bool expected = false;
  if (!runtime_.interacting.compare_exchange_strong(expected, true)) return Fail(si::ErrNativeInteractionBusy());
  if (runtime_.Focus) runtime_.Focus->ProtectedUI();
  struct Finish {
    Runtime& rt;
    ~Finish() {
      if (rt.Focus) rt.Focus->DismissProtectedUI();
      rt.interacting.store(false);
    }
  } finish{runtime_};
  // The dialog ends with the call, and also when the Document does.
  auto [joined, cancel] = WithCancel(ctx);
  std::stop_callback on_document(document->Context().StopToken(), [&cancel = cancel] { cancel(); });

  // The vault intent fence ties each vault change to the Document (and to the
  // account's writes).
  vault::CommitFunction fence;
  OnExit release_fence;
  const bool unlock_intent = local && unlock_kind;
  if ((automatic && vault_kind) || unlock_intent) {
    Result<ac::LocalVaultFence> made =
        ac::localVaultIntentFence(runtime_, joined, document, [&cancel = cancel] { cancel(); });
    if (!made) return Fail(made.error());
    fence = std::move(made->fence);
    release_fence.fn = std::move(made->stop);
  }
  std::unique_ptr<ac::localVaultUnlockIntent> intent;
  OnExit close_intent{[&] {
    if (intent) runtime_.recordCloseError(ErrorOf(intent->Close()));
  }};
  if (unlock_intent) {
    Result<std::unique_ptr<ac::localVaultUnlockIntent>> prepared = local->prepare(joined, create_vault);
    if (!prepared) return Fail(prepared.error());
    intent = std::move(*prepared);
  }

  si::SecureRequest request;
  request.Kind = kind;
  request.Window = reinterpret_cast<uintptr_t>(document->Window);
  request.LocalVaultRoot = intent && intent->mode() == ac::kKeychainRootMode;
  Result<si::SecureResult> answered = runtime_.controls->Request(joined, request);
  if (!answered) return Fail(answered.error());
  si::SecureResult& result = *answered;
  struct WipeResult {
    si::SecureResult& r;
    ~WipeResult() { r.Clear(); }
  } wipe{result};
  NativeInteractionResult out;
  if (result.Cancelled) {
    out.Cancelled = true;
    return out;
  }

  if (credential_kind) {
    Result<std::string> id = library::NewID(clock_);
    if (!id) return Fail(ErrCredentialUnavailable());
    credentials::Record record;
    record.Metadata.ID = *id;
    record.Metadata.Name = name;
    record.Metadata.Kind = std::string(credentials::kKindPassword);
    record.Metadata.Username = json::Field<std::string>(username);
    record.Metadata.UpdatedAt = timestamp(clock_.Now());
    if (kind == si::kVncPasswordCreate) {
      if (result.Secret.empty() || result.Secret.size() > 8) return Fail(ErrCredentialUnavailable());
      record.Metadata.Username = {};
      record.Material.Password = Secret(result.Secret);
    } else if (kind == si::kSshKeyCreate) {
      record.Metadata.Kind = std::string(credentials::kKindSSHKey);
      if (!sshclient::KeyAuth(result.PrivateKey, result.Secret)) return Fail(ErrCredentialUnavailable());
      record.Material.PrivateKey = Secret(result.PrivateKey);
      record.Material.Passphrase = Secret(result.Secret);
    } else {
      record.Material.Password = Secret(result.Secret);
    }
    Status stored = document->Commit([&]() -> Status {
      return runtime_.Vault->Update(state.Epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, record); });
    });
    record.Material.Clear();
    if (!stored) return Fail(stored.error());
    out.Credential = record.Metadata;
    return out;
  }

  // The vault kinds: verify, or unlock through the intent, or unlock directly.
  Status opened = Ok();
  if ((automatic_kind || manual_kind) && state.Unlocked) {
    opened = runtime_.Vault->VerifyRecovery(joined, state.Epoch, result.Secret);
  } else if (intent) {
    Status unlocked = intent->unlock(joined, *runtime_.Vault, result.Secret, fence);
    Status closed = intent->Close();
    intent.reset();
    opened = !unlocked ? unlocked : closed;
    if (!opened && runtime_.custody != nullptr) (void)runtime_.custody->lockRuzOzarVault(runtime_);
  } else {
    // With automatic unlock the link vault lock is held around the unlock.
    std::unique_lock vault_lock(runtime_.ruzOzarVaultMu, std::defer_lock);
    if (automatic) vault_lock.lock();
    opened = runtime_.Vault->Unlock(joined, create_vault, result.Secret);
  }
  if (!opened) return Fail(opened.error());
  const std::uint64_t epoch = runtime_.Vault->State().Epoch;
  if (Status completed = ac::completeVaultUnlock(runtime_, joined, document, epoch); !completed) {
    return Fail(completed.error());
  }
  if (!automatic) return out;
  if (manual_kind) {
    Status disabled = runtime_.Vault->DisableAutomatic(joined, epoch, automatic->protection(), fence);
    if (!disabled) return Fail(disabled.error());
    automatic->setVaultAutoStatus("manual", "none", {});
    return out;
  }
  Status enrolled = ac::enrollVaultAutomatic(runtime_, joined, document, epoch, fence, automatic_kind, result.Secret);
  if (!enrolled && Is(enrolled.error(), ac::ErrVaultEnrollmentCancelled())) {
    out.Cancelled = true;
    return out;
  }
  if (!enrolled && automatic_kind) return Fail(enrolled.error());
  return out;
}

}  // namespace kiv::clients::desktop
