// TURN over TLS: the one TLS connection to a relay on port 443, directly or through the
// policy's proxy tunnel.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "p2p/outbound/policy.h"
#include "p2p/outbound/policy_internal.h"
#include "p2p/outbound/stream.h"

namespace kiv::p2p::outbound {

namespace {

// The proxy's reply to CONNECT may take this many bytes; a longer one is refused.
constexpr std::size_t kConnectReplyBudget = 16'384;

Error ContextOr(const Context& ctx, const Error& fixed) {
  if (auto err = ctx.Err()) return *err;
  return fixed;
}

}  // namespace

Result<std::unique_ptr<Conn>> Policy::DialTURNS(const Context& ctx, std::string_view endpoint) const {
  std::string host, port;
  if (!detail::SplitHostPort(endpoint, host, port) || host.empty() || port != "443") {
    return Fail(ErrInvalidProxyConfiguration());
  }
  // The relay is dialled, asked for through the tunnel and checked as the policy judged it:
  // its host in IDNA ASCII form, lower-cased. That host, not the text as written, is the one
  // strict mode refuses when it is loopback.
  auto url = ParseEndpoint(endpoint);
  if (!url) return Fail(ErrInvalidProxyConfiguration());
  host = url->host;
  auto decision = Resolve(ctx, "https://" + std::string(endpoint));
  if (!decision) return Fail(decision.error());
  if (IsLoopback(host) && StrictProxyOnly()) return Fail(ErrStrictPolicyConflict());
  const std::optional<ProxyURL>& proxy = *decision;

  // Everything below runs under the dial context; when it ends the TCP socket is cut, which
  // aborts whatever handshake is under way.
  auto [dial, cancel] = WithTimeout(ctx, Timeout());
  auto chain = std::make_unique<detail::Chain>();

  std::string dial_host = proxy ? proxy->host : host;
  std::string dial_port = proxy ? std::to_string(proxy->DialPort()) : port;
  const Error& dial_failed = proxy ? ErrProxyUnavailable() : ErrServiceUnavailable();
  const State* state = PolicyAccess::Get(*this);
  if (state != nullptr && state->dial_context) {
    std::string address = (dial_host.find(':') != std::string::npos ? "[" + dial_host + "]" : dial_host) + ":" + dial_port;
    auto fd = state->dial_context(dial, "tcp", address);
    if (!fd) return Fail(ContextOr(dial, dial_failed));
    Status assigned = Ok();
    chain->io().Run([&] {
      boost::system::error_code ec;
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int family = ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_INET;
      chain->tcp->Raw().assign(family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), *fd, ec);
      if (ec) {
        ::close(*fd);
        assigned = Fail(dial_failed);
      } else {
        detail::NoDelay(chain->tcp->Raw());
      }
    });
    if (!assigned) return Fail(assigned.error());
  } else if (Status st = detail::ConnectTCP(dial, *chain, dial_host, dial_port); !st) {
    return Fail(ContextOr(dial, dial_failed));
  }

  if (proxy) {
    if (proxy->scheme == "https") {
      auto tls = detail::MakeTlsContext({.roots = Roots()});
      if (!tls) return Fail(tls.error());
      if (Status st = detail::HandshakeTLS(dial, *chain, *tls, proxy->host, {}); !st) {
        return Fail(ContextOr(dial, ErrProxyTLSUntrusted()));
      }
    }
    if (Status st = detail::OpenTunnel(dial, *chain, *proxy, url->authority, kConnectReplyBudget, ConnectStatus); !st) {
      if (auto err = dial.Err()) return Fail(*err);
      return Fail(st.error());
    }
  }

  auto tls = detail::MakeTlsContext({.roots = Roots()});
  if (!tls) return Fail(tls.error());
  if (Status st = detail::HandshakeTLS(dial, *chain, *tls, host, {"stun.turn"}); !st) {
    return Fail(ContextOr(dial, ErrServiceTLSRejected()));
  }
  // A dial context that ended at this point, by the caller or by its deadline, reports
  // cancellation: the connection was cut.
  if (dial.Done() || chain->cut()) return Fail(Canceled());
  return detail::MakeConn(std::move(chain));
}

}  // namespace kiv::p2p::outbound
