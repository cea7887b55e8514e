#include "p2p/outbound/policy.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p/outbound/policy_internal.h"

namespace kiv::p2p::outbound {
namespace {

std::string Decision(const Result<std::optional<ProxyURL>>& r) {
  if (!r) return r.error().Text();
  if (!r->has_value()) return "direct";
  return "proxy " + (*r)->scheme + "://" + (*r)->DialAddress();
}

struct ResolveCase {
  const char* proxy;
  const char* no_proxy;
  bool strict;
  const char* target;
  const char* want;
};

// The proxy choice and the bypass list, as one table: each row is a policy and a target.
TEST(PolicyResolveTest, ResolveAndNoProxy) {
  const std::string kConflict = "outbound: strict proxy policy conflict";
  const std::string kInvalid = "outbound: invalid proxy configuration";
  const ResolveCase cases[] = {
      // Only https (and wss) targets get a proxy; cleartext never leaves the machine.
      {"proxy.example:3128", "", false, "https://service.example/x", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "", false, "wss://service.example/ws", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "", false, "http://service.example/", kConflict.c_str()},
      {"proxy.example:3128", "", false, "ws://service.example/", kConflict.c_str()},
      {"", "", false, "http://service.example/", kConflict.c_str()},
      {"", "", false, "ws://service.example/", kConflict.c_str()},
      {"", "", false, "ftp://service.example/", kConflict.c_str()},
      {"", "", false, "https://service.example/", "direct"},
      // Loopback goes direct, in strict mode too, whatever the scheme.
      {"proxy.example:3128", "", true, "wss://127.0.0.1:8443/", "direct"},
      {"proxy.example:3128", "", true, "ws://127.0.0.1:8080/", "direct"},
      {"proxy.example:3128", "", false, "https://localhost/", "direct"},
      {"proxy.example:3128", "", false, "https://LOCALHOST./", "direct"},
      {"proxy.example:3128", "", false, "https://127.8.9.10/", "direct"},
      {"proxy.example:3128", "", false, "https://[::1]:443/", "direct"},
      // Strict proxy-only: a remote target without a proxy is refused.
      {"", "", true, "https://service.example/", kConflict.c_str()},
      {"proxy.example:3128", "service.example", true, "https://service.example/", kConflict.c_str()},
      {"proxy.example:3128", "", true, "https://service.example/", "proxy http://proxy.example:3128"},
      // Targets that are no target.
      {"proxy.example:3128", "", false, "https://user:pw@service.example/", kInvalid.c_str()},
      {"proxy.example:3128", "", false, "https:///nohost", kInvalid.c_str()},
      {"proxy.example:3128", "", false, "not a url", kInvalid.c_str()},
      // A leading dot: subdomains only. Without it: the name and its subdomains. "*." is ".".
      {"proxy.example:3128", ".corp.example", false, "https://corp.example/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", ".corp.example", false, "https://a.corp.example/", "direct"},
      {"proxy.example:3128", "corp.example", false, "https://corp.example/", "direct"},
      {"proxy.example:3128", "corp.example", false, "https://a.b.corp.example/", "direct"},
      {"proxy.example:3128", "corp.example", false, "https://xcorp.example/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "*.corp.example", false, "https://corp.example/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "*.corp.example", false, "https://a.corp.example/", "direct"},
      // Entries are trimmed and lower-cased, empty ones skipped; "*" bypasses everything.
      {"proxy.example:3128", " , CORP.Example ,", false, "https://a.corp.example/", "direct"},
      {"proxy.example:3128", "*", false, "https://anything.example/", "direct"},
      {"proxy.example:3128", "other.example,*,", false, "https://anything.example/", "direct"},
      // Ports: the target's port (443 when absent) must equal the entry's.
      {"proxy.example:3128", "corp.example:8443", false, "https://corp.example:8443/", "direct"},
      {"proxy.example:3128", "corp.example:8443", false, "https://corp.example/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "corp.example:443", false, "https://corp.example/", "direct"},
      // Addresses: exact, with an optional port; IPv6 in brackets with a port.
      {"proxy.example:3128", "10.1.2.3", false, "https://10.1.2.3/", "direct"},
      {"proxy.example:3128", "10.1.2.3:8443", false, "https://10.1.2.3/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "10.1.2.3:8443", false, "https://10.1.2.3:8443/", "direct"},
      {"proxy.example:3128", "[2001:db8::1]:443", false, "https://[2001:db8::1]/", "direct"},
      {"proxy.example:3128", "2001:db8::1", false, "https://[2001:db8::1]:9/", "direct"},
      {"proxy.example:3128", "[2001:db8::1]", false, "https://[2001:db8::1]/", "direct"},
      // CIDR: addresses inside connect directly; names are unaffected.
      {"proxy.example:3128", "10.0.0.0/8", false, "https://10.200.3.4/", "direct"},
      {"proxy.example:3128", "10.0.0.0/8", false, "https://11.0.0.1/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "10.0.0.0/8", false, "https://ten.example/", "proxy http://proxy.example:3128"},
      {"proxy.example:3128", "2001:db8::/32", false, "https://[2001:db8:ffff::1]/", "direct"},
      {"proxy.example:3128", "2001:db8::/32", false, "https://[2001:db9::1]/", "proxy http://proxy.example:3128"},
      // Domain entries never match an address.
      {"proxy.example:3128", "10.1.2.3.example", false, "https://10.1.2.3/", "proxy http://proxy.example:3128"},
      // Names in IDNA ASCII form on both sides.
      {"proxy.example:3128", "bücher.example", false, "https://xn--bcher-kva.example/", "direct"},
      {"proxy.example:3128", "xn--bcher-kva.example", false, "https://BÜCHER.example/", "direct"},
      {"proxy.example:3128", "bücher.example", false, "https://buecher.example/", "proxy http://proxy.example:3128"},
      // Empty host parts are skipped.
      {"proxy.example:3128", ":443", false, "https://service.example/", "proxy http://proxy.example:3128"},
  };
  for (const auto& c : cases) {
    auto policy = Policy::New({.HTTPSProxy = c.proxy, .NoProxy = c.no_proxy, .StrictProxyOnly = c.strict});
    ASSERT_TRUE(policy) << c.proxy;
    EXPECT_EQ(Decision(policy->Resolve(Context::Background(), c.target)), c.want)
        << "proxy=" << c.proxy << " no_proxy=" << c.no_proxy << " strict=" << c.strict << " target=" << c.target;
  }
}

TEST(PolicyResolveTest, ProxyURLCheck) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"proxy.example:3128", "proxy http://proxy.example:3128"},
      {"127.0.0.1:3128", "proxy http://127.0.0.1:3128"},
      {"http://proxy.example", "proxy http://proxy.example:80"},
      {"https://proxy.example", "proxy https://proxy.example:443"},
      {"HTTPS://proxy.example:8443/", "proxy https://proxy.example:8443"},
      {"http://[2001:db8::5]:3128", "proxy http://[2001:db8::5]:3128"},
      {"http://user:pass@proxy.example:3128", "proxy http://proxy.example:3128"},
      {"socks5://proxy.example:1080", "outbound: unsupported proxy scheme"},
      {"ftp://proxy.example", "outbound: unsupported proxy scheme"},
      {"http://proxy.example:0", "outbound: invalid proxy configuration"},
      {"http://proxy.example:65536", "outbound: invalid proxy configuration"},
      {"http://proxy.example:65535", "proxy http://proxy.example:65535"},
      {"http://proxy.example/path", "outbound: invalid proxy configuration"},
      {"http://proxy.example/?q=1", "outbound: invalid proxy configuration"},
      {"http://proxy.example/#frag", "outbound: invalid proxy configuration"},
      {"http://:3128", "outbound: invalid proxy configuration"},
      {"http://us%3Aer:pw@proxy.example", "outbound: invalid proxy configuration"},
      {"http://us%0Der:pw@proxy.example", "outbound: invalid proxy configuration"},
      {"http://us%0Aer:pw@proxy.example", "outbound: invalid proxy configuration"},
      {"http:opaque", "outbound: invalid proxy configuration"},
      {"%%%", "outbound: invalid proxy configuration"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseProxy(c.text);
    std::string got = parsed ? "proxy " + parsed->scheme + "://" + parsed->DialAddress() : parsed.error().Text();
    EXPECT_EQ(got, c.want) << c.text;
    // New applies the same check to HTTPSProxy.
    auto policy = Policy::New({.HTTPSProxy = c.text});
    EXPECT_EQ(policy.has_value(), parsed.has_value()) << c.text;
  }
  auto with_user = ParseProxy("http://us%40er:p%3Ass@proxy.example:3128");
  ASSERT_TRUE(with_user);
  EXPECT_TRUE(with_user->has_user);
  EXPECT_EQ(with_user->user, "us@er");
  EXPECT_EQ(with_user->password, "p:ss");
}

TEST(PolicyResolveTest, AResolverAloneChoosesAndItsProxyIsChecked) {
  struct Fixed final : Resolver {
    Result<std::optional<ProxyURL>> answer;
    mutable std::string seen;
    Result<std::optional<ProxyURL>> Resolve(const Context&, std::string_view target) const override {
      seen = std::string(target);
      return answer;
    }
  };
  auto resolver = std::make_shared<Fixed>();
  resolver->answer = std::optional<ProxyURL>(ProxyURL{.scheme = "https", .host = "chosen.example", .port = "8443"});
  auto policy = Policy::New({.HTTPSProxy = "ignored.example:1", .NoProxy = "*", .Resolver = resolver});
  ASSERT_TRUE(policy);
  EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "wss://svc.example/ws")), "proxy https://chosen.example:8443");
  EXPECT_EQ(resolver->seen, "https://svc.example/ws");
  resolver->answer = std::optional<ProxyURL>(ProxyURL{.scheme = "socks5", .host = "chosen.example"});
  EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), "outbound: unsupported proxy scheme");
  resolver->answer = std::optional<ProxyURL>(ProxyURL{.scheme = "http", .host = "chosen.example", .port = "0"});
  EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), "outbound: invalid proxy configuration");
  // A resolver's proxy host is read as a proxy URL's host is: dialled and named in IDNA ASCII
  // form, lower-cased, and refused when the system would read it as another address or it is
  // no plain name at all.
  struct HostCase {
    const char* host;
    const char* want;
  };
  const HostCase hosts[] = {
      {"Chosen.Example", "proxy http://chosen.example:3128"},
      {"pr\xc3\xb6xy.example", "proxy http://xn--prxy-6qa.example:3128"},
      {"127.0.0.1", "proxy http://127.0.0.1:3128"},
      {"::1", "proxy http://[::1]:3128"},
      {"127.1", "outbound: invalid proxy configuration"},
      {"0x7f.0.0.1", "outbound: invalid proxy configuration"},
      {"2130706433", "outbound: invalid proxy configuration"},
      {"127.0.0.1.", "outbound: invalid proxy configuration"},
      {"fe80::1%eth0", "outbound: invalid proxy configuration"},
      {"[::1]", "outbound: invalid proxy configuration"},
      {"chosen.example/x", "outbound: invalid proxy configuration"},
      {"u@chosen.example", "outbound: invalid proxy configuration"},
      {"chosen.example:1", "outbound: invalid proxy configuration"},
      {"a b", "outbound: invalid proxy configuration"},
  };
  for (const HostCase& c : hosts) {
    resolver->answer = std::optional<ProxyURL>(ProxyURL{.scheme = "http", .host = c.host, .port = "3128"});
    EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), c.want) << c.host;
  }
  resolver->answer = Fail(Error::New("resolver broke: secret-detail"));
  EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), "outbound: invalid proxy configuration");
  resolver->answer = Fail(Canceled());
  EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), "context canceled");
}

