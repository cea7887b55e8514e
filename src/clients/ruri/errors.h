// The link client's error values. Each is one value with a fixed text; callers compare them by
// identity, through any wrapping.
#pragma once

#include "base/error/error.h"

namespace kiv::clients::ruri {

const Error& ErrUnavailable();           // "ruri unavailable"
const Error& ErrAccessRevoked();         // "ruri access revoked"
const Error& ErrTargetNoLongerShared();  // "ruri target no longer shared"
const Error& ErrPairingStale();          // "ruri pairing stale"
const Error& ErrAuthorityRetired();      // "ruri authority retired"
const Error& ErrEnrollmentNonServing();  // "ruri enrollment non-serving"
const Error& ErrUnsupportedTarget();     // "unsupported authenticated KIV Ruri target"
// "RUZOZAR_DEVICE_PROTECTION_UNAVAILABLE: ruri unavailable": wraps ErrUnavailable, so it is
// also ErrUnavailable.
const Error& ErrDeviceProtectionUnavailable();
const Error& ErrHostFenceBusy();  // "end pending or live sessions before managing access devices"

}  // namespace kiv::clients::ruri
