#include "host/machineservice/refusal.h"

namespace kiv::host::machineservice {

const Error& ErrAuthorityRefused() {
  static const Error err = Error::New("machine sharing authority refused");
  return err;
}

Status Refused() { return Fail(ErrAuthorityRefused()); }

const Error& ErrStreamSecurityBoundary() {
  static const Error err = Error::New("Stream security boundary violation");
  return err;
}

Error BoundaryRefusal() { return Error::Join({ErrStreamSecurityBoundary(), ErrAuthorityRefused()}); }

}  // namespace kiv::host::machineservice

namespace kiv::host::machineservice {
const Error& ErrStreamNativeProtocolViolation() {
  static const Error err = Error::Join({ErrStreamSecurityBoundary(), Error::New("Stream native protocol violation")});
  return err;
}
}  // namespace kiv::host::machineservice
