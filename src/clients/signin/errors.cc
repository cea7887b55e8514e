#include "clients/signin/errors.h"

#include "clients/vault/dpapiblob/dpapiblob.h"

namespace kiv::clients::signin {

KIV_DEFINE_SENTINEL(ErrSignInAgain, "sign in again")
KIV_DEFINE_SENTINEL(ErrSessionLapsed, "not-signed-in/session-lapsed")
KIV_DEFINE_SENTINEL(ErrTokenProviderUnavailable, "resource token provider unavailable")

KIV_DEFINE_SENTINEL(ErrAttemptCancelled, "identity attempt cancelled")
KIV_DEFINE_SENTINEL(ErrAttemptTimedOut, "identity attempt timed out")
KIV_DEFINE_SENTINEL(ErrInvalidIDToken, "invalid ID token")
KIV_DEFINE_SENTINEL(ErrProviderUnavailable, "identity provider temporarily unavailable")
KIV_DEFINE_SENTINEL(ErrSignInInProgress, "conflict/sign-in-in-progress")
// The same error as the sealed files' below, so either compares as this one.
const Error& ErrCustodyUnavailable() { return vault::dpapiblob::ErrCustodyUnavailable(); }
KIV_DEFINE_SENTINEL(ErrRecoveryRequired, "identity recovery required")
KIV_DEFINE_SENTINEL(ErrContractUnavailable, "identity contract unavailable")
KIV_DEFINE_SENTINEL(ErrPurgePending, "identity purge pending")

KIV_DEFINE_SENTINEL(ErrRequiredScope, "sign-in: backend scope not granted")

}  // namespace kiv::clients::signin
