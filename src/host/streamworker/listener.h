// The runtime's proof that the shadow server alone listens for the session: after the library's
// start, the listeners on port 3391 (both families) must be exactly one, on 127.0.0.1, owned by
// this process.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error/error.h"
#include "host/machineservice/listener.h"

namespace kiv::host::streamworker {

inline constexpr uint16_t kShadowListenerPort = 3391;

// STREAM_NOT_READY unless `rows` is exactly one IPv4 loopback listener owned by `pid`.
Status ShadowListenerAlone(const std::vector<machineservice::ListenerRow>& rows, uint32_t pid);

// Reads the listeners of the port and judges them for this process; a failed read is returned
// as it is.
Status CheckShadowListener(uint16_t port = kShadowListenerPort);

}  // namespace kiv::host::streamworker
