// Test support: a scripted RFB server for the faults real servers never make. It plays a fixed
// script (bytes to send, byte counts to read) on one connection, from a thread of its own, then
// keeps reading until the client closes; Received() gives every byte the client sent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "clients/rfbproxy/fdconn.h"
#include "p2p/outbound/conn.h"

namespace kiv::clients::rfbproxy::testing {

class ScriptedServer {
 public:
  ScriptedServer() = default;
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  // Sends bytes.
  ScriptedServer& Send(ByteView bytes) {
    steps_.push_back({Bytes(bytes.begin(), bytes.end()), 0, false});
    return *this;
  }
  // Reads n bytes from the client before going on.
  ScriptedServer& Read(std::size_t n) {
    steps_.push_back({{}, n, false});
    return *this;
  }
  // Stops answering: reads (and keeps) whatever comes until the client closes.
  ScriptedServer& Stall() {
    steps_.push_back({{}, 0, true});
    return *this;
  }
  // Ends the stream toward the client (it sees end of stream) and keeps reading.
  ScriptedServer& CloseWrite() {
    steps_.push_back({{}, 0, false, true});
    return *this;
  }

  // Lets go of the connection at once, whatever the client sent that is still unread: the
  // client's next read or write meets a reset, as from a peer that closed mid-stream.
  ScriptedServer& Hangup() {
    steps_.push_back({{}, 0, false, false, true});
    return *this;
  }

  // Plays the script on one end of a socketpair; the other end is the client's connection.
  std::unique_ptr<p2p::outbound::Conn> Start() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    fd_ = fds[0];
    thread_ = std::thread([this] { Play(); });
    return NewFdConn(fds[1]);
  }

  // Plays the script on the first connection accepted on 127.0.0.1 (a free port).
  p2p::outbound::TCPAddress Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
      return {};
    }
    thread_ = std::thread([this] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        fd_ = fd;
      }
      Play();
    });
    return {"127.0.0.1", ntohs(in.sin_port)};
  }

  // Everything the client sent, once it has closed the connection.
  Bytes Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // Whether the client sent more than `n` bytes in all (a look while it runs).
  std::size_t ReceivedSoFar() {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  struct Step {
    Bytes send;
    std::size_t read;
    bool stall;
    bool close_write = false;
    bool hangup = false;
  };

  bool ReadSome(std::size_t limit) {
    std::byte buf[4096];
    ssize_t n = ::recv(fd_, buf, std::min(limit, sizeof buf), 0);
    if (n <= 0) return false;
    std::lock_guard lock(mu_);
    received_.insert(received_.end(), buf, buf + n);
    return true;
  }

  void Play() {
    for (const auto& step : steps_) {
      if (!step.send.empty() &&
          ::send(fd_, step.send.data(), step.send.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.send.size())) {
        return;
      }
      for (std::size_t left = step.read; left > 0;) {
        std::size_t before = ReceivedSoFar();
        if (!ReadSome(left)) return;
        left -= ReceivedSoFar() - before;
      }
      if (step.close_write) ::shutdown(fd_, SHUT_WR);
      if (step.hangup) {
        // The descriptor stays open on /dev/null so that the destructor's calls stay harmless.
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null_fd, fd_);
        ::close(null_fd);
        return;
      }
      if (step.stall) break;
    }
    while (ReadSome(4096)) {
    }
  }

  std::vector<Step> steps_;
  int fd_ = -1;
  int listen_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  Bytes received_;
};

}  // namespace kiv::clients::rfbproxy::testing
