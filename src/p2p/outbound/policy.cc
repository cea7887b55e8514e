#include "p2p/outbound/policy.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include "base/encoding/casefold.h"
#include "p2p/outbound/policy_internal.h"

namespace kiv::p2p::outbound {
namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The IDNA ASCII form of a host name; ASCII names are returned as they are.
Result<std::string> IdnaASCII(std::string_view name) {
  if (IsASCII(name)) return std::string(name);
  std::string input(name);
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return Fail(ErrInvalidProxyConfiguration());
  std::string result(out);
  idn2_free(out);
  return result;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// One entry of the bypass list.
struct Bypass {
  enum class Kind { kNetwork, kAddress, kDomain } kind;
  std::optional<ip::network_v4> net4;
  std::optional<ip::network_v6> net6;
  std::optional<ip::address> address;
  std::string domain;  // with a leading "."
  bool match_host = false;
  std::string port;  // empty: any port
};

bool InNetwork(const Bypass& b, const ip::address& addr) {
  if (b.net4 && addr.is_v4()) {
    uint32_t mask = b.net4->prefix_length() == 0 ? 0 : ~uint32_t{0} << (32 - b.net4->prefix_length());
    return (addr.to_v4().to_uint() & mask) == (b.net4->network().to_uint() & mask);
  }
  if (b.net6 && addr.is_v6()) {
    auto a = addr.to_v6().to_bytes();
    auto n = b.net6->network().to_bytes();
    unsigned bits = b.net6->prefix_length();
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
      unsigned take = std::min(bits, 8u);
      auto mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((a[i] & mask) != (n[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
  return false;
}

struct BypassList {
  bool all = false;
  std::vector<Bypass> entries;
};

// Splits "host:port", "[v6]:port" or "[v6]" the way a host and port are written; a text with
// several colons and no brackets is all host.
void SplitEntry(std::string_view entry, std::string& host, std::string& port) {
  host = std::string(entry);
  port.clear();
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    std::string_view rest = entry.substr(close + 1);
    host = std::string(entry.substr(1, close - 1));
    if (rest.size() > 1 && rest.front() == ':') port = std::string(rest.substr(1));
    return;
  }
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(entry.substr(0, colon));
    port = std::string(entry.substr(colon + 1));
  }
}

BypassList ParseBypass(std::string_view list) {
  BypassList out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view raw = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") {
      out.all = true;
      return out;
    }
    if (entry.find('/') != std::string::npos) {
      boost::system::error_code ec4, ec6;
      auto n4 = ip::make_network_v4(entry, ec4);
      if (!ec4) {
        out.entries.push_back(Bypass{.kind = Bypass::Kind::kNetwork, .net4 = n4});
        continue;
      }
      auto n6 = ip::make_network_v6(entry, ec6);
      if (!ec6) {
        out.entries.push_back(Bypass{.kind = Bypass::Kind::kNetwork, .net6 = n6});
        continue;
      }
    }
    std::string host, port;
    SplitEntry(entry, host, port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) continue;
    if (auto addr = ParseIP(host)) {
      out.entries.push_back(Bypass{.kind = Bypass::Kind::kAddress, .address = addr, .port = port});
      continue;
    }
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    Bypass b{.kind = Bypass::Kind::kDomain, .port = port};
    b.match_host = host.front() != '.';
    auto ascii = IdnaASCII(b.match_host ? host : host.substr(1));
    if (!ascii) continue;  // a name with no ASCII form matches nothing
    b.domain = "." + *ascii;
    out.entries.push_back(std::move(b));
  }
  return out;
}

// True when the target (host lower-cased and in ASCII form, port) goes direct.
bool Bypassed(const BypassList& list, const std::string& host, const std::string& port) {
  if (host == "localhost") return true;
  auto addr = ParseIP(host);
  if (addr && addr->is_loopback()) return true;
  if (list.all) return true;
  for (const Bypass& b : list.entries) {
    switch (b.kind) {
      case Bypass::Kind::kNetwork:
        if (addr && InNetwork(b, *addr)) return true;
        break;
      case Bypass::Kind::kAddress:
        if (addr && *addr == *b.address && (b.port.empty() || b.port == port)) return true;
        break;
      case Bypass::Kind::kDomain:
        if (addr) break;
        if (!b.port.empty() && b.port != port) break;
        if ((host.size() > b.domain.size() && host.compare(host.size() - b.domain.size(), b.domain.size(), b.domain) == 0) ||
            (b.match_host && host == std::string_view(b.domain).substr(1))) {
          return true;
        }
        break;
    }
  }
  return false;
}

// Percent-encodes every byte at or above 0x80, so Unicode host names parse as reg-names.
// The text with every byte above 0x7f percent-encoded. A proxy URL carries a password: the
// result is a secret text, sized once, so no outgrown copy is left behind.
SecretText EncodeNonASCII(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t wide = 0;
  for (char c : text) wide += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
  SecretText out;
  out.resize(text.size() + 2 * wide);
  char* p = out.data();
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      *p++ = '%';
      *p++ = kHex[u >> 4];
      *p++ = kHex[u & 0xf];
    } else {
      *p++ = c;
    }
  }
  return out;
}

