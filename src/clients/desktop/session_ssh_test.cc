// The desktop composition against OpenSSH's sshd on loopback: a saved SSH profile connects
// through the command execution, the host-key question shows in the projection, the page's
// answer pins the key in the vault, the terminal attach ticket opens the loopback WebSocket and
// what the page types reaches the remote shell and comes back.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/host_pins.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/library/library.h"
#include "clients/localattach/page_testing.h"
#include "clients/profile/metadata.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

constexpr const char* kOrigin = "https://app.kiv.test";
constexpr std::string_view kPassphrase = "desktop ssh test passphrase";
constexpr const char* kServerPassword = "desktop ssh test password";

using testing::Command;
using testing::Custody;
using testing::NoControls;

Bytes B(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return Bytes(p, p + s.size());
}

class DesktopSSHTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    known_hosts = dir_ + "/known_hosts";
    RuntimeOptions options;
    options.VaultPath = path_;
    options.AttachOrigin = kOrigin;
    options.Controls = &controls;
    options.Router.Platform = "linux";
    options.KnownHostsPath = known_hosts;
    options.PromptListener = prompts_seen.Listener();
    Result<std::unique_ptr<Runtime>> made = newRuntime(true, options, custody);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    // A vault with a cheap key derivation, so that unlocking takes no time under the sanitizers.
    runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    Status wired = testing::WirePage(*runtime, control, host, projection, executor, native, doc);
    ASSERT_TRUE(wired) << wired.error().Text();
    subscription = runtime->Sessions->Subscribe();
  }
  void TearDown() override {
    if (subscription.Cancel) subscription.Cancel();
    host.reset();
    if (runtime) runtime->Close();
  }

  // Stores the credential (the ssh-key one unless told) and an SSH profile for the server;
  // answers the profile id.
  std::string SaveProfile(const std::string& policy = "prompt", const std::string& scope = "app",
                          const std::optional<std::string>& password = std::nullopt) {
    StoreCredential(password);
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    library::SaveResult saved;
    Status stored = runtime->Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      saved = library::SaveSSHWith(&editor, "", revision,
                                   library::SSHProfileDraft{"Loopback", "127.0.0.1", sshd.port(), "cred-ssh", policy,
                                                            scope});
      return saved.status;
    });
    EXPECT_TRUE(stored) << stored.error().Text();
    revision = saved.revision;
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
    EXPECT_TRUE(m);
    return m ? m->ID : std::string();
  }
  // Stores the credential "cred-ssh" for the server: the user key, or a password when given.
  void StoreCredential(const std::optional<std::string>& password = std::nullopt) {
    credentials::Record r;
    r.Metadata.ID = "cred-ssh";
    r.Metadata.Name = "Key";
    r.Metadata.Kind = std::string(password ? credentials::kKindPassword : credentials::kKindSSHKey);
    r.Metadata.Username = json::Field<std::string>(sshd.user());
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    if (password) {
      r.Material.Password = Secret(AsBytes(*password));
    } else {
      r.Material.PrivateKey = Secret(AsBytes(sshclient::testing::ReadFile(sshd.user_key_path())));
    }
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    EXPECT_TRUE(runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); }));
  }

  Result<v2::DesktopReplyResult> Run(const v2::DesktopConnectCommand& c) {
    return executor->Execute(Context::Background(), native, c);
  }
  v2::DesktopSessionProjection Connect(const std::string& profile, const std::string& op) {
    v2::DesktopConnectCommand c = Command("sessions.connect", op);
    c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
    c.Request.SessionConnect->Action.Kind = "initial";
    c.Request.SessionConnect->Action.ProfileID = profile;
    c.Request.SessionConnect->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(revision);
    Result<v2::DesktopReplyResult> r = Run(c);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    EXPECT_FALSE(r->Failure) << r->Failure->Code;
    if (!r->SessionDetail) return {};
    Result<v2::DesktopSessionDetailSnapshot> detail = json::FromValue<v2::DesktopSessionDetailSnapshot>(*r->SessionDetail);
    EXPECT_TRUE(detail);
    return detail ? detail->Session : v2::DesktopSessionProjection{};
  }
  // Waits for the manager to publish the session in `state`.
  bool AwaitState(const std::string& id, std::string_view state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    if (auto now = runtime->Sessions->Snapshot(id); now && now->State == state) return true;
    while (true) {
      Result<sessions::Event> e = subscription.Events->Receive(ctx);
      if (!e) return false;
      if (e->Snapshot.ID == id && e->Snapshot.State == state) return true;
    }
  }
  // Waits for the broker to raise its next prompt.
  prompts::Prompt AwaitRaise() { return prompts_seen.AwaitRaise(); }
  std::size_t Raised() { return prompts_seen.Raised(); }
  std::vector<v2::DesktopSessionProjection> Sessions() {
    Result<v2::DesktopSnapshot> s = projection->Snapshot(doc);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->Sessions.Sessions : std::vector<v2::DesktopSessionProjection>{};
  }

  // Takes the user key and, for password credentials, kServerPassword.
  sshclient::testing::Sshd sshd{sshclient::testing::SshdOptions{"ed25519", "", "", kServerPassword}};
  NoControls controls;
  Custody custody;
  std::string known_hosts;
  std::uint64_t revision = 0;
  testing::PromptRecorder prompts_seen;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<CommandExecutor> executor;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
  sessions::Subscription subscription;
};

