#include "clients/accountcomposition/access_devices.h"

#include <map>
#include <stop_token>
#include <thread>
#include <utility>

#include "clients/accountcomposition/library_scopes.h"
#include "clients/ingress/link_companion.h"
#include "clients/accountcomposition/safe_integer.h"
#include "clients/identity/owner.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/errors.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace ad = contract::ruzozaraccessdevicesv1;

// The link's view of an operation's authority.
class OperationAuthority final : public ruri::Authority {
 public:
  explicit OperationAuthority(std::shared_ptr<streamsessions::ruzOzarAuthority> authority)
      : authority_(std::move(authority)) {}
  Status Commit(const Context& ctx, const std::function<Status()>& step) override {
    return authority_->Commit(&ctx, step);
  }
  std::function<void()> OnRetired(std::function<void()> callback) override {
    return authority_->OnRetired(std::move(callback));
  }

 private:
  const std::shared_ptr<streamsessions::ruzOzarAuthority> authority_;
};

class LinkAccessDevicesClient final : public AccessDevicesClient {
 public:
  explicit LinkAccessDevicesClient(std::shared_ptr<ruri::AccessDevices> devices) : devices_(std::move(devices)) {}
  Result<std::vector<ruri::AccessDeviceView>> List(const Context& ctx, const std::shared_ptr<ruri::Authority>& authority,
                                                  std::string_view ruri_ref) override {
    return devices_->List(ctx, authority, ruri_ref);
  }
  Result<ruri::RevokeOutcome> RevokeThisDevice(const Context& ctx, const std::shared_ptr<ruri::Authority>& authority,
                                               std::string_view ruri_ref, std::string_view operation) override {
    return devices_->RevokeThisDevice(ctx, authority, ruri_ref, operation);
  }

 private:
  const std::shared_ptr<ruri::AccessDevices> devices_;
};

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool StateIs(const ad::StatusRecord& record, std::string_view state) { return record.State == state; }

}  // namespace

AccessDevicesLink RuzOzarAccessDevicesLink() {
  AccessDevicesLink link;
  link.custody = [](vault::Service* service, std::uint64_t epoch, const ruzOzarRuntime& runtime) {
    return newProtectedRuzOzarCustody(service, epoch, runtime.hosts, runtime.deps.DeviceKeyProtection);
  };
  link.pin = [](const Context& ctx, ruri::VaultCustody& custody, std::string_view principal,
                std::string_view ruri_ref) { return custody.AccessPin(ctx, principal, ruri_ref); };
  link.client = [](std::shared_ptr<ruri::TokenSource> tokens, std::shared_ptr<ruri::VaultCustody> custody,
                   const ruzOzarRuntime& runtime) -> Result<std::shared_ptr<AccessDevicesClient>> {
    Result<std::shared_ptr<ruri::AccessDevices>> made =
        ruri::AccessDevices::NewAccessDevices(std::move(tokens), std::move(custody), runtime.hosts, runtime.env);
    if (!made) return Fail(made.error());
    return std::shared_ptr<AccessDevicesClient>(std::make_shared<LinkAccessDevicesClient>(std::move(*made)));
  };
  return link;
}

bool RuzOzarAccessDevicesAvailable(desktopstate::Runtime& runtime) {
  runtime.mu.ReadLock();
  const bool closed = runtime.closed;
  auto installed = std::static_pointer_cast<const ruzOzarRuntime>(runtime.ruzOzarPairingRuntime);
  runtime.mu.ReadUnlock();
  return !closed && installed && installed->env.ManagementEnabled && installed->deps.DeviceKeyProtection &&
         installed->deps.Account && installed->deps.Tokens;
}

bool WellFormedAccessDeviceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!hex(id[i])) {
      return false;
    }
  }
  if (id[14] < '1' || id[14] > '5') return false;
  return id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b';
}