// The variable's value as the environment holds it (no copy: it may carry a proxy password).
std::string_view EnvVar(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v != nullptr ? v : "";
}

}  // namespace

const Error& ErrInvalidProxyConfiguration() {
  static const Error e = Error::New("outbound: invalid proxy configuration");
  return e;
}
const Error& ErrUnsupportedProxyScheme() {
  static const Error e = Error::New("outbound: unsupported proxy scheme");
  return e;
}
const Error& ErrProxyAuthRequired() {
  static const Error e = Error::New("outbound: proxy authentication required");
  return e;
}
const Error& ErrProxyAuthUnsupported() {
  static const Error e = Error::New("outbound: proxy authentication unsupported");
  return e;
}
const Error& ErrProxyUnavailable() {
  static const Error e = Error::New("outbound: proxy blocked or unavailable");
  return e;
}
const Error& ErrProxyTLSUntrusted() {
  static const Error e = Error::New("outbound: proxy TLS untrusted");
  return e;
}
const Error& ErrServiceTLSRejected() {
  static const Error e = Error::New("outbound: service TLS rejected");
  return e;
}
const Error& ErrStrictPolicyConflict() {
  static const Error e = Error::New("outbound: strict proxy policy conflict");
  return e;
}
const Error& ErrRelayNotEntitled() {
  static const Error e = Error::New("outbound: relay required but not entitled");
  return e;
}
const Error& ErrTURNS443Unavailable() {
  static const Error e = Error::New("outbound: authorized TURNS 443 relay unavailable");
  return e;
}
const Error& ErrRelayFallbackExhausted() {
  static const Error e = Error::New("outbound: relay fallback exhausted");
  return e;
}
const Error& ErrUpgradedSocketUnavailable() {
  static const Error e = Error::New("outbound: upgraded socket unavailable");
  return e;
}
const Error& ErrServiceUnavailable() {
  static const Error e = Error::New("outbound: service unavailable");
  return e;
}

Error RedactError(const Error& err) {
  // In this order, the first that err is or wraps wins. The upgrade failure of the owned
  // WebSocket dial is one of the component's own failures too, so it keeps its text.
  const std::array<const Error*, 14> kPassed = {
      &Canceled(),
      &DeadlineExceeded(),
      &ErrInvalidProxyConfiguration(),
      &ErrUnsupportedProxyScheme(),
      &ErrProxyAuthRequired(),
      &ErrProxyAuthUnsupported(),
      &ErrProxyUnavailable(),
      &ErrProxyTLSUntrusted(),
      &ErrServiceTLSRejected(),
      &ErrStrictPolicyConflict(),
      &ErrRelayNotEntitled(),
      &ErrTURNS443Unavailable(),
      &ErrRelayFallbackExhausted(),
      &ErrUpgradedSocketUnavailable(),
  };
  for (const Error* e : kPassed) {
    if (Is(err, *e)) return *e;
  }
  return ErrServiceUnavailable();
}

std::optional<Error> RedactError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return RedactError(*err);
}

uint16_t ProxyURL::DialPort() const {
  if (!port.empty()) return static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  return scheme == "https" ? 443 : 80;
}

std::string ProxyURL::DialAddress() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(DialPort());
}

namespace {

// The authority as the text writes it: from "//" after the scheme to the first "/", "?" or "#".
std::optional<std::string_view> WrittenAuthority(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A host name written only in ASCII letters, digits, "-", "_" and ".".
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// A plain name that is a number in disguise ("127.1", "0x7f.0.0.1", "127.0.0.1."): its last
// label is empty or one that the system's address parser would read as part of an IPv4
// address. Such a name is never dialled as the address it looks like.
bool NumberInDisguise(std::string_view name) {
  std::string_view last = name;
  if (last.back() == '.') last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (last.empty()) return true;
  if (last.size() > 1 && last[0] == '0' && last[1] == 'x') return true;
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What DialHost keeps in the chain of its refusal of a plain name that would not be dialled as
// written: a number in disguise, or a name whose start the parser reads as an address
// ("127.0.0.1.nip.io", "127.0.0.1.").
KIV_DEFINE_SENTINEL(ErrHostNotAsWritten, "outbound: host not dialled as written")

// The refusal of a written authority that the parser did not take whole: a plain name with no
// user info and a valid port, if any, was misread as an address; anything else is malformed.
Error MisreadAuthority(std::string_view written) {
  std::string_view host = written;
  if (host.find('@') != std::string_view::npos) return ErrInvalidProxyConfiguration();
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon + 1))) return ErrInvalidProxyConfiguration();
    host = host.substr(0, colon);
  }
  if (!PlainName(Lower(host))) return ErrInvalidProxyConfiguration();
  return ErrInvalidProxyConfiguration().Because(ErrHostNotAsWritten());
}

