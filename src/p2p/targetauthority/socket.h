// Loopback TCP for the target authority: a listener, a dial and reads and writes whose waits end
// with their context (its deadline included).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"

namespace kiv::p2p::targetauthority::internal {

struct Listener {
  durable::UniqueFd fd;
  std::string endpoint;  // "127.0.0.1:<port>"
};
// Listens on 127.0.0.1 at a port the system picks.
Result<Listener> ListenLoopback();

// The next connection, or none once `wake` (an eventfd) is readable; a failed accept is an error.
Result<durable::UniqueFd> Accept(int listener, int wake);

// Connects to "<IPv4 address>:<port>".
Result<durable::UniqueFd> Dial(const Context& ctx, std::string_view endpoint);

Status WriteAll(const Context& ctx, int fd, std::string_view data);
// Some bytes; 0 at the end of the stream.
Result<std::size_t> ReadSome(const Context& ctx, int fd, std::span<char> buf);

// One line (its newline removed) from fd, `pending` holding what was read past it; a line
// longer than max is refused, as is a stream that ends before the newline.
Result<std::string> ReadLine(const Context& ctx, int fd, std::string& pending, std::size_t max);

// Ends both directions of the connection, waking its waits, without closing the descriptor.
void Shutdown(int fd);

}  // namespace kiv::p2p::targetauthority::internal
