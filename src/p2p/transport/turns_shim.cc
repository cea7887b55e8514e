#include "p2p/transport/turns_shim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/context/context.h"
#include "platform/tcptable/tcptable.h"

namespace kiv::p2p::transport::stack {

Result<std::unique_ptr<TurnsShim>> TurnsShim::Start(StreamDialer dialer, std::string relay,
                                                    std::function<void(LogLevel, std::string_view)> log) {
  auto shim = std::unique_ptr<TurnsShim>(new TurnsShim());
  shim->dialer_ = std::move(dialer);
  shim->relay_ = std::move(relay);
  shim->log_ = std::move(log);
  shim->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  shim->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (shim->listen_fd_ < 0 || shim->stop_fd_ < 0) return Fail(Error::New("transport: turns shim: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(shim->listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(shim->listen_fd_, 4) < 0 ||
      ::getsockname(shim->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    return Fail(Error::New("transport: turns shim: listen"));
  }
  shim->port_ = ntohs(sa.sin_port);
  shim->thread_ = std::thread([s = shim.get()] { s->Serve(); });
  return shim;
}

TurnsShim::~TurnsShim() {
  Stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TurnsShim::Stop() {
  if (stopped_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof(one));
  {
    std::lock_guard lock(mu_);
    if (conn_) (void)conn_->Close();
    if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

std::array<uint8_t, 16> AddressOf(const sockaddr_in& a) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), &a.sin_addr.s_addr, 4);
  return out;
}

}  // namespace

namespace {

// Whether the accepted socket is still an established connection (any failure to ask: not).
bool StillEstablished(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         len >= static_cast<socklen_t>(offsetof(tcp_info, tcpi_state) + sizeof(info.tcpi_state)) &&
         info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace

bool TurnsShim::OwnConnection(int fd, const sockaddr_in& peer) {
  // The connecting socket: its own end is the peer's address, its far end this listener. It must
  // be a live connection held by this very process, where the ICE agent runs: an account's uid
  // alone would let in every process of the link's account, and a socket already closed shows no
  // owner (it reads uid 0, which is root's). The kernel is asked for that one socket, and this
  // process's own descriptors for it, so a check costs the same however many sockets others open;
  // the whole table is read only where the kernel cannot be asked.
  constexpr uint32_t kEstablished = 0x01;
  sockaddr_in here{};
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::array<uint8_t, 16> from = AddressOf(peer), to = AddressOf(here);
  const std::uint16_t from_port = ntohs(peer.sin_port);
  Result<std::optional<platform::TcpRow>> found = platform::ConnectedSocket(false, from, from_port, to, port_);
  if (!found && Is(found.error(), platform::ErrDiagUnavailable())) {
    found = platform::ConnectedRow(false, from, from_port, to, port_);
  }
  std::optional<platform::TcpRow> row;
  if (found && found->has_value() && (*found)->state == kEstablished && (*found)->inode != 0) row = **found;
  Result<bool> held = false;
  if (row) {
    held = platform::ThisProcessHoldsSocket(row->inode);
    // The lookup went by the address pair alone: had the connecting socket left (closed or
    // reset) before it, another socket may have taken the same pair since, and the lookup named
    // that one. While the accepted end is established no other socket can hold its pair, so
    // only then did the lookup name the socket that connected.
    if (held && *held && StillEstablished(fd)) return true;
  }
  if (log_) {
    const std::string who = !found  ? "(its socket could not be looked up: " + found.error().Text() + ")"
                            : !row  ? "whose socket is not a live connection"
                            : !held ? "(this process's descriptors could not be read: " + held.error().Text() + ")"
                            : *held ? "whose connection had ended before it was checked"
                                    : fmt::format("of another process (uid {})", row->uid);
    log_(LogLevel::kWarn, fmt::format("turns shim: refused a local connection {}", who));
  }
  return false;
}

int TurnsShim::AcceptOwn() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN)) return -1;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return -1;
    }
    // Only a socket of this process is the ICE agent's: any other local process could connect
    // first, and it must not take the relay's place.
    if (peer.sin_family == AF_INET && OwnConnection(fd, peer)) return fd;
    ::close(fd);
  }
}

void TurnsShim::Serve() {
  int fd = AcceptOwn();
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto conn = dialer_("tcp", relay_);
  if (!conn) {
    if (log_) log_(LogLevel::kWarn, "turns relay dial failed");
    ::close(fd);
    return;
  }
  outbound::Conn* c = conn->get();
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)(*conn)->Close();
      ::close(fd);
      return;
    }
    conn_ = std::move(*conn);
    peer_fd_ = fd;
  }
  Pump(fd, c);
  {
    std::lock_guard lock(mu_);
    peer_fd_ = -1;
    (void)conn_->Close();
  }
  ::close(fd);
}

void TurnsShim::Pump(int fd, outbound::Conn* conn) {
  // Relay to the agent on this thread's helper; agent to relay here. Either side's end closes both.
  std::thread down([fd, conn] {
    Context ctx = Context::Background();
    std::byte buf[16384];
    while (true) {
      auto n = conn->Read(ctx, buf);
      if (!n || *n == 0) break;
      std::size_t off = 0;
      while (off < *n) {
        ssize_t w = ::send(fd, buf + off, *n - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      if (off < *n) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  Context ctx = Context::Background();
  std::byte buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (!conn->Write(ctx, ByteView(buf, static_cast<std::size_t>(n)))) break;
  }
  (void)conn->Close();
  down.join();
}

}  // namespace kiv::p2p::transport::stack
