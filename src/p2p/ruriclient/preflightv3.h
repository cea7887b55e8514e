// The network part of a v3 unattended preflight's configuration: the outbound policy its
// signalling goes through, and whether only the proxy may carry it.
#pragma once

#include "p2p/outbound/policy.h"

namespace kiv::p2p::ruriclient {

struct ClientPreflightConfigV3 {
  outbound::Policy OutboundPolicy;  // none: the policy from the process environment
  bool StrictProxyOnly = false;
};

}  // namespace kiv::p2p::ruriclient
