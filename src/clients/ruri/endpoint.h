// The owned protocol endpoint of a link session, as the client's protocol engines use it: the
// endpoint's session authority (Commit), the loopback address its local listener accepts the
// session's TCP connection on, its end, and the protocol tag of the resolved peer. The link
// client implements it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/ruri/errors.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::ruri {

class OwnedProtocolEndpoint {
 public:
  virtual ~OwnedProtocolEndpoint() = default;
  // Runs action under the link session authority's commit and the host's fence for the peer:
  // "ruri unavailable" without an action or context, "ruri authority retired" once the endpoint
  // is dead or either context has ended, "ruri pairing stale" when the peer no longer matches
  // the host pin; otherwise the action's error.
  virtual Status Commit(const Context& ctx, const std::function<Status()>& action) = 0;
  // The loopback address of the link's local listener; the zero address (empty ip, port 0) once
  // the endpoint is dead.
  virtual p2p::outbound::TCPAddress DialAddress() = 0;
  // Fired when the endpoint is killed.
  virtual std::shared_ptr<const sync::Signal> Done() = 0;
  // The protocol tag of the resolved peer ("vnc", "rdp", "stream").
  virtual std::string Protocol() = 0;
};

}  // namespace kiv::clients::ruri
