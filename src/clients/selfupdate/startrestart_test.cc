// The restart through the launcher: a service with a staged candidate over a real store on a
// temporary install root, the console scripted, and the test launcher (a program of this folder,
// copied in as KivConnectLauncher.exe with a detached signature of the test hierarchy) started for
// real. Each of the restart's steps that a test can reach is failed once, and every failure after
// the transaction opened must leave it cancelled, the credential copy gone and the phase "staged".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/menu.h"
#include "clients/selfupdate/texts.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/service.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/version_testing.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/console/console.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
using platform::testing::ReadFile;
using platform::testing::Sh;

using testing::MakeVersion;
using testing::Version;

class FakePublisher : public uf::PublisherVerifier {
 public:
  Result<Bytes> Verify(const Context&, const uf::File& file, const uf::ATSProfile&) override {
    if (file.Name == kPrimaryProgram) return ToBytes(identity);
    return Bytes{};
  }
  std::string identity;
};

class Api : public Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact& a, int64_t, const uf::ArtifactWriter& writer) override {
    if (!serving || serving->Art().sha256 != a.sha256) return Fail(Error::New("404 not found"));
    return writer(AsBytes(serving->zip));
  }
  const Version* serving = nullptr;
};

class Feed : public uf::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override { return ToBytes(body); }
  std::string body;
};

platform::testing::SigningFolder& Signing() {
  static std::unique_ptr<platform::testing::SigningFolder> folder = platform::testing::MakeSigningFolder();
  return *folder;
}

// The detached signature of a program file, made once per path: every fixture copies the same
// launcher into its install root, and hashing its 85 MB again for each of the kill-point test's
// dozens of fixtures took most of that test's time.
const std::string& SignatureOf(const std::string& program) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard hold(mu);
  auto it = made.find(program);
  if (it == made.end()) it = made.emplace(program, Signing().pki->SignDetached(ReadFile(program))).first;
  return it->second;
}

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make().value();
  std::string install = root.path() + "/inst";
  std::string data = root.path() + "/data";
  std::string launcher = install + "/KivConnectLauncher.exe";
  FakeClock clock;
  Store store{install, std::string(uf::testing::kTestPublisher), &clock};
  Version v1 = MakeVersion(root.path(), 1, nullptr);
  Version v2 = MakeVersion(root.path(), 2, &v1);
  VaultDisk disk;
  Api api;
  FakePublisher publisher;
  Feed feed;
  Reader reader;
  platform::DataProtection protection{root.roots()};
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  platform::TokenFacts token;
  std::atomic<uint64_t> tick{1000000};
  std::function<Result<Secret>(const Context&)> credential = [](const Context&) -> Result<Secret> {
    return Secret(AsBytes(std::string("feed-read-key")));
  };
  std::unique_ptr<Service> service;
  RestartSetup restart_setup;  // what the service was given
  RestartConsent consent;
  Context ctx = Context::Background();

  Fixture() {
    uf::AuthenticatedInstallation a;
    a.release = v1.release;
    a.floors = Selection{v1.release, v1.Art(), v1.Inventory()}.Floors();
    a.primary = std::string(kPrimaryProgram);
    EXPECT_TRUE(store.Bootstrap(ctx, data, &a, v1.Art().path, v1.Art().size, v1.Art().sha256));
    InstallLauncher(KIV_TEST_LAUNCHER);
    reader.Root = install;
    reader.disk = &disk;
    reader.Transport = &api;
    api.serving = &v2;
    publisher.identity = v2.Identity();
    uf::Runtime rt = testing::InstalledRuntime(v1.Inventory());
    Result<std::unique_ptr<Service>> s = Service::New(
        &reader, uf::Config{&clock, &store, &feed, nullptr, &publisher, uf::testing::TestProfile(), rt}, "1.1.0");
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return;
    service = std::move(*s);

    console.SetSession(1, platform::ConsoleSessionInfo{}, platform::SessionUser{});
    token.user_sid = "S-1-5-21-1-2-3-1001";
    token.session = 1;
    token.logon = 0x1234;
    token.groups = {{platform::LogonSIDOf(0x1234), platform::kGroupLogonId | platform::kGroupEnabled}};
    RestartSetup setup;
    setup.token = [this](const Context& c) { return credential(c); };
    setup.data_root = data;
    setup.publisher_id = std::string(uf::testing::kTestPublisher);
    setup.consent.console = &console;
    setup.consent.own_token = [this]() -> Result<platform::TokenFacts> { return token; };
    setup.consent.tick = [this] { return tick.load(); };
    setup.protection = &protection;
    const platform::PublisherProfile profile = Signing().pki->Profile();
    setup.verify_launcher = [profile](const Context& c, const platform::PinnedHandle& file) {
      return VerifyProgramFile(c, file, profile);
    };
    setup.clock = &clock;
    restart_setup = setup;
    service->set_restart_setup(std::move(setup));
    Result<RestartConsent> taken = ConsoleConsent(service_consent());
    EXPECT_TRUE(taken) << taken.error().Text();
    if (taken) consent = *taken;
    feed.body = uf::testing::EnvelopeJSON(uf::testing::ReleaseDocumentJSON(
        v2.release, 2, clock.Now() - std::chrono::minutes(1), clock.Now() + std::chrono::hours(1), v2.Art(),
        v2.Inventory()));
    Status checked = service->Check(ctx);
    EXPECT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(service->snapshot().Phase, kPhaseStaged);
  }
  ConsentSystem service_consent() {
    ConsentSystem c;
    c.console = &console;
    c.own_token = [this]() -> Result<platform::TokenFacts> { return token; };
    c.tick = [this] { return tick.load(); };
    return c;
  }
  void InstallLauncher(const std::string& program, bool sign = true) {
    ::unlink(launcher.c_str());
    ASSERT_EQ(Sh("cp " + program + " " + launcher + " && chmod 0700 " + launcher), 0);
    if (sign) std::ofstream(launcher + ".p7s", std::ios::binary) << SignatureOf(program);
  }
  std::string Candidate() const { return v2.Art().sha256; }
  std::string CredentialOf(const std::string& id) const {
    return store.TransactionFolder(id) + "/" + std::string(kCredentialFile);
  }
  // The id of the transaction in flight, or empty.
  std::string PendingID() const {
    Result<Installation> r = store.ReadValid();
    return r && r->Pending ? r->Pending->ID : std::string();
  }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The state every failure after the transaction opened leaves.
