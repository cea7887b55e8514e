#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"
#include "p2p/outbound/stream.h"

namespace kiv::p2p::outbound {
namespace {

using testing::FixtureProxy;
using testing::TestPKI;

// Every test that starts coturn takes its own loopback address, so tests run side by side.
constexpr const char* kDirectIP = "127.0.15.1";
constexpr const char* kTinyproxyIP = "127.0.15.2";
constexpr const char* kBudgetIP = "127.0.15.4";
constexpr const char* kUntrustedIP = "127.0.15.5";
constexpr const char* kSilentRelayIP = "127.0.15.7";
constexpr const char* kDefaultPortsIP = "127.0.15.8";

Bytes StunRequest(uint16_t type, bool requested_transport) {
  Bytes m(20);
  m[0] = std::byte(type >> 8);
  m[1] = std::byte(type & 0xff);
  uint16_t len = requested_transport ? 8 : 0;
  m[2] = std::byte(len >> 8);
  m[3] = std::byte(len & 0xff);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 4; ++i) m[4 + i] = std::byte(cookie[i]);
  for (int i = 0; i < 12; ++i) m[8 + i] = std::byte(0x30 + i);
  if (requested_transport) {
    const uint8_t attr[8] = {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0};
    for (uint8_t b : attr) m.push_back(std::byte(b));
  }
  return m;
}

Result<Bytes> ReadStun(const Context& ctx, Conn& conn) {
  Bytes out;
  auto fill = [&](size_t want) -> Status {
    while (out.size() < want) {
      std::byte buf[2048];
      auto n = conn.Read(ctx, std::span<std::byte>(buf, std::min(sizeof(buf), want - out.size())));
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(Error::New("eof"));
      out.insert(out.end(), buf, buf + *n);
    }
    return Ok();
  };
  if (Status st = fill(20); !st) return Fail(st.error());
  size_t len = (static_cast<size_t>(out[2]) << 8) | static_cast<size_t>(out[3]);
  if (Status st = fill(20 + len); !st) return Fail(st.error());
  return out;
}

uint16_t TypeOf(const Bytes& m) { return static_cast<uint16_t>((static_cast<unsigned>(m[0]) << 8) | static_cast<unsigned>(m[1])); }

// A Binding request answered, then an unauthenticated Allocate refused with 401 (the relay
// runs long-term credentials): the connection is a real TURN session over TLS.
void ExpectTurnSession(Conn& conn) {
  auto ctx = Context::Background();
  ASSERT_TRUE(conn.Write(ctx, StunRequest(0x0001, false)));
  auto binding = ReadStun(ctx, conn);
  ASSERT_TRUE(binding) << binding.error().Text();
  EXPECT_EQ(TypeOf(*binding), 0x0101);
  EXPECT_EQ((*binding)[8], std::byte(0x30));
  ASSERT_TRUE(conn.Write(ctx, StunRequest(0x0003, true)));
  auto allocate = ReadStun(ctx, conn);
  ASSERT_TRUE(allocate) << allocate.error().Text();
  EXPECT_EQ(TypeOf(*allocate), 0x0113);
  // ERROR-CODE 401 somewhere in the attributes.
  bool unauthorized = false;
  for (size_t i = 20; i + 8 <= allocate->size();) {
    unsigned type = (static_cast<unsigned>((*allocate)[i]) << 8) | static_cast<unsigned>((*allocate)[i + 1]);
    unsigned len = (static_cast<unsigned>((*allocate)[i + 2]) << 8) | static_cast<unsigned>((*allocate)[i + 3]);
    if (type == 0x0009 && len >= 4) {
      unauthorized = static_cast<unsigned>((*allocate)[i + 6]) == 4 && static_cast<unsigned>((*allocate)[i + 7]) == 1;
    }
    i += 4 + ((len + 3) & ~3u);
  }
  EXPECT_TRUE(unauthorized);
}

int ConnectRaw(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket a TURNS socket adapter opens sends what is written at once, as every outbound
// connection does.
TEST(DialTURNSTest, AnAdaptersSocketSendsWithoutDelay) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::atomic<int> adapted{-1};
  auto policy = *Policy::New({.TURNSSocketAdapter = [&](const Context&, std::string_view, std::string_view) -> Result<int> {
    int fd = ConnectRaw("127.0.0.1", listener.port());
    if (fd < 0) return Fail(Error::New("adapter: no connection"));
    adapted = fd;
    return fd;
  }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto dial = std::async(std::launch::async, [&, c = ctx] { return policy.DialTURNS(c, "relay.test:443"); });
  // The relay handshake has begun once its first bytes arrive: the socket is the dial's now.
  int peer = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  char hello[16];
  ASSERT_GT(::recv(peer, hello, sizeof(hello), 0), 0);
  EXPECT_TRUE(testing::NoDelaySet(adapted.load()));
  cancel();
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(Canceled())) << conn.error().Text();
  ::close(peer);
}

TEST(DialTURNSTest, DirectToCoturnOnPort443) {
  TestPKI pki;
  auto leaf = pki.Issue({"relay.test"}, {kDirectIP});
  auto coturn = testing::StartCoturn(kDirectIP, leaf, "turnuser", "turnpass", pki.dir());
  auto policy = *Policy::New({.TrustRoots = RootSet{pki.ca_pem()}});
  auto conn = policy.DialTURNS(Context::Background(), std::string(kDirectIP) + ":443");
  ASSERT_TRUE(conn) << conn.error().Text();
  auto remote = (*conn)->RemoteAddress();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ip, kDirectIP);
  EXPECT_EQ(remote->port, 443);
  EXPECT_TRUE((*conn)->LocalAddress());
  ExpectTurnSession(**conn);
  EXPECT_TRUE((*conn)->Close());

  // The socket adapter opens the TCP socket: the relay's name needs no resolver.
  std::vector<std::string> asked;
  auto adapted = *Policy::New({.TrustRoots = RootSet{pki.ca_pem()},
                               .TURNSSocketAdapter = [&](const Context&, std::string_view network, std::string_view address) -> Result<int> {
                                 asked.push_back(std::string(network) + " " + std::string(address));
                                 int fd = ConnectRaw(kDirectIP, 443);
                                 if (fd < 0) return Fail(Error::New("adapter: no connection"));
                                 return fd;
                               }});
  auto named = adapted.DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(asked, std::vector<std::string>{"tcp relay.test:443"});
  ExpectTurnSession(**named);
}

TEST(DialTURNSTest, ThroughTinyproxyWithBasicCredentials) {
  TestPKI pki;
  auto leaf = pki.Issue({"relay.test"}, {});
  auto coturn = testing::StartCoturn(kTinyproxyIP, leaf, "turnuser", "turnpass", pki.dir());
  // tinyproxy checks the credentials and forwards the tunnel to the fixture proxy, which
  // resolves the relay's test name to its loopback address.
  FixtureProxy names(kTinyproxyIP);
  names.Map("relay.test:443", std::string(kTinyproxyIP) + ":443");
  uint16_t port = testing::FreePort(kTinyproxyIP);
  auto tinyproxy = testing::StartTinyproxy(kTinyproxyIP, port, "tpuser", "tp-pass-93", names.Address(), pki.dir());
  std::string proxy_at = std::string(kTinyproxyIP) + ":" + std::to_string(port);

  auto policy = *Policy::New({.HTTPSProxy = "http://tpuser:tp-pass-93@" + proxy_at, .TrustRoots = RootSet{pki.ca_pem()}});
  auto conn = policy.DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  ExpectTurnSession(**conn);
  ASSERT_EQ(names.Requests().size(), 1u);
  EXPECT_EQ(names.Requests()[0].rfind("CONNECT relay.test:443 ", 0), 0u);

  // Strict proxy-only passes through the proxy as well.
  auto strict = policy.WithStrict(true).DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_TRUE(strict) << strict.error().Text();

  // tinyproxy's own replies: 407 with a Basic challenge without credentials, 401 for wrong ones
  // (any status but 407 means the proxy refused the tunnel).
  struct Case {
    std::string proxy;
    const Error* want;
  };
  for (const Case& c : {Case{"http://" + proxy_at, &ErrProxyAuthRequired()},
                        Case{"http://tpuser:wrong@" + proxy_at, &ErrProxyUnavailable()}}) {
    auto refused = Policy::New({.HTTPSProxy = c.proxy, .TrustRoots = RootSet{pki.ca_pem()}})->DialTURNS(Context::Background(), "relay.test:443");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().SameAs(*c.want)) << refused.error().Text();
  }
}

