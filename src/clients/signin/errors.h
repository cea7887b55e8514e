// The sign-in errors other components compare against: the account must sign in again before
// any account-scoped resource can be reached.
#pragma once

#include "base/error/error.h"

namespace kiv::clients::signin {

const Error& ErrSignInAgain();                // "sign in again"
const Error& ErrSessionLapsed();              // "not-signed-in/session-lapsed"
const Error& ErrTokenProviderUnavailable();   // "resource token provider unavailable"

}  // namespace kiv::clients::signin
