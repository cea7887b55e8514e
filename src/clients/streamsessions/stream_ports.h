// How a Stream session's control connection reaches the link: the stream status port of the
// gate's stream endpoint or of the v3 admission client, and the v3 path's secure attention
// request, whose send is committed through the admission's fence.
#pragma once

#include <memory>

#include "clients/ruri/owned.h"
#include "clients/ruzozaradmission/attempt.h"
#include "clients/ruzozaradmission/clientv3.h"
#include "clients/streamsessions/stream_connection.h"

namespace kiv::clients::streamsessions {

// The stream endpoint's status operations as a port; null when the endpoint gave none or a
// member is missing.
std::shared_ptr<StreamStatusPort> StatusPortOf(const std::optional<ruri::StreamStatusFunctions>& functions);
// The v3 admission client as a port; it keeps the client alive.
std::shared_ptr<StreamStatusPort> StatusPortOf(std::shared_ptr<ruzozaradmission::ClientV3> client);

// The admission's request of a secure attention sequence (`request`, the client's) with the
// caller's authorisation of the send run inside the authority's CommitIfCurrent for `binding`
// and the request's context: a fence that is no longer current refuses the send.
StreamSASRequest StreamV3SASRequest(StreamSASRequest request, std::shared_ptr<ruzozaradmission::Authority> authority,
                                    ruzozaradmission::Binding binding);

}  // namespace kiv::clients::streamsessions
