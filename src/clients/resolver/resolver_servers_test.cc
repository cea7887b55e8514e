// A resolved SSH profile and a resolved VNC profile drive the tree's engines against real servers
// on loopback: OpenSSH's sshd, and TigerVNC's Xvnc behind VeNCrypt, with the credential leased
// from a vault.
#include <string>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/credentials/lease.h"
#include "clients/credentials/records.h"
#include "clients/resolver/resolver.h"
#include "clients/rfbproxy/client.h"
#include "clients/rfbproxy/fdconn.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/sshclient/sshclient.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::resolver {
namespace {

class ResolvedServersTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(service_->Unlock(Context::Background(), true, AsBytes("servers test")));
    epoch_ = service_->State().Epoch;
  }
  void TearDown() override {
    if (service_) (void)service_->Lock();
  }
  void Save(credentials::Record record) {
    Status s = service_->Update(epoch_, [&](vault::Tx& tx) { return credentials::Put(&tx, record); });
    ASSERT_TRUE(s) << s.error().Text();
  }
  Result<std::shared_ptr<credentials::Lease>> Lease(const std::string& id, std::string_view kind) {
    return credentials::Acquire(SystemClock(), service_.get(), epoch_, id, kind, [] { return true; });
  }
  static profile::ConnectionProfile Profile(const std::string& text) {
    profile::ConnectionProfile p;
    Status read = json::DecodeLenient(text, p);
    EXPECT_TRUE(read) << (read ? "" : read.error().Text());
    return p;
  }

  std::unique_ptr<vault::Service> service_;
  std::uint64_t epoch_ = 0;
};

