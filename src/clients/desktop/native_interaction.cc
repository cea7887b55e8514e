// The Runtime's native interaction: the page asks for a secret-bearing step by kind, the secure
// input dialog of the platform asks the user, and the secret is used here at once (to create or
// unlock the vault, or to store a new credential) and wiped.
//
// This client composes its Runtime without automatic unlock and without local vault custody, so
// the automatic and manual vault kinds are unavailable and the passphrase goes to the vault
// directly.
#include <stop_token>
#include <utility>

#include "base/secret/secret.h"
#include "clients/credentials/records.h"
#include "clients/desktop/session_runtime.h"
#include "clients/library/library.h"
#include "clients/sshclient/sshclient.h"
#include "clients/vault/service/service.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {

namespace si = platform::secureinput;

Result<SessionControl::NativeInteractionResult> SessionControl::NativeInteraction(const Context& ctx,
                                                                                  const std::shared_ptr<Document>& document,
                                                                                  const std::string& kind,
                                                                                  const std::string& name,
                                                                                  const std::string& username) {
  if (Status admitted = runtime_.admit(document); !admitted) return Fail(admitted.error());
  const bool create_vault = kind == si::kVaultCreate;
  const bool vault_kind = create_vault || kind == si::kVaultUnlock;
  const bool credential_kind = kind == si::kPasswordCreate || kind == si::kSshKeyCreate || kind == si::kVncPasswordCreate;
  if (kind == si::kVaultAutomatic || kind == si::kVaultManual) return Fail(si::ErrNativeSecureInputUnavailable());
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

  si::SecureRequest request;
  request.Kind = kind;
  request.Window = reinterpret_cast<uintptr_t>(document->Window);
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

  if (Status unlocked = runtime_.Vault->Unlock(joined, create_vault, result.Secret); !unlocked) {
    return Fail(unlocked.error());
  }
  return out;
}

}  // namespace kiv::clients::desktop
