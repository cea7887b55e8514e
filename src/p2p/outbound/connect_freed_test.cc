// The proxy credentials of a CONNECT request leave no copy in freed memory: the Basic value is
// built in wiped texts, the request's field goes wiped once written, and the written copy of the
// request is wiped. This binary runs on the scanning allocator of freed_scan_testing, which
// searches each freed block for the secret; the fixture proxy that resolves the relay's test
// name runs in a child process, and tinyproxy and coturn are programs of their own, so only this
// process's copies count.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/outbound/conn.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/outbound_testing.h"
#include "p2p/outbound/policy.h"

namespace kiv::p2p::outbound {
namespace {

using ::kiv::testing::ForkedPeer;
using ::kiv::testing::FreedMemoryScan;

// This test's own loopback address for coturn's port 443.
constexpr const char* kIP = "127.0.16.1";
const std::string kUser = "tpuser";
const std::string kPassword = "tp-pass-7Qx9Lm2Vw4";

ForkedPeer* g_names = nullptr;
std::string g_names_at;

// The fixture proxy, as tinyproxy's upstream: it resolves "relay.test:443" to coturn.
void ServeNames(int out) {
  testing::FixtureProxy names(kIP);
  names.Map("relay.test:443", std::string(kIP) + ":443");
  ForkedPeer::WriteLine(out, names.Address());
  for (;;) ::pause();
}

class NamesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_names = new ForkedPeer(ServeNames);
    g_names_at = g_names->ReadLine();
    ASSERT_FALSE(g_names_at.empty());
  }
  void TearDown() override {
    delete g_names;
    g_names = nullptr;
  }
};
const auto* const kNames = ::testing::AddGlobalTestEnvironment(new NamesEnvironment);