std::string accessDevicesRuriRef(std::string_view computer, const profile::LibrarySnapshot& snapshot) {
  for (const profile::ConnectionProfile& candidate : snapshot.Profiles) {
    Result<profile::ConnectionProfileMetadata> metadata = profile::ConnectionProfileMetadataOf(&candidate);
    // A profile whose metadata cannot be read ends the search without a reference.
    if (!metadata) return {};
    if (metadata->ID != computer) continue;
    const profile::Target& target = metadata->Target;
    const bool deleted = metadata->Deleted.has_value() && metadata->Deleted.value();
    if (deleted || metadata->Deleted.is_null()) return {};
    if (target.Direct || target.Broker || !target.Ruri || target.Ruri->KindValue != "ruri") return {};
    if (metadata->Provider != "stream" && metadata->Provider != "rdp") return {};
    if (target.Ruri->Tag != metadata->Provider) return {};
    if (!WellFormedAccessDeviceID(target.Ruri->DeviceID)) return {};
    return target.Ruri->DeviceID;
  }
  return {};
}

RuzOzarAccessDevicesExposure::RuzOzarAccessDevicesExposure(Key, desktopstate::Runtime& runtime,
                                                           std::shared_ptr<uiprocessor::NativeDocument> native,
                                                           std::shared_ptr<desktopstate::Document> document,
                                                           AccessDevicesLink link)
    : runtime_(runtime), native_(std::move(native)), document_(std::move(document)), link_(std::move(link)) {}

Result<std::shared_ptr<RuzOzarAccessDevicesExposure>> newRuzOzarAccessDevicesExposure(
    desktopstate::Runtime& runtime, const std::shared_ptr<uiprocessor::NativeDocument>& native,
    const std::shared_ptr<desktopstate::Document>& document, AccessDevicesLink link) {
  if (!RuzOzarAccessDevicesAvailable(runtime) || !native || !document || !native->Current() || !document->Current() ||
      document->ID != native->ContextID || document->Epoch != native->ContextGeneration ||
      document->Window != native->NativeWindow || document->native != native || !link.custody || !link.pin ||
      !link.client) {
    return Fail(ruri::ErrUnavailable());
  }
  if (Status admitted = runtime.admit(document); !admitted) return Fail(admitted.error());
  auto exposure = std::make_shared<RuzOzarAccessDevicesExposure>(RuzOzarAccessDevicesExposure::Key{}, runtime, native,
                                                                 document, std::move(link));
  std::shared_ptr<const ruzOzarRuntime> installed = RuzOzarRuntimeOf(runtime);
  if (!installed || !installed->deps.Account) return Fail(ruri::ErrUnavailable());
  std::weak_ptr<RuzOzarAccessDevicesExposure> weak = exposure;
  auto retire = [weak] {
    if (auto held = weak.lock()) held->Retire();
  };
  exposure->detachAccount_ = installed->deps.Account->OnAccountWriteRetired(retire);
  if (!exposure->detachAccount_) return Fail(ruri::ErrUnavailable());
  exposure->detachDocument_ = document->OnRetired(retire);
  return exposure;
}

bool RuzOzarAccessDevicesExposure::DocumentsCurrent() const { return document_->Current() && native_->Current(); }

bool RuzOzarAccessDevicesExposure::matches(const ad::Request& request, const accessDevicesOperation& op) const {
  if (request.Operation != op.id) return false;
  return (!request.ComputerID.empty() && request.ComputerID == op.computer) ||
         (!request.RuriRef.empty() && request.RuriRef == op.ref);
}