// Reads the page's output until it holds `want`.
bool ReadUntil(localattach::testing::Page& page, std::string& seen, const std::string& want) {
  while (seen.find(want) == std::string::npos) {
    auto r = page.Read();
    if (!r.ok) return false;
    seen.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }
  return true;
}

TEST_F(DesktopSSHTest, ConnectPinsTheAnsweredKeyAndTheAttachedTerminalReachesTheShell) {
  const std::string profile = SaveProfile();
  ASSERT_FALSE(profile.empty());
  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  ASSERT_FALSE(started.SessionId.empty());
  EXPECT_EQ(started.ProfileId, profile);
  EXPECT_EQ(started.Provider, "ssh");

  // The new host's key is put to the page: the projection shows the prompt on the session.
  const prompts::Prompt raised = AwaitRaise();
  std::vector<v2::DesktopSessionProjection> listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "awaitingHostKey");
  EXPECT_EQ(listed[0].PromptId, raised.ID);
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Prompts.size(), 1u);
  EXPECT_EQ(snap->Prompts[0].Sha256Fingerprint, sshclient::Fingerprint(sshd.HostKey()));

  v2::DesktopConnectCommand answer = Command("prompt.hostKey.respond", "op-2");
  answer.Request.HostKeyResponse = v2::DesktopHostKeyResponseRequest{};
  answer.Request.HostKeyResponse->Action =
      v2::DesktopHostKeyResponseAction{raised.ID, started.SessionId, started.Generation, "pin"};
  Result<v2::DesktopReplyResult> answered = Run(answer);
  ASSERT_TRUE(answered) << answered.error().Text();
  ASSERT_FALSE(answered->Failure) << answered->Failure->Code;
  ASSERT_TRUE(AwaitState(started.SessionId, sessions::kConnected));

  // The answer pinned exactly the server's key for 127.0.0.1:port.
  Result<sshtrust::PinStore::Found> pin =
      vaultPins(runtime->Vault.get(), runtime->Vault->State().Epoch, doc).Lookup({"127.0.0.1", sshd.port()});
  ASSERT_TRUE(pin) << pin.error().Text();
  ASSERT_TRUE(pin->Present);
  EXPECT_EQ(pin->Pin.Fingerprint, sshclient::Fingerprint(sshd.HostKey()));
  listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "connected");
  EXPECT_EQ(listed[0].SupportedActions, (std::vector<std::string>{"disconnect", "terminalAttach"}));

  // The terminal view: a one-shot ticket for the loopback WebSocket.
  Result<localattach::Descriptor> ticket = control->Attach(doc, started.SessionId);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  auto page = localattach::testing::Page::Open(runtime->Terminal->WebSocketOrigin().substr(5),
                                               localattach::testing::TargetOf(ticket->WSURL), kOrigin,
                                               "kiv-terminal-v1");
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->SendText(localattach::testing::AuthMessage(ticket->Token)));
  std::string seen;
  // Computed by the remote shell, so the echo of the typed line does not match.
  ASSERT_TRUE(page->SendBinary(B("echo sum=$((6*7)); stty size\n")));
  EXPECT_TRUE(ReadUntil(*page, seen, "sum=42")) << seen;
  EXPECT_TRUE(ReadUntil(*page, seen, "24 80")) << seen;
  page->Close(1000, "");

  v2::DesktopConnectCommand stop = Command("sessions.disconnect", "op-3");
  stop.Request.SessionDisconnect = v2::DesktopSessionDisconnectRequest{};
  stop.Request.SessionDisconnect->Action = v2::DesktopSessionDisconnectAction{started.SessionId, started.Generation};
  Result<v2::DesktopReplyResult> stopped = Run(stop);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  ASSERT_FALSE(stopped->Failure) << stopped->Failure->Code;
  ASSERT_TRUE(AwaitState(started.SessionId, sessions::kClosed));
  listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "disconnected");
  EXPECT_EQ(listed[0].SupportedActions, std::vector<std::string>{"retry"});

  // The pinned key lets a second session through without asking.
  v2::DesktopSessionProjection second = Connect(profile, "op-4");
  ASSERT_TRUE(AwaitState(second.SessionId, sessions::kConnected));
  EXPECT_EQ(Raised(), 1u) << "no second prompt";
}

