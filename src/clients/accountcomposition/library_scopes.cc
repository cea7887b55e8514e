#include "clients/accountcomposition/library_scopes.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "clients/desktopstate/document.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::accountcomposition {

namespace {

using devicelibrary::DeviceRepository;

// The custody's frozen copy of a library, as the only role of an Access.
class FallbackLibraryView final : public accountgraph::LibraryView {
 public:
  FallbackLibraryView(deviceReadOnlyFallback fallback, std::optional<std::uint64_t> generation)
      : fallback_(std::move(fallback)), generation_(generation) {}
  Result<accountgraph::LibraryRead> Library() override {
    Result<deviceReadOnlyFallback::LibraryCopy> copy = fallback_.Library();
    if (!copy) return Fail(copy.error());
    return accountgraph::LibraryRead{std::move(copy->snapshot), generation_.value_or(copy->generation)};
  }

 private:
  deviceReadOnlyFallback fallback_;
  std::optional<std::uint64_t> generation_;
};

// An import error left the compartment without a graph or without mappings.
bool ImportLeftNothing(const devicelibrary::DeviceSnapshot& snapshot, const std::string& principal) {
  if (!snapshot.Compartments.has_value()) return false;
  auto found = snapshot.Compartments.value().find(principal);
  if (found == snapshot.Compartments.value().end()) return false;
  const devicelibrary::DeviceCompartment& compartment = found->second;
  const bool mappings = compartment.Mappings.has_value() && !compartment.Mappings.value().empty();
  return !compartment.ImportError.empty() && (!compartment.Graph.has_value() || !mappings);
}

}  // namespace

std::string DeviceNamespace(const std::string& data_dir, const std::string& principal) {
  std::string input("KIV-DEVICE-NAMESPACE-V1");
  input.push_back('\0');
  input += data_dir;
  input.push_back('\0');
  input += principal;
  crypto::Sha256Digest digest = crypto::Sha256(AsBytes(input));
  return encoding::HexEncode(ByteView(digest.data(), digest.size()));
}

// ---- the device editor's roles ----------------------------------------------------------------------

Result<accountgraph::GraphV2> DeviceLibraryRoles::Graph() {
  Result<devicelibrary::GraphV2> graph = editor_.Graph();
  if (!graph) return Fail(graph.error());
  Result<std::string> text = devicelibrary::EncodeDeviceJSON(*graph);
  if (!text) return Fail(text.error());
  return accountgraph::Decode(*text, graph->ScopeKey);
}

Result<accountgraph::LibraryRead> DeviceLibraryRoles::Library() {
  Result<devicelibrary::DeviceLibraryView> view = editor_.Library();
  if (!view) return Fail(view.error());
  return accountgraph::LibraryRead{std::move(view->Library), view->Generation};
}

namespace {

// The device editor's stale-generation error is its own; as a graph editor it answers the account
// graph store's, which the library saves compare by identity to answer a revision conflict.
accountgraph::LibraryEditResult AsGraphEdit(devicelibrary::DeviceEditResult result) {
  if (!result.status && Is(result.status.error(), devicelibrary::ErrManagedGenerationChanged())) {
    return {result.generation, Fail(accountgraph::ErrGenerationChanged())};
  }
  return {result.generation, std::move(result.status)};
}

}  // namespace

accountgraph::LibraryEditResult DeviceLibraryRoles::EditLibrary(std::uint64_t expected,
                                                                const accountgraph::LibraryEdit& edit) {
  return AsGraphEdit(editor_.EditLibrary(expected, edit));
}

accountgraph::LibraryEditResult DeviceLibraryRoles::EditLibraryWithCredentials(
    std::uint64_t expected, const std::vector<profile::CredentialMetadata>& credentials,
    const accountgraph::LibraryEdit& edit) {
  return AsGraphEdit(editor_.EditLibraryWithCredentials(expected, credentials, edit));
}

const DeviceLibraryRoles* DeviceRolesOf(const accountgraph::Access& access) {
  return dynamic_cast<const DeviceLibraryRoles*>(access.GraphEditor.get());
}

// ---- the selector ---------------------------------------------------------------------------------

syncLibraryScopes::syncLibraryScopes(std::shared_ptr<syncAccountCustody> custody,
                                     std::shared_ptr<identity::LibraryAffiliationSource> identity)
    : custody_(std::move(custody)), identity_(std::move(identity)) {}

Result<std::optional<identity::LibraryAffiliationPermit>> syncLibraryScopes::Permit(const Context& ctx) const {
  if (!identity_) return std::optional<identity::LibraryAffiliationPermit>{};
  Result<identity::LibraryAffiliationPermit> permit = identity_->PrepareLibraryAffiliation(&ctx);
  if (!permit) return Fail(permit.error());
  return std::optional<identity::LibraryAffiliationPermit>(std::move(*permit));
}

