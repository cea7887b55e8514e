#include "clients/rfbproxy/fdconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/context/context.h"
#include "platform/winerror/winerror.h"

namespace kiv::clients::rfbproxy {
namespace {

using p2p::outbound::TCPAddress;

const Error& ErrConnectionClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

using platform::ErrnoError;

std::optional<TCPAddress> AddressOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return TCPAddress{text, ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return TCPAddress{text, ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

class FdConn final : public p2p::outbound::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~FdConn() override { ::close(fd_); }

  Result<std::size_t> Read(const Context& ctx, std::span<std::byte> buf) override {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (auto err = Stopped(ctx)) return Fail(*err);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (closed_.load()) return Fail(ErrConnectionClosed());
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
      if (auto waited = Await(ctx, POLLIN); !waited) return Fail(waited.error());
    }
  }

  Status Write(const Context& ctx, ByteView data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (auto err = Stopped(ctx)) return Fail(*err);
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
      if (auto waited = Await(ctx, POLLOUT); !waited) return Fail(waited.error());
    }
    return Ok();
  }

  Status Close() override {
    std::lock_guard lock(close_mu_);
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  std::optional<TCPAddress> LocalAddress() const override { return AddressOf(fd_, false); }
  std::optional<TCPAddress> RemoteAddress() const override { return AddressOf(fd_, true); }

 private:
  // The error a call must fail with before touching the socket: the context's, after cutting
  // the connection, or the closed connection's.
  std::optional<Error> Stopped(const Context& ctx) {
    if (ctx.Done()) {
      Close();
      return *ctx.Err();
    }
    if (closed_.load()) return ErrConnectionClosed();
    return std::nullopt;
  }

  Status Await(const Context& ctx, short events) {
    StopFd stop(ctx);
    if (!stop.ok()) return Fail(Error::New("connection wait unavailable"));
    pollfd fds[2] = {{fd_, events, 0}, {stop.fd(), POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(ErrnoError("poll", errno));
      break;
    }
    if (fds[1].revents != 0 || ctx.Done()) {
      Close();
      return Fail(*ctx.Err());
    }
    return Ok();
  }

  int fd_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<p2p::outbound::Conn> NewFdConn(int fd) { return std::make_unique<FdConn>(fd); }

Result<std::unique_ptr<p2p::outbound::Conn>> DialNumeric(const Context& ctx, const TCPAddress& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port);
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, address.ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    len = sizeof *in6;
  } else {
    return Fail(Error::New("dial: not a numeric address"));
  }
  if (auto stopped = ctx.Check(); !stopped) return Fail(stopped.error());
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  auto conn = std::make_unique<FdConn>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(ErrnoError("connect", errno));
    StopFd stop(ctx);
    if (!stop.ok()) return Fail(Error::New("connection wait unavailable"));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(fds, 2, -1);
    } while (rc < 0 && errno == EINTR);
    if (fds[1].revents != 0 || ctx.Done()) return Fail(*ctx.Err());
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) return Fail(ErrnoError("connect", err));
  }
  return std::unique_ptr<p2p::outbound::Conn>(std::move(conn));
}

}  // namespace kiv::clients::rfbproxy