Status RuzOzarAccessDevicesExposure::Execute(const Context& ctx, std::string_view command, const ad::Request& request) {
  (void)ctx;
  if (!WellFormedAccessDeviceID(request.Operation) ||
      (!WellFormedAccessDeviceID(request.RuriRef) && !WellFormedAccessDeviceID(request.ComputerID))) {
    return Fail(ruri::ErrUnavailable());
  }
  std::unique_lock lock(mu_);
  if (dead_.load() || !DocumentsCurrent()) return Fail(ruri::ErrAuthorityRetired());
  if (command == kAccessDevicesStatus) return Ok();
  if (command == kAccessDevicesCancel) {
    if (!current_ || !matches(request, *current_)) return Fail(ruri::ErrPairingStale());
    std::shared_ptr<accessDevicesOperation> op = current_;
    op->rows.clear();
    op->record.Rows.clear();
    op->record.CanRevoke = false;
    op->record.State = std::string(StateIs(op->record, kAccessRevoking) ? kAccessRevocationPending : kAccessCancelled);
    ++watermark_;
    lock.unlock();
    op->authority->Retire();
    return Ok();
  }
  const bool revoke = command == kAccessDevicesRevokeThis;
  if (!revoke && command != kAccessDevicesList && command != kAccessDevicesRefresh) return Fail(ruri::ErrUnavailable());
  std::shared_ptr<accessDevicesOperation> previous = current_;
  if (previous && (StateIs(previous->record, kAccessLoading) || StateIs(previous->record, kAccessRevoking))) {
    return Fail(ruri::ErrHostFenceBusy());
  }
  if (revoke) {
    const bool admitted = previous && matches(request, *previous) &&
                          (request.RuriRef.empty() || request.RuriRef == previous->ref) &&
                          (StateIs(previous->record, kAccessRevocationPending) ||
                           StateIs(previous->record, kAccessRevoked) || previous->record.CanRevoke);
    if (!admitted) return Fail(ruri::ErrUnavailable());
  }
  if (previous && previous->host.size() &&
      ((!request.ComputerID.empty() && request.ComputerID == previous->computer) ||
       (!request.RuriRef.empty() && request.RuriRef == previous->ref))) {
    std::shared_ptr<const ruzOzarRuntime> installed = RuzOzarRuntimeOf(runtime_);
    if (ruri::HostBusy(installed ? installed->hosts : nullptr, previous->host)) return Fail(ruri::ErrHostFenceBusy());
  }
  auto op = std::make_shared<accessDevicesOperation>();
  op->id = request.Operation;
  op->ref = request.RuriRef;
  op->computer = request.ComputerID;
  op->authority = streamsessions::ruzOzarAuthority::newRuzOzarAuthority(document_);
  op->record.Operation = request.Operation;
  op->record.RuriRef = request.RuriRef;
  op->record.State = std::string(revoke ? kAccessRevoking : kAccessLoading);
  if (revoke) op->expectedFingerprint = previous->record.Fingerprint;
  current_ = op;
  active_.store(op->authority);
  ++watermark_;
  runtime_.updateWork.fetch_add(1);
  workers_->Start();
  lock.unlock();
  if (previous) previous->authority->Close();
  // Retire may have run between the store and here: it then missed this authority.
  if (dead_.load()) op->authority->Retire();
  std::thread([self = shared_from_this(), op, name = std::string(command), workers = workers_]() mutable {
    self->run(op, name);
    op->authority->Close();
    self->runtime_.updateWork.fetch_sub(1);
    // Nothing of the exposure or the operation may be let go after the count: the last reference
    // of either can be this thread's, and what they refer to may be gone once a waiter returns.
    op.reset();
    self.reset();
    workers->Done();
  }).detach();
  return Ok();
}

void RuzOzarAccessDevicesExposure::Workers::Start() {
  std::lock_guard hold(mu);
  ++running;
}

void RuzOzarAccessDevicesExposure::Workers::Done() {
  std::lock_guard hold(mu);
  if (--running == 0) done.notify_all();
}

void RuzOzarAccessDevicesExposure::Workers::Wait() {
  std::unique_lock hold(mu);
  done.wait(hold, [this] { return running == 0; });
}

void RuzOzarAccessDevicesExposure::run(const std::shared_ptr<accessDevicesOperation>& op, std::string command) {
  std::vector<std::function<void()>> undo;
  RunSteps(op, command, undo);
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
}

