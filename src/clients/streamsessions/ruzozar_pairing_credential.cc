// The binding of a stored password credential to the computer a pairing has just saved: only
// that computer, only for "rdp" and "vnc", only a credential usable for the protocol now, and
// only at the library revision the page expects, under a link authority of its own.
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/errors.h"
#include "clients/streamsessions/ruzozar_pairing_exposure.h"

namespace kiv::clients::streamsessions {
namespace {

namespace rp = contract::ruzozarpairingv1;

constexpr std::size_t kMaxVNCSecretBytes = 8;

// The library editor with the one credential the binding read from the vault as its metadata.
class BoundCredentialEditor final : public accountgraph::GraphEditor, public accountgraph::CredentialMetadataReader {
 public:
  BoundCredentialEditor(std::shared_ptr<accountgraph::GraphEditor> editor, profile::CredentialMetadata credential)
      : editor_(std::move(editor)), credential_(std::move(credential)) {}
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override {
    return editor_->EditLibrary(expected, edit);
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& credentials,
                                                             const accountgraph::LibraryEdit& edit) override {
    return editor_->EditLibraryWithCredentials(expected, credentials, edit);
  }
  Result<profile::CredentialMetadata> CredentialMetadata(std::string_view credential_id) override {
    if (credential_id != credential_.ID) return Fail(ruri::ErrUnavailable());
    return credential_;
  }

 private:
  const std::shared_ptr<accountgraph::GraphEditor> editor_;
  const profile::CredentialMetadata credential_;
};

// The saved link computer the binding may change: live, of the target's provider, with only a
// link target whose tag is the target.
bool EligibleProfile(const profile::LibrarySnapshot& library, std::string_view computer, std::string_view target) {
  for (const profile::ConnectionProfile& candidate : library.Profiles) {
    Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&candidate);
    if (!metadata) return false;
    if (metadata->ID != computer) continue;
    const profile::Target& t = metadata->Target;
    return metadata->Provider == target && t.Ruri && t.Ruri->KindValue == "ruri" && t.Ruri->Tag == target &&
           !t.Direct && !t.Broker;
  }
  return false;
}

}  // namespace

Status RuzOzarPairingExposure::SetCredential(const Context& ctx, const rp::Request& request) {
  if (ctx.Done() || !request.ExpectedLibraryRevision || request.CredentialID.empty()) {
    return Fail(ruri::ErrUnavailable());
  }
  {
    std::lock_guard hold(mu_);
    if (current_ && current_->record.Target == "stream") return Fail(ErrPairingCredentialUnsupported());
  }
  return BindCredential(ctx, request);
}

Status RuzOzarPairingExposure::BindCredential(const Context& ctx, const rp::Request& request) {
  (void)ctx;
  std::shared_ptr<ruzOzarAuthority> authority = ruzOzarAuthority::newRuzOzarAuthority(document_);
  std::vector<std::function<void()>> undo;
  struct Closer {
    std::shared_ptr<ruzOzarAuthority>& authority;
    std::vector<std::function<void()>>& undo;
    ~Closer() {
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        if (*it) (*it)();
      }
      authority->Close();
    }
  } closer{authority, undo};
  const Context& actx = authority->context();

  std::shared_ptr<const accountcomposition::ruzOzarRuntime> installed = accountcomposition::RuzOzarRuntimeOf(runtime_);
  if (!installed || !installed->deps.Account) return Fail(ruri::ErrUnavailable());
  std::weak_ptr<ruzOzarAuthority> weak = authority;
  std::function<void()> detach_account = installed->deps.Account->OnAccountWriteRetired([weak] {
    if (auto held = weak.lock()) held->RetireWithReason(kReasonAccountChanged);
  });
  if (!detach_account) return Fail(ruri::ErrUnavailable());
  undo.push_back(std::move(detach_account));

  identity::PreparedAccountWrite prepared = installed->deps.Account->PrepareAccountWrite(&actx);
  if (!prepared.status || !prepared.permit) return Fail(ruri::ErrAuthorityRetired());
  const std::string principal = prepared.permit->Principal();

  vault::Service* service = runtime_.Vault.get();
  if (!service) return Fail(ruri::ErrUnavailable());
  const std::uint64_t epoch = service->State().Epoch;
  Result<Context> lifetime = service->Lifetime(epoch);
  if (!lifetime) return Fail(lifetime.error());
  authority->Bind(prepared.permit, std::nullopt, *lifetime, service, epoch);
  undo.push_back(service->OnRetired(epoch, [weak] {
    if (auto held = weak.lock()) held->RetireWithReason(kReasonVaultLocked);
  }));

  std::optional<PairingLibrary> device = PrincipalLibrary(runtime_, actx, principal);
  if (!device) return Fail(ruri::ErrUnavailable());
  const accountcomposition::DeviceAccess* access = &device->access;

  std::lock_guard vault_lock(runtime_.ruzOzarVaultMu);
  Status committed = Ok();
  {
    std::lock_guard hold(mu_);
    const std::shared_ptr<PairingOperation> op = current_;
    if (RetiredLocked() || !op || op->id != request.Operation || op->record.State != kPairingPaired ||
        op->record.ComputerID != request.ComputerID || op->principal != principal) {
      return Fail(ruri::ErrAuthorityRetired());
    }
    const std::string target = op->record.Target;
    if (target != "rdp" && target != "vnc") return Fail(ErrPairingCredentialUnsupported());
    const std::uint64_t expected = *request.ExpectedLibraryRevision;
    accountcomposition::deviceLibraryWrite write(0, document_, access->permit, access->access);
    committed = authority->Commit(&actx, [&]() -> Status {
      profile::CredentialMetadata credential;
      Status usable = service->Read(epoch, [&](vault::Store& store) -> Status {
        return credentials::Use(&store, request.CredentialID,
                                [&](const credentials::Material& material, const profile::CredentialMetadata& metadata) -> Status {
                                  const Time now = SystemClock().Now();
                                  if (target == "rdp" && !credentials::UsableRDP(now, metadata)) {
                                    return Fail(ruri::ErrUnavailable());
                                  }
                                  if (target == "vnc") {
                                    const std::size_t size = material.Password ? material.Password->View().size() : 0;
                                    if (!credentials::UsableVNC(now, metadata) || size == 0 ||
                                        size > kMaxVNCSecretBytes) {
                                      return Fail(ruri::ErrUnavailable());
                                    }
                                  }
                                  credential = metadata;
                                  return Ok();
                                });
      });
      if (!usable) return usable;
      return write.withPinnedAccess([&](const accountgraph::Access& pinned) -> Status {
        if (!pinned.LibraryView || !pinned.GraphEditor) return Fail(ruri::ErrUnavailable());
        Result<accountgraph::LibraryRead> library = pinned.LibraryView->Library();
        if (!library || !EligibleProfile(library->Library, request.ComputerID, target)) {
          return Fail(ruri::ErrUnavailable());
        }
        BoundCredentialEditor editor(pinned.GraphEditor, credential);
        return library::SetPasswordCredential(&editor, request.ComputerID, expected, request.CredentialID, target)
            .status;
      });
    });
  }
  if (committed) device->scopes->LocalWrite(access->access);
  return committed;
}

}  // namespace kiv::clients::streamsessions
