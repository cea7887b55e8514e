// The coded refusal of a check, the hooks of one sharing attempt and the controller's view of one
// connector record, under the host manager's names. The records themselves live beside the
// preview wire (host/preview/checkerror.h), so the machine front end shares the very same ones.
#pragma once

#include "host/preview/checkerror.h"

namespace kiv::host::hostmanager {

using preview::CheckCode;
using preview::CheckError;
using preview::DeviceCommandHandler;
using preview::ErrCleanupFailed;
using preview::FindCheckError;
using preview::NewCheckError;
using preview::PreviewEvent;
using preview::PreviewPaths;
using preview::PreviewRuntime;

}  // namespace kiv::host::hostmanager
