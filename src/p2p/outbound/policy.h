// The outbound proxy policy: how the link reaches anything off the local machine.
//
// Three kinds of connection leave the machine (HTTPS requests, the signalling WebSocket and TLS
// connections to TURN relays on port 443) and all three follow one Policy. A Policy chooses the
// HTTPS proxy of each target, may require every remote target to pass through a proxy (strict
// proxy-only), may replace the system roots and bounds dials, handshakes and reply headers.
//
// Every failure is one of the fixed errors below (or the caller's cancellation or deadline
// error); RedactError maps anything else onto them, so proxy addresses, credentials and the
// platform's own error texts never reach a log, a peer or the user. A Policy formats itself as
// "outbound.Policy{redacted}" and never prints a field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/redacted.h"
#include "base/secret/secret_text.h"

namespace kiv::p2p::outbound {

// The outbound vocabulary.
const Error& ErrInvalidProxyConfiguration();  // "outbound: invalid proxy configuration"
const Error& ErrUnsupportedProxyScheme();     // "outbound: unsupported proxy scheme"
const Error& ErrProxyAuthRequired();          // "outbound: proxy authentication required"
const Error& ErrProxyAuthUnsupported();       // "outbound: proxy authentication unsupported"
const Error& ErrProxyUnavailable();           // "outbound: proxy blocked or unavailable"
const Error& ErrProxyTLSUntrusted();          // "outbound: proxy TLS untrusted"
const Error& ErrServiceTLSRejected();         // "outbound: service TLS rejected"
const Error& ErrStrictPolicyConflict();       // "outbound: strict proxy policy conflict"
const Error& ErrRelayNotEntitled();           // "outbound: relay required but not entitled"
const Error& ErrTURNS443Unavailable();        // "outbound: authorized TURNS 443 relay unavailable"
const Error& ErrRelayFallbackExhausted();     // "outbound: relay fallback exhausted"
const Error& ErrUpgradedSocketUnavailable();  // "outbound: upgraded socket unavailable"
const Error& ErrServiceUnavailable();         // "outbound: service unavailable"

// Maps any error onto the vocabulary: the first of cancellation, deadline and the fixed values
// above (service unavailable aside) that err is or wraps, returned as that value itself;
// anything else is "outbound: service unavailable". None stays none.
std::optional<Error> RedactError(const std::optional<Error>& err);
Error RedactError(const Error& err);

// A proxy URL as the policy uses it: scheme "http" or "https", host, port and optional user info.
struct ProxyURL {
  std::string scheme;    // "http" or "https"
  std::string host;      // without brackets for IPv6
  std::string port;      // decimal, empty when the URL gave none
  bool has_user = false;
  std::string user;      // percent-decoded
  SecretText password;   // percent-decoded; wiped from memory when released
  // The port the TCP dial uses: the URL's, else 443 for https and 80 for http.
  uint16_t DialPort() const;
  // "host:port" of DialPort, with an IPv6 host in square brackets.
  std::string DialAddress() const;
  KIV_REDACTED_AS(ProxyURL, "outbound.ProxyURL")
};

// The proxy URL check: a bare "host:port" means an http proxy; other schemes, an empty host,
// an opaque part, query, fragment, a path other than "/", a bad port or a user name holding
// ":", CR or LF are refused.
Result<ProxyURL> ParseProxy(std::string_view text);

// Chooses the proxy for one target URL; none means a direct connection.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::optional<ProxyURL>> Resolve(const Context& ctx, std::string_view target) const = 0;
};

// The TURNS socket adapter: opens the TCP socket of a TURNS dial (network "tcp", address
// "host:port") and returns its connected file descriptor, which the caller then owns.
using DialFunc = std::function<Result<int>(const Context& ctx, std::string_view network,
                                           std::string_view address)>;

// A root certificate set: PEM text of one or more certificates.
struct RootSet {
  std::string pem;
};

struct PolicyOptions {
  SecretText HTTPSProxy;                       // proxy URL for HTTPS targets (it may carry a password); empty for none
  std::string NoProxy;                         // comma-separated bypass list
  std::shared_ptr<const outbound::Resolver> Resolver;  // when set, it alone chooses proxies
  bool StrictProxyOnly = false;
  std::optional<RootSet> TrustRoots;           // replaces the system roots
  Duration Timeout{0};                         // 0 selects 10 seconds; negative is refused
  DialFunc TURNSSocketAdapter;                 // becomes the policy's dialContext
  KIV_REDACTED_AS(PolicyOptions, "outbound.PolicyOptions")
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

class HttpClient;
class Conn;

// The proxy policy. A handle to immutable state: copies share it, any number of threads may use
// one policy without a lock. A default-constructed Policy is "no policy": its questions answer
// false and the operations that take a policy treat it as absent.
class Policy final : public Resolver {
 public:
  Policy() = default;

  static Result<Policy> New(const PolicyOptions& options);
  // "HTTPS_PROXY" (else "https_proxy") and "NO_PROXY" (else "no_proxy"); "HTTP_PROXY" is
  // never read.
  static Result<Policy> FromEnvironment();

  explicit operator bool() const { return state_ != nullptr; }

  Policy WithStrict(bool flag) const;

  bool StrictProxyOnly() const;
  bool Active() const;
  bool HasTrustRoots() const;
  bool HasTURNSSocketAdapter() const;
  Duration Timeout() const;
  const RootSet* Roots() const;

  // "outbound.Policy{redacted}", and its JSON string form (27 bytes, quotes included).
  std::string String() const;
  std::string MarshalJSON() const;

  // Chooses the proxy for a target URL: loopback targets go direct (in strict mode too), https
  // and wss targets ask the resolver, anything else is refused: only TLS leaves the machine.
  Result<std::optional<ProxyURL>> Resolve(const Context& ctx, std::string_view target) const override;

  struct TURNSSnapshot;
  // Freezes the proxy decision for one TURNS endpoint ("host:port").
  Result<TURNSSnapshot> SnapshotTURNS(const Context& ctx, std::string_view endpoint) const;

  // The HTTP client that refuses what the policy does not allow (cleartext off loopback,
  // redirects, caller-supplied proxy credentials, weakened TLS); see http.h. An inactive policy
  // only chooses no proxy: its client still refuses cleartext off loopback and redirects, and
  // passes every other failure unchanged. No policy at all returns the client as it is.
  Result<std::shared_ptr<HttpClient>> HTTPClient(std::shared_ptr<HttpClient> client) const;

  // Opens a TLS connection to a TURN relay on port 443, directly or through the proxy's
  // CONNECT tunnel, offering ALPN "stun.turn"; see turns.cc.
  Result<std::unique_ptr<Conn>> DialTURNS(const Context& ctx, std::string_view endpoint) const;

  // True when both handles share one policy.
  bool SameAs(const Policy& other) const { return state_ == other.state_; }

  KIV_REDACTED_AS(Policy, "outbound.Policy")

 private:
  struct State;
  explicit Policy(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
  friend struct PolicyAccess;
};

struct Policy::TURNSSnapshot {
  Policy policy;
  bool proxied = false;
};

// The loopback test: "localhost" or a loopback address (127.0.0.0/8, ::1), one trailing dot
// dropped, letter case ignored.
bool IsLoopback(std::string_view host);

// The judgement of a proxy's reply to CONNECT: 200 passes; 407 asks for Basic or gives no
// challenge (authentication required) or offers only other schemes (unsupported); any other
// status means the proxy is blocked or unavailable.
Status ConnectStatus(unsigned status, const std::vector<std::string>& proxy_authenticate);

}  // namespace kiv::p2p::outbound
