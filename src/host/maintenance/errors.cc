#include "host/maintenance/errors.h"

namespace kiv::host::maintenance {

KIV_DEFINE_SENTINEL(HostCoreAuthorizationDenied, "host core authorization denied")
KIV_DEFINE_SENTINEL(InvalidHostCoreEndpoint, "invalid host core endpoint")
KIV_DEFINE_SENTINEL(InvalidHostCoreRequest, "invalid host core request")
KIV_DEFINE_SENTINEL(ChallengeExpired, "authorization challenge expired")
KIV_DEFINE_SENTINEL(ChallengeConsumed, "authorization challenge consumed")
KIV_DEFINE_SENTINEL(PeerMismatch, "authorization peer mismatch")
KIV_DEFINE_SENTINEL(RequestDigestMismatch, "authorization request digest mismatch")
KIV_DEFINE_SENTINEL(CompletionMismatch, "authorization completion mismatch")
KIV_DEFINE_SENTINEL(PathNotProtected, "host core path is not protected")
KIV_DEFINE_SENTINEL(ChallengeCapacityReached, "authorization challenge capacity reached")
KIV_DEFINE_SENTINEL(RemoteLocked, "remote authorization is locked")
KIV_DEFINE_SENTINEL(RemotePolicyDenied, "remote authorization policy denied")
KIV_DEFINE_SENTINEL(RemoteStateUnavailable, "remote authorization state unavailable")

}  // namespace kiv::host::maintenance
