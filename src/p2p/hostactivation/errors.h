// The shared error values of the host activation store, recognised by identity (kiv::Is), also
// when wrapped.
#pragma once

#include "base/error/error.h"

namespace kiv::p2p::hostactivation {

// "hostactivation: activation state conflict"
const Error& ErrActivationStateConflict();
// "hostactivation: runtime lock held"
const Error& ErrRuntimeLockHeld();

}  // namespace kiv::p2p::hostactivation
