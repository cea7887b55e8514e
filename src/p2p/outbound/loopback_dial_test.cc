// Cleartext and the strict policy's direct way are judged on the URL's host: a loopback name
// must reach this machine, whatever the name server answers for it.
#include <netdb.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::outbound {
namespace {

using testing::LyingResolverNetns;
using testing::TestPKI;
using testing::TestServer;

// What this process's resolver answers for name inside the namespace.
std::vector<std::string> Lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), "80", &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

TEST(LoopbackDialTest, ALoopbackNameIsDialledOnLoopbackWhateverTheNameServerSays) {
  LyingResolverNetns ns;
  ASSERT_TRUE(ns.ok());
  LyingResolverNetns::Inside inside(ns);
  ASSERT_TRUE(inside.ok());
  // The premise: this resolver sends "localhost." to the name server, which lies.
  ASSERT_EQ(Lookup("localhost."), std::vector<std::string>{ns.answer()});

  TestPKI pki;
  auto leaf = pki.Issue({"localhost"}, {"127.0.0.1"});
  uint16_t port = testing::FreePort("127.0.0.1");
  auto strict = Policy::New({.StrictProxyOnly = true, .TrustRoots = RootSet{pki.ca_pem()}});
  ASSERT_TRUE(strict);
  struct Case {
    const char* what;
    std::string url;
    bool tls;
    bool websocket;
    Policy policy;
  };
  const std::string authority = "localhost.:" + std::to_string(port);
  const Case cases[] = {
      {"cleartext HTTP", "http://" + authority + "/", false, false, *Policy::New({})},
      {"cleartext WebSocket", "ws://" + authority + "/signal", false, true, *Policy::New({})},
      {"strict proxy-only HTTPS", "https://" + authority + "/", true, false, *strict},
      {"strict proxy-only WebSocket", "wss://" + authority + "/signal", true, true, *strict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer here({.ip = "127.0.0.1", .port = port, .tls = c.tls ? &leaf : nullptr});
    TestServer elsewhere({.ip = ns.answer(), .port = port, .tls = c.tls ? &leaf : nullptr});
    here.SetMode(c.websocket ? TestServer::Mode::kWebSocket : TestServer::Mode::kHello);
    elsewhere.SetMode(c.websocket ? TestServer::Mode::kWebSocket : TestServer::Mode::kHello);
    if (c.websocket) {
      auto dialed = DialWebSocket(Context::Background(), c.url, nullptr, c.policy);
      ASSERT_TRUE(dialed) << dialed.error().Text();
      EXPECT_TRUE(dialed->conn->Write(Context::Background(), MessageType::kText, "{\"token\":\"hello-token\"}"));
      EXPECT_TRUE(dialed->conn->Read(Context::Background()));
      (void)dialed->conn->Close(kCloseNormal, "");
    } else {
      auto client = c.policy.HTTPClient(nullptr);
      ASSERT_TRUE(client);
      Request request;
      request.url = c.url;
      request.headers = {{"Authorization", "Bearer hello-token"}};
      auto response = (*client)->Do(Context::Background(), std::move(request));
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 200u);
    }
    EXPECT_EQ(here.Requests().size(), 1u);
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

}  // namespace
}  // namespace kiv::p2p::outbound