void ExpectUndone(Fixture& f) {
  Result<Installation> r = f.store.ReadValid();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Pending);
  EXPECT_EQ(r->Notice, kNoticeRestartCancelled);
  EXPECT_EQ(f.service->snapshot().Phase, kPhaseStaged);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.install + "/transactions", ec)) {
    if (e.is_regular_file()) {
      EXPECT_NE(e.path().filename(), kCredentialFile) << e.path();
    }
  }
}

TEST(StartRestart, StartsTheLauncherThatEchoesAndBindsItself) {
  for (const char* mode : {"ok", "crlf"}) {
    SCOPED_TRACE(mode);
    ::setenv("KIV_TEST_LAUNCHER_MODE", mode, 1);
    ::setenv("KIV_UPDATE_STEP", "3", 1);
    Fixture f;
    ASSERT_TRUE(f.service);
    Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
    ::unsetenv("KIV_UPDATE_STEP");
    ::unsetenv("KIV_TEST_LAUNCHER_MODE");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ID, f.PendingID());
    EXPECT_EQ(r->Parent, f.consent.Parent);
    EXPECT_EQ(f.service->snapshot().Phase, kPhaseRestarting);
    Installation rec = f.store.ReadValid().value();
    ASSERT_TRUE(rec.Pending && rec.Pending->Native);
    EXPECT_NE(rec.Pending->Native->Helper.PID, 0u);
    EXPECT_NE(rec.Pending->Native->Helper.PID, static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(Exists(f.CredentialOf(r->ID)));
    EXPECT_EQ(ReadFile(f.install + "/launcher-start"), f.launcher + " --apply " + r->ID + "\ndata=" + f.data +
                                                           "\nupdate-entries=no\nstdin-null=yes\n");
    EXPECT_TRUE(r->Done->Receive(f.ctx));
    EXPECT_TRUE(Is(r->Done->Receive(f.ctx).error(), Canceled()));
    // Restarting: no further check and no second restart.
    EXPECT_TRUE(Is(f.service->Check(f.ctx).error(), Canceled()));
    EXPECT_TRUE(Is(f.service->StartRestart(f.ctx, f.Candidate(), f.consent).error(), uf::ErrStateCorrupt()));
    ASSERT_TRUE(r->CompleteShutdown());
    EXPECT_TRUE(f.store.ReadValid()->Pending->Native->ShutdownClean);
  }
}

TEST(StartRestart, CancelAfterTheStartEndsTheTransactionAndACompletionThenFails) {
  Fixture f;
  ASSERT_TRUE(f.service);
  Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Cancel());
  Result<Installation> rec = f.store.ReadValid();
  EXPECT_FALSE(rec->Pending);
  EXPECT_EQ(rec->Notice, kNoticeRestartCancelled);
  EXPECT_FALSE(Exists(f.CredentialOf(r->ID)));
  EXPECT_TRUE(Is(r->CompleteShutdown().error(), uf::ErrStateCorrupt()));
  EXPECT_TRUE(r->Done->Receive(f.ctx));
}

TEST(StartRestart, ALauncherThatFailsReportsItsExitThroughDone) {
  ::setenv("KIV_TEST_LAUNCHER_MODE", "fail", 1);
  Fixture f;
  ASSERT_TRUE(f.service);
  Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
  ::unsetenv("KIV_TEST_LAUNCHER_MODE");
  ASSERT_TRUE(r) << r.error().Text();
  Status done = r->Done->Receive(f.ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "launcher exited with code 7");
}

