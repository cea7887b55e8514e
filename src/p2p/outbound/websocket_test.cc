#include "p2p/outbound/websocket.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/outbound/http_internal.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::p2p::outbound {
namespace {

using testing::TestPKI;
using testing::TestServer;

std::string Url(const char* scheme, const TestServer& server, const std::string& path = "/signal") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + path;
}

// With no proxy and no policy set, dials that may not leave are refused before any connection,
// each for its own cause: cleartext to anything but a loopback address as written (a remote
// name, or a number in disguise that is never dialled as the address it looks like) is the
// policy's conflict; a TLS target written as a number in disguise, a broken authority, and a
// TURNS relay on a port other than 443 are invalid configuration.
TEST(DialRefusals, EachNamesItsCause) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  const std::string port = std::to_string(server.port());
  auto inactive = Policy::New({});
  ASSERT_TRUE(inactive);
  struct Case {
    std::string url;
    const Error* want;
  };
  const Case cases[] = {
      {"ws://127.1:" + port + "/signal", &ErrStrictPolicyConflict()},
      {"ws://127.0.0.1.:" + port + "/signal", &ErrStrictPolicyConflict()},
      {"ws://0x7f.0.0.1:" + port + "/signal", &ErrStrictPolicyConflict()},
      {"ws://2130706433:" + port + "/signal", &ErrStrictPolicyConflict()},
      {"ws://127.0.0.1.nip.io:" + port + "/signal", &ErrStrictPolicyConflict()},
      {"ws://example.com/signal", &ErrStrictPolicyConflict()},
      {"http://127.1:" + port + "/", &ErrStrictPolicyConflict()},
      {"wss://127.1:" + port + "/signal", &ErrInvalidProxyConfiguration()},
      {"wss://127.0.0.1.:" + port + "/signal", &ErrInvalidProxyConfiguration()},
      {"wss://127.0.0.1.nip.io:" + port + "/signal", &ErrInvalidProxyConfiguration()},
      {"ws://127.0.0.1:" + port + ":90/signal", &ErrInvalidProxyConfiguration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resolved = Policy().Resolve(Context::Background(), c.url);
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().SameAs(*c.want)) << resolved.error().Text();
    auto dialed = DialWebSocket(Context::Background(), c.url, nullptr, *inactive);
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(Is(dialed.error(), *c.want)) << dialed.error().Text();
    const Error& other = c.want == &ErrStrictPolicyConflict() ? ErrInvalidProxyConfiguration() : ErrStrictPolicyConflict();
    EXPECT_FALSE(Is(dialed.error(), other)) << dialed.error().Text();
  }
  EXPECT_TRUE(server.Requests().empty());
  for (const char* endpoint : {"localhost:3478", "127.0.0.1:3478"}) {
    auto turns = Policy().DialTURNS(Context::Background(), endpoint);
    ASSERT_FALSE(turns) << endpoint;
    EXPECT_TRUE(turns.error().SameAs(ErrInvalidProxyConfiguration())) << endpoint << ": " << turns.error().Text();
  }
}

// An owner standing in for the signalling client's: it keeps what it adopts, records the
// order of closes, and can shut down (closing every socket it holds).
struct Owner {
  struct Kept final : Socket {
    Kept(Owner* o, std::shared_ptr<Socket> s) : owner(o), socket(std::move(s)) {}
    Status Close() override {
      {
        std::lock_guard lock(owner->mu);
        owner->events.push_back("adopted closed");
      }
      return socket->Close();
    }
    Owner* owner;
    std::shared_ptr<Socket> socket;
  };
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<Kept>> kept;
  bool dead = false;

  Adopter adopter() {
    return [this](std::shared_ptr<Socket> socket) -> Adopted {
      std::unique_lock lock(mu);
      events.push_back("adopt");
      if (dead) {
        lock.unlock();
        (void)socket->Close();
        return {nullptr, false};
      }
      auto k = std::make_shared<Kept>(this, std::move(socket));
      kept.push_back(k);
      return {k, true};
    };
  }
  void Shutdown() {
    std::vector<std::shared_ptr<Kept>> all;
    {
      std::lock_guard lock(mu);
      dead = true;
      all.swap(kept);
    }
    for (auto& k : all) (void)k->Close();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(DialWebSocketTest, EchoOverTLSWithAnActivePolicy) {
  TestPKI pki;
  auto leaf = pki.Issue({"localhost"}, {"127.0.0.1"});
  TestServer server({.tls = &leaf});
  server.SetMode(TestServer::Mode::kWebSocket);
  auto policy = *Policy::New({.TrustRoots = RootSet{pki.ca_pem()}});
  auto dialed = DialWebSocket(Context::Background(), Url("wss", server), nullptr, policy);
  ASSERT_TRUE(dialed) << dialed.error().Text();
  EXPECT_EQ(dialed->response.status, 101u);
  auto ctx = Context::Background();
  ASSERT_TRUE(dialed->conn->Write(ctx, MessageType::kText, "hello"));
  auto text = dialed->conn->Read(ctx);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->type, MessageType::kText);
  EXPECT_EQ(text->data, "hello");
  ASSERT_TRUE(dialed->conn->Write(ctx, MessageType::kBinary, std::string("\0\1\2", 3)));
  auto binary = dialed->conn->Read(ctx);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->type, MessageType::kBinary);
  EXPECT_EQ(binary->data, std::string("\0\1\2", 3));
  // One request: no subprotocol, no extension offered.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(request.rfind("GET /signal HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);
  EXPECT_TRUE(dialed->conn->Close(kCloseNormal, ""));
}