TEST(DialTURNSTest, OnlyPort443AndNothingDialledOtherwise) {
  FixtureProxy proxy("127.0.0.1");
  auto policy = *Policy::New({.HTTPSProxy = "http://" + proxy.Address()});
  for (const char* endpoint : {"relay.test:3478", "127.0.0.1:3478", "relay.test", ":443", "relay.test:0443", "relay.test:443x",
                               "[2001:db8::1]:80", "2001:db8::1:443",
                               // A path, query or fragment would leave the port out of what is dialled and asked for.
                               "relay.test/x:443", "relay.test?:443", "relay.test#:443", "relay.test/:443"}) {
    auto conn = policy.DialTURNS(Context::Background(), endpoint);
    ASSERT_FALSE(conn) << endpoint;
    EXPECT_TRUE(conn.error().SameAs(ErrInvalidProxyConfiguration())) << endpoint << ": " << conn.error().Text();
  }
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(DialTURNSTest, StrictRefusesALoopbackRelay) {
  auto policy = Policy::New({.StrictProxyOnly = true});
  auto conn = policy->DialTURNS(Context::Background(), "127.0.0.1:443");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(ErrStrictPolicyConflict()));
  // Without strict mode a loopback relay is dialled directly (here nothing listens).
  auto direct = Policy::New({})->DialTURNS(Context::Background(), "127.0.15.250:443");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().SameAs(ErrServiceUnavailable())) << direct.error().Text();
}

