// The two refusal errors every identity and admission check of the host returns.
#pragma once

#include "base/error/error.h"

namespace kiv::host::machineservice {

// "machine sharing authority refused": the generic refusal.
const Error& ErrAuthorityRefused();
// The generic refusal as a failed status.
Status Refused();
// "Stream security boundary violation".
const Error& ErrStreamSecurityBoundary();
// A boundary refusal: the two joined, boundary first. Is() matches either.
Error BoundaryRefusal();

}  // namespace kiv::host::machineservice

namespace kiv::host::machineservice {
// The stream native protocol violation: ErrStreamSecurityBoundary() joined with
// "Stream native protocol violation", one value for the process.
const Error& ErrStreamNativeProtocolViolation();
}  // namespace kiv::host::machineservice
