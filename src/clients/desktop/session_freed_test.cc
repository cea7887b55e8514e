// A session's leased credential leaves no copy of its secret in freed memory: an SSH session's
// private key (the lease, its material copy and the key parsed for the client's authentication,
// here for a loopback port nobody listens on) and a VNC session's password (the lease and the
// password handed to the VNC authentication, against Xvnc) are wiped once the attempt is over.
// Neither secret, nor the vault passphrase, reaches a diagnostic line: the session diagnostic
// writer's lines and standard error are captured over the attempt.
// This binary runs on the scanning allocator of freed_scan_testing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/runtime_testing.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/desktop/vnc_session.h"
#include "clients/engine/diagnostic.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/rfbproxy/xvnc_testing.h"
#include "clients/vault/certtrust/certtrust.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"
#include "p2p/outbound/outbound_testing.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

// The session diagnostic writer's lines and standard error, captured from construction until
// Stop (standard error goes to a file meanwhile).
class DiagnosticCapture {
 public:
  explicit DiagnosticCapture(const std::string& dir) : path_(dir + "/stderr.txt") {
    engine::SetSessionDiagnosticLogger(
        [this](std::string_view format, std::span<const engine::DiagnosticValue> values) {
          std::lock_guard lock(mu_);
          lines_.push_back(engine::FormatDiagnostic(format, values));
        });
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    if (f) {
      ::dup2(::fileno(f), 2);
      std::fclose(f);
    }
  }
  ~DiagnosticCapture() { Stop(); }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    EXPECT_TRUE(engine::ProcessSessionTraces().Writer().Flush(std::chrono::seconds(10)));
    engine::SetSessionDiagnosticLogger(nullptr);
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    std::ifstream in(path_);
    stderr_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Every captured line and standard error's text, after Stop.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out = stderr_;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }
  std::size_t Lines() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  const std::string path_;
  int saved_ = -1;
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string stderr_;
};

// Fails for each of `secrets` (and each line of at least 16 bytes of a multi-line one, such as a
// key's base64 body) found in `text`.
void ExpectNoSecretIn(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    std::vector<std::string> pieces{secret};
    std::size_t start = 0;
    while (start < secret.size()) {
      std::size_t end = secret.find('\n', start);
      if (end == std::string::npos) end = secret.size();
      if (end - start >= 16 && secret.compare(start, 5, "-----") != 0) {
        pieces.push_back(secret.substr(start, end - start));
      }
      start = end + 1;
    }
    for (const std::string& piece : pieces) {
      EXPECT_EQ(text.find(piece), std::string::npos) << "a secret reached a diagnostic line";
    }
  }
}

// A loopback port that was free a moment ago, so that a connection to it is refused.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An unencrypted OpenSSH private key made by ssh-keygen in `dir`.
std::string NewKey(const std::string& dir) {
  const std::string path = dir + "/session_key";
  const std::string command = "ssh-keygen -q -t ed25519 -N '' -C freed -f '" + path + "' </dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove((path + ".pub").c_str());
  return key;
}

// A Runtime over the test's vault folder with its page wired, as the page's "sessions.connect"
// reaches it.
class SessionFreedTest : public vault::testing::VaultFolderTest {
 protected:
  void TearDown() override { Close(); }

  // Ends the subscription, the page's host and the VNC sessions, then closes the Runtime; each
  // test closes before its servers go.
  void Close() {
    if (subscription.Cancel) subscription.Cancel();
    host.reset();
    vnc.reset();
    if (runtime && !closed) runtime->Close();
    closed = true;
  }

  // Makes the Runtime with `options` over the test's vault and known-hosts file with refusing
  // controls, unlocks its vault with `passphrase` and wires its page.
  void Open(RuntimeOptions options, std::string_view passphrase) {
    options.KnownHostsPath = dir_ + "/known_hosts";
    Result<std::unique_ptr<Runtime>> made =
        testing::NewUnlockedRuntime(std::move(options), custody, path_, &controls, passphrase);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    epoch = runtime->Vault->State().Epoch;
    Status wired = testing::WirePage(*runtime, control, host, projection, executor, native, doc);
    ASSERT_TRUE(wired) << wired.error().Text();
  }

  void PutCredential(const credentials::Record& r) {
    ASSERT_TRUE(runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); }));
  }

  // Saves the profile `save` writes, subscribes to the session events and answers the
  // "sessions.connect" command for the profile in `c`.
  void SaveProfile(const std::function<library::SaveResult(library::VaultEditor&)>& save,
                   v2::DesktopConnectCommand& c) {
    library::SaveResult saved;
    ASSERT_TRUE(runtime->Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      saved = save(editor);
      return saved.status;
    }));
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
    ASSERT_TRUE(m);
    subscription = runtime->Sessions->Subscribe();
    c = testing::Command("sessions.connect", "op-1");
    c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
    c.Request.SessionConnect->Action.Kind = "initial";
    c.Request.SessionConnect->Action.ProfileID = m->ID;
    c.Request.SessionConnect->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(saved.revision);
  }

  // Executes the command, which must start the Runtime's one session; its id in `session_id`.
  void Start(const v2::DesktopConnectCommand& c, std::string& session_id) {
    Result<v2::DesktopReplyResult> r = executor->Execute(Context::Background(), native, c);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_FALSE(r->Failure) << r->Failure->Code;
    std::lock_guard source(runtime->mu);
    ASSERT_EQ(runtime->records.size(), 1u);
    session_id = runtime->records.begin()->first;
  }

  // The session's snapshot once `reached` holds for it (waiting up to a minute); none if it never
  // does.
  std::optional<sessions::Snapshot> AwaitSession(const std::string& session_id,
                                                 const std::function<bool(const sessions::Snapshot&)>& reached) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (auto now = runtime->Sessions->Snapshot(session_id); now && reached(*now)) return now;
    while (true) {
      Result<sessions::Event> e = subscription.Events->Receive(ctx);
      if (!e) return std::nullopt;
      if (e->Snapshot.ID == session_id && reached(e->Snapshot)) return e->Snapshot;
    }
  }

  testing::NoControls controls;
  testing::Custody custody;
  std::unique_ptr<Runtime> runtime;
  std::uint64_t epoch = 0;
  std::unique_ptr<SessionControl> control;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<CommandExecutor> executor;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
  std::unique_ptr<VNCSessions> vnc;
  sessions::Subscription subscription;
  bool closed = false;
};