// A password credential signs in with its password; one the server refuses fails the session, and
// so does one the SSH client cannot send as it is (cut at its NUL byte it would be the right one).
TEST_F(DesktopSSHTest, APasswordCredentialSignsInWithItsPassword) {
  struct Row {
    const char* name;
    std::string password;
    std::string_view state;
    std::string code;  // the failure's code, when the session fails
  } rows[] = {
      {"right password", kServerPassword, sessions::kConnected, ""},
      {"wrong password", "not the password", sessions::kFailed, "SSH_CONNECTION_FAILED"},
      {"password with a NUL byte", std::string(kServerPassword) + std::string(1, '\0') + "x", sessions::kFailed,
       "SSH_CONNECTION_FAILED"},
  };
  for (const Row& row : rows) {
    const std::string profile = SaveProfile("acceptNew", "app", row.password);
    v2::DesktopSessionProjection started = Connect(profile, std::string("op-") + row.name);
    ASSERT_FALSE(started.SessionId.empty()) << row.name;
    ASSERT_TRUE(AwaitState(started.SessionId, row.state)) << row.name;
    std::vector<v2::DesktopSessionProjection> listed = Sessions();
    auto found = std::find_if(listed.begin(), listed.end(),
                              [&](const auto& p) { return p.SessionId == started.SessionId; });
    ASSERT_NE(found, listed.end()) << row.name;
    const v2::DesktopSessionProjection& shown = *found;
    if (row.code.empty()) {
      EXPECT_EQ(shown.Status, "connected") << row.name;
      EXPECT_FALSE(shown.Failure) << row.name;
    } else {
      EXPECT_EQ(shown.Status, "failed") << row.name;
      ASSERT_TRUE(shown.Failure) << row.name;
      EXPECT_EQ(shown.Failure->Code, row.code) << row.name;
    }
  }
}

TEST_F(DesktopSSHTest, AChangedHostKeyIsPutToThePageWithThePinnedFingerprint) {
  const std::string profile = SaveProfile();
  // A pin of another key for this host and port.
  Result<sshclient::PublicKey> other = sshtrust::ParseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIALOEyGX3kXuJI42+mTebhhveFZnNkvGojDKUVHgTb+M");
  ASSERT_TRUE(other);
  const sshtrust::TrustPin stale{sshtrust::AuthorizedKeyLine(*other), sshclient::Fingerprint(*other)};
  ASSERT_TRUE(vaultPins(runtime->Vault.get(), runtime->Vault->State().Epoch, doc)
                  .Commit({"127.0.0.1", sshd.port()}, stale, "", [] { return true; }));
  v2::DesktopSessionProjection started = Connect(profile, "op-1");
  const prompts::Prompt raised = AwaitRaise();
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Prompts.size(), 1u);
  EXPECT_EQ(snap->Prompts[0].PreviousFingerprint, stale.Fingerprint);
  v2::DesktopConnectCommand answer = Command("prompt.hostKey.respond", "op-2");
  answer.Request.HostKeyResponse = v2::DesktopHostKeyResponseRequest{};
  answer.Request.HostKeyResponse->Action =
      v2::DesktopHostKeyResponseAction{raised.ID, started.SessionId, started.Generation, "reject"};
  ASSERT_TRUE(Run(answer));
  ASSERT_TRUE(AwaitState(started.SessionId, sessions::kFailed));
  std::vector<v2::DesktopSessionProjection> listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Status, "failed");
  ASSERT_TRUE(listed[0].Failure);
  EXPECT_EQ(listed[0].SupportedActions, std::vector<std::string>{"retry"});
  Result<sshtrust::PinStore::Found> pin =
      vaultPins(runtime->Vault.get(), runtime->Vault->State().Epoch, doc).Lookup({"127.0.0.1", sshd.port()});
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->Pin.Fingerprint, stale.Fingerprint) << "a rejected key replaces no pin";
}

