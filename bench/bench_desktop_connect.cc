// A saved SSH profile's connect through the desktop client to the first byte of its terminal on
// the page, against the SSH layer's own connect and shell to the first byte, both to OpenSSH's
// sshd on loopback, in this one process.
//   measured: the command execution's "sessions.connect" for the profile (its host key pinned in
//             the vault beforehand, so nothing is asked), then the terminal attach ticket asked
//             for as soon as the command answers and again at each session event until the
//             session is connected, the loopback WebSocket opened with the ticket, and its first
//             binary message: the session manager's engine open (the vault's credential lease,
//             the pin read, the SSH connect, the shell channel with its pseudo-terminal), the
//             attach broker and the WebSocket pump.
//   base:     Connect with the same user key and a host-key check against the same pinned key,
//             then a terminal of the same type and size, and its first read of output.
// The page-side reads and this thread's waits are the same kind on both sides: one blocking
// read of the first bytes. Disconnecting (outside the timing) ends each side's round; the rounds
// interleave the two sides.
// The ratio is the desktop road's time over the SSH layer's (1.0 = as fast as the SSH layer
// alone); the aim is at most 1.3, and the verdict line at the end judges the run's median
// against it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/json/record.h"
#include "bench_timing.h"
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
#include "clients/sshtrust/sshtrust.h"
#include "clients/vault/privatefile/privatefile.h"
#include "contract/contract.h"
#include "platform/roots/temp_root_testing.h"

namespace {

using namespace kiv;
using namespace kiv::clients;
using namespace kiv::clients::desktop;
namespace v2 = kiv::clients::contract::desktopconnectv2;

constexpr const char* kOrigin = "https://app.kiv.test";
constexpr int kWarmup = 2;
constexpr int kRounds = 15;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_desktop_connect: %s\n", what.c_str());
  std::exit(1);
}

class Bench {
 public:
  void SetUp() {
    if (!kiv::contract::InitializeContracts()) Die("contracts");
    Result<platform::TempRoot> made_root = platform::TempRoot::Make(false);
    if (!made_root) Die("temporary root");
    root_.emplace(std::move(*made_root));
    const std::string dir = root_->path() + "/data";
    if (!vault::privatefile::PreparePrivateDirectory(dir)) Die("data folder");
    RuntimeOptions options;
    options.VaultPath = dir + "/credentials.vault";
    options.AttachOrigin = kOrigin;
    options.Controls = &controls_;
    options.Router.Platform = "linux";
    options.KnownHostsPath = dir + "/known_hosts";
    options.PromptListener = prompts_.Listener();
    Result<std::unique_ptr<Runtime>> made = newRuntime(true, options, custody_);
    if (!made) Die("runtime: " + made.error().Text());
    runtime_ = std::move(*made);
    runtime_->Vault = std::make_unique<vault::Service>(
        options.VaultPath,
        vault::StoreOptions{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}});
    const std::string passphrase = "connect benchmark passphrase";
    if (!runtime_->Vault->Unlock(Context::Background(), true, AsBytes(passphrase))) Die("unlock");
    Status wired = testing::WirePage(*runtime_, control_, host_, projection_, executor_, native_, doc_);
    if (!wired) Die("page: " + wired.error().Text());
    subscription_ = runtime_->Sessions->Subscribe();