// The 101 is judged by the client's own rules: a subprotocol or extension the client never
// offered fails the connection, and the reply's header may take 16 KiB.
TEST(DialWebSocketTest, The101IsJudgedByTheClientsOwnRules) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Protocol", "chat", false},
      {"Sec-WebSocket-Extensions", "permessage-deflate", false},
      {"X-Pad", std::string(16'000, 'p'), true},
      {"X-Pad", std::string(16'400, 'p'), false},
  };
  for (const Case& c : cases) {
    server.SetUpgradeField(c.name, c.value);
    auto dialed = DialWebSocket(Context::Background(), Url("ws", server), nullptr, *Policy::New({}));
    if (!c.accepted) {
      EXPECT_FALSE(dialed) << c.name << " (" << c.value.size() << " bytes) was accepted";
      continue;
    }
    ASSERT_TRUE(dialed) << c.name << ": " << dialed.error().Text();
    EXPECT_EQ(dialed->response.status, 101u);
    ASSERT_TRUE(dialed->conn->Write(Context::Background(), MessageType::kText, "after a long reply"));
    auto echo = dialed->conn->Read(Context::Background());
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_EQ(echo->data, "after a long reply");
  }
}

TEST(DialWebSocketTest, ReadLimitAndConcurrentWriters) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  auto dialed = DialWebSocket(Context::Background(), Url("ws", server), nullptr, *Policy::New({}));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto& ws = *dialed->conn;
  ws.SetReadLimit(16);
  auto ctx = Context::Background();
  // Writers from several threads: every message arrives whole.
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(ws.Write(ctx, MessageType::kText, std::string(16, static_cast<char>('a' + i))));
    });
  }
  std::map<char, int> seen;
  for (int k = 0; k < 40; ++k) {
    auto m = ws.Read(ctx);
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_EQ(m->data, std::string(16, m->data[0]));
    seen[m->data[0]]++;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(seen, (std::map<char, int>{{'a', 10}, {'b', 10}, {'c', 10}, {'d', 10}}));
  ASSERT_TRUE(ws.Write(ctx, MessageType::kText, std::string(17, 'x')));
  auto over = ws.Read(ctx);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text().rfind("websocket: ", 0), 0u) << over.error().Text();
  // The stream failed: a later read returns the same failure without reading it again.
  auto again = ws.Read(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(over.error()));
}

// The socket is adopted the moment the connection stands, before the opening request; an
// owner that shuts down while the handshake waits for its 101 cuts it, and the dial fails.
TEST(DialWebSocketTest, TheOwnerAdoptsTheSocketBeforeThe101) {
  TestPKI pki;
  auto leaf = pki.Issue({"localhost"}, {"127.0.0.1"});
  TestServer tls_server({.tls = &leaf});
  TestServer plain_server({});
  auto active = *Policy::New({.TrustRoots = RootSet{pki.ca_pem()}});
  auto inactive = *Policy::New({});
  struct Case {
    TestServer* server;
    Policy policy;
    std::string url;
  };
  for (Case c : {Case{&tls_server, active, Url("wss", tls_server)}, Case{&plain_server, inactive, Url("ws", plain_server)}}) {
    c.server->SetMode(TestServer::Mode::kHold);
    Owner owner;
    auto dial = std::async(std::launch::async, [&] { return DialWebSocketOwned(Context::Background(), c.url, nullptr, c.policy, owner.adopter()); });
    ASSERT_TRUE(c.server->WaitForRequests(1));
    // The request is held: no 101 was sent, yet the socket is already the owner's.
    EXPECT_EQ(owner.Events(), std::vector<std::string>{"adopt"});
    EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    owner.Shutdown();
    auto result = dial.get();
    ASSERT_FALSE(result);
    if (c.policy.Active()) {
      EXPECT_TRUE(result.error().SameAs(ErrServiceUnavailable())) << result.error().Text();
    }
    EXPECT_TRUE(c.server->WaitForEndedWhileHeld(1));
  }
}