TEST_F(DesktopSSHTest, RetryWindowCloseAndVaultLockEndSessionsInOrder) {
  const std::string profile = SaveProfile("acceptNew");
  v2::DesktopSessionProjection first = Connect(profile, "op-1");
  ASSERT_TRUE(AwaitState(first.SessionId, sessions::kConnected));
  EXPECT_EQ(Raised(), 0u) << "a new key is pinned without asking under acceptNew";

  auto retry = [&](std::int64_t generation, const std::string& op) {
    return control->Retry(doc, op, first.SessionId, generation, profile, static_cast<std::int64_t>(revision));
  };
  Result<SessionControl::SessionRef> live = retry(first.Generation, "op-2");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Text(), "SESSION_NOT_RETRYABLE");

  // Closing the window: one target, disconnected by the completion; then nothing is left.
  auto completion = control->PrepareNativeDisconnectWindow({doc});
  ASSERT_TRUE(completion);
  EXPECT_TRUE((*completion)(Context::Background()));
  ASSERT_TRUE(AwaitState(first.SessionId, sessions::kClosed));
  EXPECT_FALSE(control->PrepareNativeDisconnectWindow({doc})) << "a closed session is no target";

  // The page retries the generation the projection shows for the closed session.
  std::vector<v2::DesktopSessionProjection> listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  const std::int64_t closed = listed[0].Generation;
  Result<SessionControl::SessionRef> again = retry(closed, "op-3");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->first, first.SessionId);
  EXPECT_GT(again->second, closed);
  ASSERT_TRUE(AwaitState(first.SessionId, sessions::kConnected));
  Result<SessionControl::SessionRef> stale = retry(closed, "op-4");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "session generation is no longer current");

  // Locking the vault ends the epoch the engine was built under, and with it the session.
  ASSERT_TRUE(runtime->Vault->Lock());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  while (true) {
    std::optional<sessions::Snapshot> now = runtime->Sessions->Snapshot(first.SessionId);
    ASSERT_TRUE(now);
    if (now->State != sessions::kConnected) break;
    Result<sessions::Event> e = subscription.Events->Receive(ctx);
    ASSERT_TRUE(e) << "the session outlived the vault's epoch";
  }
}

TEST_F(DesktopSSHTest, SavingAnSSHProfileThroughTheCommandListsItInTheLibrary) {
  SaveProfile();  // the credential, and a first profile
  v2::DesktopConnectCommand save = Command("library.sshProfile.save", "op-save");
  save.Request.SaveSshProfile = v2::DesktopSaveSshProfileRequest{};
  save.Request.SaveSshProfile->Action.Mode = "create";
  save.Request.SaveSshProfile->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(revision);
  save.Request.SaveSshProfile->Action.Draft =
      v2::DesktopSshProfileDraft{"Second", "127.0.0.1", sshd.port(), "cred-ssh", "prompt", "app"};

  // Start-up installed a library scope selector, whose writes need an account graph.
  Result<v2::DesktopReplyResult> refused = Run(save);
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->Failure);
  EXPECT_EQ(refused->Failure->Class, "internal");

  {
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = nullptr;
  }
  Result<v2::DesktopReplyResult> saved = Run(save);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_FALSE(saved->Failure) << saved->Failure->Code;
  ASSERT_TRUE(saved->SavedProfile);
  Result<v2::DesktopSavedSshProfile> record = json::FromValue<v2::DesktopSavedSshProfile>(*saved->SavedProfile);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Revision, static_cast<std::int64_t>(revision) + 1);
  EXPECT_EQ(record->Profile.Name, "Second");
  EXPECT_EQ(record->Profile.Username, sshd.user());
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Library.Revision, record->Revision);
  EXPECT_EQ(snap->Library.Profiles.size(), 2u);
}