// Step 1: refusals that change nothing at all.
TEST(StartRestart, RefusedAtOnceWithoutAChange) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, std::string&)> arrange;
  };
  std::unique_lock<std::mutex> held;
  const std::vector<Case> cases = {
      {"work held by a check", [&](Fixture& f, std::string&) { held = f.service->TryWork(); }},
      {"closed", [](Fixture& f, std::string&) { ASSERT_TRUE(f.service->Close()); }},
      {"other candidate", [](Fixture&, std::string& id) { id = std::string(64, 'a'); }},
      {"no credential function",
       [](Fixture& f, std::string&) {
         RestartSetup none;
         f.service->set_restart_setup(none);
       }},
      {"consent 600,000 ms old", [](Fixture& f, std::string&) { f.tick = f.consent.Tick + 600000; }},
      {"consent from the future", [](Fixture& f, std::string&) { f.tick = f.consent.Tick - 1; }},
      {"a remote session now",
       [](Fixture& f, std::string&) {
         platform::ConsoleSessionInfo remote;
         remote.protocol = 2;
         f.console.SetInfo(remote);
       }},
      {"the secure desktop shown", [](Fixture& f, std::string&) { f.console.SetDesktop(std::string("Winlogon")); }},
      {"another logon at the console", [](Fixture& f, std::string&) { f.token.logon = 0x9999; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.service);
    std::string id = f.Candidate();
    c.arrange(f, id);
    const std::string before = ReadFile(f.store.InstallationPath());
    const std::string phase = f.service->snapshot().Phase;
    Result<Restart> r = f.service->StartRestart(f.ctx, id, f.consent);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), uf::ErrStateCorrupt())) << r.error().Text();
    EXPECT_EQ(ReadFile(f.store.InstallationPath()), before);
    EXPECT_EQ(f.service->snapshot().Phase, phase);
    if (held.owns_lock()) held.unlock();
  }
}

TEST(StartRestart, AConsent599999MsOldIsStillGood) {
  Fixture f;
  ASSERT_TRUE(f.service);
  f.tick = f.consent.Tick + 599999;
  Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
  EXPECT_TRUE(r) << r.error().Text();
}

// Steps 4 to 19: every failure after the transaction opened undoes it.
TEST(StartRestart, EachLaterStepFailedOnceIsUndone) {
  const Error no_key = Error::New("vault locked");
  const Error no_descriptors = Error::New("launcher output pipe: too many open files");
  const Error no_pidfd = Error::New("open the launcher: too many open files");
  enum class Want { kStateCorrupt, kMetadata, kExact, kCanceled, kAny };
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    Want want;
    const Error* exact = nullptr;
    std::string mode = "ok";
  };
  std::string fifo;
  const std::vector<Case> cases = {
      {"4 prepare refused (no installation record)",
       [](Fixture& f) { std::filesystem::remove(f.store.InstallationPath()); }, Want::kStateCorrupt},
      {"5 consent the store refuses", [](Fixture& f) { f.consent.Parent = {}; }, Want::kStateCorrupt},
      {"6 credential unavailable",
       [&](Fixture& f) { f.credential = [&](const Context&) -> Result<Secret> { return Fail(no_key); }; }, Want::kExact,
       &no_key},
      {"8 credential copy cannot be written",
       [](Fixture& f) {
         f.credential = [&f](const Context&) -> Result<Secret> {
           std::filesystem::create_directories(f.CredentialOf(f.PendingID()));
           return Secret(AsBytes(std::string("k")));
         };
       },
       Want::kAny},
      {"7 the credential copy has no data protection",
       [](Fixture& f) {
         f.restart_setup.protection = nullptr;
         f.service->set_restart_setup(f.restart_setup);
       },
       Want::kMetadata},
      {"9 launcher missing", [](Fixture& f) { std::filesystem::remove(f.launcher); }, Want::kAny},
      {"9 launcher not a private program", [](Fixture& f) { ::chmod(f.launcher.c_str(), 0755); }, Want::kAny},
      {"10 launcher's publisher refused",
       [](Fixture& f) { std::ofstream(f.launcher + ".p7s", std::ios::binary) << Signing().pki->SignDetached("other"); },
       Want::kMetadata},
      {"11 the launcher's output pipe cannot be made",
       [&](Fixture& f) {
         f.restart_setup.output_pipe = [&]() -> Result<std::pair<int, int>> { return Fail(no_descriptors); };
         f.service->set_restart_setup(f.restart_setup);
       },
       Want::kExact, &no_descriptors},
      {"12 launcher cannot start",
       [](Fixture& f) {
         std::ofstream(f.root.path() + "/text", std::ios::binary) << "not a program\n";
         f.InstallLauncher(f.root.path() + "/text");
       },
       Want::kAny},
      {"13 the started launcher's process cannot be opened",
       [&](Fixture& f) {
         f.restart_setup.open_launcher = [&](pid_t) -> Result<platform::Process> { return Fail(no_pidfd); };
         f.service->set_restart_setup(f.restart_setup);
       },
       Want::kExact, &no_pidfd},
      {"16 echo in upper case", nullptr, Want::kStateCorrupt, nullptr, "upper"},
      {"16 a first line of other text", nullptr, Want::kStateCorrupt, nullptr, "other"},
      {"16 no line at all", nullptr, Want::kStateCorrupt, nullptr, "silent"},
      {"17 context ends before the echo", nullptr, Want::kCanceled, nullptr, "hold"},
      {"18 launcher not bound as helper", nullptr, Want::kStateCorrupt, nullptr, "unbound"},
      {"19 the user left the console meanwhile",
       [](Fixture& f) {
         f.credential = [&f](const Context&) -> Result<Secret> {
           f.console.SetDesktop(std::string("Screen-saver"));
           return Secret(AsBytes(std::string("k")));
         };
       },
       Want::kStateCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("KIV_TEST_LAUNCHER_MODE", c.mode.c_str(), 1);
    Fixture f;
    ASSERT_TRUE(f.service);
    if (c.arrange) c.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    Context ctx = f.ctx;
    std::optional<Canceler> cancel;
    std::thread releaser;
    if (c.mode == "hold") {
      fifo = f.root.path() + "/hold";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      ::setenv("KIV_TEST_LAUNCHER_FIFO", fifo.c_str(), 1);
      auto pair = WithCancel(f.ctx);
      ctx = pair.first;
      cancel.emplace(std::move(pair.second));
      // The fifo opens once the launcher waits on it: then the context ends, then the launcher.
      releaser = std::thread([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        (*cancel)();
        if (fd >= 0) ::close(fd);
      });
    }
    Result<Restart> r = f.service->StartRestart(ctx, f.Candidate(), f.consent);
    if (releaser.joinable()) releaser.join();
    ::unsetenv("KIV_TEST_LAUNCHER_MODE");
    ::unsetenv("KIV_TEST_LAUNCHER_FIFO");
    ASSERT_FALSE(r);
    switch (c.want) {
      case Want::kStateCorrupt:
        EXPECT_TRUE(Is(r.error(), uf::ErrStateCorrupt())) << r.error().Text();
        break;
      case Want::kMetadata:
        EXPECT_TRUE(Is(r.error(), uf::ErrMetadataAuthentication())) << r.error().Text();
        break;
      case Want::kExact:
        EXPECT_TRUE(Is(r.error(), *c.exact)) << r.error().Text();
        break;
      case Want::kCanceled:
        EXPECT_TRUE(Is(r.error(), Canceled())) << r.error().Text();
        break;
      case Want::kAny:
        break;
    }
    if (c.name.rfind("4 ", 0) == 0) continue;  // no record to undo
    ExpectUndone(f);
    // A failure before the launcher's start starts nothing.
    if (c.name.rfind("7 ", 0) == 0 || c.name.rfind("11 ", 0) == 0) {
      EXPECT_FALSE(Exists(f.install + "/launcher-start"));
    }
  }
}

