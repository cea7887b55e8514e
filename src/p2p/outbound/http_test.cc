#include "p2p/outbound/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/outbound/http_internal.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::outbound {
namespace {

using testing::FixtureProxy;
using testing::TestPKI;
using testing::TestServer;

std::string Url(const char* scheme, const TestServer& server, const std::string& path = "/") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + path;
}

Result<Response> Get(const std::shared_ptr<HttpClient>& client, const std::string& url, std::vector<Header> headers = {}) {
  Request request;
  request.url = url;
  request.headers = std::move(headers);
  return client->Do(Context::Background(), std::move(request));
}

struct Peers {
  TestPKI pki;
  TestPKI::Leaf leaf = pki.Issue({"svc.test", "localhost"}, {"127.0.0.1"});
};

TEST(HTTPClientTest, AGetThroughTheSafeClient) {
  Peers peers;
  TestServer server({.tls = &peers.leaf});
  auto policy = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}});
  auto client = policy.HTTPClient(nullptr);
  ASSERT_TRUE(client);
  auto response = Get(*client, Url("https", server));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "hello");
  // Reply headers take 16 KiB at most (more than the HTTP parser's own default).
  server.SetMode(TestServer::Mode::kBigHeader);
  server.SetHeaderPad(16'000);
  auto large = Get(*client, Url("https", server));
  ASSERT_TRUE(large) << large.error().Text();
  EXPECT_EQ(large->Get("x-pad")->size(), 16'000u);
  server.SetHeaderPad(16'400);
  auto big = Get(*client, Url("https", server));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().SameAs(ErrServiceUnavailable())) << big.error().Text();
}

// No redirect is ever followed: with an active policy, an inactive one (only "no proxy"), and
// not at all without a policy, where the reply comes back as it is.
TEST(HTTPClientTest, RedirectsAreRefused) {
  Peers peers;
  TestServer tls_server({.tls = &peers.leaf});
  TestServer plain_server({});
  tls_server.SetMode(TestServer::Mode::kRedirect);
  plain_server.SetMode(TestServer::Mode::kRedirect);
  auto active = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}});
  auto inactive = *Policy::New({});
  ASSERT_FALSE(inactive.Active());
  for (auto [policy, url] : {std::pair{active, Url("https", tls_server)}, std::pair{inactive, Url("http", plain_server)}}) {
    auto client = policy.HTTPClient(nullptr);
    ASSERT_TRUE(client);
    auto response = Get(*client, url);
    ASSERT_FALSE(response) << url;
    EXPECT_TRUE(response.error().SameAs(ErrStrictPolicyConflict())) << response.error().Text();
    EXPECT_TRUE(RedactError(response.error()).SameAs(ErrStrictPolicyConflict()));
  }
  EXPECT_EQ(tls_server.Requests().size(), 1u);
  EXPECT_EQ(plain_server.Requests().size(), 1u);
  auto unchanged = Policy().HTTPClient(std::make_shared<HttpClient>());
  auto reply = Get(*unchanged, Url("http", plain_server));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302u);
  EXPECT_EQ(plain_server.Requests().size(), 2u);
}

// An inactive policy still keeps cleartext on the machine: an http target off loopback is
// refused before anything is dialled.
TEST(HTTPClientTest, AnInactivePolicyStillRefusesCleartextOffLoopback) {
  auto inactive = *Policy::New({});
  auto client = inactive.HTTPClient(nullptr);
  ASSERT_TRUE(client);
  for (const char* url : {"http://service.example.invalid/", "http://10.0.0.1:9/"}) {
    auto response = Get(*client, url);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().SameAs(ErrStrictPolicyConflict())) << url << ": " << response.error().Text();
  }
  TestServer plain({});
  auto local = Get(*client, Url("http", plain));
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->body, "hello");
}