TEST(DialWebSocketTest, ClosingTheWebSocketClosesTheAdoptedSocketFirst) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  Owner owner;
  auto dialed = DialWebSocketOwned(Context::Background(), Url("ws", server), nullptr, *Policy::New({}), owner.adopter());
  ASSERT_TRUE(dialed) << dialed.error().Text();
  ASSERT_TRUE(dialed->conn->Write(Context::Background(), MessageType::kText, "x"));
  ASSERT_TRUE(dialed->conn->Read(Context::Background()));
  EXPECT_TRUE(dialed->conn->Close(kCloseNormal, "bye"));
  EXPECT_EQ(owner.Events(), (std::vector<std::string>{"adopt", "adopted closed"}));
  // After the owner shut down, the connection is gone: reads fail.
  Owner second;
  auto again = DialWebSocketOwned(Context::Background(), Url("ws", server), nullptr, *Policy::New({}), second.adopter());
  ASSERT_TRUE(again);
  second.Shutdown();
  auto read = again->conn->Read(Context::Background());
  EXPECT_FALSE(read);
  // A WebSocket destroyed without Close closes its adopted socket; the owner may still close
  // what it kept afterwards.
  Owner third;
  auto dropped = DialWebSocketOwned(Context::Background(), Url("ws", server), nullptr, *Policy::New({}), third.adopter());
  ASSERT_TRUE(dropped);
  dropped->conn.reset();
  EXPECT_EQ(third.Events(), (std::vector<std::string>{"adopt", "adopted closed"}));
  third.Shutdown();
  EXPECT_EQ(third.Events(), (std::vector<std::string>{"adopt", "adopted closed", "adopted closed"}));
}

TEST(DialWebSocketTest, AnOwnerThatRefusesFailsTheDialWithCancellation) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  Owner owner;
  owner.Shutdown();
  auto dialed = DialWebSocketOwned(Context::Background(), Url("ws", server), nullptr, *Policy::New({}), owner.adopter());
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().SameAs(Canceled())) << dialed.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

// An inactive policy passes the WebSocket client's own error; an active one reports the
// vocabulary's "service unavailable".
TEST(DialWebSocketTest, AnUnreachableServer) {
  uint16_t closed = testing::FreePort("127.0.0.1");
  std::string url = "ws://127.0.0.1:" + std::to_string(closed) + "/signal";
  auto inactive = DialWebSocket(Context::Background(), url, nullptr, *Policy::New({}));
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().Text().rfind("websocket: failed to dial: ", 0), 0u) << inactive.error().Text();
  EXPECT_FALSE(inactive.error().SameAs(ErrServiceUnavailable()));
  auto active = DialWebSocket(Context::Background(), url, nullptr, *Policy::New({.StrictProxyOnly = true}));
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().SameAs(ErrServiceUnavailable())) << active.error().Text();
}

// "Inactive" means only "no proxy": ws:// off loopback is refused, and redirects are refused.
TEST(DialWebSocketTest, AnInactivePolicyKeepsTheSchemeAndRedirectRules) {
  auto inactive = *Policy::New({});
  for (const char* url : {"ws://service.example.invalid/signal", "ws://10.0.0.1:9/signal"}) {
    auto dialed = DialWebSocket(Context::Background(), url, nullptr, inactive);
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(Is(dialed.error(), ErrStrictPolicyConflict())) << url << ": " << dialed.error().Text();
  }
  TestServer server({});
  server.SetMode(TestServer::Mode::kRedirect);
  auto redirected = DialWebSocket(Context::Background(), Url("ws", server), nullptr, inactive);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(Is(redirected.error(), ErrStrictPolicyConflict())) << redirected.error().Text();
  auto active = DialWebSocket(Context::Background(), Url("ws", server), nullptr, inactive.WithStrict(true));
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().SameAs(ErrStrictPolicyConflict())) << active.error().Text();
}

TEST(DialWebSocketTest, TheClientsPolicyIsUsedWhenNoneIsGiven) {
  auto strict = *Policy::New({.StrictProxyOnly = true});
  auto client = *strict.HTTPClient(nullptr);
  // The strict policy from the client refuses a remote target that has no proxy.
  auto dialed = DialWebSocket(Context::Background(), "wss://service.example.invalid/", client, Policy());
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().SameAs(ErrStrictPolicyConflict())) << dialed.error().Text();
}