// ---- The whole update through the launcher -----------------------------------------------------------

// The launcher goes on past the echo: the feed, the new version's identity and the time it uses.
struct WholeUpdate {
  explicit WholeUpdate(Fixture& f) {
    // The installed version's package in the install root, as its install left it.
    f.api.serving = &f.v1;
    Result<std::unique_ptr<uf::Package>> installed = f.reader.Open(f.ctx, f.v1.Art());
    EXPECT_TRUE(installed) << installed.error().Text();
    if (installed) {
      EXPECT_TRUE((*installed)->Close());
    }
    f.api.serving = &f.v2;
    const std::string feed = f.root.path() + "/feed.json";
    const std::string identity = f.root.path() + "/identity.json";
    std::ofstream(feed, std::ios::binary) << f.feed.body;
    std::ofstream(identity, std::ios::binary) << f.v2.Identity();
    ::setenv("KIV_TEST_LAUNCHER_FEED", feed.c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_IDENTITY", identity.c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_NOW", std::to_string(f.clock.Now().UnixSeconds()).c_str(), 1);
  }
  ~WholeUpdate() {
    for (const char* name : {"KIV_TEST_LAUNCHER_FEED", "KIV_TEST_LAUNCHER_IDENTITY", "KIV_TEST_LAUNCHER_NOW",
                             "KIV_TEST_LAUNCHER_KILL_AT", "KIV_TEST_LAUNCHER_KILLED"}) {
      ::unsetenv(name);
    }
  }
};

// The installation is whole on `want` (or, without one, on either version): no transaction, the
// floors those of the active version, its package opening from the install root as its inventory
// says, and no credential copy left anywhere.
void ExpectWholeOn(Fixture& f, const Version* want) {
  Result<Installation> r = f.store.ReadValid();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Pending);
  const Selection v1{f.v1.release, f.v1.Art(), f.v1.Inventory()};
  const Selection v2{f.v2.release, f.v2.Art(), f.v2.Inventory()};
  if (want != nullptr) {
    EXPECT_EQ(r->Active, want == &f.v1 ? v1 : v2);
  } else {
    EXPECT_TRUE(r->Active == v1 || r->Active == v2);
  }
  EXPECT_EQ(r->State.floors, r->Active.Floors());
  Reader local;
  local.Root = f.install;
  local.disk = &f.disk;
  Result<std::unique_ptr<uf::Package>> opened = local.Open(f.ctx, r->Active.Artifact);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Close());
  const Version& active = r->Active.Artifact.sha256 == f.v1.Art().sha256 ? f.v1 : f.v2;
  for (const auto& [name, bytes] : active.files) {
    EXPECT_EQ(ReadFile(f.install + "/versions/" + r->Active.Artifact.sha256 + "/payload/" + name), bytes) << name;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.install + "/transactions", ec)) {
    EXPECT_NE(e.path().filename(), kCredentialFile) << e.path();
  }
}

