// The fixed refusals of the maintenance authorization boundary. Callers test for them with
// kiv::Is; a refusal that carries detail wraps one of them.
#pragma once

#include "base/error/error.h"

namespace kiv::host::maintenance {

const Error& HostCoreAuthorizationDenied();    // "host core authorization denied"
const Error& InvalidHostCoreEndpoint();        // "invalid host core endpoint"
const Error& InvalidHostCoreRequest();         // "invalid host core request"
const Error& ChallengeExpired();               // "authorization challenge expired"
const Error& ChallengeConsumed();              // "authorization challenge consumed"
const Error& PeerMismatch();                   // "authorization peer mismatch"
const Error& RequestDigestMismatch();          // "authorization request digest mismatch"
const Error& CompletionMismatch();             // "authorization completion mismatch"
const Error& PathNotProtected();               // "host core path is not protected"
const Error& ChallengeCapacityReached();       // "authorization challenge capacity reached"
const Error& RemoteLocked();                   // "remote authorization is locked"
const Error& RemotePolicyDenied();             // "remote authorization policy denied"
const Error& RemoteStateUnavailable();         // "remote authorization state unavailable"

}  // namespace kiv::host::maintenance
