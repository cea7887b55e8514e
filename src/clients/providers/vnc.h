// The VNC session engine: an opener of RFB connections adapted to the session-engine contract.
//
// The opener yields the RFB remote, which is itself the session's engine handle; closing it
// records the outcome "closed". An opener that fails has closed its own connection; a remote it
// hands back after the context ended is closed here. A failed open is an engine open error whose
// outcome code says why (see VNC::Open).
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/engine/engine.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::providers {

// Connects one RFB remote under the context (which stays the remote's lifetime).
using RFBOpener = std::function<Result<std::shared_ptr<engine::Handle>>(const Context& ctx)>;

struct VNCConfig {
  // Optional: receives "provider.open.return" and "provider.context.current" after each open.
  rfbproxy::Diagnostic Diagnostic;
  // Required; a config without one fails every open with outcome "failed".
  RFBOpener Open;
};

class VNC final : public engine::SessionEngine {
 public:
  explicit VNC(VNCConfig config) : config_(std::move(config)) {}

  // The opener's remote when it returned one and the context has not ended. Otherwise a remote
  // that came back is closed, and the open fails with an engine open error, the
  // first of: an error that is itself an engine open error, unchanged; "cancelled" when the
  // context has ended and the error is not a negotiation refusal; "certificateInvalid",
  // "handshakeExpired" and "authenticationFailed" for those RFB errors; "unavailable" for the
  // RFB errors of encryption, nested TLS, an unsupported authentication and an invalid policy;
  // else "failed". RFB errors are matched by identity through wrapping; an open error only when
  // it is the error itself, not a cause inside it.
  Result<std::shared_ptr<engine::Handle>> Open(const Context& ctx) override;

 private:
  VNCConfig config_;
};

}  // namespace kiv::clients::providers