TEST(WholeUpdate, TheLauncherSwitchesToTheNewVersionAfterItsHealthSelfTest) {
  Fixture f;
  ASSERT_TRUE(f.service);
  WholeUpdate whole(f);
  Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->CompleteShutdown());
  Status done = r->Done->Receive(f.ctx);
  ASSERT_TRUE(done) << done.error().Text();
  ExpectWholeOn(f, &f.v2);
  EXPECT_EQ(f.store.ReadValid()->Notice, kNoticeUpdated);
  // The self-test ran as the launcher's child, admitted, and acknowledged the new version.
  const std::string ack = ReadFile(AckPath(f.install, r->ID));
  EXPECT_NE(ack.find("\"Transaction\":\"" + r->ID + "\""), std::string::npos) << ack;
  EXPECT_NE(ack.find("\"Artifact\":\"" + f.v2.Art().sha256 + "\""), std::string::npos) << ack;
}

TEST(WholeUpdate, TheClientThatNeverShutsDownCleanlyKeepsItsVersion) {
  Fixture f;
  ASSERT_TRUE(f.service);
  WholeUpdate whole(f);
  Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
  ASSERT_TRUE(r) << r.error().Text();
  // The client's run failed: it cancels, and the launcher finds no transaction to apply.
  ASSERT_TRUE(r->Cancel());
  Status done = r->Done->Receive(f.ctx);
  ASSERT_FALSE(done);
  ExpectWholeOn(f, &f.v1);
}

// The launcher killed at every durable step and fsync of its work: the next start (the record's
// repair when a backup was left, then the store's recovery) finds the old version or the new one,
// never a half of either.
TEST(WholeUpdate, ALauncherKilledAtEveryBoundaryIsFinishedByTheNextStart) {
  bool rolled_back = false, completed_after_kill = false;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("kill at " + std::to_string(kill_at));
    ASSERT_LT(kill_at, 200) << "the launcher never ran through";
    Fixture f;
    ASSERT_TRUE(f.service);
    WholeUpdate whole(f);
    const std::string killed = f.root.path() + "/killed";
    ::setenv("KIV_TEST_LAUNCHER_KILL_AT", std::to_string(kill_at).c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_KILLED", killed.c_str(), 1);
    Result<Restart> r = f.service->StartRestart(f.ctx, f.Candidate(), f.consent);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->CompleteShutdown());
    Status done = r->Done->Receive(f.ctx);
    if (done) {
      ExpectWholeOn(f, &f.v2);
      EXPECT_TRUE(rolled_back);
      EXPECT_TRUE(completed_after_kill);
      return;
    }
    ASSERT_EQ(done.error().Text(), "launcher ended by signal 9") << ReadFile(f.install + "/launcher-result");
    SCOPED_TRACE("killed at " + ReadFile(killed));
    Reader local;
    local.Root = f.install;
    local.disk = &f.disk;
    RestoreFunc restore = [&](const Context& c, const Selection& selection) -> Status {
      Result<std::unique_ptr<uf::Package>> opened = local.Open(c, selection.Artifact);
      if (!opened) return Fail(opened.error());
      return (*opened)->Close();
    };
    if (!f.store.ReadValid()) {
      Status repaired = f.store.RepairPrevious(f.ctx, f.data, restore);
      ASSERT_TRUE(repaired) << repaired.error().Text();
    }
    Status recovered = f.store.Recover(f.ctx, restore);
    ASSERT_TRUE(recovered) << recovered.error().Text();
    ExpectWholeOn(f, nullptr);
    const bool on_new = f.store.ReadValid()->Active.Artifact.sha256 == f.v2.Art().sha256;
    (on_new ? completed_after_kill : rolled_back) = true;
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(ConsoleConsent, OnlyTheUserAtTheLocalConsoleConsents) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no console session", [](Fixture& f) { f.console.SetNoConsole(); }},
      {"another session at the console",
       [](Fixture& f) { f.console.SetSession(2, platform::ConsoleSessionInfo{}, platform::SessionUser{}); }},
      {"a remote session",
       [](Fixture& f) {
         platform::ConsoleSessionInfo info;
         info.protocol = 2;
         f.console.SetInfo(info);
       }},
      {"a disconnected session",
       [](Fixture& f) {
         platform::ConsoleSessionInfo info;
         info.connect_state = 4;
         f.console.SetInfo(info);
       }},
      {"the input desktop unreadable",
       [](Fixture& f) { f.console.SetDesktop(Result<std::string>(Fail(Error::New("access denied")))); }},
      {"a token without a logon SID", [](Fixture& f) { f.token.groups.clear(); }},
      {"a token of logon 0", [](Fixture& f) { f.token.logon = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.spoil(f);
    Result<RestartConsent> consent = ConsoleConsent(f.service_consent());
    ASSERT_FALSE(consent);
    EXPECT_TRUE(Is(consent.error(), uf::ErrStateCorrupt())) << consent.error().Text();
  }
  Fixture f;
  const Error unreadable = Error::New("token unreadable");
  ConsentSystem system = f.service_consent();
  system.own_token = [&]() -> Result<platform::TokenFacts> { return Fail(unreadable); };
  EXPECT_TRUE(Is(ConsoleConsent(system).error(), unreadable));
  Result<RestartConsent> good = ConsoleConsent(f.service_consent());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Parent, CurrentProcessRef().value());
  EXPECT_EQ(good->Helper, ProcessRef{});
  EXPECT_EQ(good->SID, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(good->LogonSID, platform::LogonSIDOf(0x1234));
  EXPECT_EQ(good->Session, 1u);
  EXPECT_EQ(good->Logon, 0x1234u);
  EXPECT_EQ(good->Tick, f.tick.load());
  EXPECT_FALSE(good->ShutdownClean);
}

TEST(FirstLine, EndsAtTheLineFeedWithin256Bytes) {
  EXPECT_EQ(FirstLine("abc\n", false), "abc");
  EXPECT_EQ(FirstLine("abc\r\nmore", false), "abc");
  EXPECT_EQ(FirstLine("abc\r", true), "abc\r");
  EXPECT_EQ(FirstLine("abc", true), "abc");
  EXPECT_EQ(FirstLine("", true), std::nullopt);
  EXPECT_EQ(FirstLine(std::string(256, 'a') + "\n", false), std::nullopt);
  EXPECT_EQ(FirstLine(std::string(255, 'a') + "\n", false), std::string(255, 'a'));
}

// ---- The updates menu over the same service -------------------------------------------------------

// The window shell: dispatch runs at once; items, dialogs and the application's end are recorded.
class FakeShell : public MenuShell {
 public:
  struct Dialog {
    std::string title, message;
    std::vector<std::string> buttons;
    std::string window;
    std::function<void(size_t)> closed;
  };
  void Dispatch(std::function<void()> fn) override { fn(); }
  void SetMenu(const std::string& label, std::vector<MenuItem> items) override {
    std::lock_guard<std::mutex> lock(mu);
    menu = label;
    this->items = std::move(items);
  }
  void SetItem(size_t index, const std::string& label, bool disabled) override {
    std::lock_guard<std::mutex> lock(mu);
    items.at(index).label = label;
    items.at(index).disabled = disabled;
    ++updates;
    cv.notify_all();
  }
  void ShowDialog(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                  const std::string& window, std::function<void(size_t)> closed) override {
    std::lock_guard<std::mutex> lock(mu);
    dialogs.push_back({title, message, buttons, window, std::move(closed)});
    cv.notify_all();
  }
  void EndApplication() override {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  }
  // Waits until the restart item shows `disabled` and the status line `status` (bounded, so a
  // menu that never gets there fails the test instead of hanging it).
  void AwaitItems(const std::string& status, bool restart_disabled) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return items.size() == 5 && items[1].label == status && items[4].disabled == restart_disabled;
    })) << "status " << (items.size() == 5 ? items[1].label : "") << ", restart disabled "
        << (items.size() == 5 && items[4].disabled);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string menu;
  std::vector<MenuItem> items;
  std::vector<Dialog> dialogs;
  int updates = 0;
  bool ended = false;
};