// A negative expected revision matches no library, not even the empty one at revision 0.
TEST_F(DesktopSSHTest, ASaveWithANegativeExpectedRevisionIsRefused) {
  StoreCredential();
  {
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = nullptr;
  }
  auto save = [&](std::int64_t expected, const std::string& op) {
    v2::DesktopConnectCommand c = Command("library.sshProfile.save", op);
    c.Request.SaveSshProfile = v2::DesktopSaveSshProfileRequest{};
    c.Request.SaveSshProfile->Action.Mode = "create";
    c.Request.SaveSshProfile->Action.ExpectedLibraryRevision = expected;
    c.Request.SaveSshProfile->Action.Draft =
        v2::DesktopSshProfileDraft{"Negative", "127.0.0.1", sshd.port(), "cred-ssh", "prompt", "app"};
    return Run(c);
  };
  Result<v2::DesktopReplyResult> refused = save(-1, "op-negative");
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->Failure) << "a revision of -1 saved into the library at revision 0";
  EXPECT_EQ(refused->Failure->Code, "LIBRARY_REVISION_CONFLICT");
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Library.Profiles.empty());
  // The same save at the library's own revision goes through.
  Result<v2::DesktopReplyResult> saved = save(0, "op-zero");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->Failure) << saved->Failure->Code;
}

// Saves naming credentials that do not exist are refused and leave no credential gate behind.
TEST_F(DesktopSSHTest, RefusedSavesLeaveNoCredentialGateBehind) {
  SaveProfile();
  {
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = nullptr;
  }
  for (int i = 0; i < 50; ++i) {
    v2::DesktopConnectCommand save = Command("library.sshProfile.save", "op-gate-" + std::to_string(i));
    save.Request.SaveSshProfile = v2::DesktopSaveSshProfileRequest{};
    save.Request.SaveSshProfile->Action.Mode = "create";
    save.Request.SaveSshProfile->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(revision);
    save.Request.SaveSshProfile->Action.Draft = v2::DesktopSshProfileDraft{
        "Gate", "127.0.0.1", sshd.port(), "cred-missing-" + std::to_string(i), "prompt", "app"};
    Result<v2::DesktopReplyResult> refused = Run(save);
    ASSERT_TRUE(refused) << refused.error().Text();
    ASSERT_TRUE(refused->Failure) << i;
  }
  std::lock_guard source(runtime->mu);
  EXPECT_TRUE(runtime->credentialGates.empty()) << runtime->credentialGates.size() << " gates left";
}

TEST_F(DesktopSSHTest, ConnectRefusalsReachThePageAsFixedFailures) {
  const std::string profile = SaveProfile();
  struct Row {
    const char* name;
    std::string profile;
    std::int64_t revision;
    std::string code;
  } rows[] = {
      {"stale library revision", profile, static_cast<std::int64_t>(revision) + 1, "LIBRARY_REVISION_CONFLICT"},
      {"unknown profile", "no-such-profile", static_cast<std::int64_t>(revision), "INVALID_SSH_PROFILE"},
  };
  for (const Row& row : rows) {
    v2::DesktopConnectCommand c = Command("sessions.connect", std::string("op-") + row.name);
    c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
    c.Request.SessionConnect->Action.Kind = "initial";
    c.Request.SessionConnect->Action.ProfileID = row.profile;
    c.Request.SessionConnect->Action.ExpectedLibraryRevision = row.revision;
    Result<v2::DesktopReplyResult> r = Run(c);
    ASSERT_TRUE(r) << row.name << ": " << r.error().Text();
    ASSERT_TRUE(r->Failure) << row.name;
    EXPECT_EQ(r->Failure->Code, row.code) << row.name;
  }
  EXPECT_TRUE(runtime->records.empty()) << "no session was started";
  // No live session: no terminal ticket.
  Result<localattach::Descriptor> ticket = control->Attach(doc, "session-1");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), "TERMINAL_ATTACHMENT_UNAVAILABLE");
}

}  // namespace
}  // namespace kiv::clients::desktop
