// The policy's state, shared by the files of the outbound component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound {

// A target URL as the resolver sees it, scheme already "https".
struct Target {
  std::string url;        // the URL text
  std::string host;       // lower-cased host, IPv6 without brackets
  std::string authority;  // host and port as written ("[::1]:443"), lower-cased
  std::string port;       // as written; empty when absent
};

using ResolveFunc =
    std::function<Result<std::optional<ProxyURL>>(const Context& ctx, const Target& target)>;

struct Policy::State {
  ResolveFunc resolve;
  bool strict = false;
  std::optional<RootSet> roots;
  Duration timeout = kDefaultTimeout;
  bool active = false;
  DialFunc dial_context;
};

struct PolicyAccess {
  static const Policy::State* Get(const Policy& p) { return p.state_.get(); }
  static Policy Make(std::shared_ptr<const Policy::State> s) { return Policy(std::move(s)); }
};

// Parses a URL, percent-encoding any non-ASCII byte first (hosts may be written in Unicode).
// Fails on anything Boost.URL refuses, on an authority it did not take whole, a bad or empty
// port, and a host that is not a plain address or name once decoded.
struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string host;    // an address (IPv6 without brackets) or a name in IDNA ASCII form, lower-cased
  std::string authority;  // host (IPv6 in brackets) and ":port" when the URL has one
  std::string port;
  bool has_port = false;
  bool has_userinfo = false;
  std::string path;
  std::string target;  // path and query as sent in a request line ("/" when empty)
};
Result<ParsedURL> ParseURL(std::string_view text);

// A relay endpoint ("host:port", "[v6]:port") read as the authority of an https URL: the
// endpoint must be that whole authority, with its port (no path, query or fragment after it).
Result<ParsedURL> ParseEndpoint(std::string_view endpoint);

// Checks a proxy URL a resolver returned.
Status CheckProxy(const ProxyURL& proxy);

}  // namespace kiv::p2p::outbound