void RuzOzarAccessDevicesExposure::RunSteps(const std::shared_ptr<accessDevicesOperation>& op,
                                            const std::string& command, std::vector<std::function<void()>>& undo) {
  auto refuse = [&] { finish(op, kAccessUnavailable); };
  std::shared_ptr<const ruzOzarRuntime> installed = RuzOzarRuntimeOf(runtime_);
  if (!installed || !installed->deps.Account) return refuse();
  const std::shared_ptr<streamsessions::ruzOzarAuthority>& authority = op->authority;
  const Context& actx = authority->context();

  std::weak_ptr<streamsessions::ruzOzarAuthority> weak_authority = authority;
  std::function<void()> detach_account = installed->deps.Account->OnAccountWriteRetired([weak_authority] {
    if (auto held = weak_authority.lock()) held->RetireWithReason(streamsessions::kReasonAccountChanged);
  });
  if (!detach_account) return refuse();
  undo.push_back(std::move(detach_account));

  identity::PreparedAccountWrite prepared = installed->deps.Account->PrepareAccountWrite(&actx);
  if (!prepared.status || !prepared.permit) return refuse();
  const std::string principal = prepared.permit->Principal();

  vault::Service* service = runtime_.Vault.get();
  if (!service) return refuse();
  const std::uint64_t epoch = service->State().Epoch;
  Result<Context> lifetime = service->Lifetime(epoch);
  if (!lifetime) return refuse();
  authority->Bind(prepared.permit, std::nullopt, *lifetime, service, epoch);

  std::function<void()> detach_vault = service->OnRetired(epoch, [weak_authority] {
    if (auto held = weak_authority.lock()) held->RetireWithReason(streamsessions::kReasonVaultLocked);
  });
  if (detach_vault) undo.push_back(std::move(detach_vault));

  bool watch_vault = false;
  {
    std::lock_guard hold(mu_);
    watch_vault = watched_vault_epoch_ != epoch;
    if (watch_vault) watched_vault_epoch_ = epoch;
  }
  if (watch_vault) {
    std::weak_ptr<RuzOzarAccessDevicesExposure> weak = weak_from_this();
    std::function<void()> detach_exposure = service->OnRetired(epoch, [weak] {
      if (auto held = weak.lock()) held->Retire();
    });
    std::lock_guard hold(mu_);
    if (detach_exposure) cleanup_.push_back(std::move(detach_exposure));
  }

  Result<std::shared_ptr<ruri::VaultCustody>> custody = link_.custody(service, epoch, *installed);
  if (!custody || !*custody) return refuse();

  if (op->ref.empty()) {
    std::shared_ptr<desktopstate::LibraryScopes> selector;
    runtime_.mu.ReadLock();
    selector = runtime_.libraryScopes;
    runtime_.mu.ReadUnlock();
    auto* scopes = dynamic_cast<syncLibraryScopes*>(selector.get());
    if (!scopes) return refuse();
    Result<DeviceAccess> access = scopes->deviceAccess(actx);
    if (!access || !access->permit || access->permit->Principal() != principal || !access->access.LibraryView) {
      return refuse();
    }
    Result<accountgraph::LibraryRead> library = access->access.LibraryView->Library();
    if (!library) return refuse();
    const std::string ref = accessDevicesRuriRef(op->computer, library->Library);
    if (!WellFormedAccessDeviceID(ref)) return refuse();
    std::lock_guard hold(mu_);
    if (current_ != op || dead_.load()) return;
    op->ref = ref;
    op->record.RuriRef = ref;
  }

  Result<ruri::HostPinRecord> pin = link_.pin(actx, **custody, principal, op->ref);
  if (!pin) return refuse();
  if (!op->expectedFingerprint.empty() && op->expectedFingerprint != pin->Enrollment.DeviceID) return refuse();
  {
    std::lock_guard hold(mu_);
    if (current_ == op && !dead_.load()) {
      op->host = pin->HostID;
      op->record.HostName = pin->HostName;
      op->record.Fingerprint = pin->Enrollment.DeviceID;
    }
  }

  auto link_authority = std::make_shared<OperationAuthority>(authority);
  auto tokens = std::make_shared<capturedRuzOzarTokens>(std::make_shared<ruzOzarTokens>(installed->deps.Tokens),
                                                        link_authority, principal);
  Result<std::shared_ptr<AccessDevicesClient>> client = link_.client(tokens, *custody, *installed);
  if (!client || !*client) return refuse();

  if (command == kAccessDevicesRevokeThis) {
    Result<ruri::RevokeOutcome> revoked = (*client)->RevokeThisDevice(actx, link_authority, op->ref, op->id);
    if (revoked) return finish(op, kAccessRevoked, std::nullopt, revoked->pending_sync);
    if (Is(revoked.error(), ruri::ErrHostFenceBusy())) return finish(op, kAccessSessionBusy);
    return finish(op, kAccessRevocationPending);
  }
  if (pin->State != ruri::PinState::kServing) {
    return finish(op, pin->State == ruri::PinState::kRevoked ? kAccessRevoked : kAccessRevocationPending,
                  std::vector<ad::Row>{}, true);
  }
  Result<std::vector<ruri::AccessDeviceView>> listed = (*client)->List(actx, link_authority, op->ref);
  if (!listed) {
    if (Is(listed.error(), ruri::ErrEnrollmentNonServing())) return finish(op, kAccessRevoked, std::nullopt, true);
    if (Is(listed.error(), ruri::ErrHostFenceBusy())) return finish(op, kAccessSessionBusy);
    return refuse();
  }
  std::vector<ad::Row> rows;
  rows.reserve(listed->size());
  for (const ruri::AccessDeviceView& view : *listed) {
    ad::Row row;
    row.DeviceID = view.DeviceID;
    row.EnrollmentID = view.EnrollmentID;
    row.Fingerprint = view.Fingerprint;
    row.Label = view.Label;
    row.EnrolledAt = view.EnrolledAt;
    row.State = view.State;
    row.CurrentDevice = view.CurrentDevice;
    row.PendingSync = view.PendingSync;
    rows.push_back(std::move(row));
  }
  finish(op, kAccessReady, std::move(rows), false);
}

