#include "clients/ruri/errors.h"

namespace kiv::clients::ruri {

KIV_DEFINE_SENTINEL(ErrUnavailable, "ruri unavailable")
KIV_DEFINE_SENTINEL(ErrAccessRevoked, "ruri access revoked")
KIV_DEFINE_SENTINEL(ErrTargetNoLongerShared, "ruri target no longer shared")
KIV_DEFINE_SENTINEL(ErrPairingStale, "ruri pairing stale")
KIV_DEFINE_SENTINEL(ErrAuthorityRetired, "ruri authority retired")
KIV_DEFINE_SENTINEL(ErrEnrollmentNonServing, "ruri enrollment non-serving")
KIV_DEFINE_SENTINEL(ErrUnsupportedTarget, "unsupported authenticated KIV Ruri target")
KIV_DEFINE_SENTINEL(ErrHostFenceBusy, "end pending or live sessions before managing access devices")

const Error& ErrDeviceProtectionUnavailable() {
  static const Error err = Error::Wrap("RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ", ErrUnavailable());
  return err;
}

}  // namespace kiv::clients::ruri
