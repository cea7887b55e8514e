#include "host/streamworker/listener.h"

#include <unistd.h>

#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::host::streamworker {

Status ShadowListenerAlone(const std::vector<machineservice::ListenerRow>& rows, uint32_t pid) {
  if (rows.size() != 1 || pid == 0 || !rows.front().Loopback || rows.front().PID != pid) {
    return Fail(p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kNotReady));
  }
  return Ok();
}

Status CheckShadowListener(uint16_t port) {
  Result<std::vector<machineservice::ListenerRow>> rows = machineservice::listenersObserved(port, nullptr);
  if (!rows) return Fail(rows.error());
  return ShadowListenerAlone(*rows, static_cast<uint32_t>(::getpid()));
}

}  // namespace kiv::host::streamworker