TEST(PolicyTest, NewFlagsAndTimeouts) {
  auto plain = Policy::New({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Active());
  EXPECT_FALSE(plain->StrictProxyOnly());
  EXPECT_EQ(plain->Timeout(), std::chrono::seconds(10));
  EXPECT_FALSE(Policy::New({.Timeout = -std::chrono::nanoseconds(1)}));
  EXPECT_EQ(Policy::New({.Timeout = -std::chrono::seconds(1)}).error().Text(), "outbound: invalid proxy configuration");
  EXPECT_EQ(Policy::New({.Timeout = std::chrono::seconds(3)})->Timeout(), std::chrono::seconds(3));
  // What makes a policy active; the bypass list alone does not.
  EXPECT_FALSE(Policy::New({.NoProxy = "*"})->Active());
  EXPECT_TRUE(Policy::New({.HTTPSProxy = "p.example:1"})->Active());
  EXPECT_TRUE(Policy::New({.StrictProxyOnly = true})->Active());
  EXPECT_TRUE(Policy::New({.TrustRoots = RootSet{"pem"}})->Active());
  EXPECT_TRUE(Policy::New({.TrustRoots = RootSet{"pem"}})->HasTrustRoots());
  auto adapter = Policy::New({.TURNSSocketAdapter = [](const Context&, std::string_view, std::string_view) -> Result<int> { return -1; }});
  EXPECT_TRUE(adapter->Active());
  EXPECT_TRUE(adapter->HasTURNSSocketAdapter());
  // A missing policy answers false.
  Policy none;
  EXPECT_FALSE(none.Active());
  EXPECT_FALSE(none.StrictProxyOnly());
  EXPECT_FALSE(none.HasTrustRoots());
  EXPECT_FALSE(none.HasTURNSSocketAdapter());
  // The caller's roots are copied.
  PolicyOptions options{.TrustRoots = RootSet{"first"}};
  auto copied = Policy::New(options);
  options.TrustRoots->pem = "changed";
  EXPECT_EQ(copied->Roots()->pem, "first");
}

TEST(PolicyTest, WithStrict) {
  auto plain = *Policy::New({});
  EXPECT_TRUE(plain.WithStrict(false).SameAs(plain));
  Policy strict = plain.WithStrict(true);
  EXPECT_FALSE(strict.SameAs(plain));
  EXPECT_TRUE(strict.StrictProxyOnly());
  EXPECT_TRUE(strict.Active());
  EXPECT_FALSE(plain.StrictProxyOnly());
  EXPECT_TRUE(strict.WithStrict(true).SameAs(strict));
  EXPECT_EQ(Decision(strict.Resolve(Context::Background(), "https://svc.example/")), "outbound: strict proxy policy conflict");
}

TEST(PolicyTest, FromEnvironmentPrefersUpperCaseAndNeverReadsHTTPProxy) {
  struct Case {
    const char* upper;
    const char* lower;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "direct"},
      {"", "lower.example:2", "proxy http://lower.example:2"},
      {nullptr, "lower.example:2", "proxy http://lower.example:2"},
      {"upper.example:1", "lower.example:2", "proxy http://upper.example:1"},
  };
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  ::setenv("HTTP_PROXY", "plain.example:9", 1);
  ::setenv("http_proxy", "plain.example:9", 1);
  for (const auto& c : cases) {
    set("HTTPS_PROXY", c.upper);
    set("https_proxy", c.lower);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    auto policy = Policy::FromEnvironment();
    ASSERT_TRUE(policy);
    EXPECT_EQ(Decision(policy->Resolve(Context::Background(), "https://svc.example/")), c.want);
  }
  ::setenv("HTTPS_PROXY", "upper.example:1", 1);
  ::setenv("no_proxy", "svc.example", 1);
  EXPECT_EQ(Decision(Policy::FromEnvironment()->Resolve(Context::Background(), "https://svc.example/")), "direct");
  ::setenv("NO_PROXY", "other.example", 1);
  EXPECT_EQ(Decision(Policy::FromEnvironment()->Resolve(Context::Background(), "https://svc.example/")),
            "proxy http://upper.example:1");
  ::setenv("HTTPS_PROXY", "socks5://bad.example", 1);
  EXPECT_EQ(Policy::FromEnvironment().error().Text(), "outbound: unsupported proxy scheme");
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(name);
}

