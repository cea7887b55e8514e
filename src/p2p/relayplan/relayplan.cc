#include "p2p/relayplan/relayplan.h"

#include <optional>

namespace kiv::p2p::relayplan {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool IPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::optional<std::uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

Error Invalid() { return outbound::ErrInvalidProxyConfiguration(); }

// A copy of the server carrying only the one URL.
sigwire::ICEServer WithOnly(const sigwire::ICEServer& server, const std::string& url) {
  sigwire::ICEServer copy;
  copy.URLs = {url};
  copy.Username = server.Username;
  copy.Credential = server.Credential;
  return copy;
}

}  // namespace

Result<ICEURL> ParseICEURL(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Fail(Invalid());
  ICEURL out;
  out.scheme = Lower(url.substr(0, colon));
  const bool relay = out.scheme == "turn" || out.scheme == "turns";
  if (!relay && out.scheme != "stun" && out.scheme != "stuns") return Fail(Invalid());
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!relay) return Fail(Invalid());
    const std::string transport = Lower(query);
    if (transport == "transport=udp") {
      out.transport = "udp";
    } else if (transport == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return Fail(Invalid());
    }
  } else if (relay) {
    out.transport = out.scheme == "turn" ? "udp" : "tcp";
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Invalid());
    out.host = std::string(rest.substr(1, close - 1));
    if (out.host.find(':') == std::string::npos) return Fail(Invalid());
    for (char c : out.host) {
      if (!IPv6Char(c)) return Fail(Invalid());
    }
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Invalid());
      port = after.substr(1);
      if (port.empty()) return Fail(Invalid());
    }
  } else {
    std::string_view host = rest;
    if (std::size_t c = rest.find(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (port.empty()) return Fail(Invalid());
    }
    for (char c : host) {
      if (!HostChar(c)) return Fail(Invalid());
    }
    out.host = std::string(host);
  }
  if (out.host.empty()) return Fail(Invalid());
  if (port.empty()) {
    out.port = (out.scheme == "stun" || out.scheme == "turn") ? 3478 : 5349;
  } else {
    auto p = ParsePort(port);
    if (!p) return Fail(Invalid());
    out.port = *p;
  }
  return out;
}

std::string Endpoint(const ICEURL& url) {
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

Result<bool> hasTURNS443(const std::vector<sigwire::ICEServer>& servers) {
  bool found = false;
  for (const sigwire::ICEServer& server : servers) {
    for (const std::string& text : server.URLs) {
      auto url = ParseICEURL(text);
      if (!url) return Fail(url.error());
      if (url->scheme == "turns" && url->transport == "tcp" && url->port == 443) found = true;
    }
  }
  return found;
}

Result<std::vector<relayAttempt>> relayAttempts(const Context& ctx, const RelayPlanInput& config) {
  const bool strict = config.StrictProxyOnly || config.OutboundPolicy.StrictProxyOnly();
  const outbound::Policy policy =
      strict && !config.OutboundPolicy.StrictProxyOnly() ? config.OutboundPolicy.WithStrict(true) : config.OutboundPolicy;

  struct Stun {
    sigwire::ICEServer server;
    std::string endpoint;
  };
  std::vector<Stun> stun;
  std::vector<relayAttempt> udp;
  std::vector<relayAttempt> tls;
  bool relay_seen = false;
  for (const sigwire::ICEServer& server : config.ICEServers) {
    for (const std::string& text : server.URLs) {
      auto url = ParseICEURL(text);
      if (!url) return Fail(url.error());
      const std::string endpoint = Endpoint(*url);
      if (url->scheme == "stun") {
        if (!strict) stun.push_back({WithOnly(server, text), endpoint});
        continue;
      }
      if (url->scheme == "stuns") return Fail(Invalid());
      relay_seen = true;
      sigwire::ICEServer copy = WithOnly(server, text);
      if (url->scheme == "turn" && url->transport == "udp") {
        relayAttempt a;
        a.servers = {std::move(copy)};
        udp.push_back(std::move(a));
      } else if (url->scheme == "turns" && url->transport == "tcp" && url->port == 443) {
        auto snapshot = policy.SnapshotTURNS(ctx, endpoint);
        if (!snapshot) return Fail(snapshot.error());
        relayAttempt a;
        a.servers = {std::move(copy)};
        a.endpoint = endpoint;
        a.proxied = snapshot->proxied;
        a.stream = snapshot->proxied || snapshot->policy.HasTrustRoots() || snapshot->policy.HasTURNSSocketAdapter();
        a.policy = snapshot->policy;
        tls.push_back(std::move(a));
      }
      // Other relay forms ("turn" over TCP, "turns" on another port or over UDP) only count as
      // a relay offered.
    }
  }
  if (strict && !relay_seen) return Fail(outbound::ErrRelayNotEntitled());

  relayAttempt chosen;
  if (!tls.empty()) {
    chosen = std::move(tls.front());
    if (strict && !chosen.proxied) return Fail(outbound::ErrStrictPolicyConflict());
  } else if (strict) {
    return Fail(outbound::ErrTURNS443Unavailable());
  } else if (!udp.empty()) {
    chosen = std::move(udp.front());
  }
  // A relay the program dials itself must not share its endpoint with a STUN server, which the
  // stack would reach directly.
  if (chosen.stream) {
    for (const Stun& s : stun) {
      if (s.endpoint == chosen.endpoint) return Fail(Invalid());
    }
  }
  std::vector<sigwire::ICEServer> servers;
  for (Stun& s : stun) servers.push_back(std::move(s.server));
  for (sigwire::ICEServer& s : chosen.servers) servers.push_back(std::move(s));
  chosen.servers = std::move(servers);
  std::vector<relayAttempt> plan;
  plan.push_back(std::move(chosen));
  return plan;
}

}  // namespace kiv::p2p::relayplan
