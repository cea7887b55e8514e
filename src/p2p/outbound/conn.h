// The connections the outbound dials hand out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::p2p::outbound {

// A connection that can be cut from any thread at any time. Closing it ends the TCP connection
// beneath at once (no TLS closure alert); every later close returns the first one's result.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual Status Close() = 0;
};

struct TCPAddress {
  std::string ip;  // textual address, IPv6 without brackets
  uint16_t port = 0;
};

// A byte-stream connection. Reads and writes block under their context; a context that ends
// during one cuts the connection and the call fails with the context's error. One reader and
// one writer may run at once, from different threads; Close may come from any thread.
class Conn : public Socket {
 public:
  // Up to buf.size() bytes; 0 means the peer ended the stream.
  virtual Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) = 0;
  // All of data, or an error.
  virtual Status Write(const Context& ctx, ByteView data) = 0;
  // The TCP addresses of the connection beneath, when it is a TCP connection.
  virtual std::optional<TCPAddress> LocalAddress() const = 0;
  virtual std::optional<TCPAddress> RemoteAddress() const = 0;
};

// A plain TCP connection to address ("host:port", an IPv6 host in square brackets), with no time
// limit of its own: a host name is resolved first, and a context that ends stops the dial and
// fails it with the context's error. Other failures are the platform's, unchanged (a refused
// connection keeps its error code as a payload).
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address);

}  // namespace kiv::p2p::outbound