void RuzOzarAccessDevicesExposure::finish(const std::shared_ptr<accessDevicesOperation>& op, std::string_view state,
                                          std::optional<std::vector<ad::Row>> rows, bool pending_sync) {
  std::lock_guard hold(mu_);
  FinishLocked(op, state, std::move(rows), pending_sync);
}

void RuzOzarAccessDevicesExposure::FinishLocked(const std::shared_ptr<accessDevicesOperation>& op,
                                                std::string_view state, std::optional<std::vector<ad::Row>> rows,
                                                bool pending_sync) {
  auto open = [&] {
    return !dead_.load() && current_ == op && !StateIs(op->record, kAccessCancelled) &&
           !StateIs(op->record, kAccessRevocationPending);
  };
  if (state != kAccessUnavailable || rows) {
    const Context& actx = op->authority->context();
    (void)op->authority->Commit(&actx, [&]() -> Status {
      if (!open() || watermark_ >= kMaxSafeInteger) return Fail(ruri::ErrAuthorityRetired());
      op->record.State = std::string(state);
      op->record.PendingSync = pending_sync;
      op->record.CanRevoke = state == kAccessReady;
      op->rows = rows ? std::move(*rows) : std::vector<ad::Row>{};
      op->record.Total = op->rows.size();
      op->record.Rows.clear();
      ++watermark_;
      return Ok();
    });
    return;
  }
  if (!open() || op->authority->context().Done() || !DocumentsCurrent()) return;
  op->record.State = std::string(kAccessUnavailable);
  op->record.CanRevoke = false;
  op->record.Rows.clear();
  op->rows.clear();
  op->record.Total = 0;
  ++watermark_;
}

