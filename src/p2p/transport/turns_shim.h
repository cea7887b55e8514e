// The TURN-over-TLS shim: a loopback TCP listener that the ICE agent takes for a TURN-over-TCP
// server. The first connection it accepts from a live socket of this process (the ICE agent's:
// the kernel names the socket that connected, and this process holds it) is joined to the relay's
// TLS stream, dialled then through the stack's stream dialer; bytes pass unchanged both ways, so
// the ICE agent speaks TURN over TLS without any TLS of its own. A connection from any other
// process, of whatever account, is closed at once and leaves the place free. One shim serves one
// relay and one connection.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/transport/stack.h"

namespace kiv::p2p::transport::stack {

class TurnsShim {
 public:
  // Listens on 127.0.0.1 (an ephemeral port); relay is the "host:port" the dialer is asked for.
  static Result<std::unique_ptr<TurnsShim>> Start(StreamDialer dialer, std::string relay,
                                                  std::function<void(LogLevel, std::string_view)> log);
  ~TurnsShim();
  std::uint16_t port() const { return port_; }
  // Ends the listener and the joined connection; waits for the shim's threads.
  void Stop();

 private:
  TurnsShim() = default;
  void Serve();
  // The first connection from a socket of this process, or -1 once stopping.
  int AcceptOwn();
  // Whether the accepted `fd`, from `peer`, is a live connection from a socket of this process.
  bool OwnConnection(int fd, const sockaddr_in& peer);
  void Pump(int fd, outbound::Conn* conn);
  StreamDialer dialer_;
  std::string relay_;
  std::function<void(LogLevel, std::string_view)> log_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once stopping
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::unique_ptr<outbound::Conn> conn_;  // guarded by mu_
  int peer_fd_ = -1;                      // guarded by mu_
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kiv::p2p::transport::stack