TEST(DialWebSocketTest, AReadCancelledByItsContextCutsTheConnection) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  auto dialed = DialWebSocket(Context::Background(), Url("ws", server), nullptr, *Policy::New({}));
  ASSERT_TRUE(dialed);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(3));
  auto read = std::async(std::launch::async, [&, c = ctx] { return dialed->conn->Read(c); });
  clock.Advance(std::chrono::seconds(3));
  auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(DeadlineExceeded())) << result.error().Text();
  EXPECT_FALSE(dialed->conn->Write(Context::Background(), MessageType::kText, "after"));
}

// A 101 whose connection cannot be taken: the kept socket is closed and the failure has the
// vocabulary's text.
TEST(DialWebSocketTest, AnUpgradeWithoutItsSocket) {
  struct Closed final : Socket {
    std::atomic<int> closes{0};
    Status Close() override {
      closes++;
      return Ok();
    }
  };
  auto socket = std::make_shared<Closed>();
  struct NoSocket final : Transport {
    std::shared_ptr<Socket> socket;
    Result<Response> RoundTrip(const Context&, Request& request) override {
      if (request.trace && request.trace->got_conn) request.trace->got_conn(socket);
      Response r;
      r.status = 101;
      return r;
    }
  };
  auto inner = std::make_shared<NoSocket>();
  inner->socket = socket;
  std::atomic<int> adopted{0};
  auto transport = MakeOwnedUpgradeTransport(inner, [&](std::shared_ptr<Socket> s) -> Adopted {
    adopted++;
    return {s, true};
  });
  Request request;
  request.url = "ws://127.0.0.1:1/";
  request.websocket_upgrade = true;
  auto response = transport->RoundTrip(Context::Background(), request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().SameAs(ErrUpgradedSocketUnavailable()));
  EXPECT_EQ(adopted.load(), 1);
  EXPECT_EQ(socket->closes.load(), 1);
  EXPECT_TRUE(RedactError(Error::Wrap("websocket: ", response.error())).SameAs(ErrUpgradedSocketUnavailable()));
}

// A failed read says how the connection ended: the peer's close status, a message over the
// limit, or the stream gone beneath.
TEST(DialWebSocketTest, AFailedReadTellsThePeersCloseStatusAndTheLimit) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  struct Case {
    std::string said;
    std::optional<uint16_t> status;
    bool network;
    bool too_big;
  };
  const std::vector<Case> cases = {
      {"close:1000", 1000, false, false},
      {"close:1001", 1001, false, false},
      {"close:1011", 1011, false, false},
      {"close:", kCloseNoStatus, false, false},
      {"end", std::nullopt, true, false},
      {std::string(17, 'x'), std::nullopt, false, true},  // echoed back over the limit
  };
  auto ctx = Context::Background();
  for (const Case& tc : cases) {
    auto dialed = DialWebSocket(ctx, Url("ws", server), nullptr, *Policy::New({}));
    ASSERT_TRUE(dialed) << dialed.error().Text();
    dialed->conn->SetReadLimit(16);
    ASSERT_TRUE(dialed->conn->Write(ctx, MessageType::kText, tc.said));
    auto read = dialed->conn->Read(ctx);
    ASSERT_FALSE(read) << tc.said;
    EXPECT_EQ(PeerCloseStatus(read.error()), tc.status) << tc.said << ": " << read.error().Text();
    EXPECT_EQ(IsNetworkFailure(read.error()), tc.network) << tc.said << ": " << read.error().Text();
    EXPECT_EQ(Is(read.error(), ErrMessageTooBig()), tc.too_big) << tc.said << ": " << read.error().Text();
  }
}

// Cut ends the connection at once from another thread: a waiting read fails as a failure of
// the network beneath, and so does a later write.
TEST(DialWebSocketTest, CutFailsAWaitingReadAndLaterWrites) {
  TestServer server({});
  server.SetMode(TestServer::Mode::kWebSocket);
  auto ctx = Context::Background();
  auto dialed = DialWebSocket(ctx, Url("ws", server), nullptr, *Policy::New({}));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  auto& ws = *dialed->conn;
  // An echo shows the read side is up before the read that the cut ends.
  ASSERT_TRUE(ws.Write(ctx, MessageType::kText, "up"));
  ASSERT_TRUE(ws.Read(ctx));
  auto reading = std::async(std::launch::async, [&] { return ws.Read(ctx); });
  ws.Cut();
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsNetworkFailure(read.error())) << read.error().Text();
  EXPECT_FALSE(PeerCloseStatus(read.error()).has_value());
  auto wrote = ws.Write(ctx, MessageType::kText, "after");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(IsNetworkFailure(wrote.error())) << wrote.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::outbound