TEST(PolicyTest, SnapshotTURNSFreezesOneEndpoint) {
  auto policy = *Policy::New({.HTTPSProxy = "proxy.example:3128", .NoProxy = "direct.example"});
  auto snap = policy.SnapshotTURNS(Context::Background(), "relay.example:443");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->proxied);
  EXPECT_EQ(Decision(snap->policy.Resolve(Context::Background(), "https://relay.example:443")), "proxy http://proxy.example:3128");
  EXPECT_EQ(Decision(snap->policy.Resolve(Context::Background(), "https://other.example:443")), "outbound: invalid proxy configuration");
  EXPECT_EQ(Decision(snap->policy.Resolve(Context::Background(), "https://relay.example:444")), "outbound: invalid proxy configuration");
  auto direct = policy.SnapshotTURNS(Context::Background(), "direct.example:443");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->proxied);
  EXPECT_EQ(Decision(direct->policy.Resolve(Context::Background(), "https://direct.example:443")), "direct");
  auto v6 = policy.SnapshotTURNS(Context::Background(), "[2001:db8::7]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(Decision(v6->policy.Resolve(Context::Background(), "https://[2001:db8::7]:443")), "proxy http://proxy.example:3128");
  auto strict = policy.WithStrict(true).SnapshotTURNS(Context::Background(), "direct.example:443");
  EXPECT_EQ(strict.error().Text(), "outbound: strict proxy policy conflict");
  // An endpoint is a host and a port, nothing after them.
  for (const char* endpoint : {"relay.example/x:443", "relay.example?:443", "relay.example#:443", "relay.example"}) {
    auto refused = policy.SnapshotTURNS(Context::Background(), endpoint);
    ASSERT_FALSE(refused) << endpoint;
    EXPECT_EQ(refused.error().Text(), "outbound: invalid proxy configuration") << endpoint;
  }
}

