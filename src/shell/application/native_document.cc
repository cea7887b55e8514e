#include "shell/application/native_document.h"

namespace kiv::shell::application {

KIV_DEFINE_SENTINEL(ErrNativeDocumentInstallationUnavailable, "dravo: original native document installation unavailable")
KIV_DEFINE_SENTINEL(ErrNativeDocumentOperationInProgress, "dravo: original native document operation in progress")

// The types stay incomplete: nothing can make one, so every object met here is absent.
NativeDocumentInstallHandle NativeHandle(const std::shared_ptr<NativeDocumentInstaller>&) { return 0; }
Status Finish(const std::shared_ptr<NativeDocumentInstaller>&) { return Fail(ErrNativeDocumentInstallationUnavailable()); }
void Abort(const std::shared_ptr<NativeDocumentInstaller>&) {}
NativeDocumentSnapshot Snapshot(const std::shared_ptr<NativeDocumentObservation>&) { return NativeDocumentSnapshot{}; }
void Close(const std::shared_ptr<NativeDocumentObservation>&) {}

Result<NativeDocumentInstallation> BeginSingleDocumentInstallation() { return Fail(ErrNativeDocumentInstallationUnavailable()); }

}  // namespace kiv::shell::application
