#include "clients/ruri/endpoint.h"

namespace kiv::clients::ruri {

KIV_DEFINE_SENTINEL(ErrUnavailable, "ruri unavailable")
KIV_DEFINE_SENTINEL(ErrAuthorityRetired, "ruri authority retired")
KIV_DEFINE_SENTINEL(ErrPairingStale, "ruri pairing stale")

}  // namespace kiv::clients::ruri