    // The credential, the profile, and the server's key pinned for 127.0.0.1:port.
    key_ = sshclient::testing::ReadFile(sshd_.user_key_path());
    credentials::Record r;
    r.Metadata.ID = "cred-ssh";
    r.Metadata.Name = "Key";
    r.Metadata.Kind = std::string(credentials::kKindSSHKey);
    r.Metadata.Username = json::Field<std::string>(sshd_.user());
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    r.Material.PrivateKey = Secret(AsBytes(key_));
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    if (!runtime_->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); })) Die("credential");
    library::SaveResult saved;
    Status stored = runtime_->Vault->Read(epoch, [&](vault::Store& store) -> Status {
      library::VaultEditor editor(&store);
      saved = library::SaveSSHWith(
          &editor, "", 0, library::SSHProfileDraft{"Loopback", "127.0.0.1", sshd_.port(), "cred-ssh", "prompt", "app"});
      return saved.status;
    });
    if (!stored) Die("profile: " + stored.error().Text());
    revision_ = saved.revision;
    Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
    if (!m) Die("profile metadata");
    profile_ = m->ID;
    host_key_ = sshd_.HostKey();
    const sshtrust::TrustPin pin{sshtrust::AuthorizedKeyLine(host_key_), sshclient::Fingerprint(host_key_)};
    if (!vaultPins(runtime_->Vault.get(), epoch, doc_).Commit({"127.0.0.1", sshd_.port()}, pin, "", [] {
          return true;
        })) {
      Die("pin");
    }
  }

  void TearDown() {
    if (subscription_.Cancel) subscription_.Cancel();
    host_.reset();
    if (runtime_) runtime_->Close();
  }

  // "sessions.connect" to the first terminal byte on the page; the session is disconnected after.
  double Desktop() {
    std::string session;
    std::int64_t generation = 0;
    std::unique_ptr<localattach::testing::Page> page;
    const double seconds = bench::Seconds([&] {
      v2::DesktopConnectCommand c = testing::Command("sessions.connect", "op-" + std::to_string(++op_));
      c.Request.SessionConnect = v2::DesktopSessionConnectRequest{};
      c.Request.SessionConnect->Action.Kind = "initial";
      c.Request.SessionConnect->Action.ProfileID = profile_;
      c.Request.SessionConnect->Action.ExpectedLibraryRevision = static_cast<std::int64_t>(revision_);
      Result<v2::DesktopReplyResult> r = executor_->Execute(Context::Background(), native_, c);
      if (!r) Die("connect: " + r.error().Text());
      if (r->Failure) Die("connect refused: " + r->Failure->Code);
      if (!r->SessionDetail) Die("connect: no session");
      Result<v2::DesktopSessionDetailSnapshot> detail =
          json::FromValue<v2::DesktopSessionDetailSnapshot>(*r->SessionDetail);
      if (!detail) Die("connect: session detail");
      session = detail->Session.SessionId;
      generation = detail->Session.Generation;
      Result<localattach::Descriptor> ticket = AttachWhenConnected(session);
      page =
          localattach::testing::Page::Open(runtime_->Terminal->WebSocketOrigin().substr(5),
                                           localattach::testing::TargetOf(ticket->WSURL), kOrigin, "kiv-terminal-v1");
      if (!page || !page->SendText(localattach::testing::AuthMessage(ticket->Token))) Die("attach: WebSocket");
      for (;;) {
        localattach::testing::Received got = page->Read();
        if (!got.ok) Die("attach: the WebSocket ended before a terminal byte");
        if (!got.text && !got.data.empty()) break;
      }
    });
    page->Close(1000, "");
    v2::DesktopConnectCommand stop = testing::Command("sessions.disconnect", "op-" + std::to_string(++op_));
    stop.Request.SessionDisconnect = v2::DesktopSessionDisconnectRequest{};
    stop.Request.SessionDisconnect->Action = v2::DesktopSessionDisconnectAction{session, generation};
    Result<v2::DesktopReplyResult> stopped = executor_->Execute(Context::Background(), native_, stop);
    if (!stopped || stopped->Failure) Die("disconnect");
    if (!AwaitState(session, sessions::kClosed)) Die("the session did not close");
    if (prompts_.Raised() != 0) Die("a host-key prompt was raised for the pinned key");
    return seconds;
  }

  // Connect, a terminal and its first output; closed after.
  double Direct() {
    std::shared_ptr<sshclient::Client> client;
    const double seconds = bench::Seconds([&] {
      Result<sshclient::AuthMethod> auth = sshclient::KeyAuth(AsBytes(key_), {});
      if (!auth) Die("key");
      sshclient::Endpoint hop{
          "127.0.0.1",
          sshd_.port(),
          sshd_.user(),
          {*auth},
          [this](std::string_view, const sshclient::RemoteAddr&, const sshclient::PublicKey& key) -> Status {
            if (sshclient::Fingerprint(key) != sshclient::Fingerprint(host_key_)) {
              return Fail(Error::New("host key mismatch"));
            }
            return Ok();
          }};
      Result<std::shared_ptr<sshclient::Client>> made = sshclient::Connect(Context::Background(), {hop}, nullptr);
      if (!made) Die("direct connect: " + made.error().Text());
      client = *made;
      Result<std::shared_ptr<sshclient::Terminal>> terminal = client->Terminal("xterm-256color", 80, 24);
      if (!terminal) Die("direct terminal: " + terminal.error().Text());
      std::byte buf[4096];
      Result<size_t> n = (*terminal)->Stdout().Read(Context::Background(), buf);
      if (!n || *n == 0) Die("direct terminal: no output");
    });
    client->Close();
    return seconds;
  }

 private:
  // The attach ticket, asked for at once and again at each session event until it is given.
  Result<localattach::Descriptor> AttachWhenConnected(const std::string& session) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (;;) {
      Result<localattach::Descriptor> ticket = control_->Attach(doc_, session);
      if (ticket) return ticket;
      std::optional<sessions::Snapshot> now = runtime_->Sessions->Snapshot(session);
      if (!now || now->State == sessions::kFailed || now->State == sessions::kClosed) {
        Die("the session ended before its terminal attached: " + ticket.error().Text());
      }
      if (now->State == sessions::kConnected) {
        Die("a connected session refused its terminal attach: " + ticket.error().Text());
      }
      if (!subscription_.Events->Receive(ctx)) Die("the session did not connect");
    }
  }
  bool AwaitState(const std::string& id, std::string_view state) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    for (;;) {
      if (auto now = runtime_->Sessions->Snapshot(id); now && now->State == state) return true;
      if (!subscription_.Events->Receive(ctx)) return false;
    }
  }

  sshclient::testing::Sshd sshd_;
  std::optional<platform::TempRoot> root_;
  testing::NoControls controls_;
  testing::Custody custody_;
  testing::PromptRecorder prompts_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<SessionControl> control_;
  std::unique_ptr<DomainHost> host_;
  std::unique_ptr<Projection> projection_;
  std::unique_ptr<CommandExecutor> executor_;
  std::shared_ptr<uiprocessor::NativeDocument> native_;
  std::shared_ptr<Document> doc_;
  sessions::Subscription subscription_;
  std::string key_;
  sshclient::PublicKey host_key_;
  std::string profile_;
  std::uint64_t revision_ = 0;
  int op_ = 0;
};

}  // namespace

int main() {
  Bench bench;
  bench.SetUp();
  auto paired = kiv::bench::Interleave(
      kWarmup, kRounds, [&] { return bench.Direct(); }, [&] { return bench.Desktop(); });
  kiv::bench::PrintPaired("SSH connect to the first terminal byte", "desktop sessions.connect + attach + WebSocket",
                          "sshclient Connect + terminal", paired, kiv::bench::Figure::kSeconds,
                          "the desktop road reaches the first byte as fast as the SSH layer alone");
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("desktop connect / SSH layer's connect, to the first terminal byte", kiv::bench::AtMost(1.3),
                           paired, kiv::bench::Figure::kSeconds, "desktop", "SSH layer");
  bench.TearDown();
  return 0;
}