Result<ingress::LinkWorkflowSnapshot<ad::StatusRecord>> RuzOzarAccessDevicesExposure::Snapshot(
    const ad::Request& request) {
  std::lock_guard hold(mu_);
  if (dead_.load() || !DocumentsCurrent()) return Fail(ruri::ErrAuthorityRetired());
  ingress::LinkWorkflowSnapshot<ad::StatusRecord> out;
  if (!current_) {
    out.watermark = watermark_;
    return out;
  }
  const std::shared_ptr<accessDevicesOperation> op = current_;
  if (!matches(request, *op)) return Fail(ruri::ErrPairingStale());
  if (!op->host.empty() && !StateIs(op->record, kAccessSessionBusy)) {
    std::shared_ptr<const ruzOzarRuntime> installed = RuzOzarRuntimeOf(runtime_);
    if (ruri::HostBusy(installed ? installed->hosts : nullptr, op->host)) {
      op->rows.clear();
      op->record.Total = 0;
      op->record.State = std::string(kAccessSessionBusy);
      op->record.CanRevoke = false;
      ++watermark_;
    }
  }
  if (request.Page >= kAccessDevicesPages) return Fail(ruri::ErrUnavailable());
  const std::uint64_t first = kAccessDevicesPageRows * request.Page;
  if ((op->rows.empty() && request.Page != 0) || (!op->rows.empty() && first >= op->rows.size())) {
    return Fail(ruri::ErrPairingStale());
  }
  ad::StatusRecord record = op->record;
  record.ProtectionMechanism = ruzOzarProtectionMechanism(document_->Context(), RuzOzarRuntimeOf(runtime_));
  record.Page = request.Page;
  const std::uint64_t end = std::min<std::uint64_t>(first + kAccessDevicesPageRows, op->rows.size());
  record.Rows.assign(op->rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(first, end)),
                     op->rows.begin() + static_cast<std::ptrdiff_t>(end));
  out.record = std::move(record);
  out.watermark = watermark_;
  return out;
}

void RuzOzarAccessDevicesExposure::Retire() {
  dead_.store(true);
  if (std::shared_ptr<streamsessions::ruzOzarAuthority> active = active_.load()) active->Retire();
}

void RuzOzarAccessDevicesExposure::Close() {
  Retire();
  workers_->Wait();
  std::vector<std::function<void()>> cleanup;
  {
    std::lock_guard hold(mu_);
    cleanup.swap(cleanup_);
    current_.reset();
  }
  for (const std::function<void()>& undo : cleanup) undo();
  if (detachDocument_) detachDocument_();
  if (detachAccount_) detachAccount_();
}

void RuzOzarAccessDevicesExposure::WaitIdleForTesting() { workers_->Wait(); }

std::uint64_t RuzOzarAccessDevicesExposure::WatermarkForTesting() {
  std::lock_guard hold(mu_);
  return watermark_;
}

Status InstallRuzOzarAccessDevices(desktopstate::Runtime& runtime, RuzOzarAccessDevicesParts parts) {
  bool placed = false;
  {
    std::lock_guard hold(runtime.domainHostMu);
    placed = parts.host && runtime.placement == parts.host;
  }
  if (!RuzOzarAccessDevicesAvailable(runtime) || !placed || !parts.document || !parts.native || !parts.transport ||
      !parts.authority) {
    return Fail(ingress::ErrRuzOzarAccessDevicesUnavailable());
  }
  Result<std::shared_ptr<nativeconnect::NativeCatalog>> catalog = ingress::RuzOzarAccessDevicesCatalog();
  if (!catalog) return Fail(catalog.error());
  using Documents = ingress::LinkCompanionDocuments<ingress::AccessDevicesFamily, RuzOzarAccessDevicesExposure>;
  Documents::Parts documents;
  documents.native = std::move(parts.native);
  documents.authority = std::move(parts.authority);
  documents.expose = [&runtime, document = std::move(parts.document), link = std::move(parts.link)](
                         const std::shared_ptr<uiprocessor::NativeDocument>& native)
      -> Result<std::shared_ptr<RuzOzarAccessDevicesExposure>> {
    Result<std::shared_ptr<desktopstate::Document>> found = document(native);
    if (!found) return Fail(found.error());
    return newRuzOzarAccessDevicesExposure(runtime, native, *found, link);
  };
  return ingress::InstallLinkCompanion<ingress::AccessDevicesFamily, RuzOzarAccessDevicesExposure>(
      parts.transport, "ruzozar-access-devices", std::move(*catalog), std::move(documents),
      [&runtime] { return RuzOzarAccessDevicesAvailable(runtime); });
}

}  // namespace kiv::clients::accountcomposition