TEST(HTTPClientTest, CallerProxyCredentialsAreRefused) {
  Peers peers;
  TestServer server({.tls = &peers.leaf});
  auto client = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}})->HTTPClient(nullptr);
  for (const char* name : {"Proxy-Authorization", "proxy-authorization"}) {
    auto response = Get(client, Url("https", server), {{name, "Basic dXNlcjpwYXNz"}});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().SameAs(ErrStrictPolicyConflict())) << response.error().Text();
  }
  EXPECT_TRUE(server.Requests().empty());
  // A header value cannot carry a header of its own.
  auto injected = Get(client, Url("https", server), {{"X-Note", "a\r\nProxy-Authorization: Basic eA=="}});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HTTPClientTest, TLSBelow12IsRaisedAndUnsafeClientsAreRefused) {
  Peers peers;
  auto policy = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}});
  StdTransport::Settings weak;
  weak.tls = TLSSettings{.min_version = TLSSettings::Version::kTLS1_0};
  auto client = policy.HTTPClient(std::make_shared<HttpClient>(std::make_shared<StdTransport>(weak)));
  ASSERT_TRUE(client);
  auto* safe = dynamic_cast<SafeTransport*>((*client)->transport().get());
  ASSERT_NE(safe, nullptr);
  auto* configured = dynamic_cast<StdTransport*>(safe->inner().get());
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->settings().tls->min_version, TLSSettings::Version::kTLS1_2);
  EXPECT_EQ(configured->settings().tls->roots->pem, peers.pki.ca_pem());
  EXPECT_EQ(configured->settings().max_response_header_bytes, 16'384u);
  EXPECT_EQ(configured->settings().tls_handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(configured->settings().response_header_timeout, std::chrono::seconds(10));
  // The caller's transport is left as it was.
  EXPECT_EQ(weak.tls->min_version, TLSSettings::Version::kTLS1_0);

  // A server that speaks only TLS 1.1.
  TestServer old({.tls = &peers.leaf, .tls11_only = true});
  auto response = Get(*client, Url("https", old));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().SameAs(ErrServiceTLSRejected())) << response.error().Text();

  struct Unsafe {
    const char* what;
    std::function<void(StdTransport::Settings&)> make;
  };
  const Unsafe cases[] = {
      {"verification off", [](auto& s) { s.tls = TLSSettings{.insecure_skip_verify = true}; }},
      {"connection callback", [](auto& s) { s.tls = TLSSettings{.verify_connection = [](bool, void*) { return true; }}; }},
      {"peer callback", [](auto& s) { s.tls = TLSSettings{.verify_peer_certificate = [](const std::vector<std::string>&) { return true; }}; }},
      {"fixed server name", [](auto& s) { s.tls = TLSSettings{.server_name = "svc.test"}; }},
      {"own TLS dial", [](auto& s) { s.dial_tls = [](const Context&, std::string_view) -> Result<int> { return -1; }; }},
  };
  for (const auto& c : cases) {
    StdTransport::Settings s;
    c.make(s);
    auto refused = policy.HTTPClient(std::make_shared<HttpClient>(std::make_shared<StdTransport>(s)));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().SameAs(ErrInvalidProxyConfiguration())) << c.what;
  }
  struct Other final : Transport {
    Result<Response> RoundTrip(const Context&, Request&) override { return Response{}; }
  };
  auto other = policy.HTTPClient(std::make_shared<HttpClient>(std::make_shared<Other>()));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().SameAs(ErrInvalidProxyConfiguration()));
}

TEST(HTTPClientTest, SafeTransportsAreNeverNested) {
  auto first = *Policy::New({.HTTPSProxy = "proxy.example:1"});
  auto second = *Policy::New({.HTTPSProxy = "proxy.example:2"});
  auto client = *first.HTTPClient(nullptr);
  EXPECT_EQ(*first.HTTPClient(client), client);
  EXPECT_TRUE(client->SafePolicy().SameAs(first));
  auto rewrapped = *second.HTTPClient(client);
  EXPECT_NE(rewrapped, client);
  auto* safe = dynamic_cast<SafeTransport*>(rewrapped->transport().get());
  ASSERT_NE(safe, nullptr);
  EXPECT_TRUE(safe->policy().SameAs(second));
  EXPECT_NE(dynamic_cast<StdTransport*>(safe->inner().get()), nullptr);
  // The first client keeps its own transport.
  EXPECT_TRUE(client->SafePolicy().SameAs(first));
}

