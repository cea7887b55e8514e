#include "shell/application/native_document.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/webview/ledger.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrNativeDocumentInstallationUnavailable, "dravo: original native document installation unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentOperationInProgress, "dravo: original native document operation in progress")

namespace {

// The native-document lock with the handle table and the record set it guards.
struct NativeDocumentTables {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<nativeDocumentHandle>> handles;
  size_t handle_count = 0;
  uint64_t last_serial = 0;
  std::set<const nativeDocumentRecord*> records;
};

NativeDocumentTables& Tables() {
  static NativeDocumentTables* tables = new NativeDocumentTables();
  return *tables;
}

// Removes the serial's entry when it still maps to the handle. Under the lock.
void RemoveEntry(NativeDocumentTables& t, uint64_t serial, const std::shared_ptr<nativeDocumentHandle>& handle) {
  auto it = t.handles.find(serial);
  if (it == t.handles.end() || it->second != handle) return;
  t.handles.erase(it);
  --t.handle_count;
}

std::unique_ptr<nativepublication::Change> BeginThrough(const std::shared_ptr<nativeDocumentRecord>& record) {
  if (record == nullptr || record->parent == nullptr) return nullptr;
  return record->parent->Begin();
}

}  // namespace

Result<NativeDocumentInstallation> BeginSingleDocumentInstallation() { return Fail(ErrNativeDocumentInstallationUnavailable()); }

NativeDocumentInstallHandle NativeHandle(const std::shared_ptr<NativeDocumentInstaller>& installer) {
  if (installer == nullptr || !installer->valid() || installer->record == nullptr) return 0;
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.handles.find(installer->serial);
  if (it == t.handles.end() || it->second != installer->record || installer->record->abort) return 0;
  return installer->serial;
}

std::shared_ptr<nativeDocumentHandle> lookupNativeDocumentHandle(uint64_t serial, bool with_installer) {
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.handles.find(serial);
  if (it == t.handles.end() || (it->second->installer != nullptr) != with_installer) return nullptr;
  return it->second;
}

Status Finish(const std::shared_ptr<NativeDocumentInstaller>& installer) {
  if (installer == nullptr || !installer->valid() || installer->record == nullptr) return Fail(ErrNativeDocumentInstallationUnavailable());
  const std::shared_ptr<nativeDocumentHandle>& handle = installer->record;
  std::unique_ptr<nativepublication::Change> change = BeginThrough(handle->document);
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.handles.find(installer->serial);
  if (it != t.handles.end() && it->second == handle && !handle->abort) {
    if (handle->busy) return Fail(ErrNativeDocumentOperationInProgress());
    if (handle->completed) {
      RemoveEntry(t, installer->serial, handle);
      nativeDocumentRecord* record = handle->document.get();
      if (record != nullptr) {
        if (handle->success && !record->closed) {
          record->installed = true;
          return Ok();
        }
        record->closed = true;
        record->unknown = true;
      }
    }
  }
  return Fail(ErrNativeDocumentInstallationUnavailable());
}

void Abort(const std::shared_ptr<NativeDocumentInstaller>& installer) {
  if (installer == nullptr || !installer->valid() || installer->record == nullptr) return;
  const std::shared_ptr<nativeDocumentHandle>& handle = installer->record;
  if (lookupNativeDocumentHandle(installer->serial, true) != handle) return;
  std::unique_ptr<nativepublication::Change> change = BeginThrough(handle->document);
  bool aborted = false;
  {
    NativeDocumentTables& t = Tables();
    std::lock_guard lock(t.mu);
    auto it = t.handles.find(installer->serial);
    if (it != t.handles.end() && it->second == handle && handle->installer == installer.get() && !handle->abort) {
      handle->abort = true;
      if (handle->document != nullptr) {
        handle->document->closed = true;
        handle->document->unknown = true;
      }
      if (!handle->busy) RemoveEntry(t, installer->serial, handle);
      aborted = true;
    }
  }
  if (aborted && handle->document != nullptr && handle->document->parent != nullptr) handle->document->parent->Close();
}

