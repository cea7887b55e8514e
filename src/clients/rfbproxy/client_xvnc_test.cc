// The handshake against TigerVNC's Xvnc: None, VNC Authentication and VeNCrypt X509Vnc with a
// test CA judged by the system verifier.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::Xvnc;
using testing::XvncConfig;
namespace certtrust = vault::certtrust;

Result<std::shared_ptr<Remote>> ConnectTo(const Xvnc& server, Options options) {
  auto conn = DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
  if (!conn) return Fail(conn.error());
  return Connect(Context::Background(), std::move(*conn), std::move(options));
}

Options Passworded(std::string_view password, std::string_view policy) {
  Options o;
  o.Policy = std::string(policy);
  o.Password = Secret(AsBytes(password));
  return o;
}

TEST(RFBXvnc, None) {
  Xvnc server(XvncConfig{"None", "", "", "", 800, 600});
  ASSERT_TRUE(server.ok());
  Options o;
  o.Policy = "none";
  auto remote = ConnectTo(server, std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();
  const Security want{false, false, false, false, "plain", "None"};
  EXPECT_EQ((*remote)->Security, want);
  EXPECT_EQ((*remote)->Init.Width, 800);
  EXPECT_EQ((*remote)->Init.Height, 600);
  EXPECT_EQ((*remote)->Init.PixelFormat[0], std::byte{32});
  EXPECT_FALSE((*remote)->Init.Name.empty());
  EXPECT_TRUE((*remote)->Close());
}

TEST(RFBXvnc, VNCAuthentication) {
  struct Row {
    const char* name;
    std::string server_password;
    std::string client_password;
    bool ok;
  };
  const Row rows[] = {
      {"3 bytes", "abc", "abc", true},
      {"8 bytes", "abcdefgh", "abcdefgh", true},
      {"9 bytes, the ninth unused", "abcdefghi", "abcdefghZ", true},
      {"eight 0x80 bytes (a weak DES key)", std::string(8, '\x80'), std::string(8, '\x80'), true},
      {"wrong password", "abcdefgh", "abcdefgX", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Xvnc server(XvncConfig{"VncAuth", row.server_password, "", "", 640, 480});
    ASSERT_TRUE(server.ok());
    auto remote = ConnectTo(server, Passworded(row.client_password, "none"));
    if (!row.ok) {
      ASSERT_FALSE(remote);
      EXPECT_TRUE(Is(remote.error(), ErrAuthenticationFailed())) << remote.error().Text();
      EXPECT_TRUE(IsNegotiationRefusal(remote.error()));
      continue;
    }
    ASSERT_TRUE(remote) << remote.error().Text();
    const Security want{false, false, true, false, "plain", "VNCAuth"};
    EXPECT_EQ((*remote)->Security, want);
    EXPECT_EQ((*remote)->Init.Width, 640);
    (*remote)->Close();
  }
}

// Records each request and hands it on.
class RecordingVerifier final : public certtrust::Verifier {
 public:
  explicit RecordingVerifier(std::string roots) : system_(std::move(roots)) {}
  kiv::Result<certtrust::VerificationResult> Verify(const Context& ctx,
                                                    const certtrust::VerificationRequest& request) override {
    requests.push_back(request);
    return system_.Verify(ctx, request);
  }
  std::vector<certtrust::VerificationRequest> requests;

 private:
  certtrust::SystemVerifier system_;
};

Bytes DerOf(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  int len = i2d_X509(cert, nullptr);
  Bytes der(static_cast<std::size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

TEST(RFBXvnc, VeNCryptX509Vnc) {
  p2p::outbound::testing::TestPKI pki;
  p2p::outbound::testing::TestPKI other;
  auto leaf = pki.Issue({"vnc.test"}, {});
  Xvnc server(XvncConfig{"X509Vnc", "tlspass", leaf.cert_path, leaf.key_path, 640, 480});
  ASSERT_TRUE(server.ok());
  struct Row {
    const char* name;
    std::string roots;
    const Error* want;
  };
  const Row rows[] = {
      {"trusted chain", pki.dir() + "/ca.pem", nullptr},
      {"untrusted chain", other.dir() + "/ca.pem", &ErrCertificateInvalid()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto verifier = std::make_shared<RecordingVerifier>(row.roots);
    Options o = Passworded("tlspass", "require");
    o.ServerName = "vnc.test";
    o.TrustVerifier = verifier;
    o.TrustPort = server.port();
    o.AttemptID = "attempt-1";
    auto remote = ConnectTo(server, std::move(o));
    ASSERT_EQ(verifier->requests.size(), 1u);
    const auto& request = verifier->requests[0];
    EXPECT_EQ(request.Protocol, "vnc");
    EXPECT_EQ(request.Host, "vnc.test");
    EXPECT_EQ(request.Port, server.port());
    EXPECT_EQ(request.AttemptID, "attempt-1");
    EXPECT_TRUE(request.Logical.IsZero());
    ASSERT_FALSE(request.ChainDER.empty());
    EXPECT_EQ(request.ChainDER[0], DerOf(leaf.cert_path));
    if (row.want) {
      ASSERT_FALSE(remote);
      EXPECT_TRUE(Is(remote.error(), *row.want)) << remote.error().Text();
      continue;
    }
    ASSERT_TRUE(remote) << remote.error().Text();
    const Security want{true, true, true, true, "VeNCrypt-X509", "VNCAuth"};
    EXPECT_EQ((*remote)->Security, want);
    EXPECT_EQ((*remote)->Init.Width, 640);
    (*remote)->Close();
  }
}

TEST(RFBXvnc, CancelAfterConnect) {
  Xvnc server(XvncConfig{});
  ASSERT_TRUE(server.ok());
  auto conn = DialNumeric(Context::Background(), {"127.0.0.1", server.port()});
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Options o;
  o.Policy = "none";
  auto remote = Connect(ctx, std::move(*conn), std::move(o));
  ASSERT_TRUE(remote) << remote.error().Text();
  cancel();
  auto outcome = (*remote)->Done()->Receive(Context::Background());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->Code, "cancelled");
  EXPECT_TRUE((*remote)->Close());
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