// The host of a parsed URL (text, as parsed) as it is dialled, sent as the server name and
// checked against the certificate: an address, or a name in its IDNA ASCII form, lower-cased,
// exactly as the text writes it. Zones and future address forms are refused.
Result<std::string> DialHost(std::string_view text, const boost::urls::url_view& u) {
  // The parser may stop the host early ("127.0.0.1.nip.io:18080" read as the address 127.0.0.1
  // followed by a path): the authority it found must be the whole one written.
  auto written = WrittenAuthority(text);
  if (!written) return Fail(ErrInvalidProxyConfiguration());
  if (*written != u.encoded_authority()) return Fail(MisreadAuthority(*written));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return std::string(u.host_address());
    case boost::urls::host_type::ipv6:
      return Lower(std::string(u.host_address()));
    case boost::urls::host_type::name: {
      // Percent-escapes are decoded first: a name that decodes to anything but a plain name
      // ("%31%32%37.0.0.1", a NUL) is refused below.
      auto ascii = IdnaASCII(std::string(u.host()));
      if (!ascii) return Fail(ascii.error());
      std::string name = Lower(*ascii);
      if (name.empty()) return name;
      if (!PlainName(name)) return Fail(ErrInvalidProxyConfiguration());
      if (NumberInDisguise(name)) return Fail(ErrInvalidProxyConfiguration().Because(ErrHostNotAsWritten()));
      return name;
    }
    default:
      return Fail(ErrInvalidProxyConfiguration());
  }
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  SecretText encoded = EncodeNonASCII(text);
  auto parsed = boost::urls::parse_uri(encoded.view());
  if (!parsed) return Fail(ErrInvalidProxyConfiguration());
  const boost::urls::url_view& u = *parsed;
  ParsedURL out;
  out.scheme = Lower(u.scheme());
  out.has_userinfo = u.has_userinfo();
  out.has_port = u.has_port();
  out.port = std::string(u.port());
  out.path = std::string(u.encoded_path());
  out.target = out.path.empty() ? "/" : out.path;
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  if (!u.has_authority()) return out;  // no host: the callers refuse it
  auto host = DialHost(encoded.view(), u);
  if (!host) return Fail(host.error());
  out.host = std::move(*host);
  if (out.has_port && !ValidPort(out.port)) return Fail(ErrInvalidProxyConfiguration());
  std::string bracketed = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.authority = out.has_port ? bracketed + ":" + out.port : bracketed;
  return out;
}

Result<ParsedURL> ParseEndpoint(std::string_view endpoint) {
  if (endpoint.find_first_of("/?#") != std::string_view::npos) return Fail(ErrInvalidProxyConfiguration());
  auto parsed = ParseURL("https://" + std::string(endpoint));
  if (!parsed || !parsed->has_port) return Fail(ErrInvalidProxyConfiguration());
  return parsed;
}

Result<ProxyURL> ParseProxy(std::string_view text) {
  // Both texts hold the password, so both are secret texts; the URL views below point into them.
  SecretText encoded = EncodeNonASCII(text);
  auto parsed = boost::urls::parse_uri(encoded.view());
  SecretText fallback;
  std::string_view parsed_text = encoded.view();
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() || parsed->encoded_host().empty()) {
    static constexpr std::string_view kScheme = "http://";
    fallback.resize(kScheme.size() + encoded.size());
    std::memcpy(fallback.data(), kScheme.data(), kScheme.size());
    std::memcpy(fallback.data() + kScheme.size(), encoded.data(), encoded.size());
    auto second = boost::urls::parse_uri(fallback.view());
    if (second) parsed = second, parsed_text = fallback.view();
  }
  if (!parsed) return Fail(ErrInvalidProxyConfiguration());
  const boost::urls::url_view& u = *parsed;
  ProxyURL out;
  out.scheme = Lower(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") return Fail(ErrUnsupportedProxyScheme());
  if (!u.has_authority()) return Fail(ErrInvalidProxyConfiguration());  // an opaque form
  auto host = DialHost(parsed_text, u);
  if (!host) return Fail(host.error());
  out.host = std::move(*host);
  if (out.host.empty()) return Fail(ErrInvalidProxyConfiguration());
  if (u.has_query() || u.has_fragment()) return Fail(ErrInvalidProxyConfiguration());
  if (!(u.encoded_path().empty() || u.encoded_path() == "/")) return Fail(ErrInvalidProxyConfiguration());
  out.port = std::string(u.port());
  if (u.has_port() && !out.port.empty() && !ValidPort(out.port)) return Fail(ErrInvalidProxyConfiguration());
  if (u.has_userinfo()) {
    out.has_user = true;
    out.user = std::string(u.user());
    std::string password = u.password();
    out.password = password;
    Wipe(password);
  }
  if (Status st = CheckProxy(out); !st) return Fail(st.error());
  return out;
}

