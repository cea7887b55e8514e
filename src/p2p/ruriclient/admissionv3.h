// What a v3 admission checks of the expectation it is given before it dials: the lease's
// authorization it will accept and the host's pinned connector key.
#pragma once

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::ruriclient {

// Refused ("ruri: admission refused") unless the session id and attempt id are still empty (the
// admission fills them in), the principal and host id are given, the target is "rdp", "vnc" or
// "stream", the association generation and policy revision are not 0, the connector key is 32
// bytes not all zero whose host id is the expected one, and the second factor matches its policy:
// a host code per session ("host-code", no password generation, no salt) when two factors are
// required, else the unattended password ("unattended-password", a password generation and a
// salt).
Status CheckAdmissionExpectationV3(const session::AuthorizationExpectation& expect, ByteView connector_key);

}  // namespace kiv::p2p::ruriclient