TEST(PolicyTest, ConnectStatusJudgesTheProxyReply) {
  struct Case {
    unsigned status;
    std::vector<std::string> challenges;
    const char* want;
  };
  const Case cases[] = {
      {200, {}, "ok"},
      {407, {"Basic realm=\"x\""}, "outbound: proxy authentication required"},
      {407, {"  BASIC realm=\"x\""}, "outbound: proxy authentication required"},
      {407, {"Negotiate", "Basic realm=\"x\""}, "outbound: proxy authentication required"},
      {407, {"Negotiate"}, "outbound: proxy authentication unsupported"},
      {407, {"NTLM", "Negotiate"}, "outbound: proxy authentication unsupported"},
      {407, {""}, "outbound: proxy authentication unsupported"},
      {407, {}, "outbound: proxy authentication required"},
      {403, {}, "outbound: proxy blocked or unavailable"},
      {502, {"Basic"}, "outbound: proxy blocked or unavailable"},
      {201, {}, "outbound: proxy blocked or unavailable"},
  };
  for (const auto& c : cases) {
    Status st = ConnectStatus(c.status, c.challenges);
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.want) << c.status;
  }
}

TEST(PolicyTest, TextFormsAreRedacted) {
  auto policy = *Policy::New({.HTTPSProxy = "http://puser:ppass-71@proxy.example:3128"});
  EXPECT_EQ(policy.String(), "outbound.Policy{redacted}");
  EXPECT_EQ(fmt::format("{}", policy), "outbound.Policy{redacted}");
  std::ostringstream os;
  os << policy;
  EXPECT_EQ(os.str(), "outbound.Policy{redacted}");
  EXPECT_EQ(policy.MarshalJSON(), "\"outbound.Policy{redacted}\"");
  EXPECT_EQ(policy.MarshalJSON().size(), 27u);
  EXPECT_EQ(Policy().MarshalJSON().size(), 27u);
  // Records holding proxy credentials print redacted too.
  PolicyOptions options{.HTTPSProxy = "http://puser:ppass-71@proxy.example:3128"};
  EXPECT_EQ(fmt::format("{}", options), "outbound.PolicyOptions{redacted}");
  EXPECT_EQ(fmt::format("{}", *ParseProxy(options.HTTPSProxy)), "outbound.ProxyURL{redacted}");
}