Status CheckProxy(const ProxyURL& proxy) {
  if (proxy.scheme != "http" && proxy.scheme != "https") return Fail(ErrUnsupportedProxyScheme());
  if (proxy.host.empty()) return Fail(ErrInvalidProxyConfiguration());
  if (!proxy.port.empty() && !ValidPort(proxy.port)) return Fail(ErrInvalidProxyConfiguration());
  if (proxy.user.find_first_of(":\r\n") != std::string::npos) return Fail(ErrInvalidProxyConfiguration());
  return Ok();
}

bool IsLoopback(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  auto addr = ParseIP(h);
  if (!addr) return false;
  if (addr->is_v6() && addr->to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr->to_v6()).is_loopback();
  }
  return addr->is_loopback();
}

Status ConnectStatus(unsigned status, const std::vector<std::string>& proxy_authenticate) {
  if (status == 200) return Ok();
  if (status != 407) return Fail(ErrProxyUnavailable());
  for (const std::string& value : proxy_authenticate) {
    if (Lower(Trim(value)).rfind("basic", 0) == 0) return Fail(ErrProxyAuthRequired());
  }
  if (!proxy_authenticate.empty()) return Fail(ErrProxyAuthUnsupported());
  return Fail(ErrProxyAuthRequired());
}

Result<Policy> Policy::New(const PolicyOptions& options) {
  if (options.Timeout < Duration::zero()) return Fail(ErrInvalidProxyConfiguration());
  auto state = std::make_shared<State>();
  state->strict = options.StrictProxyOnly;
  state->timeout = options.Timeout == Duration::zero() ? kDefaultTimeout : options.Timeout;
  state->dial_context = options.TURNSSocketAdapter;
  state->active = !options.HTTPSProxy.empty() || options.Resolver != nullptr || options.StrictProxyOnly ||
                  options.TrustRoots.has_value() || static_cast<bool>(options.TURNSSocketAdapter);
  state->roots = options.TrustRoots;
  if (options.Resolver) {
    std::shared_ptr<const outbound::Resolver> resolver = options.Resolver;
    state->resolve = [resolver](const Context& ctx, const Target& target) {
      return resolver->Resolve(ctx, target.url);
    };
  } else {
    std::optional<ProxyURL> proxy;
    if (!options.HTTPSProxy.empty()) {
      auto parsed = ParseProxy(options.HTTPSProxy);
      if (!parsed) return Fail(parsed.error());
      proxy = std::move(*parsed);
    }
    auto bypass = std::make_shared<const BypassList>(ParseBypass(options.NoProxy));
    state->resolve = [proxy, bypass](const Context&, const Target& target) -> Result<std::optional<ProxyURL>> {
      if (!proxy) return std::optional<ProxyURL>();
      auto host = IdnaASCII(std::string(Trim(target.host)));
      if (!host) return Fail(host.error());
      std::string port = target.port.empty() ? "443" : target.port;
      if (Bypassed(*bypass, *host, port)) return std::optional<ProxyURL>();
      return proxy;
    };
  }
  return Policy(std::move(state));
}

Result<Policy> Policy::FromEnvironment() {
  PolicyOptions options;
  options.HTTPSProxy = EnvVar("HTTPS_PROXY", "https_proxy");
  options.NoProxy = std::string(EnvVar("NO_PROXY", "no_proxy"));
  return New(options);
}

Policy Policy::WithStrict(bool flag) const {
  if (!flag || state_ == nullptr || state_->strict) return *this;
  auto copy = std::make_shared<State>(*state_);
  copy->strict = true;
  copy->active = true;
  return Policy(std::move(copy));
}

