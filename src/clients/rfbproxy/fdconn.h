// A network connection over a connected stream socket's descriptor (a TCP socket, one end of a
// socketpair). Reads and writes wait with poll beside the context's stop descriptor; a context
// that ends during one cuts the connection and the call fails with the context's error. Close
// cuts it from any thread (shutdown wakes every wait); the descriptor itself is closed when the
// connection goes. Writes never raise SIGPIPE.
#pragma once

#include <memory>

#include "p2p/outbound/conn.h"

namespace kiv::clients::rfbproxy {

// Takes ownership of fd.
std::unique_ptr<p2p::outbound::Conn> NewFdConn(int fd);

// A TCP connection to a numeric address, under ctx (its end stops the dial with its error).
Result<std::unique_ptr<p2p::outbound::Conn>> DialNumeric(const Context& ctx, const p2p::outbound::TCPAddress& address);

}  // namespace kiv::clients::rfbproxy
