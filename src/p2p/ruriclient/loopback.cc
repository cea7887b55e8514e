#include "p2p/ruriclient/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "platform/io/accept.h"
#include "platform/tcptable/tcptable.h"

namespace kiv::p2p::ruriclient {

std::string LoopbackEndpoint(std::string_view host_id) {
  const crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(host_id.data()), host_id.size()));
  int a = static_cast<int>(d[0]);
  int b = static_cast<int>(d[1]);
  if (a == 0 && b == 0) b = 1;
  if (a == 255 && b == 255) b = 254;
  return fmt::format("127.77.{}.{}", a, b);
}

bool IsLoopbackIP(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool PeerIsSameUser(int fd) {
  sockaddr_storage mine{}, peer{};
  socklen_t ml = sizeof(mine), pl = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || mine.ss_family != peer.ss_family) {
    return false;
  }
  std::array<uint8_t, 16> ma{}, pa{};
  uint16_t mp = 0, pp = 0;
  const bool v6 = mine.ss_family == AF_INET6;
  if (v6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(&mine);
    const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
    std::memcpy(ma.data(), &m->sin6_addr, 16);
    std::memcpy(pa.data(), &p->sin6_addr, 16);
    mp = ntohs(m->sin6_port);
    pp = ntohs(p->sin6_port);
  } else if (mine.ss_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(&mine);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    std::memcpy(ma.data(), &m->sin_addr, 4);
    std::memcpy(pa.data(), &p->sin_addr, 4);
    mp = ntohs(m->sin_port);
    pp = ntohs(p->sin_port);
  } else {
    return false;
  }
  // The peer's socket: its own end is our peer address, its peer is our address. The kernel is
  // asked for that one socket; the whole table is read only where it cannot be asked.
  auto uid = platform::ConnectedSocketUid(v6, pa, pp, ma, mp);
  if (!uid && Is(uid.error(), platform::ErrDiagUnavailable())) uid = platform::ConnectedRowUid(v6, pa, pp, ma, mp);
  return uid && uid->has_value() && **uid == ::geteuid();
}

LoopbackListener::LoopbackListener(int fd, std::string host, int port)
    : fd_(fd), host_(std::move(host)), port_(port) {}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Listen(std::string_view host, int port) {
  const std::string h(host);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, h.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, h.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return Fail(Error::New("not an IP address"));
  }
  if (port < 0 || port > 65535) return Fail(Error::New("port out of range"));
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(bridge::ErrnoError("socket", errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(bridge::ErrnoError("listen", e));
  }
  sockaddr_storage got{};
  socklen_t got_len = sizeof(got);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
  char text[INET6_ADDRSTRLEN] = {};
  int bound_port = 0;
  if (got.ss_family == AF_INET6) {
    auto* g = reinterpret_cast<sockaddr_in6*>(&got);
    ::inet_ntop(AF_INET6, &g->sin6_addr, text, sizeof(text));
    bound_port = ntohs(g->sin6_port);
  } else {
    auto* g = reinterpret_cast<sockaddr_in*>(&got);
    ::inet_ntop(AF_INET, &g->sin_addr, text, sizeof(text));
    bound_port = ntohs(g->sin_port);
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, text, bound_port));
}

Result<std::shared_ptr<bridge::TCPConn>> LoopbackListener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(bridge::ErrNetClosed());
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      if (closed_.load()) {
        ::close(c);
        return Fail(bridge::ErrNetClosed());
      }
      return std::make_shared<bridge::TCPConn>(c);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return Fail(bridge::ErrNetClosed());
    // Out of descriptors for a moment: wait a little instead of ending the endpoint; Close still
    // ends it.
    const int error = errno;
    if (platform::RestAfterAcceptFailure(error, -1, std::chrono::milliseconds(10)) != platform::AcceptRest::kNone) {
      continue;
    }
    return Fail(bridge::ErrnoError("accept", error));
  }
}

Status LoopbackListener::Close() {
  if (closed_.exchange(true)) return Fail(bridge::ErrNetClosed());
  // Shutting a listening socket down wakes a thread blocked in accept; the descriptor itself is
  // closed only on destruction, so no other thread's call reaches a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  return Ok();
}

}  // namespace kiv::p2p::ruriclient