devicelibrary::DeviceEditor syncLibraryScopes::EditorFor(const Context& ctx, devicelibrary::DeviceRepository* repo,
                                                         const std::string& principal,
                                                         const devicelibrary::DeviceSnapshot& snapshot,
                                                         std::function<Status(const Context&)> current,
                                                         bool recovering) {
  devicelibrary::DeviceEditor editor;
  editor.Repository = repo;
  editor.Principal = principal;
  editor.Scope = DeviceNamespace(std::filesystem::path(custody_->root()).parent_path().string(), principal);
  if (snapshot.Compartments.has_value()) {
    auto found = snapshot.Compartments.value().find(principal);
    if (found != snapshot.Compartments.value().end()) editor.Scope = found->second.ScopeKey;
  }
  editor.Context = ctx;
  editor.Current = std::move(current);
  editor.Recovering = recovering;
  if (recovering) {
    std::lock_guard lock(mu_);
    if (!recoveryStarted_) {
      recoveryStarted_ = true;
      recoveryThrough_ = snapshot.Sequence;
    }
    editor.RecoveringThrough = recoveryThrough_;
  }
  return editor;
}

LibraryProjection syncLibraryScopes::projectLibrary(const Context& ctx) {
  LibraryProjection out;
  if (!custody_) {
    out.err = desktopstate::ErrDocumentAuthorityRevoked();
    return out;
  }
  auto permit = Permit(ctx);
  if (!permit) {
    out.err = permit.error();
    return out;
  }
  libraryRender& render = out.render;
  render.visibility = *permit;
  render.recovering = *permit && (*permit)->Recovering();
  const std::string principal = *permit ? (*permit)->Principal() : std::string(devicelibrary::kUnassigned);
  // A signed-in permit's currentness takes the sign-in's session lock, which ranks before the
  // custody's and the device library's, so it is never asked under the authority's lock: the
  // editor there checks only the context, and the permit is asked once the lock is released. A
  // permit is never revived, so one still current then was current all through the projection;
  // a sign-in changed meanwhile fails it as the editor's own check would have.
  Status projected = custody_->withDeviceMetadata(ctx, [&](const std::shared_ptr<DeviceRepository>& repo) -> Status {
    Result<devicelibrary::DeviceSnapshot> snapshot = repo->Snapshot();
    if (!snapshot) return Fail(snapshot.error());
    devicelibrary::DeviceEditor editor = EditorFor(ctx, repo.get(), principal, *snapshot, nullptr, render.recovering);
    render.stream_resave = editor.StreamResaveRequiredSnapshot(*snapshot);
    devicelibrary::DeviceProjection projection = editor.ProjectSnapshot(*snapshot);
    render.value = std::move(projection.library);
    render.generation = projection.generation;
    render.credentials = std::move(projection.credential_references);
    render.migration = std::move(projection.review_pending);
    if (!render.recovering && ImportLeftNothing(*snapshot, principal)) {
      if (std::optional<deviceReadOnlyFallback> fallback = custody_->importFallback(principal)) {
        Result<deviceReadOnlyFallback::LibraryCopy> copy = fallback->Library();
        if (!copy) return Fail(copy.error());
        render.value = std::move(copy->snapshot);
        return Ok();
      }
    }
    return projection.status;
  });
  if (projected && *permit) projected = (*permit)->Current(&ctx);
  if (projected) return out;
  if (!render.recovering) {
    if (std::optional<deviceReadOnlyFallback> fallback = custody_->importFallback(principal)) {
      Result<deviceReadOnlyFallback::LibraryCopy> copy = fallback->Library();
      if (!copy) {
        out.err = copy.error();
        return out;
      }
      render.value = std::move(copy->snapshot);
      render.generation = copy->generation;
      return out;
    }
  }
  out.err = projected.error();
  return out;
}

Result<DeviceAccess> syncLibraryScopes::deviceAccess(const Context& ctx) {
  if (!custody_) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  auto permit = Permit(ctx);
  if (!permit) return Fail(permit.error());
  const std::string principal = *permit ? (*permit)->Principal() : std::string(devicelibrary::kUnassigned);
  std::function<Status(const Context&)> current;
  if (*permit) {
    current = [held = **permit](const Context& c) { return held.Current(&c); };
  }
  DeviceAccess out;
  out.permit = *permit;
  // A signed-in permit's currentness takes the sign-in's session lock, which ranks before the
  // custody's and the device library's: the adoption is recorded inside the permit's commit, which
  // holds that lock (and so the permit current) around the whole opening, never asking the
  // permit from under the authority's lock.
  auto open = [&]() -> Status {
    return custody_->withDeviceMetadata(ctx, [&](const std::shared_ptr<DeviceRepository>& repo) -> Status {
      if (principal != devicelibrary::kUnassigned) {
        if (Status adopted = repo->RecordAdoptionGuarded(ctx, principal, nullptr); !adopted) return adopted;
      }
      Result<devicelibrary::DeviceSnapshot> snapshot = repo->Snapshot();
      if (!snapshot) return Fail(snapshot.error());
      devicelibrary::DeviceEditor editor =
          EditorFor(ctx, repo.get(), principal, *snapshot, current, *permit && (*permit)->Recovering());
      auto roles = std::make_shared<DeviceLibraryRoles>(std::move(editor), repo);
      out.access.Store = roles;
      out.access.LibraryView = roles;
      out.access.GraphEditor = roles;
      return Ok();
    });
  };
  Status opened = *permit && principal != devicelibrary::kUnassigned ? (*permit)->Commit(&ctx, open) : open();
  if (!opened) return Fail(opened.error());
  return out;
}

