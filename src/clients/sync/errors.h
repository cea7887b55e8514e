// The five failure categories of library sync, compared by identity (also through wrapping).
#pragma once

#include "base/error/error.h"

namespace kiv::clients::sync {

const Error& ErrAuthenticationRequired();  // "sync authentication required"
const Error& ErrTransportUnavailable();    // "sync transport unavailable"
const Error& ErrInvalidResponse();         // "invalid sync response or document"
const Error& ErrRevisionConflict();        // "sync revision conflict"
const Error& ErrWriteDenied();             // "sync write denied"

}  // namespace kiv::clients::sync
