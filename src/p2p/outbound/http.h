// The HTTP/1.1 client of the outbound policy, on Beast over Asio with OpenSSL.
//
// An HttpClient sends each request through its Transport. The standard transport dials TCP,
// opens a CONNECT tunnel when the request's proxy decision names a proxy (Basic credentials from
// the proxy URL), runs TLS for https targets and reads the reply with bounded headers. What
// Policy::HTTPClient makes of a client wraps that transport in a safe transport that refuses
// what the policy does not allow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound {

namespace detail {
class Chain;
class ErasedStream;
}
class Socket;
class UpgradedStream;

using Header = std::pair<std::string, std::string>;

// What the transport reports of one request while it runs.
struct RequestTrace {
  // Called once the connection is obtained (after TLS, for https), with the connection as
  // something that can be cut from any thread.
  std::function<void(std::shared_ptr<Socket>)> got_conn;
  // Called after every TLS handshake of the request, in order (the proxy's first when the proxy
  // is https), with the handshake's failure or none.
  std::function<void(const std::optional<Error>&)> tls_handshake_done;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Asks for a WebSocket opening handshake: on status 101 the response carries the upgraded
  // stream.
  bool websocket_upgrade = false;
  // The proxy decision the transport uses instead of resolving again (set by the safe transport).
  std::optional<std::optional<ProxyURL>> proxy_decision;
  std::shared_ptr<RequestTrace> trace;
  // Set to stream the reply's body instead of keeping it: `on_header` judges the reply's status
  // and header (its error fails the request before any of the body is read), then `body_sink`
  // takes the body piece by piece as it arrives (its error ends the request at once, unchanged);
  // the transport's body limit does not apply, the sink bounds what it takes. While the sink
  // takes a piece, the next one is being read; a piece's bytes are the sink's only during its call.
  std::function<Status(const Response& head)> on_header;
  std::function<Status(ByteView piece)> body_sink;
  KIV_REDACTED_AS(Request, "outbound.Request")
};

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;
  std::string body;
  // Set for a 101 reply to a WebSocket upgrade: the connection the WebSocket runs on.
  std::shared_ptr<UpgradedStream> upgraded;
  // The first value of a header (names compared without regard to case), or none.
  std::optional<std::string> Get(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request& request) = 0;
  virtual void CloseIdleConnections() {}
};

// TLS settings of the standard transport.
struct TLSSettings {
  enum class Version { kTLS1_0, kTLS1_1, kTLS1_2, kTLS1_3 };
  Version min_version = Version::kTLS1_2;
  std::optional<Version> max_version;
  bool insecure_skip_verify = false;
  std::function<bool(bool preverified, void* x509_store_ctx)> verify_connection;
  std::function<bool(const std::vector<std::string>& der_chain)> verify_peer_certificate;
  std::string server_name;            // a fixed server name; empty takes the target's host
  std::optional<RootSet> roots;       // none: the system's default verify paths
};

// The standard HTTP/1.1 transport.
class StdTransport final : public Transport {
 public:
  struct Settings {
    std::optional<TLSSettings> tls;
    // A replacement of the TLS dial; the policy refuses a transport that has one.
    std::function<Result<int>(const Context&, std::string_view address)> dial_tls;
    // The proxy of a request that carries no decision; none goes direct.
    std::function<Result<std::optional<ProxyURL>>(const Context&, const Request&)> proxy;
    // Time-outs of the TCP dial, of each TLS handshake and of a reply's header (the proxy's reply
    // to CONNECT as well); 0 leaves a step bounded only by the request's context.
    Duration dial_timeout{0};
    Duration tls_handshake_timeout{0};
    Duration response_header_timeout{0};
    // TCP keep-alive of each connection: the idle time before the first probe and between probes
    // (whole seconds); 0 leaves the system's default (no probes).
    Duration tcp_keepalive{0};
    std::size_t max_response_header_bytes = 16'384;
    std::size_t max_response_body_bytes = 4 << 20;
    // Judges the proxy's reply to CONNECT; its error fails the request.
    std::function<Status(unsigned status, const std::vector<std::string>& proxy_authenticate)>
        connect_status;
  };
  StdTransport();
  explicit StdTransport(Settings settings);
  const Settings& settings() const { return settings_; }
  std::shared_ptr<StdTransport> Clone() const { return std::make_shared<StdTransport>(settings_); }

  Result<Response> RoundTrip(const Context& ctx, Request& request) override;

 private:
  // The TLS contexts of the targets and of an https proxy, each built from the settings on first
  // use and kept for the transport's life (each connection still runs a full handshake).
  struct TlsContexts;
  // One request, each step bounded by its own time-out.
  Result<Response> Exchange(const Context& ctx, Request& request);
  // The reply of a request that streams its body, over an obtained connection.
  Result<Response> Stream(const Context& ctx, detail::Chain& chain, Request& request,
                          const std::shared_ptr<detail::ErasedStream>& stream) const;
  // The WebSocket opening handshake over an obtained connection.
  Result<Response> Upgrade(const Context& ctx, std::unique_ptr<detail::Chain> chain, const std::string& host,
                           const std::string& target) const;
  Settings settings_;
  std::shared_ptr<TlsContexts> tls_contexts_;
};

class HttpClient {
 public:
  // The redirect rule: called with a 3xx reply; an error refuses it. Without a rule, redirects
  // are not followed either: the 3xx reply is returned.
  using RedirectRule = std::function<Status(const Response& reply)>;

  HttpClient() = default;
  explicit HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Runs one request; a 3xx reply goes to the redirect rule.
  Result<Response> Do(const Context& ctx, Request request) const;
  void CloseIdleConnections() const;

  // Null: the platform's default transport.
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  void set_transport(std::shared_ptr<Transport> transport) { transport_ = std::move(transport); }
  const RedirectRule& redirect_rule() const { return redirect_rule_; }
  void set_redirect_rule(RedirectRule rule) { redirect_rule_ = std::move(rule); }

  // The transport's policy when it is a policy's safe transport, else no policy.
  Policy SafePolicy() const;

 private:
  std::shared_ptr<Transport> transport_;
  RedirectRule redirect_rule_;
};

// The platform's default transport, shared: a StdTransport whose dial, handshakes and reply
// headers each take at most 10 seconds.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace kiv::p2p::outbound
