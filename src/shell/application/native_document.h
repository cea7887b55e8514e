// Native documents: a window may have one native document installed through an installer,
// tracked against a document owner of the publication frontier. This shell's web view offers no
// native document installation: BeginSingleDocumentInstallation always refuses, so no installer,
// handle or observation exists, and the operations below meet only absent objects, with which
// they do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/error/error.h"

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

// No instance is ever made by this shell; each operation takes the object as it may be held,
// absent included.
class NativeDocumentInstaller;
class NativeDocumentObservation;

NativeDocumentInstallHandle NativeHandle(const std::shared_ptr<NativeDocumentInstaller>& installer);
Status Finish(const std::shared_ptr<NativeDocumentInstaller>& installer);
void Abort(const std::shared_ptr<NativeDocumentInstaller>& installer);
NativeDocumentSnapshot Snapshot(const std::shared_ptr<NativeDocumentObservation>& observation);
void Close(const std::shared_ptr<NativeDocumentObservation>& observation);

struct NativeDocumentInstallation {
  std::shared_ptr<NativeDocumentObservation> observation;
  std::shared_ptr<NativeDocumentInstaller> installer;
};
// Always the unavailable error: the web view installs no native document.
Result<NativeDocumentInstallation> BeginSingleDocumentInstallation();

}  // namespace kiv::shell::application