NativeDocumentSnapshot Snapshot(const std::shared_ptr<NativeDocumentObservation>& observation) {
  if (observation == nullptr || observation->record == nullptr) return NativeDocumentSnapshot{};
  const nativeDocumentRecord& record = *observation->record;
  webview::NativeDocumentInventory inventory = webview::OriginalNativeDocumentInventory(record.parent);
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  if (t.records.count(&record) == 0) return NativeDocumentSnapshot{};
  NativeDocumentSnapshot s;
  s.SourceGeneration = record.association;
  s.Installed = record.installed;
  s.Committed = record.committed;
  s.AcquisitionClosed = record.closed;
  s.Callbacks = record.callbacks;
  s.LocalRequestsSettled = record.closed && inventory.LocalRequestsSettled;
  s.NativeTaskProtocolSettled = record.closed && inventory.NativeTaskProtocolSettled;
  s.FrameworkReferencesSettled =
      record.closed && !record.unknown && record.referencesReleased && record.callbacks == 0 && inventory.FrameworkReferencesSettled;
  return s;
}

void Close(const std::shared_ptr<NativeDocumentObservation>& observation) {
  if (observation == nullptr || observation->record == nullptr) return;
  std::shared_ptr<nativeDocumentRecord> record = observation->record;
  if (record->parent != nullptr) record->parent->Close();
  std::unique_ptr<nativepublication::Change> change = BeginThrough(record);
  bool start = false;
  {
    NativeDocumentTables& t = Tables();
    std::lock_guard lock(t.mu);
    record->closed = true;
    if (!record->constructionRetryPending) {
      record->constructionRetryPending = true;
      start = true;
    }
  }
  if (start) {
    std::thread([record] {
      nativeDocumentCleanupNotification(*record, kNativeDocumentCleanupLimit);
      NativeDocumentTables& t = Tables();
      std::lock_guard lock(t.mu);
      record->constructionRetryPending = false;
    }).detach();
  }
}

void nativeDocumentCleanupNotification(nativeDocumentRecord& record, std::chrono::milliseconds limit) {
  if (record.nativeBinding != nullptr) record.nativeBinding->CleanupNotification(limit);
}

NativeDocumentInstallation EnterNativeDocumentInstallation(std::shared_ptr<nativepublication::DocumentOwner> parent,
                                                           std::shared_ptr<NativeDocumentBinding> binding, uint64_t association) {
  NativeDocumentTables& t = Tables();
  std::shared_ptr<nativeDocumentRecord> record(new nativeDocumentRecord(), [](nativeDocumentRecord* r) {
    {
      NativeDocumentTables& tables = Tables();
      std::lock_guard lock(tables.mu);
      tables.records.erase(r);
    }
    delete r;
  });
  record->parent = std::move(parent);
  record->nativeBinding = std::move(binding);
  record->association = association;
  auto handle = std::make_shared<nativeDocumentHandle>();
  handle->document = record;
  std::lock_guard lock(t.mu);
  uint64_t serial = ++t.last_serial;
  auto installer = std::make_shared<NativeDocumentInstaller>(handle, serial);
  handle->installer = installer.get();
  t.handles[serial] = handle;
  ++t.handle_count;
  t.records.insert(record.get());
  return NativeDocumentInstallation{std::make_shared<NativeDocumentObservation>(record), installer};
}

void UpdateNativeDocumentHandle(const std::shared_ptr<nativeDocumentHandle>& handle, const std::function<void(nativeDocumentHandle&)>& change) {
  if (handle == nullptr) return;
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  change(*handle);
  if (handle->abort && !handle->busy) {
    for (auto it = t.handles.begin(); it != t.handles.end(); ++it) {
      if (it->second != handle) continue;
      t.handles.erase(it);
      --t.handle_count;
      break;
    }
  }
}

size_t NativeDocumentHandleCount() {
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  return t.handle_count;
}

bool NativeDocumentCleanupPending(const nativeDocumentRecord& record) {
  NativeDocumentTables& t = Tables();
  std::lock_guard lock(t.mu);
  return record.constructionRetryPending;
}

}  // namespace kiv::shell::application
