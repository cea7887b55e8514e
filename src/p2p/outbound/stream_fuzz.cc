// The proxy reply reader on hostile bytes: the reply comes from a socket whose peer sends the
// input and ends. A tunnel stands only for a 200 reply whose header fits the budget, and every
// byte after the header is the tunnel's, in order.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "p2p/outbound/policy.h"
#include "p2p/outbound/stream.h"

using namespace kiv;
using namespace kiv::p2p::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60'000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto chain = std::make_unique<p2p::outbound::detail::Chain>();
  chain->io().Run([&] {
    boost::system::error_code ec;
    chain->tcp->Raw().assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  });
  auto ctx = Context::Background();
  ProxyURL proxy{.scheme = "http", .host = "proxy.test", .has_user = true, .user = "u", .password = "p"};
  unsigned status = 0;
  Status st = p2p::outbound::detail::OpenTunnel(ctx, *chain, proxy, "relay.test:443", 16'384,
                                 [&](unsigned s, const std::vector<std::string>& challenges) {
                                   status = s;
                                   return ConnectStatus(s, challenges);
                                 });
  if (st) {
    if (status != 200) std::abort();
    auto conn = p2p::outbound::detail::MakeConn(std::move(chain));
    std::string rest;
    for (;;) {
      std::byte buf[4096];
      auto n = conn->Read(ctx, buf);
      if (!n || *n == 0) break;
      rest.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The tunnel's bytes are the input's tail, after a header of at most 16 KiB.
    if (rest.size() > input.size() || input.compare(input.size() - rest.size(), rest.size(), rest) != 0) std::abort();
    if (input.size() - rest.size() > 16'384) std::abort();
  } else {
    bool known = st.error().SameAs(ErrProxyUnavailable()) || st.error().SameAs(ErrProxyAuthRequired()) ||
                 st.error().SameAs(ErrProxyAuthUnsupported());
    if (!known) std::abort();
  }
  ::close(fds[1]);
  return 0;
}
