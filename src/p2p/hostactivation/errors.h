// The shared error values of the host activation store, recognised by identity (kiv::Is), also
// when wrapped.
#pragma once

#include "base/error/error.h"

namespace kiv::p2p::hostactivation {

// "hostactivation: activation state conflict"
const Error& ErrActivationStateConflict();
// "hostactivation: runtime lock held"
const Error& ErrRuntimeLockHeld();
// "activation-repair-pending": the stored activation waits for the operator's repair. The host's
// serving loop does not retry a host-channel dial that fails with it, bare or wrapped.
const Error& ErrActivationRepairPending();

}  // namespace kiv::p2p::hostactivation