// Strict mode refuses a loopback relay however its host is written: the name judged is the one
// that would be dialled (escapes decoded, IDNA ASCII form, case and one trailing dot folded), and
// nothing is dialled.
TEST(DialTURNSTest, StrictRefusesEverySpellingOfALoopbackRelay) {
  std::atomic<int> dials{0};
  auto policy = *Policy::New({.StrictProxyOnly = true, .TURNSSocketAdapter = [&](const Context&, std::string_view, std::string_view) -> Result<int> {
    ++dials;
    return Fail(Error::New("adapter: no connection"));
  }});
  for (const char* endpoint : {"127.0.0.1:443", "localhost:443", "LocalHost.:443", "[::1]:443", "[::ffff:127.0.0.1]:443",
                               "%6Cocalhost:443", "localhost%2E:443",
                               "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94:443",
                               "localhost\xe3\x80\x82:443"}) {
    auto conn = policy.DialTURNS(Context::Background(), endpoint);
    ASSERT_FALSE(conn) << endpoint;
    EXPECT_TRUE(conn.error().SameAs(ErrStrictPolicyConflict())) << endpoint << ": " << conn.error().Text();
  }
  EXPECT_EQ(dials.load(), 0);
}

TEST(DialTURNSTest, ProxyRepliesToConnect) {
  FixtureProxy proxy("127.0.0.1");
  proxy.SetMode(FixtureProxy::Mode::kReply);
  auto policy = *Policy::New({.HTTPSProxy = "http://u-71:pw-secret-71@" + proxy.Address()});
  struct Case {
    std::string reply;
    const Error* want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n", &ErrProxyAuthRequired()},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n", &ErrProxyAuthUnsupported()},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", &ErrProxyAuthRequired()},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", &ErrProxyUnavailable()},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", &ErrProxyUnavailable()},
      {"garbage\r\n\r\n", &ErrProxyUnavailable()},
      {"HTTP/1.1 200 OK\r\n", &ErrProxyUnavailable()},  // the proxy ends before its reply does
      {"", &ErrProxyUnavailable()},
  };
  for (const auto& c : cases) {
    proxy.SetReply(c.reply);
    auto conn = policy.DialTURNS(Context::Background(), "relay.test:443");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().SameAs(*c.want)) << c.reply << " -> " << conn.error().Text();
  }
  // Each request was a CONNECT for the endpoint with the proxy URL's Basic credentials.
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  std::string basic = "Proxy-Authorization: Basic " + encoding::Base64Encode(AsBytes("u-71:pw-secret-71"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.rfind("CONNECT relay.test:443 HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("Host: relay.test:443\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find(basic), std::string::npos) << r;
  }
}