bool Policy::StrictProxyOnly() const { return state_ != nullptr && state_->strict; }
bool Policy::Active() const { return state_ != nullptr && state_->active; }
bool Policy::HasTrustRoots() const { return state_ != nullptr && state_->roots.has_value(); }
bool Policy::HasTURNSSocketAdapter() const { return state_ != nullptr && static_cast<bool>(state_->dial_context); }
Duration Policy::Timeout() const { return state_ != nullptr ? state_->timeout : kDefaultTimeout; }
const RootSet* Policy::Roots() const { return state_ != nullptr && state_->roots ? &*state_->roots : nullptr; }

std::string Policy::String() const { return RedactedText<Policy>(); }
std::string Policy::MarshalJSON() const { return "\"" + RedactedText<Policy>() + "\""; }

namespace {

// A proxy host as a resolver gave it (decoded, IPv6 without brackets), read as the host of a
// proxy URL is: the address or the name, in IDNA ASCII form and lower-cased, that would be
// dialled, sent as the server name and checked; refused where ParseProxy would refuse it.
Result<std::string> ProxyHost(std::string_view host) {
  if (host.find_first_of("%@/?#[]\\") != std::string_view::npos) return Fail(ErrInvalidProxyConfiguration());
  if (host.find(':') != std::string_view::npos) {
    boost::system::error_code ec;
    (void)ip::make_address_v6(std::string(host), ec);
    if (ec) return Fail(ErrInvalidProxyConfiguration());
    return Lower(host);
  }
  auto parsed = ParseURL("http://" + std::string(host));
  if (!parsed || parsed->host.empty() || parsed->has_port || parsed->has_userinfo || !parsed->path.empty()) {
    return Fail(ErrInvalidProxyConfiguration());
  }
  return parsed->host;
}

}  // namespace

Result<std::optional<ProxyURL>> Policy::Resolve(const Context& ctx, std::string_view target) const {
  auto parsed = ParseURL(target);
  if (!parsed) {
    // A cleartext target whose host is not dialled as written (a number in disguise, a name that
    // starts like an address) is never dialled as the loopback address it may look like: what
    // refuses it is cleartext leaving the machine.
    if (Is(parsed.error(), ErrHostNotAsWritten())) {
      std::string scheme = Lower(target.substr(0, std::min(target.find(':'), target.size())));
      if (scheme != "https" && scheme != "wss") return Fail(ErrStrictPolicyConflict());
    }
    return Fail(ErrInvalidProxyConfiguration());
  }
  if (parsed->host.empty() || parsed->has_userinfo) return Fail(ErrInvalidProxyConfiguration());
  if (IsLoopback(parsed->host)) return std::optional<ProxyURL>();
  std::string scheme = parsed->scheme == "wss" ? "https" : parsed->scheme;
  if (scheme != "https") return Fail(ErrStrictPolicyConflict());
  if (state_ == nullptr) return std::optional<ProxyURL>();
  Target t;
  std::string_view rest = target.substr(std::min(target.find(':'), target.size()));
  t.url = "https" + std::string(rest);
  t.host = parsed->host;
  t.authority = parsed->authority;
  t.port = parsed->port;
  auto proxy = state_->resolve(ctx, t);
  if (!proxy) return Fail(AtBoundary(proxy.error(), ErrInvalidProxyConfiguration()));
  if (proxy->has_value()) {
    if (Status st = CheckProxy(**proxy); !st) return Fail(st.error());
    auto host = ProxyHost((*proxy)->host);
    if (!host) return Fail(host.error());
    (*proxy)->host = std::move(*host);
    return proxy;
  }
  if (state_->strict) return Fail(ErrStrictPolicyConflict());
  return std::optional<ProxyURL>();
}

Result<Policy::TURNSSnapshot> Policy::SnapshotTURNS(const Context& ctx, std::string_view endpoint) const {
  // The endpoint as every later target names it: its host in IDNA ASCII form, lower-cased.
  auto parsed = ParseEndpoint(endpoint);
  if (!parsed) return Fail(parsed.error());
  auto decision = Resolve(ctx, "https://" + std::string(endpoint));
  if (!decision) return Fail(decision.error());
  auto copy = state_ != nullptr ? std::make_shared<State>(*state_) : std::make_shared<State>();
  std::string frozen_for = parsed->authority;
  std::optional<ProxyURL> frozen = *decision;
  copy->resolve = [frozen_for, frozen](const Context&, const Target& target) -> Result<std::optional<ProxyURL>> {
    if (target.authority != frozen_for) return Fail(ErrInvalidProxyConfiguration());
    return frozen;
  };
  return TURNSSnapshot{Policy(std::move(copy)), decision->has_value()};
}

}  // namespace kiv::p2p::outbound