TEST(PolicyTest, RedactErrorKeepsTheVocabularyAndHidesEverythingElse) {
  const Error* passed[] = {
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
  for (const Error* e : passed) {
    Error wrapped = Error::Wrap("dial 10.9.8.7:3128 user=puser: ", *e, " (secret)");
    Error redacted = RedactError(wrapped);
    EXPECT_TRUE(redacted.SameAs(*e)) << e->Text();
    EXPECT_EQ(redacted.Text(), e->Text());
    EXPECT_TRUE(RedactError(*e).SameAs(*e));
  }
  // The first of the list that the error wraps wins.
  Error both = Error::Join({ErrServiceTLSRejected(), Canceled()});
  EXPECT_TRUE(RedactError(both).SameAs(Canceled()));
  Error tls_and_proxy = Error::Join({ErrServiceTLSRejected(), ErrProxyTLSUntrusted()});
  EXPECT_TRUE(RedactError(tls_and_proxy).SameAs(ErrProxyTLSUntrusted()));
  // Anything else.
  EXPECT_TRUE(RedactError(Error::New("dial tcp 10.9.8.7:3128: connection refused")).SameAs(ErrServiceUnavailable()));
  EXPECT_TRUE(RedactError(ErrServiceUnavailable()).SameAs(ErrServiceUnavailable()));
  EXPECT_FALSE(RedactError(std::optional<Error>()).has_value());
  EXPECT_EQ(ErrUpgradedSocketUnavailable().Text(), "outbound: upgraded socket unavailable");
}

TEST(PolicyTest, LoopbackTest) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {{"localhost", true},  {"LocalHost.", true},   {"127.0.0.1", true}, {"127.255.0.9", true},
                        {"::1", true},        {"::ffff:127.0.0.2", true}, {"128.0.0.1", false}, {"localhost..", false},
                        {"localhost.example", false}, {"0.0.0.0", false}, {"::", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.host), c.want) << c.host;
}

