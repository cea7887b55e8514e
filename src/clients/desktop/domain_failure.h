// The failure record the page receives for a command error after admission.
#pragma once

#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/reply.h"

namespace kiv::clients::desktop {

using contract::desktopconnectv2::DesktopDomainFailure;

// A stream-credential outcome as ("unavailable", its code); else the first row of the fixed table
// the error matches (it or an error it wraps has the row's text); else a profile-delete
// refusal's code by its stage; else ("internal", "CLIENT_OPERATION_FAILED"). No text of the
// error itself reaches the record.
DesktopDomainFailure domainFailure(const Error& err);

}  // namespace kiv::clients::desktop
