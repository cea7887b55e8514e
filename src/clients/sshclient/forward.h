// TCP port forwarding on a connected client: local and dynamic forwards listen on this machine
// (dynamic ones speak SOCKS5: no authentication, CONNECT only), remote ones on the SSH server.
// Each tunnel keeps 32 connection slots; a connection beyond them is closed at once. Either side
// of a forwarded connection may end its sending side first: that end is passed on and the other
// side's bytes still flow (a client's request still gets its reply, a far end's greeting still
// gets the client's answer). The connection ends whole, both sides closed and its slot freed,
// once both sides have ended their streams, or once it is half-closed and no byte has moved on
// it for kHalfClosedIdle on the tunnel's clock, counted from the last byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/sshclient/sshclient.h"

namespace kiv::clients::sshclient {

inline constexpr int kTunnelSlots = 32;
inline constexpr Duration kHalfClosedIdle = std::chrono::seconds(10);

namespace internal {
struct TunnelState;
// Tests: run before each forwarded connection's task is started; it may throw, as a start that
// gets no thread does. Null (the default) runs nothing.
using TaskStartHook = void (*)();
void SetTaskStartHookForTesting(TaskStartHook hook);
}  // namespace internal

class Tunnel {
 public:
  explicit Tunnel(std::shared_ptr<internal::TunnelState> state);
  ~Tunnel();
  // The listener's address ("127.0.0.1:port", "[::1]:port"); for a remote forward on port 0, the
  // port the server bound.
  std::string Addr() const;
  Status Close();

 private:
  std::shared_ptr<internal::TunnelState> state_;
};

// A SOCKS5 target: host (bracket-free) and port.
struct SocksTarget {
  std::string Host;
  int Port = 0;
};
// Reads a SOCKS5 greeting and CONNECT request from the stream, answering the method choice
// (05 00, or 05 FF when "no authentication" is not offered). Anything but version 5, CONNECT and
// address types 1, 3 and 4 fails without a reply; port 0 fails. Failures are ErrInvalidConfig or
// the stream's error.
Result<SocksTarget> ReadSocksTarget(const Context& ctx, Reader& in, Writer& out);

}  // namespace kiv::clients::sshclient
