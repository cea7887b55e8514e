// The TLS client of VeNCrypt, over any network connection: TLS 1.2 at least, the server name
// sent and checked, no session cache or tickets, no renegotiation, and the platform's own chain
// verification replaced by the caller's check of the chain the server sent.
//
// Records travel through memory buffers, so the TLS object is touched only in short,
// non-blocking calls under its own lock; waits on the network happen outside it. One reader and
// one writer may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::rfbproxy {

// How a TLS handshake failed, for the caller's classification.
enum class TLSFailure {
  kCertificate,  // the chain check rejected, or verification reported an error
  kAlert,        // the server sent an alert
  kDeadline,     // the context's deadline passed
  kNetwork,      // the connection failed or ended
  kOther,        // anything else
};

struct TLSHandshakeError {
  TLSFailure Kind = TLSFailure::kOther;
};

// The check of the server's chain (DER, leaf first as sent); true accepts. Called once, during
// the handshake, on the handshake's thread.
using ChainCheck = std::function<bool(std::vector<Bytes>& chain_der)>;

struct TLSClientConfig {
  std::string ServerName;
  ChainCheck Check;
};

// Runs the client handshake over inner under ctx. On failure the error carries a
// TLSHandshakeError payload; the inner connection is left to the caller.
Result<std::unique_ptr<p2p::outbound::Conn>> TLSClient(const Context& ctx,
                                                       std::shared_ptr<p2p::outbound::Conn> inner,
                                                       TLSClientConfig config);

}  // namespace kiv::clients::rfbproxy