// A remote https target through the fixture proxy, which maps the test name to the server.
TEST(HTTPClientTest, ThroughAProxyTunnel) {
  Peers peers;
  TestServer server({.tls = &peers.leaf});
  FixtureProxy proxy("127.0.0.1");
  proxy.Map("svc.test:443", "127.0.0.1:" + std::to_string(server.port()));
  auto policy = *Policy::New({.HTTPSProxy = "http://hu-4:hpass-4@" + proxy.Address(), .TrustRoots = RootSet{peers.pki.ca_pem()}});
  auto client = *policy.HTTPClient(nullptr);
  auto response = Get(client, "https://svc.test/x?y=1");
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "hello");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT svc.test:443 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(proxy.Requests()[0].find("Proxy-Authorization: Basic " + encoding::Base64Encode(AsBytes("hu-4:hpass-4"))), std::string::npos);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u);
  // The credentials went to the proxy only.
  EXPECT_EQ(server.Requests()[0].find("Proxy-Authorization"), std::string::npos);

  proxy.SetMode(FixtureProxy::Mode::kReply);
  struct Case {
    const char* reply;
    const Error* want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", &ErrProxyAuthRequired()},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n", &ErrProxyAuthUnsupported()},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", &ErrProxyAuthRequired()},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", &ErrProxyUnavailable()},
      {"HTTP/1.1 200 OK\r\n", &ErrProxyUnavailable()},
  };
  for (const auto& c : cases) {
    proxy.SetReply(c.reply);
    auto refused = Get(client, "https://svc.test/");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().SameAs(*c.want)) << c.reply << " -> " << refused.error().Text();
  }
  std::string huge = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20'000, 'p') + "\r\n\r\n";
  proxy.SetReply(huge);
  auto too_long = Get(client, "https://svc.test/");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().SameAs(ErrProxyUnavailable())) << too_long.error().Text();
}

TEST(HTTPClientTest, TLSFailuresAreToldApart) {
  Peers peers;
  TestPKI other;
  auto stranger = other.Issue({"svc.test", "localhost"}, {"127.0.0.1"});
  TestServer untrusted_service({.tls = &stranger});
  auto policy = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}});
  auto service = Get(*policy.HTTPClient(nullptr), Url("https", untrusted_service));
  ASSERT_FALSE(service);
  EXPECT_TRUE(service.error().SameAs(ErrServiceTLSRejected())) << service.error().Text();

  // An https proxy whose certificate is untrusted: the first handshake of the request fails.
  TestServer untrusted_proxy({.tls = &stranger});
  auto via = *Policy::New({.HTTPSProxy = "https://127.0.0.1:" + std::to_string(untrusted_proxy.port()),
                           .TrustRoots = RootSet{peers.pki.ca_pem()}});
  auto proxied = Get(*via.HTTPClient(nullptr), "https://svc.test/");
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().SameAs(ErrProxyTLSUntrusted())) << proxied.error().Text();
}

// A transport keeps its TLS context from request to request; each connection is still verified
// on its own: an untrusted server after a trusted one is refused, and a trusted one after it passes.
TEST(HTTPClientTest, EachConnectionOfATransportIsVerified) {
  Peers peers;
  TestPKI other;
  auto stranger = other.Issue({"svc.test", "localhost"}, {"127.0.0.1"});
  TestServer trusted({.tls = &peers.leaf});
  TestServer untrusted({.tls = &stranger});
  auto client = *Policy::New({.TrustRoots = RootSet{peers.pki.ca_pem()}})->HTTPClient(nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto ok = Get(client, Url("https", trusted));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "hello");
    auto refused = Get(client, Url("https", untrusted));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().SameAs(ErrServiceTLSRejected())) << refused.error().Text();
  }
}

TEST(HTTPClientTest, UnreachableServiceOrProxy) {
  uint16_t closed = testing::FreePort("127.0.0.1");
  auto active = *Policy::New({.TrustRoots = RootSet{"-----BEGIN CERTIFICATE-----\n"}});
  auto direct = Get(*active.HTTPClient(nullptr), "https://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().SameAs(ErrServiceUnavailable())) << direct.error().Text();
  auto via = *Policy::New({.HTTPSProxy = "http://127.0.0.1:" + std::to_string(closed)});
  auto proxied = Get(*via.HTTPClient(nullptr), "https://svc.test/");
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().SameAs(ErrProxyUnavailable())) << proxied.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::outbound

namespace kiv::p2p::outbound {
namespace {

// A TCP peer that takes a connection and reads from it, and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char byte;
      bool got = ::recv(conn, &byte, 1, 0) == 1;
      {
        std::lock_guard lock(mu_);
        conn_ = conn;
        read_ = got;
      }
      cv_.notify_all();
    });
  }
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits (real time) until the first bytes of the connection were read.
  bool WaitForBytes() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return read_; });
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool read_ = false;
  std::thread thread_;
};

