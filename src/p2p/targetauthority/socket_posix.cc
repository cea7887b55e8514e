#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "p2p/targetauthority/socket.h"
#include "platform/io/accept.h"

namespace kiv::p2p::targetauthority::internal {

namespace {

Error SysError(std::string_view op, int e) {
  return Error::New(std::string(op) + ": " + std::strerror(e));
}

const Error& ErrShortLine() {
  static const Error err = Error::New("connection ended before the end of the line");
  return err;
}
const Error& ErrLongLine() {
  static const Error err = Error::New("line too long");
  return err;
}

// Waits until fd is ready for `events` or the context ends (its error then).
Status WaitFor(const Context& ctx, int fd, short events) {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(SysError("eventfd", errno));
  while (true) {
    if (Status s = ctx.Check(); !s) return s;
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (fds[1].revents != 0) {
      if (Status s = ctx.Check(); !s) return s;
    }
    if (fds[0].revents != 0) return Ok();
  }
}

// One descriptor held in reserve for the accept loops: out of descriptors, a loop gives it up to
// take the connection it cannot otherwise take, closes that connection and takes the reserve
// back. Without it the waiting connection would keep the listener readable and the loop would
// spin on it, and the client would wait for an answer that never comes.
std::mutex reserve_mu;
int reserve_fd = -1;

void HoldReserve() {
  std::lock_guard lock(reserve_mu);
  if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes the waiting connection with the reserve's descriptor and closes it; false when there is
// no reserve to give up.
bool RefuseWithReserve(int listener) {
  std::lock_guard lock(reserve_mu);
  if (reserve_fd < 0) return false;
  ::close(reserve_fd);
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c >= 0) ::close(c);
  reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

}  // namespace

Result<Listener> ListenLoopback() {
  durable::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(SysError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("listen tcp 127.0.0.1:0", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(SysError("listen tcp 127.0.0.1:0", errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SysError("getsockname", errno));
  }
  return Listener{std::move(fd), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

Result<durable::UniqueFd> Accept(int listener, int wake) {
  HoldReserve();
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    if (fds[1].revents != 0) return durable::UniqueFd();
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Fail(SysError("accept", EBADF));
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return durable::UniqueFd(c);
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors: the connection is closed at once (the client may retry) and the loop
    // waits for the next. Without a reserve (none could be opened) the listener stays and the
    // loop looks again after a rest. Out of memory for a moment: the listener stays, and the
    // loop rests before it looks again (the wake still ends the rest).
    const int error = errno;
    if ((error == EMFILE || error == ENFILE) && RefuseWithReserve(listener)) continue;
    switch (platform::RestAfterAcceptFailure(error, wake)) {
      case platform::AcceptRest::kRested: continue;
      case platform::AcceptRest::kStopped: return durable::UniqueFd();
      case platform::AcceptRest::kNone: break;
    }
    return Fail(SysError("accept", error));
  }
}

Result<durable::UniqueFd> Dial(const Context& ctx, std::string_view endpoint) {
  const std::string text(endpoint);
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("dial tcp " + text + ": missing port"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  const std::string host(endpoint.substr(0, colon));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(Error::New("dial tcp " + text + ": not an IPv4 address"));
  }
  const std::string_view port_text = endpoint.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return Fail(Error::New("dial tcp " + text + ": invalid port"));
  }
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  durable::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(SysError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(SysError("dial tcp " + text, errno));
    if (Status s = WaitFor(ctx, fd.get(), POLLOUT); !s) return Fail(s.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(SysError("getsockopt", errno));
    if (err != 0) return Fail(SysError("dial tcp " + text, err));
  }
  return fd;
}

Status WriteAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(SysError("write", errno));
    if (Status s = WaitFor(ctx, fd, POLLOUT); !s) return s;
  }
  return Ok();
}

Result<std::size_t> ReadSome(const Context& ctx, int fd, std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(SysError("read", errno));
    if (Status s = WaitFor(ctx, fd, POLLIN); !s) return Fail(s.error());
  }
}

Result<std::string> ReadLine(const Context& ctx, int fd, std::string& pending, std::size_t max) {
  char buf[4096];
  while (true) {
    const std::size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      if (nl > max) return Fail(ErrLongLine());
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (pending.size() > max) return Fail(ErrLongLine());
    Result<std::size_t> n = ReadSome(ctx, fd, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrShortLine());
    pending.append(buf, *n);
  }
}

void Shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace kiv::p2p::targetauthority::internal
