// The credential store's refusal that callers compare against.
#pragma once

#include "base/error/error.h"

namespace kiv::clients::credentials {

const Error& ErrInvalidCredential();  // "invalid or unavailable credential"

}  // namespace kiv::clients::credentials
