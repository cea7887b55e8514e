#include "clients/signin/errors.h"

namespace kiv::clients::signin {

KIV_DEFINE_SENTINEL(ErrSignInAgain, "sign in again")
KIV_DEFINE_SENTINEL(ErrSessionLapsed, "not-signed-in/session-lapsed")
KIV_DEFINE_SENTINEL(ErrTokenProviderUnavailable, "resource token provider unavailable")

}  // namespace kiv::clients::signin