TEST_F(ResolvedServersTest, SshProfileConnectsToSshd) {
  sshclient::testing::Sshd sshd;
  credentials::Record key;
  key.Metadata.ID = "cred-key";
  key.Metadata.Name = "deploy key";
  key.Metadata.Kind = "ssh-key";
  key.Material.PrivateKey = Secret(AsBytes(sshclient::testing::ReadFile(sshd.encrypted_key_path())));
  key.Material.Passphrase = Secret(AsBytes(sshclient::testing::Sshd::kPassphrase));
  ASSERT_NO_FATAL_FAILURE(Save(std::move(key)));

  const std::string text =
      R"({"id":"p-ssh","schemaVersion":1,"provider":"ssh","name":"S","tags":[],
          "target":{"kind":"direct","host":"127.0.0.1","port":)" +
      std::to_string(sshd.port()) +
      R"(},"promptPolicy":"ifMissing",
          "settings":{"ssh":{"hostKeyPolicy":"strict","agent":{"use":false},"sftp":{"enabled":false}}},
          "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
          "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-key"}})";
  Result<SSH> resolved = Resolve(Profile(text));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  ASSERT_EQ(resolved->HostKeyPolicy, "strict");

  Result<std::shared_ptr<credentials::Lease>> lease = Lease(resolved->CredentialID, "ssh-key");
  ASSERT_TRUE(lease) << lease.error().Text();
  Result<credentials::Material> material = (*lease)->Copy();
  ASSERT_TRUE(material && material->PrivateKey && material->Passphrase);
  Result<sshclient::AuthMethod> auth = sshclient::KeyAuth(material->PrivateKey->View(), material->Passphrase->View());
  material->Clear();
  (*lease)->Close();
  ASSERT_TRUE(auth) << auth.error().Text();

  const sshclient::PublicKey expected_key = sshd.HostKey();
  sshclient::Endpoint hop{resolved->Host, static_cast<int>(resolved->Port), sshd.user(), {*auth},
                          [&](std::string_view, const sshclient::RemoteAddr&, const sshclient::PublicKey& key) -> Status {
                            if (key == expected_key) return Ok();
                            return Fail(Error::New("host key differs"));
                          }};
  Result<std::shared_ptr<sshclient::Client>> client = sshclient::Connect(Context::Background(), {hop}, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  Result<std::shared_ptr<sshclient::Terminal>> terminal = (*client)->Terminal(resolved->Term, 80, 24);
  ASSERT_TRUE(terminal) << terminal.error().Text();
  ASSERT_TRUE((*terminal)->Stdin().Write(Context::Background(), AsBytes("echo TERM=$TERM.; exit\n")));
  std::string out;
  auto bounded = WithTimeout(Context::Background(), std::chrono::seconds(30));
  const Context& ctx = bounded.first;
  while (out.find("TERM=xterm-256color.") == std::string::npos) {
    std::byte buf[512];
    Result<size_t> n = (*terminal)->Stdout().Read(ctx, buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_NE(out.find("TERM=xterm-256color."), std::string::npos) << out;
  (*terminal)->Close();
  (*client)->Close();

  // The same profile with another port resolves, but nothing listens for it there.
  hop.Port = sshclient::testing::FreePort();
  EXPECT_FALSE(sshclient::Connect(Context::Background(), {hop}, nullptr));
}

TEST_F(ResolvedServersTest, VncProfileConnectsToXvnc) {
  p2p::outbound::testing::TestPKI pki;
  auto leaf = pki.Issue({"localhost"}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(rfbproxy::testing::XvncConfig{"X509Vnc", "vncpass1", leaf.cert_path, leaf.key_path, 640, 480});
  ASSERT_TRUE(server.ok()) << server.Output();
  credentials::Record password;
  password.Metadata.ID = "cred-vnc";
  password.Metadata.Name = "lab display";
  password.Metadata.Kind = "password";
  password.Material.Password = Secret(AsBytes("vncpass1"));
  ASSERT_NO_FATAL_FAILURE(Save(std::move(password)));

  const std::string text =
      R"({"id":"p-vnc","schemaVersion":1,"provider":"vnc","name":"V","tags":[],
          "target":{"kind":"direct","host":"127.0.0.1","port":)" +
      std::to_string(server.port()) +
      R"(},"promptPolicy":"ifMissing",
          "settings":{"vnc":{"encryption":"require","authMethods":"vncauth","preferredEncodings":["zrle","copyrect","raw"],
                             "shared":true,"viewOnly":false},
                      "clipboard":{"enabled":false,"files":false}},
          "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
          "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-vnc"}})";
  Result<VNC> resolved = ResolveVNC(Profile(text));
  ASSERT_TRUE(resolved) << resolved.error().Text();
  ASSERT_TRUE(resolved->RuriRef.empty());
  const profile::CredentialMetadata* metadata = nullptr;
  Result<std::shared_ptr<credentials::Lease>> lease = Lease(resolved->CredentialID, "password");
  ASSERT_TRUE(lease) << lease.error().Text();
  metadata = &(*lease)->metadata();
  ASSERT_TRUE(credentials::UsableVNC(SystemClock().Now(), *metadata));
  Result<credentials::Material> material = (*lease)->Copy();
  ASSERT_TRUE(material && material->Password);

  rfbproxy::Options options;
  options.Policy = std::string(rfbproxy::kPolicyRequire);  // the profile's fixed "encryption"
  options.Password = std::move(*material->Password);
  options.HasPassword = true;
  options.Shared = resolved->Shared;
  options.ServerName = resolved->Host;
  options.TrustVerifier = std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem");
  options.TrustPort = static_cast<uint16_t>(resolved->Port);
  options.AttemptID = "attempt-1";
  (*lease)->Close();
  auto conn = rfbproxy::DialNumeric(Context::Background(), {resolved->Host, static_cast<uint16_t>(resolved->Port)});
  ASSERT_TRUE(conn) << conn.error().Text();
  Result<std::shared_ptr<rfbproxy::Remote>> remote = rfbproxy::Connect(Context::Background(), std::move(*conn), std::move(options));
  ASSERT_TRUE(remote) << remote.error().Text();
  EXPECT_TRUE((*remote)->Security.Encrypted);
  EXPECT_EQ((*remote)->Security.AuthType, "VNCAuth");
  EXPECT_EQ((*remote)->Init.Width, 640);
  (*remote)->Close();
}

}  // namespace
}  // namespace kiv::clients::resolver