struct MenuFixture : Fixture {
  FakeShell shell;
  std::atomic<bool> idle{true};
  std::vector<std::string> fence_log;
  RestartFences fences;
  MenuFixture() {
    ::setenv("LANGUAGE", "en", 1);
    fences.fence_transport = [this]() -> Result<std::function<void()>> {
      fence_log.push_back("fence transport");
      return std::function<void()>([this] { fence_log.push_back("release transport"); });
    };
    fences.fence_sessions = [this]() -> Result<std::function<void()>> {
      fence_log.push_back("fence sessions");
      return std::function<void()>([this] { fence_log.push_back("release sessions"); });
    };
    fences.runtime_idle = [this] { return idle.load(); };
    fences.consent = service_consent();
  }
  std::unique_ptr<UpdatesMenu> Menu(bool with_service = true) {
    return std::make_unique<UpdatesMenu>(with_service ? service.get() : nullptr, &shell, [this] { return idle.load(); },
                                         fences, &clock);
  }
};

TEST(UpdatesMenu, StatusTexts) {
  ::setenv("LANGUAGE", "en", 1);
  struct Case {
    std::string phase;
    int64_t done, total;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"checking", 0, 0, "Checking for updates…"},
      {"downloading", 0, 0, "Checking for updates…"},
      {"downloading", 50, 200, "Downloading 2.1.0 — 25%"},
      {"downloading", 199, 200, "Downloading 2.1.0 — 99%"},
      {"staged", 0, 0, "Verified version: 2.1.0"},
      {"failed", 0, 0, "The update could not be completed. Your installed app remains available. Unlock the vault and "
                       "retry the check if needed."},
      {"endpoint-checked", 0, 0, "The update endpoint currently offers no update."},
      {"restarting", 0, 0, "Restarting to install the update…"},
      {"idle", 0, 0, "Ready to check for updates."},
      {"no-such-phase", 0, 0, "Ready to check for updates."},
  };
  for (const Case& c : cases) {
    Snapshot s;
    s.Phase = c.phase;
    s.CandidateVersion = "2.1.0";
    s.DownloadedBytes = c.done;
    s.TotalBytes = c.total;
    EXPECT_EQ(ClientUpdateStatus(s), c.want) << c.phase << " " << c.done << "/" << c.total;
  }
  Snapshot s;
  s.InstalledVersion = "2.0.0";
  s.CandidateVersion = "2.1.0";
  s.Verified = true;
  s.Notice = "updated";
  s.Phase = "staged";
  EXPECT_EQ(ClientUpdateMessage(s, false),
            "Installed version: 2.0.0\nVerified version: 2.1.0\n\nThe update was installed successfully.\n\n"
            "Verified version: 2.1.0\nThe complete package passed signature and hash verification. Choose Restart to "
            "update when you are ready.\nFinish all sessions, tasks, transfers, pairing and sign-in before restarting. "
            "Try again when idle.");
  s.Verified = false;
  s.Notice = "";
  s.Phase = "downloading";
  s.TotalBytes = 0;
  EXPECT_EQ(ClientUpdateMessage(s, true),
            "Installed version: 2.0.0\nOffered version (verification pending): 2.1.0\n\nChecking for updates…");
}

