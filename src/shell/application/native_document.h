// Native documents: a window may have one native document installed through an installer,
// tracked against a document owner of the publication frontier. This shell's web view offers no
// native document installation: BeginSingleDocumentInstallation always refuses, so at run time no
// installer, handle or observation exists and the operations below meet only absent objects, with
// which they do nothing. The handle table and the records are those that a platform installing
// native documents fills through the native side's entry points at the end. WebKitGTK is not such
// a platform: the program holds only the view and its navigations, with no object of its own for
// a document in it, no report of one's references being let go and no clean-up to notify; a
// document's own objects are reachable only from a web-process extension, a module the web
// process loads, which this statically linked build does not make.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error/error.h"
#include "shell/nativepublication/nativepublication.h"

namespace kiv::shell::application {

const Error& ErrNativeDocumentInstallationUnavailable();  // "dravo: original native document installation unavailable"
const Error& ErrNativeDocumentOperationInProgress();      // "dravo: original native document operation in progress"

using NativeDocumentInstallHandle = uint64_t;

struct NativeDocumentSnapshot {
  uint64_t SourceGeneration = 0;
  bool Installed = false;
  bool Committed = false;
  bool AcquisitionClosed = false;
  bool LocalRequestsSettled = false;
  bool NativeTaskProtocolSettled = false;
  bool FrameworkReferencesSettled = false;
  bool NativeRetentionKnown = false;
  bool Known = false;
  bool Supported = false;
  uint64_t Callbacks = 0;
  bool operator==(const NativeDocumentSnapshot&) const = default;
};

// The native side of an installed document, as the platform binds it; told to clean up once the
// document is closed, within the limit given.
class NativeDocumentBinding {
 public:
  virtual ~NativeDocumentBinding() = default;
  virtual void CleanupNotification(std::chrono::milliseconds limit) = 0;
};
inline constexpr std::chrono::milliseconds kNativeDocumentCleanupLimit{5000};

// One installed document. The fields after nativeBinding are guarded by the native-document lock.
struct nativeDocumentRecord {
  std::shared_ptr<nativepublication::DocumentOwner> parent;
  std::shared_ptr<NativeDocumentBinding> nativeBinding;
  bool constructionRetryPending = false;
  bool installFrame = false;
  uint64_t association = 0;
  bool installed = false, committed = false, closed = false, unknown = false;
  uint64_t callbacks = 0;
  bool referencesReleased = false;
};

class NativeDocumentInstaller;

// One installation in the handle table under its serial; the native side sets busy, completed
// and success under the native-document lock.
struct nativeDocumentHandle {
  std::shared_ptr<nativeDocumentRecord> document;
  const NativeDocumentInstaller* installer = nullptr;
  bool busy = false, completed = false, success = false, abort = false;
};

class NativeDocumentInstaller {
 public:
  NativeDocumentInstaller(std::shared_ptr<nativeDocumentHandle> handle, uint64_t serial)
      : self(this), record(std::move(handle)), serial(serial) {}
  NativeDocumentInstaller(const NativeDocumentInstaller&) = delete;
  NativeDocumentInstaller& operator=(const NativeDocumentInstaller&) = delete;
  bool valid() const { return self == this; }
  const NativeDocumentInstaller* self;
  std::shared_ptr<nativeDocumentHandle> record;
  uint64_t serial;
};

class NativeDocumentObservation {
 public:
  explicit NativeDocumentObservation(std::shared_ptr<nativeDocumentRecord> document) : record(std::move(document)) {}
  std::shared_ptr<nativeDocumentRecord> record;
};

struct NativeDocumentInstallation {
  std::shared_ptr<NativeDocumentObservation> observation;
  std::shared_ptr<NativeDocumentInstaller> installer;
};

// Always the unavailable error: the web view installs no native document.
Result<NativeDocumentInstallation> BeginSingleDocumentInstallation();

// The installer's serial while the table maps it to the installer's handle and the handle is not
// aborted; 0 otherwise (also for an absent or invalid installer).
NativeDocumentInstallHandle NativeHandle(const std::shared_ptr<NativeDocumentInstaller>& installer);
// The table's handle for the serial, when whether it has an installer matches `with_installer`.
std::shared_ptr<nativeDocumentHandle> lookupNativeDocumentHandle(uint64_t serial, bool with_installer);
// Takes a completed installation out of the table: its record becomes installed on success; a
// failed one is closed, its state unknown. ErrNativeDocumentOperationInProgress() while the native
// side is busy; ErrNativeDocumentInstallationUnavailable() for an absent, invalid, stale, aborted or
// unfinished installation.
Status Finish(const std::shared_ptr<NativeDocumentInstaller>& installer);
// Gives the installation up: the record is closed and unknown, the table entry goes at once unless
// the native side is busy (its end then takes it), and the document owner is closed.
void Abort(const std::shared_ptr<NativeDocumentInstaller>& installer);
// The record's state with the settlement answers of the owner's inventory (only once closed); all
// zero for an absent observation or a record no longer live.
NativeDocumentSnapshot Snapshot(const std::shared_ptr<NativeDocumentObservation>& observation);
// Closes the document owner and the record; the first close starts one cleanup task, which
// notifies the native side and then clears the pending mark.
void Close(const std::shared_ptr<NativeDocumentObservation>& observation);
// The platform's cleanup notification of a closed document: its binding's; nothing without one.
void nativeDocumentCleanupNotification(nativeDocumentRecord& record, std::chrono::milliseconds limit);

// The native side's entry points. Enters a new live record and a handle for it under a fresh
// serial, and gives the installer and the observation of it.
NativeDocumentInstallation EnterNativeDocumentInstallation(std::shared_ptr<nativepublication::DocumentOwner> parent,
                                                           std::shared_ptr<NativeDocumentBinding> binding, uint64_t association);
// Runs `change` on the handle under the native-document lock; when it leaves an aborted handle no
// longer busy, the handle's table entry goes.
void UpdateNativeDocumentHandle(const std::shared_ptr<nativeDocumentHandle>& handle, const std::function<void(nativeDocumentHandle&)>& change);
// Entries of the handle table.
size_t NativeDocumentHandleCount();
// Whether the record's cleanup task is still pending.
bool NativeDocumentCleanupPending(const nativeDocumentRecord& record);

}  // namespace kiv::shell::application
