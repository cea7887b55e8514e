#include "clients/desktopstate/runtime.h"

#include <utility>
#include <vector>

namespace kiv::clients::desktopstate {

namespace {

Status AsStatus(const std::optional<Error>& err) {
  if (err) return Fail(*err);
  return Ok();
}

std::optional<Error> ErrorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

Runtime::Runtime(std::shared_ptr<currentstate::Frontier> source, std::shared_ptr<currentstate::Frontier> rdp)
    : rdpMu(std::move(rdp)), mu(std::move(source), kSourceLockRank, "desktop.source") {}

Runtime::~Runtime() { Close(); }

void Runtime::recordCloseError(const std::optional<Error>& err) {
  if (!err) return;
  mu.Lock();
  closeErr = closeErr ? Error::Join({*closeErr, *err}) : *err;
  mu.Unlock();
}

Status Runtime::CloseError() {
  mu.Lock();
  std::optional<Error> err = closeErr;
  mu.Unlock();
  return AsStatus(err);
}

void Runtime::retireVaultAuto(bool wait) {
  mu.ReadLock();
  std::shared_ptr<VaultAutoRuntime> automatic = vaultAuto;
  mu.ReadUnlock();
  if (!automatic) return;
  std::shared_ptr<sync::Signal> done = automatic->Retire();
  if (wait && done) (void)done->Wait(Context::Background());
}

std::shared_ptr<sync::Signal> Runtime::retireVaultAutoLocked() {
  if (!vaultAuto) return nullptr;
  return vaultAuto->Retire();
}

Status Runtime::StopManagerRenewals(const Context& ctx, const RenewalWait& wait) {
  std::vector<std::shared_ptr<WorkspaceChromeOwner>> owners;
  mu.ReadLock();
  for (const std::shared_ptr<Document>& document : documents) {
    if (document && document->chrome) owners.push_back(document->chrome);
  }
  mu.ReadUnlock();
  std::vector<std::shared_ptr<sync::Signal>> stopped;
  for (const auto& owner : owners) {
    if (std::shared_ptr<sync::Signal> done = owner->stopManagerRenewal()) stopped.push_back(std::move(done));
  }
  std::optional<Error> first;
  for (const auto& done : stopped) {
    Status waited = wait ? wait(ctx, *done) : done->Wait(ctx);
    if (!waited && !first) first = waited.error();
  }
  return AsStatus(first);
}

void Runtime::Close() {
  // 1. Automatic unlock stops without waiting; the session lifetime closes.
  retireVaultAuto(false);
  {
    std::shared_ptr<SessionLifetime> lifetime;
    {
      std::lock_guard lock(lifetimeMu);
      lifetime = sessionLifetime;
    }
    if (lifetime) lifetime->Close();
  }
  // 2-3. Once only: mark closed and take what the closes below need.
  mu.Lock();
  if (closed) {
    mu.Unlock();
    return;
  }
  closed = true;
  (void)retireVaultAutoLocked();
  std::vector<std::shared_ptr<RuzOzarPairingExposure>> exposures(ruzOzarExposures.begin(), ruzOzarExposures.end());
  std::vector<std::shared_ptr<Document>> admitted(documents.begin(), documents.end());
  if (devicePurge) devicePurge->cancel();
  std::function<void()> retire_login_writes = std::move(retireLoginWrites);
  retireLoginWrites = nullptr;
  mu.Unlock();
  // 4-7.
  if (retire_login_writes) retire_login_writes();
  for (const auto& document : admitted) document->Revoke();
  CloseLibraryReads();
  for (const auto& exposure : exposures) exposure->Close();
  if (tasks) tasks->Close();
  // 8. The canvas host, when one was installed.
  rdpMu.RLock();
  std::shared_ptr<CanvasHost> canvas = Canvas;
  rdpMu.RUnlock();
  if (canvas) {
    canvas->Close();
    recordCloseError(ErrorOf(canvas->CloseError()));
  }
  // 9-11.
  if (Prompts) Prompts->Close();
  if (Sessions) {
    Sessions->Close();
    recordCloseError(ErrorOf(Sessions->CloseError()));
  }
  if (Terminal) recordCloseError(ErrorOf(Terminal->Close()));
  if (VNC) recordCloseError(ErrorOf(VNC->Close()));
  // The link sessions' tasks read the records and the session manager: none outlives the close.
  link_session_tasks.Close();
  session_end_tasks.Close();
  // 12-13.
  if (custody) recordCloseError(ErrorOf(custody->lockRuzOzarVault(*this)));
  retireVaultAuto(true);
  // 14. Device metadata, then the device authority, under the device install lock.
  std::lock_guard install(deviceInstallMu);
  mu.Lock();
  std::shared_ptr<SyncAccountCustody> metadata = permissionsMetadata;
  std::shared_ptr<DeviceAuthority> authority = device;
  mu.Unlock();
  if (metadata) metadata->closeDeviceMetadata();
  if (authority) authority->retire();
}

Runtime::LibraryReadHold::~LibraryReadHold() {
  if (runtime_ != nullptr) runtime_->EndLibraryRead();
}

std::optional<Runtime::LibraryReadHold> Runtime::BeginLibraryRead() {
  std::lock_guard lock(reads_mu_);
  if (reads_closed_) return std::nullopt;
  ++reads_under_way_;
  return LibraryReadHold(*this);
}

void Runtime::EndLibraryRead() {
  std::lock_guard lock(reads_mu_);
  if (--reads_under_way_ == 0) reads_ended_.notify_all();
}

void Runtime::CloseLibraryReads() {
  std::unique_lock lock(reads_mu_);
  reads_closed_ = true;
  reads_ended_.wait(lock, [this] { return reads_under_way_ == 0; });
}

Status Runtime::admit(const std::shared_ptr<Document>& document) {
  mu.Lock();
  Status result = admitLocked(document);
  mu.Unlock();
  return result;
}

Status Runtime::admitLocked(const std::shared_ptr<Document>& document) {
  // suspended is written under both the background lock and this one, so it reads here alone.
  if (closed || suspended || !document || !document->Current()) return Fail(ErrDocumentAuthorityRevoked());
  for (auto it = documents.begin(); it != documents.end();) {
    it = (*it)->Current() ? std::next(it) : documents.erase(it);
  }
  if (!documents.contains(document) && documents.size() > kMaxAdmittedDocuments - 1) {
    return Fail(ErrDocumentAuthorityRevoked());
  }
  {
    std::lock_guard lock(document->retirementMu);
    if (document->retirementManager && document->retirementManager != Sessions.get()) {
      return Fail(ErrDocumentAuthorityRevoked());
    }
    if (!document->retirementAccess && Sessions) {
      std::weak_ptr<Document> weak = document;
      auto access = Sessions->CaptureRetirementAccess(document->ID, document->Epoch, [weak] {
        auto held = weak.lock();
        return held && held->Current();
      });
      if (!access) return Fail(access.error());
      document->retirementAccess = *access;
      document->retirementManager = Sessions.get();
    }
  }
  documents.insert(document);
  return Ok();
}

bool Runtime::nativeEngineEligible() const {
  rdpMu.RLock();
  bool eligible = native_engine_eligible;
  rdpMu.RUnlock();
  return eligible;
}

void Runtime::SetNativeEngineEligibleForTesting(bool eligible) {
  rdpMu.Lock();
  native_engine_eligible = eligible;
  rdpMu.Unlock();
}

Runtime::RDPStateResult Runtime::RDPState() const {
  rdpMu.RLock();
  RDPStateResult state{rdpEnabled && nativeEngineAdmitted, Canvas};
  rdpMu.RUnlock();
  return state;
}

void Runtime::SetRDPCanvas(std::shared_ptr<CanvasHost> canvas) {
  rdpMu.Lock();
  Canvas = std::move(canvas);
  rdpMu.Unlock();
}

void Runtime::DisableRDP(const std::string& message) {
  // The RDP lock first, never together with the source lock.
  rdpMu.Lock();
  std::shared_ptr<CanvasHost> removed = std::move(Canvas);
  Canvas = nullptr;
  rdpEnabled = false;
  rdpMu.Unlock();

  mu.Lock();
  sessionUnavailable["rdp"] = message;
  sessionUnavailable["stream"] = "KIV Stream unavailable: native engine is missing";
  std::vector<std::shared_ptr<RuzOzarPairingExposure>> exposures(ruzOzarExposures.begin(), ruzOzarExposures.end());
  std::vector<std::shared_ptr<sessionMeta>> native_sessions;
  for (const auto& [id, record] : records) {
    if (record && (record->provider == "rdp" || record->provider == "stream")) native_sessions.push_back(record);
  }
  mu.Unlock();

  for (const auto& exposure : exposures) exposure->Retire();
  for (const auto& record : native_sessions) {
    if (!Sessions || !record->document) continue;
    std::optional<sessions::Snapshot> known = Sessions->Snapshot(record->id);
    if (!known) continue;
    std::weak_ptr<Document> weak = record->document;
    sessions::Owner owner{record->document->ID, record->document->Epoch, [weak] {
                            auto held = weak.lock();
                            return held && held->Current();
                          }};
    (void)Sessions->DisconnectCompleted(record->document->Context(), owner, record->id, known->Generation);
  }
  if (removed) removed->Close();
}

std::vector<std::string> Runtime::SessionUnavailableMessages() {
  rdpMu.RLock();
  const bool admission_required = nativeEngineAdmissionRequired;
  rdpMu.RUnlock();
  std::vector<std::string> out;
  mu.Lock();
  auto text = [&](const char* key) -> std::string {
    auto found = sessionUnavailable.find(key);
    return found == sessionUnavailable.end() ? std::string() : found->second;
  };
  const std::string rdp = text("rdp"), vnc = text("vnc"), stream = text("stream");
  mu.Unlock();
  if (!rdp.empty()) out.push_back(rdp);
  if (!vnc.empty()) out.push_back(vnc);
  if (providers.Configured() && providers.Allows(::kiv::clients::providers::kStream) && (admission_required || !rdp.empty()) &&
      !stream.empty()) {
    out.push_back(stream);
  }
  return out;
}

void Runtime::Revoke(const std::shared_ptr<Document>& document) {
  if (!document) return;
  document->Revoke();
  if (tasks) tasks->CancelDocument(*document);
  if (Focus) Focus->RevokeDocument(document->ID, document->Epoch);
  rdpMu.RLock();
  std::shared_ptr<CanvasHost> canvas = Canvas;
  rdpMu.RUnlock();
  if (canvas) canvas->Revoke(document->ID, document->Epoch);
  if (Prompts) Prompts->Revoke(document->ID, document->Epoch);
  if (Terminal) Terminal->Broker().Revoke(document->ID, document->Epoch);
  if (VNC) VNC->Broker().Revoke(document->ID, document->Epoch);
}

}  // namespace kiv::clients::desktopstate
