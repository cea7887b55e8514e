#include "clients/credentials/errors.h"

namespace kiv::clients::credentials {

KIV_DEFINE_SENTINEL(ErrInvalidCredential, "invalid or unavailable credential")

}  // namespace kiv::clients::credentials
