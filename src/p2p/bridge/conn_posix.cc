#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "p2p/bridge/conn.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::bridge {

const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

Error ErrnoError(const char* op, int value) {
  return Error::New(fmt::format("{}: {}", op, std::strerror(value))).WithPayload(Errno{value});
}

TCPConn::TCPConn(int fd) : fd_(fd) {}

TCPConn::~TCPConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status TCPConn::Close() {
  if (closed_.exchange(true)) return Fail(ErrNetClosed());
  // shutdown wakes a recv or send blocked on another thread; the descriptor itself stays open
  // until destruction.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(ErrnoError("close", errno));
  return Ok();
}

Status TCPConn::CloseWrite() {
  if (closed_.load()) return Fail(ErrNetClosed());
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail(ErrnoError("close-write", errno));
  return Ok();
}

IOResult TCPConn::Read(std::span<std::byte> buf) {
  for (;;) {
    if (closed_.load()) return {0, ErrNetClosed()};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n < 0 && errno == EINTR) continue;
    const int e = errno;
    if (closed_.load()) return {0, ErrNetClosed()};
    if (n == 0) {
      if (buf.empty()) return {};
      return {0, transport::ErrEndOfStream()};
    }
    return {0, ErrnoError("read", e)};
  }
}

IOResult TCPConn::Write(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return {done, ErrNetClosed()};
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      if (closed_.load()) return {done, ErrNetClosed()};
      return {done, ErrnoError("write", e)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, std::nullopt};
}

}  // namespace kiv::p2p::bridge