TEST(UpdatesMenu, EveryLocaleHoldsEveryTextAndTheLanguageChoosesIt) {
  EXPECT_TRUE(ValidateTexts());
  EXPECT_EQ(TextLocales().size(), 12u);
  for (const std::string& code : TextLocales()) {
    SCOPED_TRACE(code);
    const std::string text = TextForLocale(code, "download", {std::string("2.1.0"), int64_t{25}});
    EXPECT_NE(text.find("2.1.0"), std::string::npos);
    EXPECT_NE(text.find("25%"), std::string::npos);
  }
  EXPECT_EQ(TextForLocale("xx", "later"), "Later");
  EXPECT_EQ(TextForLocale("de", "no-such-key"), "");
  ::setenv("LANGUAGE", "de_DE:en", 1);
  EXPECT_EQ(Text("later"), "Später");
  ::setenv("LANGUAGE", "pt_BR", 1);
  EXPECT_EQ(Text("close"), "Fechar");
  ::setenv("LANGUAGE", "en", 1);
}

TEST(UpdatesMenu, TheStatusTaskFollowsTheServiceAndTheIdleTestEverySecond) {
  MenuFixture f;
  ASSERT_TRUE(f.service);
  std::unique_ptr<UpdatesMenu> menu = f.Menu();
  menu->Install();
  {
    std::lock_guard<std::mutex> lock(f.shell.mu);
    ASSERT_EQ(f.shell.items.size(), 5u);
    EXPECT_EQ(f.shell.menu, "Updates");
    EXPECT_EQ(f.shell.items[0].label, "Installed version: 1.1.0");
    EXPECT_EQ(f.shell.items[1].label, "Checking for updates…");
    const std::vector<bool> disabled = {f.shell.items[0].disabled, f.shell.items[1].disabled, f.shell.items[2].disabled,
                                        f.shell.items[3].disabled, f.shell.items[4].disabled};
    EXPECT_EQ(disabled, (std::vector<bool>{true, true, false, false, true}));
  }
  const std::string staged = "Verified version: " + f.service->snapshot().CandidateVersion;
  menu->Started();
  f.shell.AwaitItems(staged, false);
  // The client becomes busy: within the next second the restart item disables again.
  f.idle = false;
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(kStatusInterval));
  f.clock.Advance(kStatusInterval);
  f.shell.AwaitItems(staged, true);
  // Nothing changed: the next round asks the UI thread for nothing.
  int updates = 0;
  {
    std::lock_guard<std::mutex> lock(f.shell.mu);
    updates = f.shell.updates;
  }
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(kStatusInterval));
  f.clock.Advance(kStatusInterval);
  ASSERT_TRUE(f.clock.WaitForTimerDueIn(kStatusInterval));
  {
    std::lock_guard<std::mutex> lock(f.shell.mu);
    EXPECT_EQ(f.shell.updates, updates);
  }
  f.idle = true;
  f.clock.Advance(kStatusInterval);
  f.shell.AwaitItems(staged, false);
  menu->Shutdown();
}

TEST(UpdatesMenu, WithoutAServiceItShowsTheBootstrapText) {
  MenuFixture f;
  std::unique_ptr<UpdatesMenu> menu = f.Menu(false);
  menu->Install();
  {
    std::lock_guard<std::mutex> lock(f.shell.mu);
    EXPECT_TRUE(f.shell.items[2].disabled);
  }
  menu->Started();
  f.shell.AwaitItems("Install the signed managed bootstrap to enable updates.", true);
  menu->ClickDetails();
  ASSERT_EQ(f.shell.dialogs.size(), 1u);
  EXPECT_EQ(f.shell.dialogs[0].message, "Install the signed managed bootstrap to enable updates.");
  EXPECT_EQ(f.shell.dialogs[0].title, "Kiv Connect — Updates");
  EXPECT_EQ(f.shell.dialogs[0].buttons, std::vector<std::string>{"Close"});
  EXPECT_EQ(f.shell.dialogs[0].window, "kiv-connect");
  EXPECT_TRUE(Is(menu->BeginRestart(std::string(64, 'a')).error(), ErrClientUpdateBusy()));
}