// A server, proxy or TLS peer that never answers: the request ends at the policy's time-out for
// that step, on the request's clock, with the vocabulary's value for what failed. The caller's
// context has no deadline, so none is reported.
TEST(HTTPClientTest, SilentPeersEndAtThePolicysTimeouts) {
  testing::TestServer holding({});
  holding.SetMode(testing::TestServer::Mode::kHold);
  testing::FixtureProxy silent("127.0.0.1");
  silent.SetMode(testing::FixtureProxy::Mode::kSilent);
  SilentListener mute;
  struct Case {
    std::string proxy;
    std::string url;
    bool websocket;
    std::function<bool()> reached;
    const Error* want;
  };
  const std::string held = "127.0.0.1:" + std::to_string(holding.port());
  const std::string mute_at = "127.0.0.1:" + std::to_string(mute.port());
  const Case cases[] = {
      {"", "http://" + held + "/", false, [&] { return holding.WaitForRequests(1); }, &ErrServiceUnavailable()},
      {"http://" + silent.Address(), "https://svc.test/", false, [&] { return silent.WaitForRequests(1); }, &ErrProxyUnavailable()},
      {"", "ws://" + held + "/signal", true, [&] { return holding.WaitForRequests(2); }, &ErrServiceUnavailable()},
      {"", "wss://" + mute_at + "/signal", true, [&] { return mute.WaitForBytes(); }, &ErrServiceTLSRejected()},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    auto policy = *Policy::New({.HTTPSProxy = c.proxy, .StrictProxyOnly = true, .Timeout = std::chrono::seconds(4)});
    auto client = *policy.HTTPClient(nullptr);
    auto ctx = Context::Background(clock);
    auto done = std::async(std::launch::async, [&]() -> Status {
      if (c.websocket) {
        auto dialed = DialWebSocket(ctx, c.url, client, Policy());
        return dialed ? Ok() : Status(Fail(dialed.error()));
      }
      Request request;
      request.url = c.url;
      auto response = client->Do(ctx, std::move(request));
      return response ? Ok() : Status(Fail(response.error()));
    });
    ASSERT_TRUE(c.reached()) << c.url;
    // The step's time-out is armed once its request is written (the dial's is stopped).
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(std::chrono::seconds(4) - std::chrono::nanoseconds(1));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << c.url;
    clock.Advance(std::chrono::nanoseconds(1));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      clock.Advance(std::chrono::hours(1));  // lets the request end so the test can report
      ADD_FAILURE() << c.url << " did not end at the time-out";
    }
    auto result = done.get();
    ASSERT_FALSE(result) << c.url;
    EXPECT_TRUE(result.error().SameAs(*c.want)) << c.url << ": " << result.error().Text();
  }
  // The caller's own deadline, sooner than the policy's, passes as it is.
  FakeClock clock;
  auto policy = *Policy::New({.StrictProxyOnly = true, .Timeout = std::chrono::seconds(4)});
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(2));
  auto done = std::async(std::launch::async, [&, c = ctx] {
    Request request;
    request.url = "http://" + held + "/";
    return (*policy.HTTPClient(nullptr))->Do(c, std::move(request));
  });
  ASSERT_TRUE(holding.WaitForRequests(3));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(2));
  auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(DeadlineExceeded())) << result.error().Text();
}

