// The WebSocket connection the signalling client speaks over, and its direct dial on Beast.
//
// A connection runs its socket on an I/O thread of its own; every call waits on the caller's
// Context, and when that context ends first the socket is cut and the call fails with the
// context's error (the connection is then over). No Asio timer is used: time-outs are timers of
// the Context's Clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/signal/owner.h"

namespace kiv::p2p::signal {

// WebSocket close statuses the signalling client sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInternalError = 1011;

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The largest message Read accepts; a longer one fails the read and ends the connection.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // One whole message, text or binary alike. One reader at a time.
  virtual Result<std::string> Read(const Context& ctx) = 0;
  // One text message. Writers from several threads are serialised.
  virtual Status Write(const Context& ctx, std::string_view text) = 0;
  // Sends a close with the status and reason and waits (boundedly) for the peer's; a close while
  // a write is stuck, or that the peer does not answer in time, cuts the socket instead.
  virtual Status Close(std::uint16_t status, std::string_view reason) = 0;
};

// How the signalling client reaches the service's WebSocket: the dial hands the raw socket to
// `adopt` (when given) the moment the socket exists, and fails with the cancellation error when
// the adopter refuses it.
using WebSocketDialer = std::function<Result<std::unique_ptr<WebSocketConn>>(
    const Context& ctx, std::string_view url, const Adopter* adopt)>;

// "websocket: read: message too big": a message over the read limit (the connection is cut).
const Error& ErrMessageTooBig();
// "signal: cleartext signalling refused off loopback": a ws:// URL whose host is not loopback.
const Error& ErrCleartextRefused();
// "signal: invalid signalling URL": not a ws:// or wss:// URL with a host.
const Error& ErrInvalidURL();

struct DirectDialOptions {
  // PEM certificates trusted beside the system's default roots for wss:// (may be empty).
  std::string extra_roots_pem;
  // Bounds the TCP connect, the TLS handshake and the WebSocket upgrade together.
  Duration handshake_timeout = std::chrono::seconds(10);
  // How long Close waits for the peer's close before it cuts the socket.
  Duration close_timeout = std::chrono::seconds(5);
};

// A direct dial (no proxy): wss:// with TLS 1.2 at least, the host's name checked against the
// certificate and sent as SNI; ws:// only to a loopback host.
WebSocketDialer DirectDialer(DirectDialOptions options = {});

// True for "localhost" (one trailing dot dropped, any case) and loopback IP addresses.
bool IsLoopbackHost(std::string_view host);

}  // namespace kiv::p2p::signal
