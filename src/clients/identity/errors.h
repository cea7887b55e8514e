// The session journal's own errors. The custody's "identity custody unavailable" and the
// journal's "identity purge pending" are the sign-in errors of the same texts (signin/errors.h).
#pragma once

#include "base/error/error.h"

namespace kiv::clients::identity {

const Error& ErrJournalBlocked();        // "identity session journal blocked"
const Error& ErrCustodyStateConflict();  // "identity custody state conflict"

}  // namespace kiv::clients::identity
