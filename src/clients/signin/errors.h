// The sign-in errors other components compare against. The identity runtime's values are
// returned by the sign-in provider and its callers with these exact texts, compared by identity
// (wrapping allowed).
#pragma once

#include "base/error/error.h"

namespace kiv::clients::signin {

const Error& ErrSignInAgain();                // "sign in again"
const Error& ErrSessionLapsed();              // "not-signed-in/session-lapsed"
const Error& ErrTokenProviderUnavailable();   // "resource token provider unavailable"

const Error& ErrAttemptCancelled();           // "identity attempt cancelled"
const Error& ErrAttemptTimedOut();            // "identity attempt timed out"
const Error& ErrInvalidIDToken();             // "invalid ID token"
const Error& ErrProviderUnavailable();        // "identity provider temporarily unavailable"
const Error& ErrSignInInProgress();           // "conflict/sign-in-in-progress"
const Error& ErrCustodyUnavailable();         // "identity custody unavailable"
const Error& ErrRecoveryRequired();           // "identity recovery required"
const Error& ErrContractUnavailable();        // "identity contract unavailable"
const Error& ErrPurgePending();               // "identity purge pending"

// The provider's own: the backend scope was declined or not granted. It never leaves the
// provider; the failure classification turns it into ErrSessionLapsed.
const Error& ErrRequiredScope();              // "sign-in: backend scope not granted"

}  // namespace kiv::clients::signin
