#include "clients/sync/errors.h"

namespace kiv::clients::sync {

KIV_DEFINE_SENTINEL(ErrAuthenticationRequired, "sync authentication required")
KIV_DEFINE_SENTINEL(ErrTransportUnavailable, "sync transport unavailable")
KIV_DEFINE_SENTINEL(ErrInvalidResponse, "invalid sync response or document")
KIV_DEFINE_SENTINEL(ErrRevisionConflict, "sync revision conflict")
KIV_DEFINE_SENTINEL(ErrWriteDenied, "sync write denied")

}  // namespace kiv::clients::sync