// A reply is read into a buffer whose room is all there from the start: each read offers the
// stream at least a whole TLS record (16 KiB and its overhead), before any byte came and after a
// header's worth went on to the parser. Grown only on demand, the buffer offered 512 bytes a read.
TEST(HTTPClientTest, EachReadOfAReplyOffersAWholeRecordsRoom) {
  constexpr std::size_t kRecordRoom = 16'384 + 256;
  auto buffer = ReplyReadBuffer(16'384);
  EXPECT_GE(boost::beast::read_size(*buffer, 65'536), kRecordRoom);
  buffer->commit(boost::asio::buffer_copy(buffer->prepare(900), boost::asio::buffer(std::string(900, 'h'))));
  buffer->consume(900);
  EXPECT_GE(boost::beast::read_size(*buffer, 65'536), kRecordRoom);
  // Still bounded: the header's limit and the line room.
  EXPECT_EQ(buffer->max_size(), 32'768u);
}

// A streamed body reaches the sink byte for byte, in pieces of 256 KiB (the last one what is
// left): each piece is one wait of the caller on the connection's thread, so a megabyte and a
// bit comes in five, not in the seventeen 64 KiB pieces it took before.
TEST(HTTPClientTest, AStreamedBodyComesWholeInLargePieces) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::string body(1'048'576 + 1'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::thread server([&] {
    const int fd = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t at = 0; at < reply.size();) {
      const ssize_t n = ::write(fd, reply.data() + at, reply.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto client = (*Policy::New({})).HTTPClient(nullptr);
  ASSERT_TRUE(client);
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/large";
  std::string got;
  std::vector<std::size_t> pieces;
  request.body_sink = [&](ByteView piece) -> Status {
    pieces.push_back(piece.size());
    got.append(AsText(piece));
    return Ok();
  };
  auto response = (*client)->Do(Context::Background(), std::move(request));
  server.join();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200u);
  EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size();
  EXPECT_EQ(pieces, (std::vector<std::size_t>{262'144, 262'144, 262'144, 262'144, 1'000}));
}

// Serves one plain HTTP exchange on the listener: reads the request's header, writes `reply`
// and, when `hold` is given, waits for it before closing.
std::thread ServeOnce(const testing::LoopbackListener& listener, std::string reply,
                      std::shared_future<void> hold = {}) {
  return std::thread([&listener, reply = std::move(reply), hold] {
    const int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < reply.size();) {
      // A client that ends early must not end the test with SIGPIPE.
      const ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (hold.valid()) hold.wait();
    ::close(fd);
  });
}

std::string PatternedBody(std::size_t length) {
  std::string body(length, '\0');
  for (std::size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

// The next piece is read while the sink takes the one before. Each row's sink is slow (by then
// the read ahead has long completed), so a read into the piece the sink holds, or pieces handed
// on out of turn, would change the bytes the sink saw; the lengths put the body's end before,
// on and after a piece's end, and a chunked body's chunks across the pieces.
TEST(HTTPClientTest, AStreamedBodyReadAheadOfItsSinkArrivesIntactAndInOrder) {
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t chunk;  // 0: a declared length
    std::vector<std::size_t> pieces;
  };
  const Row rows[] = {
      {"empty", 0, 0, {}},
      {"one byte", 1, 0, {1}},
      {"one whole piece", 262'144, 0, {262'144}},
      {"two whole pieces", 524'288, 0, {262'144, 262'144}},
      {"two pieces and a byte", 524'289, 0, {262'144, 262'144, 1}},
      {"chunked across pieces", 600'000, 70'000, {262'144, 262'144, 75'712}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string body = PatternedBody(row.length);
    std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (row.chunk == 0) {
      reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      reply += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += row.chunk) {
        const std::size_t n = std::min(row.chunk, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        reply += size + body.substr(at, n) + "\r\n";
      }
      reply += "0\r\n\r\n";
    }
    std::thread server = ServeOnce(listener, reply);
    auto client = (*Policy::New({})).HTTPClient(nullptr);
    ASSERT_TRUE(client);
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/large";
    std::string got;
    std::vector<std::size_t> pieces;
    request.body_sink = [&](ByteView piece) -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pieces.push_back(piece.size());
      got.append(AsText(piece));
      return Ok();
    };
    auto response = (*client)->Do(Context::Background(), std::move(request));
    server.join();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 200u);
    EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size();
    EXPECT_EQ(pieces, row.pieces);
  }
}

// A request's body goes out whole and in order, with its length, however its size falls
// against the stream's gathering (64 KiB) and a TLS record; a request with none sends no length.
TEST(HTTPClientTest, ARequestsBodyArrivesWholeWithItsLength) {
  struct Row {
    const char* name;
    const char* method;
    std::size_t length;
    const char* content_length;  // nullptr: no such field
  };
  const Row rows[] = {
      {"a GET without a body", "GET", 0, nullptr},
      {"an empty PUT", "PUT", 0, "0"},
      {"one byte", "POST", 1, "1"},
      {"a byte short of the gathering", "PUT", 65'535, "65535"},
      {"the gathering's size", "PUT", 65'536, "65536"},
      {"a byte past it", "PUT", 65'537, "65537"},
      {"a library's blob", "PUT", 831'101, "831101"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::string received;
    std::thread server([&] {
      const int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) return;
      char buf[65'536];
      std::size_t end = std::string::npos;
      std::size_t want = std::string::npos;
      for (;;) {
        if (end == std::string::npos && (end = received.find("\r\n\r\n")) != std::string::npos) {
          const std::size_t at = received.find("\r\nContent-Length: ");
          want = end + 4 + (at != std::string::npos && at < end ? std::stoul(received.substr(at + 18)) : 0);
        }
        if (want != std::string::npos && received.size() >= want) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    auto client = (*Policy::New({})).HTTPClient(nullptr);
    ASSERT_TRUE(client);
    const std::string body = PatternedBody(row.length);
    Request request;
    request.method = row.method;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/put";
    request.body = body;
    auto response = (*client)->Do(Context::Background(), std::move(request));
    server.join();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->body, "ok");
    const std::size_t end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = received.substr(0, end + 2);
    EXPECT_EQ(head.rfind(std::string(row.method) + " /put HTTP/1.1\r\n", 0), 0u) << head;
    const std::size_t at = head.find("\r\nContent-Length: ");
    if (row.content_length == nullptr) {
      EXPECT_EQ(at, std::string::npos) << head;
    } else {
      ASSERT_NE(at, std::string::npos) << head;
      EXPECT_EQ(head.substr(at + 18, head.find("\r\n", at + 18) - at - 18), row.content_length);
    }
    EXPECT_TRUE(received.substr(end + 4) == body) << received.size() - end - 4 << " bytes of " << body.size();
  }
}

// A sink's error ends the request at once with that error, while the piece read ahead of it
// waits for bytes the server holds back: the read is left to end with the connection.
TEST(HTTPClientTest, ASinksErrorEndsTheRequestWhileTheReadAheadWaits) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::promise<void> release;
  const std::string body = PatternedBody(300'000);
  std::thread server = ServeOnce(listener, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body,
                                 release.get_future().share());
  auto client = (*Policy::New({})).HTTPClient(nullptr);
  ASSERT_TRUE(client);
  static const Error refused = Error::New("the sink refused its piece");
  int calls = 0;
  auto done = std::async(std::launch::async, [&] {
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/held";
    request.body_sink = [&](ByteView) -> Status {
      ++calls;
      return Fail(refused);
    };
    return (*client)->Do(Context::Background(), std::move(request));
  });
  const bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  server.join();
  ASSERT_TRUE(ended) << "the request waited for the held bytes";
  auto response = done.get();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().SameAs(refused)) << response.error().Text();
  EXPECT_EQ(calls, 1);
}

// The caller's cancellation ends a streamed body between pieces even when the read ahead has
// already completed by the time the sink returns (a fast server, a slow sink): the body is not
// taken to its end, and the request fails with the context's error.
TEST(HTTPClientTest, ACancelDuringTheSinkEndsAStreamedBodyAtTheNextPiece) {
  testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string body = PatternedBody(4 * 262'144);
  std::thread server =
      ServeOnce(listener, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
  auto client = (*Policy::New({})).HTTPClient(nullptr);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/cancelled";
  request.body_sink = [&, &cancel = cancel](ByteView) -> Status {
    ++calls;
    cancel();
    // Long enough for the next piece to be read in full meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Ok();
  };
  auto response = (*client)->Do(ctx, std::move(request));
  server.join();
  ASSERT_FALSE(response) << "a cancelled request took the whole body";
  EXPECT_TRUE(response.error().SameAs(Canceled())) << response.error().Text();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kiv::p2p::outbound