TEST_F(SessionFreedTest, TheLeasedPrivateKeyLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  const std::string key = NewKey(dir_);
  ASSERT_FALSE(key.empty()) << "ssh-keygen made no key";
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(Open(RuntimeOptions{}, "session freed passphrase"));

  // The key credential and a profile for the closed port.
  credentials::Record r;
  r.Metadata.ID = "cred-ssh";
  r.Metadata.Name = "Key";
  r.Metadata.Kind = std::string(credentials::kKindSSHKey);
  r.Metadata.Username = json::Field<std::string>("user");
  r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
  r.Material.PrivateKey = Secret(AsBytes(key));
  ASSERT_NO_FATAL_FAILURE(PutCredential(r));
  v2::DesktopConnectCommand c;
  ASSERT_NO_FATAL_FAILURE(SaveProfile(
      [port](library::VaultEditor& editor) {
        return library::SaveSSHWith(&editor, "", 0,
                                    library::SSHProfileDraft{"Closed", "127.0.0.1", port, "cred-ssh", "prompt", "app"});
      },
      c));
  DiagnosticCapture diagnostics(dir_);
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(key));
    std::string session_id;
    ASSERT_NO_FATAL_FAILURE(Start(c, session_id));
    // The attempt is refused at the closed port, after the credential was leased and parsed.
    const bool failed =
        AwaitSession(session_id, [](const sessions::Snapshot& s) { return s.State == sessions::kFailed; }).has_value();
    ASSERT_TRUE(failed) << "the session did not fail at the closed port";
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Close();
  diagnostics.Stop();
  EXPECT_GT(diagnostics.Lines(), 0u) << "the attempt wrote no diagnostic line";
  ExpectNoSecretIn(diagnostics.Text(), {key, "session freed passphrase"});
}

TEST_F(SessionFreedTest, TheLeasedVNCPasswordLeavesNoCopyInFreedMemory) {
  ASSERT_TRUE(kiv::contract::InitializeContracts());
  const std::string password = "q7Rzm2KX";  // VNC passwords hold at most 8 bytes
  p2p::outbound::testing::TestPKI pki;
  auto leaf = pki.Issue({}, {"127.0.0.1"});
  rfbproxy::testing::Xvnc server(
      rfbproxy::testing::XvncConfig{"X509Vnc", password, leaf.cert_path, leaf.key_path, 96, 64});
  ASSERT_TRUE(server.ok()) << "Xvnc did not start";

  RuntimeOptions options;
  options.VNC = true;
  options.CertificateVerifier = std::make_shared<vault::certtrust::SystemVerifier>(pki.dir() + "/ca.pem");
  ASSERT_NO_FATAL_FAILURE(Open(std::move(options), "vnc freed passphrase"));
  ASSERT_TRUE(runtime->VNC) << "the VNC attach server did not start";
  vnc = std::make_unique<VNCSessions>(*control);

  ASSERT_NO_FATAL_FAILURE(PutCredential(testing::VNCPasswordRecord(password)));
  v2::DesktopConnectCommand c;
  ASSERT_NO_FATAL_FAILURE(SaveProfile(
      [&server](library::VaultEditor& editor) {
        return library::SaveVNCWith(&editor, "", 0,
                                    library::VNCProfileDraft{"Xvnc", "127.0.0.1", server.port(), "cred-vnc", true,
                                                             false, "disabled"});
      },
      c));
  std::string session_id;
  std::int64_t generation = 0;
  DiagnosticCapture diagnostics(dir_);
  {
    ::kiv::testing::FreedMemoryScan scan(AsBytes(password));
    ASSERT_NO_FATAL_FAILURE(Start(c, session_id));
    // Connected: the handshake used the password and the lease is over.
    std::optional<sessions::Snapshot> now = AwaitSession(session_id, [](const sessions::Snapshot& s) {
      return s.State == sessions::kConnected || s.State == sessions::kFailed;
    });
    ASSERT_TRUE(now) << "the VNC session did not connect";
    ASSERT_NE(now->State, sessions::kFailed) << now->Outcome.Code;
    generation = static_cast<std::int64_t>(now->Generation);
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  EXPECT_TRUE(control->Disconnect(doc, session_id, generation));
  Close();
  diagnostics.Stop();
  EXPECT_GT(diagnostics.Lines(), 0u) << "the session wrote no diagnostic line";
  ExpectNoSecretIn(diagnostics.Text(), {password, "vnc freed passphrase"});
}

}  // namespace
}  // namespace kiv::clients::desktop
