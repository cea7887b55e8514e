#pragma once

// The one refusal every admission check of this host gives, shared by the admission records and
// the stream control channel.

#include "base/error/error.h"

namespace kiv::p2p::ruri {

// "ruri: admission refused"
const Error& ErrAdmissionRefused();

}  // namespace kiv::p2p::ruri