TEST(UpdatesMenu, RestartWhileBusyShowsBusyAndTwoClicksShowOneQuestion) {
  MenuFixture f;
  ASSERT_TRUE(f.service);
  std::unique_ptr<UpdatesMenu> menu = f.Menu();
  f.idle = false;
  menu->ClickRestart();
  ASSERT_EQ(f.shell.dialogs.size(), 1u);
  EXPECT_EQ(f.shell.dialogs[0].message, Text("busy"));
  EXPECT_EQ(f.service->snapshot().Phase, kPhaseStaged);
  f.shell.dialogs[0].closed(0);
  f.idle = true;
  menu->ClickRestart();
  menu->ClickRestart();
  ASSERT_EQ(f.shell.dialogs.size(), 2u);
  EXPECT_EQ(f.shell.dialogs[1].buttons, (std::vector<std::string>{"Later", "Restart to update"}));
  f.shell.dialogs[1].closed(0);  // later
  EXPECT_TRUE(f.fence_log.empty());
  EXPECT_FALSE(f.PendingID().size());
}

TEST(UpdatesMenu, ARestartConfirmedEndsTheApplicationAndTheShutdownIsReported) {
  for (bool run_failed : {false, true}) {
    SCOPED_TRACE(run_failed);
    MenuFixture f;
    ASSERT_TRUE(f.service);
    std::unique_ptr<UpdatesMenu> menu = f.Menu();
    menu->ClickRestart();
    ASSERT_EQ(f.shell.dialogs.size(), 1u);
    f.shell.dialogs[0].closed(1);
    {
      std::unique_lock<std::mutex> lock(f.shell.mu);
      ASSERT_TRUE(f.shell.cv.wait_for(lock, std::chrono::seconds(60), [&] { return f.shell.ended; }));
    }
    EXPECT_EQ(f.fence_log, (std::vector<std::string>{"fence transport", "fence sessions"}));
    EXPECT_EQ(f.service->snapshot().Phase, kPhaseRestarting);
    const std::string id = f.PendingID();
    ASSERT_FALSE(id.empty());
    if (!run_failed) {
      ASSERT_TRUE(menu->CompleteShutdown(std::nullopt));
      EXPECT_TRUE(f.store.ReadValid()->Pending->Native->ShutdownClean);
    } else {
      const Error crashed = Error::New("window shell ended badly");
      EXPECT_TRUE(Is(menu->CompleteShutdown(crashed).error(), crashed));
      EXPECT_EQ(f.PendingID(), "");
      EXPECT_EQ(f.store.ReadValid()->Notice, kNoticeRestartCancelled);
    }
  }
}

TEST(UpdatesMenu, BeginRestartReleasesTheFencesItTookSessionsFirst) {
  const Error no_transport = Error::New("transport busy");
  const Error no_sessions = Error::New("sessions busy");
  {
    MenuFixture f;
    f.fences.fence_transport = [&]() -> Result<std::function<void()>> { return Fail(no_transport); };
    EXPECT_TRUE(Is(f.Menu()->BeginRestart(f.Candidate()).error(), no_transport));
  }
  {
    MenuFixture f;
    f.fences.fence_sessions = [&]() -> Result<std::function<void()>> { return Fail(no_sessions); };
    EXPECT_TRUE(Is(f.Menu()->BeginRestart(f.Candidate()).error(), no_sessions));
    EXPECT_EQ(f.fence_log, (std::vector<std::string>{"fence transport", "release transport"}));
  }
  {
    MenuFixture f;
    std::unique_ptr<UpdatesMenu> menu = f.Menu();
    f.fences.runtime_idle = nullptr;
    menu = std::make_unique<UpdatesMenu>(f.service.get(), &f.shell, [] { return true; },
                                         RestartFences{f.fences.fence_transport, f.fences.fence_sessions,
                                                       [] { return false; }, f.service_consent()},
                                         &f.clock);
    EXPECT_TRUE(Is(menu->BeginRestart(f.Candidate()).error(), ErrClientUpdateBusy()));
    EXPECT_EQ(f.fence_log, (std::vector<std::string>{"fence transport", "fence sessions", "release sessions",
                                                     "release transport"}));
    EXPECT_EQ(f.PendingID(), "");
  }
  {
    // The launcher never echoes: after 180 seconds the restart fails with the deadline, the fences
    // are released and the service is "staged" again.
    ::setenv("KIV_TEST_LAUNCHER_MODE", "hold", 1);
    MenuFixture f;
    const std::string fifo = f.root.path() + "/hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("KIV_TEST_LAUNCHER_FIFO", fifo.c_str(), 1);
    std::unique_ptr<UpdatesMenu> menu = f.Menu();
    std::thread clock_driver([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      EXPECT_TRUE(f.clock.WaitForTimerDueIn(kRestartTimeout));
      f.clock.Advance(kRestartTimeout);
      if (fd >= 0) ::close(fd);
    });
    Status s = menu->BeginRestart(f.Candidate());
    clock_driver.join();
    ::unsetenv("KIV_TEST_LAUNCHER_MODE");
    ::unsetenv("KIV_TEST_LAUNCHER_FIFO");
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
    EXPECT_EQ(f.fence_log, (std::vector<std::string>{"fence transport", "fence sessions", "release sessions",
                                                     "release transport"}));
    ExpectUndone(f);
  }
}

}  // namespace
}  // namespace kiv::clients::selfupdate