TEST(DialTURNSTest, TheProxyReplyHas16KiBAtMost) {
  TestPKI pki;
  auto leaf = pki.Issue({"relay.test"}, {});
  auto coturn = testing::StartCoturn(kBudgetIP, leaf, "turnuser", "turnpass", pki.dir());
  FixtureProxy proxy(kBudgetIP);
  proxy.Map("relay.test:443", std::string(kBudgetIP) + ":443");
  auto policy = *Policy::New({.HTTPSProxy = "http://" + proxy.Address(), .TrustRoots = RootSet{pki.ca_pem()}});
  struct Case {
    std::size_t bytes;
    bool ok;
  };
  for (Case c : {Case{200, true}, Case{16'384, true}, Case{16'385, false}, Case{100'000, false}}) {
    proxy.SetReplyBytes(c.bytes);
    auto conn = policy.DialTURNS(Context::Background(), "relay.test:443");
    EXPECT_EQ(conn.has_value(), c.ok) << c.bytes << ": " << (conn ? "" : conn.error().Text());
    if (conn) {
      ExpectTurnSession(**conn);
    } else {
      EXPECT_TRUE(conn.error().SameAs(ErrProxyUnavailable())) << conn.error().Text();
    }
  }
}

// Bytes the proxy sends in the same write as its 200 reply are the tunnel's first bytes.
TEST(DialTURNSTest, BytesAfterTheReplyComeFirstFromTheTunnel) {
  FixtureProxy proxy("127.0.0.1");
  proxy.SetMode(FixtureProxy::Mode::kEarly);
  const std::string early = "\x16\x03\x03 early relay bytes";
  proxy.SetEarlyBytes(early);
  auto ctx = Context::Background();
  auto chain = std::make_unique<detail::Chain>();
  ASSERT_TRUE(detail::ConnectTCP(ctx, *chain, "127.0.0.1", std::to_string(proxy.port())));
  ProxyURL via{.scheme = "http", .host = "127.0.0.1", .port = std::to_string(proxy.port())};
  ASSERT_TRUE(detail::OpenTunnel(ctx, *chain, via, "relay.test:443", 16'384, ConnectStatus));
  auto conn = detail::MakeConn(std::move(chain));
  std::string got;
  // The proxy sends nothing more: bytes lost from the reply's read would leave this read
  // waiting until its deadline.
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  while (got.size() < early.size()) {
    std::byte buf[64];
    auto n = conn->Read(bounded, buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, early);
}

TEST(DialTURNSTest, UntrustedRelayAndUntrustedProxy) {
  TestPKI pki, other;
  auto leaf = pki.Issue({"relay.test"}, {kUntrustedIP});
  auto coturn = testing::StartCoturn(kUntrustedIP, leaf, "turnuser", "turnpass", pki.dir());
  auto wrong_roots = *Policy::New({.TrustRoots = RootSet{other.ca_pem()}});
  auto relay = wrong_roots.DialTURNS(Context::Background(), std::string(kUntrustedIP) + ":443");
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().SameAs(ErrServiceTLSRejected())) << relay.error().Text();
  // The system roots do not know the test CA either.
  auto system_roots = Policy::New({})->DialTURNS(Context::Background(), std::string(kUntrustedIP) + ":443");
  ASSERT_FALSE(system_roots);
  EXPECT_TRUE(system_roots.error().SameAs(ErrServiceTLSRejected())) << system_roots.error().Text();
  // A relay whose certificate names another host.
  auto named = Policy::New({.TrustRoots = RootSet{pki.ca_pem()},
                            .TURNSSocketAdapter = [](const Context&, std::string_view, std::string_view) -> Result<int> {
                              return ConnectRaw(kUntrustedIP, 443);
                            }})
                   ->DialTURNS(Context::Background(), "someone-else.test:443");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().SameAs(ErrServiceTLSRejected())) << named.error().Text();

  // An https proxy whose certificate does not chain to the roots.
  auto proxy_leaf = other.Issue({"localhost"}, {"127.0.0.1"});
  testing::TestServer tls_proxy({.ip = "127.0.0.1", .tls = &proxy_leaf});
  auto via_proxy = Policy::New({.HTTPSProxy = "https://127.0.0.1:" + std::to_string(tls_proxy.port()), .TrustRoots = RootSet{pki.ca_pem()}})
                       ->DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_FALSE(via_proxy);
  EXPECT_TRUE(via_proxy.error().SameAs(ErrProxyTLSUntrusted())) << via_proxy.error().Text();
}

// A proxy URL without a port: an http proxy is dialled on port 80, an https one on 443.
TEST(DialTURNSTest, AProxyWithoutAPortTakesItsSchemesPort) {
  FixtureProxy http_proxy(kDefaultPortsIP, 80);
  http_proxy.SetMode(FixtureProxy::Mode::kReply);
  http_proxy.SetReply("HTTP/1.1 403 Forbidden\r\n\r\n");
  auto via_http = Policy::New({.HTTPSProxy = std::string("http://") + kDefaultPortsIP})->DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_FALSE(via_http);
  EXPECT_TRUE(via_http.error().SameAs(ErrProxyUnavailable())) << via_http.error().Text();
  EXPECT_EQ(http_proxy.Requests().size(), 1u);

  TestPKI pki;
  auto leaf = pki.Issue({"proxy.test"}, {kDefaultPortsIP});
  testing::TestServer https_proxy({.ip = kDefaultPortsIP, .port = 443, .tls = &leaf});
  https_proxy.SetMode(testing::TestServer::Mode::kRedirect);
  auto via_https = Policy::New({.HTTPSProxy = std::string("https://") + kDefaultPortsIP, .TrustRoots = RootSet{pki.ca_pem()}})
                       ->DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_FALSE(via_https);
  // The TLS server took the handshake (so the dial went to 443), read the CONNECT request and
  // answered it with a redirect.
  EXPECT_TRUE(via_https.error().SameAs(ErrProxyUnavailable())) << via_https.error().Text();
  ASSERT_EQ(https_proxy.Requests().size(), 1u);
  EXPECT_EQ(https_proxy.Requests()[0].rfind("CONNECT relay.test:443 HTTP/1.1", 0), 0u);
}

TEST(DialTURNSTest, DialFailuresDirectAndThroughAProxy) {
  auto direct = Policy::New({})->DialTURNS(Context::Background(), "127.0.15.251:443");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().SameAs(ErrServiceUnavailable())) << direct.error().Text();
  uint16_t closed = testing::FreePort("127.0.0.1");
  auto proxied = Policy::New({.HTTPSProxy = "http://127.0.0.1:" + std::to_string(closed)})->DialTURNS(Context::Background(), "relay.test:443");
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().SameAs(ErrProxyUnavailable())) << proxied.error().Text();
}

// A proxy that never answers: the dial ends at the policy's time-out, on the dial's clock.
TEST(DialTURNSTest, ASilentProxyEndsAtTheTimeout) {
  FakeClock clock;
  FixtureProxy proxy("127.0.0.1");
  proxy.SetMode(FixtureProxy::Mode::kSilent);
  auto policy = *Policy::New({.HTTPSProxy = "http://" + proxy.Address(), .Timeout = std::chrono::seconds(7)});
  auto ctx = Context::Background(clock);
  auto result = std::async(std::launch::async, [&] { return policy.DialTURNS(ctx, "relay.test:443"); });
  ASSERT_TRUE(proxy.WaitForRequests(1));
  clock.Advance(std::chrono::seconds(7) - std::chrono::nanoseconds(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.Advance(std::chrono::nanoseconds(1));
  auto conn = result.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(DeadlineExceeded())) << conn.error().Text();
}

// The caller cancels while the relay handshake waits: the socket is closed at once and the dial
// fails with the cancellation error.
TEST(DialTURNSTest, CancelDuringTheRelayHandshakeClosesTheSocket) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(443);
  ::inet_pton(AF_INET, kSilentRelayIP, &sa.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto policy = *Policy::New({});
  auto result = std::async(std::launch::async, [&, c = ctx] { return policy.DialTURNS(c, std::string(kSilentRelayIP) + ":443"); });
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char hello[5];
  ASSERT_EQ(::recv(peer, hello, sizeof(hello), MSG_WAITALL), 5);  // the ClientHello is under way
  EXPECT_EQ(hello[0], 0x16);
  cancel();
  auto conn = result.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(Canceled())) << conn.error().Text();
  char rest[4096];
  ssize_t n;
  while ((n = ::recv(peer, rest, sizeof(rest), 0)) > 0) {
  }
  EXPECT_LE(n, 0);  // the client's side is closed
  ::close(peer);
  ::close(listener);
}


// Reads one CONNECT request, then writes `reply` in pieces of `piece` bytes, `gap` apart, and
// then (when `endless`) one more byte every `gap` until the client goes.
class DribblingProxy {
 public:
  DribblingProxy(std::string reply, std::size_t piece, std::chrono::microseconds gap, bool endless)
      : reply_(std::move(reply)), piece_(piece), gap_(gap), endless_(endless) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DribblingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Written() const { return written_.load(); }

 private:
  void Serve() {
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::read(c, buf, sizeof buf);
      if (k <= 0) break;
      req.append(buf, static_cast<size_t>(k));
    }
    for (std::size_t at = 0; at < reply_.size() && !stop_; at += piece_) {
      std::string part = reply_.substr(at, piece_);
      if (::send(c, part.data(), part.size(), MSG_NOSIGNAL) <= 0) break;
      written_ += part.size();
      std::this_thread::sleep_for(gap_);
    }
    while (endless_ && !stop_) {
      if (::send(c, "a", 1, MSG_NOSIGNAL) <= 0) break;
      ++written_;
      std::this_thread::sleep_for(gap_);
    }
    ::close(c);
  }

  std::string reply_;
  std::size_t piece_;
  std::chrono::microseconds gap_;
  bool endless_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

struct Case {
  const char* name;
  std::string reply;
  std::size_t piece;
  std::chrono::microseconds gap;
  bool endless;
};

// Every dribbled reply ends in bounded time with an "outbound: " error or the deadline error: a header that never ends
// at the policy's time-out, one past 16 KiB at the budget, many tiny header lines alike.
TEST(DialTURNSTest, DribbledProxyRepliesEndInBoundedTimeAndBytes) {
  std::string many_lines = "HTTP/1.1 200 Connection established\r\n";
  while (many_lines.size() < 16000) many_lines += "a:b\r\n";
  std::string over = "HTTP/1.1 200 Connection established\r\n";
  while (over.size() < 40000) over += "a:b\r\n";
  const Case cases[] = {
      {"endless header, a byte a millisecond", "HTTP/1.1 200 OK\r\nX: ", 1, std::chrono::milliseconds(1), true},
      {"status line never ends", "HTTP/1.1 200 ", 1, std::chrono::milliseconds(2), true},
      {"40 KB of tiny lines, a byte at a time", over, 1, std::chrono::microseconds(0), false},
      {"16,000 bytes of tiny lines, no blank line", many_lines, 7, std::chrono::microseconds(50), true},
      {"407 dribbled", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\n", 1,
       std::chrono::milliseconds(1), false},
  };
  for (const Case& c : cases) {
    DribblingProxy proxy(c.reply, c.piece, c.gap, c.endless);
    auto policy = Policy::New({.HTTPSProxy = "http://user:SECRET-PROXY-PW@" + proxy.Address(),
                               .Timeout = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(policy);
    auto t0 = std::chrono::steady_clock::now();
    auto dial = std::async(std::launch::async, [&] { return policy->DialTURNS(Context::Background(), "relay.test:443"); });
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(6)), std::future_status::ready) << c.name << ": no end";
    auto conn = dial.get();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(conn) << c.name;
    std::string text = conn.error().Text();
    // One value of the vocabulary, or the dial context's own deadline error.
    EXPECT_TRUE(text.rfind("outbound: ", 0) == 0 || conn.error().SameAs(DeadlineExceeded())) << c.name << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.name << ": " << text;
    EXPECT_LT(ms, 3000) << c.name;
    std::cerr << c.name << ": " << text << " after " << ms << " ms, " << proxy.Written() << " bytes written\n";
  }
}

}  // namespace
}  // namespace kiv::p2p::outbound
