// What a Stream session's v3 admission asks of the link, over the link's own components: the
// stream credential attempt, the gate's capture of the host's admission device, the v3 admission
// client, the admission attempt and the loopback native endpoint.
#pragma once

#include <memory>

#include "clients/ruri/collaborators.h"
#include "clients/ruri/gate.h"
#include "clients/streamcredential/attempt.h"
#include "clients/streamcredential/slot.h"
#include "clients/streamsecretpolicy/policy.h"
#include "clients/streamsessions/stream_v3_open.h"

namespace kiv::clients::streamsessions {

struct LinkStreamV3Parts {
  std::shared_ptr<const ruri::Gate> gate;
  std::shared_ptr<ruri::Authority> authority;  // the session's link authority
  ruri::ResolvedRuriPeer peer;
  streamsecretpolicy::Policy* policy = nullptr;  // the Runtime's; outlives the session
  streamcredential::CertificatePolicy certificates;
};

std::unique_ptr<StreamV3Link> NewLinkStreamV3(LinkStreamV3Parts parts);

// The link's credential attempt behind a credential the link made, else null.
std::shared_ptr<streamcredential::ClientAttempt> LinkCredentialAttempt(const std::shared_ptr<StreamV3Credential>& c);

}  // namespace kiv::clients::streamsessions
