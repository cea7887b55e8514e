// The one host-name rule of every outbound TLS connection: the HTTP client, the signalling
// WebSocket and the TURNS dial match the host against the certificate's DNS names only, with
// wildcards standing for a whole left-most label.
#include <gtest/gtest.h>

#include "p2p/outbound/conn.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/websocket.h"

namespace kiv::p2p::outbound {
namespace {

using testing::FixtureProxy;
using testing::TestPKI;
using testing::TestServer;

TEST(TLSHostNameTest, OnlyDNSNamesAndWholeLabelWildcardsMatch) {
  TestPKI pki;
  struct Cert {
    const char* what;
    TestPKI::Leaf leaf;
    bool accepted;
  };
  const Cert certs[] = {
      {"the host among the DNS names", pki.IssueNamed("other.example", {"foo.svc.test"}), true},
      {"a whole-label wildcard", pki.IssueNamed("other.example", {"*.svc.test"}), true},
      {"the host as common name only", pki.IssueNamed("foo.svc.test", {}), false},
      {"a partial wildcard", pki.IssueNamed("other.example", {"f*.svc.test"}), false},
  };
  enum class Dialer { kHTTP, kWebSocket, kTURNS };
  for (const Cert& cert : certs) {
    TestServer server({.tls = &cert.leaf});
    FixtureProxy proxy("127.0.0.1");
    proxy.Map("foo.svc.test:443", "127.0.0.1:" + std::to_string(server.port()));
    auto policy = *Policy::New({.HTTPSProxy = "http://" + proxy.Address(), .TrustRoots = RootSet{pki.ca_pem()}});
    for (Dialer dialer : {Dialer::kHTTP, Dialer::kWebSocket, Dialer::kTURNS}) {
      SCOPED_TRACE(std::string(cert.what) + ", dialler " + std::to_string(static_cast<int>(dialer)));
      Status dialed = Ok();
      if (dialer == Dialer::kHTTP) {
        server.SetMode(TestServer::Mode::kHello);
        Request request;
        request.url = "https://foo.svc.test/";
        auto response = (*policy.HTTPClient(nullptr))->Do(Context::Background(), std::move(request));
        if (!response) dialed = Fail(response.error());
      } else if (dialer == Dialer::kWebSocket) {
        server.SetMode(TestServer::Mode::kWebSocket);
        auto ws = DialWebSocket(Context::Background(), "wss://foo.svc.test/signal", nullptr, policy);
        if (!ws) dialed = Fail(ws.error());
      } else {
        server.SetMode(TestServer::Mode::kHold);
        auto conn = policy.DialTURNS(Context::Background(), "foo.svc.test:443");
        if (!conn) dialed = Fail(conn.error());
      }
      if (cert.accepted) {
        EXPECT_TRUE(dialed) << dialed.error().Text();
      } else if (dialed) {
        ADD_FAILURE() << "the certificate was accepted";
      } else {
        EXPECT_TRUE(dialed.error().SameAs(ErrServiceTLSRejected())) << dialed.error().Text();
      }
    }
  }
}

// A host written in Unicode is dialled, asked for through the tunnel, sent as the server name
// and checked against the certificate in its IDNA ASCII form.
TEST(TLSHostNameTest, AUnicodeHostGoesOutInItsASCIIForm) {
  TestPKI pki;
  auto leaf = pki.IssueNamed("other.example", {"xn--bcher-kva.example"});
  TestServer server({.tls = &leaf});
  FixtureProxy proxy("127.0.0.1");
  proxy.Map("xn--bcher-kva.example:443", "127.0.0.1:" + std::to_string(server.port()));
  auto policy = *Policy::New({.HTTPSProxy = "http://" + proxy.Address(), .TrustRoots = RootSet{pki.ca_pem()}});
  Request request;
  request.url = "https://B\xc3\x9c" "cher.example/";
  auto response = (*policy.HTTPClient(nullptr))->Do(Context::Background(), std::move(request));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200u);
  server.SetMode(TestServer::Mode::kHold);
  auto relay = policy.DialTURNS(Context::Background(), "b\xc3\xbc" "cher.example:443");
  ASSERT_TRUE(relay) << relay.error().Text();
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& r : requests) EXPECT_EQ(r.rfind("CONNECT xn--bcher-kva.example:443 HTTP/1.1\r\n", 0), 0u) << r;
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_NE(server.Requests()[0].find("Host: xn--bcher-kva.example\r\n"), std::string::npos) << server.Requests()[0];
}

}  // namespace
}  // namespace kiv::p2p::outbound