TEST(ConnectFreedMemoryTest, NoFreedBlockHoldsTheProxyCredentials) {
  ASSERT_FALSE(g_names_at.empty());
  testing::TestPKI pki;
  auto leaf = pki.Issue({"relay.test"}, {});
  auto coturn = testing::StartCoturn(kIP, leaf, "turnuser", "turnpass", pki.dir());
  uint16_t port = testing::FreePort(kIP);
  auto tinyproxy = testing::StartTinyproxy(kIP, port, kUser, kPassword, g_names_at, pki.dir());
  const std::string proxy_at = std::string(kIP) + ":" + std::to_string(port);
  auto policy = Policy::New({.HTTPSProxy = "http://" + kUser + ":" + kPassword + "@" + proxy_at,
                             .TrustRoots = RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy) << policy.error().Text();

  // What the request's field carries, and the pair it encodes.
  const std::string pair = kUser + ":" + kPassword;
  const std::string basic = encoding::Base64Encode(AsBytes(pair));
  for (const std::string* secret : {&basic, &pair}) {
    SCOPED_TRACE(*secret == basic ? "the Basic value" : "the user and password pair");
    FreedMemoryScan scan(AsBytes(*secret));
    {
      // tinyproxy checks the credentials: the tunnel stands only when they went out whole.
      auto conn = policy->DialTURNS(Context::Background(), "relay.test:443");
      ASSERT_TRUE(conn) << conn.error().Text();
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}


// A credential sent through the safe client, in a field or in the body (the policy's copy of the
// request and the client's own, and the copy the written request holds), leaves no copy in freed
// memory; the service runs in a child process.
TEST(ConnectFreedMemoryTest, NoFreedBlockHoldsACredentialSentThroughTheSafeClient) {
  testing::TestPKI pki;
  auto leaf = pki.Issue({"svc.test", "localhost"}, {"127.0.0.1"});
  ForkedPeer service([&leaf](int out) {
    testing::TestServer server({.tls = &leaf});
    ForkedPeer::WriteLine(out, std::to_string(server.port()));
    for (;;) ::pause();
  });
  const std::string port = service.ReadLine();
  ASSERT_FALSE(port.empty());
  auto policy = Policy::New({.TrustRoots = RootSet{pki.ca_pem()}});
  ASSERT_TRUE(policy) << policy.error().Text();
  auto client = policy->HTTPClient(nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string token = "Bearer kiv-freed-scan-7Hq2Zr9Lw4MxQ8";
  const std::string form = "grant_type=refresh_token&refresh_token=kiv-freed-scan-3Vd8Kp5Ny1TsW6";
  struct Case {
    const char* where;
    const std::string* secret;
  };
  for (const Case& c : {Case{"field", &token}, Case{"body", &form}}) {
    SCOPED_TRACE(c.where);
    FreedMemoryScan scan(AsBytes(*c.secret));
    {
      Request request;
      request.url = "https://127.0.0.1:" + port + "/";
      if (c.secret == &token) {
        request.headers.emplace_back("Authorization", token);
      } else {
        request.method = "POST";
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = form;
      }
      auto response = (*client)->Do(Context::Background(), std::move(request));
      ASSERT_TRUE(response) << response.error().Text();
      EXPECT_EQ(response->status, 200u);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

// A credential in a request's field or body leaves no copy in freed memory when the service cuts
// the connection part of the way through the body (a write that fails half-way, with the peer
// gone: never a SIGPIPE); the service runs in a child process.
TEST(ConnectFreedMemoryTest, NoFreedBlockHoldsACredentialOfARequestCutHalfWay) {
  ForkedPeer service([](int out) {
    testing::LoopbackListener listener;
    ForkedPeer::WriteLine(out, std::to_string(listener.port()));
    for (;;) {
      const int fd = ::accept(listener.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      // Some of the request, then a reset.
      char buf[16'384];
      std::size_t got = 0;
      while (got < 96 * 1024) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  });
  const std::string port = service.ReadLine();
  ASSERT_FALSE(port.empty());
  auto client = (*Policy::New({})).HTTPClient(nullptr);
  ASSERT_TRUE(client);
  const std::string token = "Bearer Jk4Ls9Dp7Fg2Xa6Ue3Wo8";
  const std::string secret = "refresh_token=Hy5Rt8Vb2Nc6Mz3Qw1";
  struct Case {
    const char* where;
    const std::string* scanned;
  };
  for (const Case& c : {Case{"field", &token}, Case{"body", &secret}}) {
    SCOPED_TRACE(c.where);
    FreedMemoryScan scan(AsBytes(*c.scanned));
    {
      Request request;
      request.method = "PUT";
      request.url = "http://127.0.0.1:" + port + "/put";
      if (c.scanned == &token) request.headers.emplace_back("Authorization", token);
      // The secret at the body's start, in a piece the stream gathers with the fields, and
      // past where the service stops reading.
      request.body = secret + std::string(2 << 20, 'x') + secret;
      auto response = (*client)->Do(Context::Background(), std::move(request));
      EXPECT_FALSE(response);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

// A proxy URL carries the password too: the policy made from it keeps the password as a wiped
// secret text, and reading the URL (given in the options, or found in the environment) leaves
// no other copy of it in freed memory. The caller's own options are the caller's to wipe.
TEST(ConnectFreedMemoryTest, NoFreedBlockHoldsThePasswordOfAProxyURLOnceRead) {
  const std::string pair = kUser + ":" + kPassword;
  for (const std::string& url : {"http://" + pair + "@proxy.example:3128", pair + "@proxy.example:3128"}) {
    SCOPED_TRACE(url);
    PolicyOptions options;
    options.HTTPSProxy = url;
    {
      FreedMemoryScan scan(AsBytes(pair));
      {
        auto policy = Policy::New(options);
        ASSERT_TRUE(policy) << policy.error().Text();
      }
      EXPECT_EQ(scan.Hits(), 0u) << "from the options: " << scan.Report();
    }
    Wipe(options.HTTPSProxy);
    ASSERT_EQ(::setenv("HTTPS_PROXY", url.c_str(), 1), 0);
    {
      FreedMemoryScan scan(AsBytes(pair));
      {
        auto policy = Policy::FromEnvironment();
        ASSERT_TRUE(policy) << policy.error().Text();
      }
      EXPECT_EQ(scan.Hits(), 0u) << "from the environment: " << scan.Report();
    }
    ::unsetenv("HTTPS_PROXY");
  }
}

}  // namespace
}  // namespace kiv::p2p::outbound
