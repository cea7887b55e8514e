// The client's loopback endpoint: the address it serves a host on when the caller names none, the
// loopback test for an address the caller names, and a TCP listener whose Close unblocks a
// pending Accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/bridge/conn.h"

namespace kiv::p2p::ruriclient {

// 127.77.a.b, with a and b the first two bytes of the SHA-256 digest of the host id; 0.0 becomes
// 0.1 and 255.255 becomes 255.254.
std::string LoopbackEndpoint(std::string_view host_id);

// True for a literal IPv4 address in 127/8 or the IPv6 address ::1.
bool IsLoopbackIP(std::string_view host);

// "host:port", the host bracketed when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// True when the peer of the connected socket `fd` is a socket of this process's effective uid.
bool PeerIsSameUser(int fd);

class LoopbackListener {
 public:
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Listens on a literal IP address and port (0 picks a free one).
  static Result<std::unique_ptr<LoopbackListener>> Listen(std::string_view host, int port);

  // The next connection; after Close, or when Close ends a pending call, ErrNetClosed.
  Result<std::shared_ptr<bridge::TCPConn>> Accept();
  Status Close();

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  LoopbackListener(int fd, std::string host, int port);
  const int fd_;
  const std::string host_;
  const int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace kiv::p2p::ruriclient