// A URL's host and port are exactly what it writes, or the URL is refused: the parser's reading
// of an authority is checked against the text, and hosts that would be dialled as something
// else (a number in disguise, a zone, an escape that decodes to an address or a NUL) are refused.
TEST(PolicyResolveTest, TrickyAuthoritiesAreTakenWholeOrRefused) {
  struct Case {
    const char* url;
    const char* authority;  // as dialled and checked; null: refused
    bool cleartext = false;  // refused as cleartext leaving the machine, not as malformed
  };
  const Case cases[] = {
      // Dotted-quad prefixes the parser would end early, leaving the rest to the path.
      {"ws://127.0.0.1.nip.io:18080/ok", nullptr, true},
      {"ws://127.0.0.1.nip.io/ok", nullptr, true},
      {"ws://1.2.3.4x:80/", nullptr, true},
      {"ws://127.0.0.1:80:90/", nullptr},
      {"ws://127.0.0.1.:80/", nullptr, true},
      // Numbers that the system's address parser reads as an IPv4 address.
      {"wss://127.1:443/", nullptr},
      {"wss://0x7f.0.0.1/", nullptr},
      {"wss://host.0x10/", nullptr},
      // Zones and future address forms.
      {"ws://[fe80::1%25eth0]:80/", nullptr},
      {"ws://[::1%25lo]:80/", nullptr},
      {"ws://[v1.x]:80/", nullptr},
      // Empty and bad ports.
      {"ws://127.0.0.1:/ok", nullptr},
      {"wss://svc.example:0/", nullptr},
      {"wss://svc.example:65536/", nullptr},
      // Escapes that decode to an address, or to bytes no name holds.
      {"ws://%31%32%37.0.0.1:80/", nullptr, true},
      {"ws://localhost%00.evil.example:80/", nullptr},
      {"wss://svc%2fexample/", nullptr},
      // Plain hosts, as they are dialled and named.
      {"wss://Svc.Example:8443/x", "svc.example:8443"},
      {"wss://svc.example/x", "svc.example"},
      {"ws://[::1]:80/", "[::1]:80"},
      {"ws://[0:0:0:0:0:0:0:1]:80/", "[0:0:0:0:0:0:0:1]:80"},
      {"ws://localhost.:80/", "localhost.:80"},
      {"wss://svc%2Eexample/", "svc.example"},
      {"wss://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example"},
      {"wss://B\xc3\x9c" "CHER.Example:443/", "xn--bcher-kva.example:443"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseURL(c.url);
    if (c.authority == nullptr) {
      EXPECT_FALSE(parsed) << c.url << " taken as " << parsed->authority;
      auto resolved = Policy().Resolve(Context::Background(), c.url);
      EXPECT_FALSE(resolved) << c.url;
      if (!resolved) {
        const Error& want = c.cleartext ? ErrStrictPolicyConflict() : ErrInvalidProxyConfiguration();
        EXPECT_TRUE(resolved.error().SameAs(want)) << c.url << ": " << resolved.error().Text();
      }
    } else {
      ASSERT_TRUE(parsed) << c.url;
      EXPECT_EQ(parsed->authority, c.authority) << c.url;
    }
  }
  // User info is refused by the resolver, wherever the address seems to stand.
  for (const char* url : {"ws://u@127.0.0.1:80/", "ws://127.0.0.1:80@svc.example/", "wss://svc.example:443@127.0.0.1/"}) {
    auto resolved = Policy().Resolve(Context::Background(), url);
    ASSERT_FALSE(resolved) << url;
    EXPECT_TRUE(resolved.error().SameAs(ErrInvalidProxyConfiguration())) << url << ": " << resolved.error().Text();
  }
  // A proxy URL's host is read the same way.
  EXPECT_FALSE(ParseProxy("http://127.0.0.1.nip.io:3128"));
  EXPECT_FALSE(ParseProxy("127.0.0.1.nip.io:3128"));
  auto proxy = ParseProxy("http://Pr\xc3\xb6" "xy.Example:3128");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->DialAddress(), "xn--prxy-6qa.example:3128");
}

}  // namespace
}  // namespace kiv::p2p::outbound
