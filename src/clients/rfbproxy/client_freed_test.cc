// The handshake's secrets leave no copy in freed memory: the password, the DES key and the
// authentication response of VNC Authentication, and the copies of the server's certificate DER
// that the chain check hands to the verifier. This binary runs on the scanning allocator of
// freed_scan_testing, which searches each block freed through operator delete for the secret; the
// scripted server runs in a child process and Xvnc is a program of its own, so only this
// process's copies count. OpenSSL's own buffers come from its allocator and are not searched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/vncauth.h"
#include "clients/rfbproxy/xvnc_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using ::kiv::testing::ForkedPeer;
using ::kiv::testing::FreedMemoryScan;

const std::string kPassword = "k3y-Pass-w0rd";
const uint8_t kChallenge[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

ForkedPeer* g_server = nullptr;
uint16_t g_port = 0;

bool SendAll(int fd, const void* data, std::size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n); }
bool ReadN(int fd, std::size_t n) {
  char buf[64];
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    n -= std::size_t(got);
  }
  return true;
}

// A VNC Authentication server for one connection after another, in a child process.
void Serve(int out) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  ForkedPeer::WriteLine(out, std::to_string(ntohs(in.sin_port)));
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    const char hello[] = "RFB 003.008\n\x01\x02";
    const uint8_t ok[4] = {0, 0, 0, 0};
    const uint8_t init[] = {0, 8, 0, 8, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
    if (SendAll(fd, hello, 14) && ReadN(fd, 13) && SendAll(fd, kChallenge, 16) && ReadN(fd, 16) &&
        SendAll(fd, ok, 4) && ReadN(fd, 1) && SendAll(fd, init, sizeof init)) {
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    }
    ::close(fd);
  }
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new ForkedPeer(Serve);
    g_port = static_cast<uint16_t>(std::stoi(g_server->ReadLine()));
  }
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
const auto* const kServer = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

void ConnectOnce(Options options, uint16_t port) {
  auto conn = DialNumeric(Context::Background(), {"127.0.0.1", port});
  ASSERT_TRUE(conn) << conn.error().Text();
  auto remote = Connect(Context::Background(), std::move(*conn), std::move(options));
  ASSERT_TRUE(remote) << remote.error().Text();
  (*remote)->Close();
}

TEST(RFBFreedMemory, VNCAuthenticationSecretsAreWiped) {
  ASSERT_NE(g_port, 0);
  Bytes key;
  Bytes response;
  {
    Secret k = VNCAuthKey(AsBytes(kPassword));
    key.assign(k.View().begin(), k.View().end());
    auto r = VNCAuthResponse(AsBytes(kPassword), ByteView(reinterpret_cast<const std::byte*>(kChallenge), 16));
    ASSERT_TRUE(r);
    response.assign(r->View().begin(), r->View().end());
  }
  const std::pair<const char*, ByteView> secrets[] = {
      {"password", AsBytes(kPassword)}, {"DES key", key}, {"response", response}};
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    for (bool provider : {false, true}) {
      SCOPED_TRACE(provider ? "from a provider" : "from the options");
      FreedMemoryScan scan(secret);
      {
        Options o;
        o.Policy = "none";
        if (provider) {
          o.HasPassword = true;
          o.PasswordProvider = [](const Context&) { return PasswordGrant{Secret(AsBytes(kPassword)), [] {}, Ok()}; };
        } else {
          o.Password = Secret(AsBytes(kPassword));
        }
        ConnectOnce(std::move(o), g_port);
      }
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
}

class TrustAll final : public vault::certtrust::Verifier {
 public:
  kiv::Result<vault::certtrust::VerificationResult> Verify(const Context&,
                                                           const vault::certtrust::VerificationRequest& r) override {
    calls++;
    vault::certtrust::VerificationResult result;
    result.Trusted = !r.ChainDER.empty();
    return result;
  }
  int calls = 0;
};

TEST(RFBFreedMemory, CertificateCopiesAreWiped) {
  p2p::outbound::testing::TestPKI pki;
  // A leaf named unlike the server name the client sends (its SNI), so that only copies of the
  // certificate itself can match.
  auto leaf = pki.Issue({"leaf.example"}, {});
  testing::Xvnc server(testing::XvncConfig{"X509Vnc", "tlspass", leaf.cert_path, leaf.key_path, 64, 48});
  ASSERT_TRUE(server.ok());
  Bytes der;
  {
    FILE* f = std::fopen(leaf.cert_path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    der.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    X509_free(cert);
  }
  auto verifier = std::make_shared<TrustAll>();
  FreedMemoryScan scan(der);
  {
    Options o;
    o.Policy = "require";
    o.Password = Secret(AsBytes("tlspass"));
    o.ServerName = "vnc.test";
    o.TrustVerifier = verifier;
    o.TrustPort = server.port();
    o.AttemptID = "a";
    ConnectOnce(std::move(o), server.port());
  }
  EXPECT_EQ(verifier->calls, 1);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