LibraryChoice syncLibraryScopes::LibraryAccess(const Context& ctx) {
  if (!custody_) {
    std::lock_guard lock(mu_);
    if (account_) return {*account_, true, std::nullopt};
    return {};
  }
  Result<DeviceAccess> device = deviceAccess(ctx);
  std::optional<Error> device_error;
  accountgraph::Access device_access;
  if (device) {
    device_access = device->access;
  } else {
    device_error = device.error();
  }
  std::string principal(devicelibrary::kUnassigned);
  if (identity_) {
    Result<identity::LibraryAffiliationPermit> permit = identity_->PrepareLibraryAffiliation(&ctx);
    if (!permit) return {accountgraph::Access{}, true, permit.error()};
    if (permit->Recovering()) return {device_access, true, device_error};
    principal = permit->Principal();
  }
  if (std::optional<deviceReadOnlyFallback> fallback = custody_->importFallback(principal)) {
    bool unusable = false;
    std::optional<std::uint64_t> generation;
    const DeviceLibraryRoles* roles = device ? DeviceRolesOf(device_access) : nullptr;
    Result<devicelibrary::DeviceSnapshot> snapshot =
        roles ? roles->editor().Repository->Snapshot() : Result<devicelibrary::DeviceSnapshot>(Fail(device_error.value_or(
                                                             devicelibrary::ErrInvalidState())));
    if (roles && snapshot) {
      unusable = ImportLeftNothing(*snapshot, principal);
      generation = snapshot->Generation;
    } else {
      unusable = !device;
    }
    if (unusable) {
      accountgraph::Access readonly;
      readonly.LibraryView = std::make_shared<FallbackLibraryView>(std::move(*fallback), generation);
      return {readonly, true, std::nullopt};
    }
  }
  return {device_access, true, device_error};
}

void syncLibraryScopes::LocalWrite(const accountgraph::Access& written) {
  std::function<void()> on_account;
  bool account_store = false;
  {
    std::lock_guard lock(mu_);
    on_account = onAccount_;
    account_store = account_ && account_->Store && account_->Store == written.Store;
  }
  if (DeviceRolesOf(written) != nullptr) {
    if (on_account) on_account();
    return;
  }
  if (!account_store && custody_) {
    std::weak_ptr<syncAccountCustody> weak = custody_;
    custody_->enqueueMetadata([weak](const Context& ctx) -> Status {
      std::shared_ptr<syncAccountCustody> custody = weak.lock();
      if (!custody) return Ok();
      return custody->importLocalMetadata(ctx, nullptr);
    });
  }
  if (account_store && on_account) on_account();
}

bool syncLibraryScopes::LegacyUnlocked(const Context& ctx, std::uint64_t prepared_epoch,
                                       const accountgraph::LegacyReader& reader) {
  if (!custody_ || !reader || prepared_epoch == 0 || ctx.Done()) return false;
  std::lock_guard lock(prepareMu_);
  if (attemptedPreparation_ && preparedEpoch_ == prepared_epoch) return false;
  attemptedPreparation_ = true;
  preparedEpoch_ = prepared_epoch;
  Status imported = custody_->importLocalMetadata(ctx, &reader);
  if (!imported) custody_->setDeviceError(imported.error());
  return false;
}

void syncLibraryScopes::setSelectionCallback(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onSelected_ = std::move(callback);
}

void syncLibraryScopes::setAccountForLogin(std::string principal, std::uint64_t epoch, std::function<void()> on_account,
                                           accountgraph::Access access) {
  std::function<void()> selected;
  {
    std::lock_guard lock(mu_);
    accountPrincipal_ = std::move(principal);
    accountEpoch_ = epoch;
    account_ = std::move(access);
    onAccount_ = std::move(on_account);
    selected = onSelected_;
  }
  if (selected) selected();
}

void syncLibraryScopes::clearAccount() {
  std::lock_guard lock(mu_);
  account_.reset();
  accountPrincipal_.clear();
  accountEpoch_ = 0;
  onAccount_ = nullptr;
}

std::vector<accountgraph::Access> syncLibraryScopes::auditAccesses() const {
  std::lock_guard lock(mu_);
  std::vector<accountgraph::Access> out;
  if (account_) out.push_back(*account_);
  return out;
}

bool syncLibraryScopes::hasLocal() const {
  std::lock_guard lock(mu_);
  return false;
}

Result<std::string> newCloneOperationID() {
  Bytes raw = crypto::RandomBytes(16);
  if (raw.size() != 16) return Fail(Error::New("random source unavailable"));
  return encoding::Base64UrlEncode(raw);
}

}  // namespace kiv::clients::accountcomposition
