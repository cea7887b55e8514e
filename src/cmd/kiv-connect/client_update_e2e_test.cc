// A staged client update through the program itself. The candidate is kiv-connect-e2e (the
// program pinned to this build folder's development signing hierarchy) as a release makes it: a
// copy carrying its signed identity in its ".kiv.identity" section, signed detached by the
// hierarchy ("KivConnect.exe.p7s" beside it in the bundle) and packed with its capability record.
// The test is the running client: its update service stages the candidate through the program
// publisher check, the user at the console consents, and the restart starts the test launcher
// (copied in as KivConnectLauncher.exe and signed by the same hierarchy). The launcher waits for
// the client's clean shutdown, switches to the candidate and runs the candidate's own
// "--kiv-update-health" as its child, under the test's Xvfb: the admission (the launcher bound to
// the transaction, the version's package and the launcher's publisher checked against the
// program's pins), the live data seal, the health window in a web view and the acknowledgement. A
// candidate that passes is the active version afterwards; one whose self-test fails is rolled back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/context/context.h"
#include "base/json/record.h"
#include "base/secret/secret.h"
#include "clients/selfupdate/admission.h"
#include "clients/selfupdate/authenticate.h"
#include "clients/selfupdate/capabilities.h"
#include "clients/selfupdate/peidentity.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/service.h"
#include "clients/selfupdate/store.h"
#include "clients/selfupdate/version_testing.h"
#include "host/devinstall/signer.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/console/console.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/webview/display_testing.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace uf = p2p::updatefeed;
namespace su = clients::selfupdate;
using platform::testing::ReadFile;
using platform::testing::Sh;

[[maybe_unused]] auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment());

// The build folder's development signing hierarchy; without it the binary ends failed.
const host::devinstall::DevSigner& Signer() {
  static const std::unique_ptr<host::devinstall::DevSigner> signer = [] {
    Result<std::unique_ptr<host::devinstall::DevSigner>> loaded = host::devinstall::DevSigner::Load(KIV_E2E_SIGNING);
    if (!loaded) {
      std::fprintf(stderr, "the signing hierarchy %s: %s\n", KIV_E2E_SIGNING, loaded.error().Text().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return *signer;
}

platform::PublisherProfile Pins() { return Signer().Profile().value(); }

uf::ATSProfile FeedProfile() {
  const platform::PublisherProfile p = Pins();
  return {p.publisher_id, p.eku_oid, p.root_sha256, p.intermediate_sha256};
}

std::string SignatureOf(const std::string& bytes) {
  Result<Bytes> der = Signer().SignDetached(AsBytes(bytes));
  EXPECT_TRUE(der) << der.error().Text();
  return der ? ToString(*der) : std::string();
}

// The machine the programs run on, for the whole binary (removed at its end, with the candidates
// made in it): a platform root whose certificate bundle trusts the hierarchy's timestamp
// authority, and the leak checker's window suppressions for the programs the launcher starts.
const platform::TempRoot& Machine() {
  static const platform::TempRoot root = [] {
    platform::TempRoot made = platform::TempRoot::Make().value();
    const std::string certs = made.path() + "/etc/ssl/certs";
    std::filesystem::create_directories(certs);
    std::ofstream(certs + "/ca-certificates.crt") << Signer().timestamp_root_pem();
    const std::string leaks = made.path() + "/window-leaks.supp";
    std::ofstream(leaks) << shell::webview::WindowLeakSuppressions();
    ::setenv("KIV_PLATFORM_ROOT", made.path().c_str(), 1);
    ::setenv("LSAN_OPTIONS", ("suppressions=" + leaks).c_str(), 1);
    return made;
  }();
  return root;
}

uf::Release ClientRelease(uint64_t sequence) {
  uf::Release r = uf::testing::HostRelease(sequence);
  r.product = "kiv-connect";
  r.apply_kind = "client-zip";
  r.package_id = "kiv-connect-" + std::to_string(sequence);
  r.publisher_id = Pins().publisher_id;
  return r;
}

// A client version built from the program: KivConnect.exe with its identity over the capability
// record, its detached signature, and the flat bundle of the three files (kept on disk: the
// program is a few hundred megabytes).
struct Candidate {
  uf::Release release;
  uf::InventoryEntry program;
  std::string capabilities;
  std::string identity;
  std::string zip_path;
  uf::Artifact art;
  std::vector<uf::InventoryEntry> Entries() const {
    return {program, {std::string(su::kCapabilitiesFile), static_cast<int64_t>(capabilities.size()),
                      uf::Sha256Text(AsBytes(capabilities))}};
  }
  std::string Inventory() const { return uf::InventoryDigest(Entries()).value(); }
  const uf::Artifact& Art() const { return art; }
  su::Selection Select() const { return {release, Art(), Inventory()}; }
};

// The size and SHA-256 of a file, read in pieces.
std::pair<int64_t, std::string> SizeAndDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256Hasher hasher;
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    hasher.Update(AsBytes(std::string_view(buf.data(), static_cast<size_t>(in.gcount()))));
    size += in.gcount();
  }
  return {size, encoding::HexEncode(hasher.Digest())};
}

// The candidate after `installed` whose capability record names `codecs`, made once per codecs.
const Candidate& MakeCandidate(const su::testing::Version& installed, const std::string& codecs) {
  static std::map<std::string, std::unique_ptr<Candidate>> made;
  std::unique_ptr<Candidate>& slot = made[codecs];
  if (slot) return *slot;
  slot = std::make_unique<Candidate>();
  Candidate& c = *slot;
  c.release = ClientRelease(2);
  c.release.data_compatibility = json::Field<uf::DataCompatibility>(
      uf::DataCompatibility{installed.release.release_sequence, installed.Inventory(), {"library"}});
  c.capabilities = R"({"probe_abi":1,"codecs_sha256":")" + codecs + R"(","toolchain":")" +
                   std::string(su::BuildToolchain()) + "\"}";
  const std::vector<uf::InventoryEntry> others = {{std::string(su::kCapabilitiesFile),
                                                   static_cast<int64_t>(c.capabilities.size()),
                                                   uf::Sha256Text(AsBytes(c.capabilities))}};
  c.identity = json::EncodeRecord(uf::SignedIdentity{1, c.release, std::string(su::kPrimaryProgram), others},
                                  json::WriteOptions{});
  const std::string dir = Machine().path() + "/candidate-" + codecs.substr(0, 8);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + std::string(su::kCapabilitiesFile), std::ios::binary) << c.capabilities;
  std::ofstream(dir + "/identity.json", std::ios::binary) << c.identity;
  // Stripped as a shipped program is (the symbol table is a third of the debug build's program),
  // with the identity section added.
  const std::string section(su::kIdentitySection);
  EXPECT_EQ(Sh("objcopy --strip-all --add-section " + section + "=" + dir + "/identity.json --set-section-flags " +
               section + "=noload,readonly " KIV_CONNECT_PROGRAM " " + dir + "/KivConnect.exe"),
            0);
  const auto [program_size, program_sha] = SizeAndDigest(dir + "/KivConnect.exe");
  c.program = {std::string(su::kPrimaryProgram), program_size, program_sha};
  std::ofstream(dir + "/KivConnect.exe.p7s", std::ios::binary) << SignatureOf(ReadFile(dir + "/KivConnect.exe"));
  // Stored, not deflated: compressing the program is no part of what is tested.
  EXPECT_EQ(Sh("cd " + dir + " && zip -q -X -0 bundle.zip KivConnect.exe KivConnect.exe.p7s " +
               std::string(su::kCapabilitiesFile) + " && rm KivConnect.exe"),
            0);
  c.zip_path = dir + "/bundle.zip";
  const auto [zip_size, zip_sha] = SizeAndDigest(c.zip_path);
  c.art = {uf::testing::ArtifactPath(zip_sha, "kiv-connect.zip"), zip_size, zip_sha};
  return c;
}

// The update API's artifact downloads, from the candidate's bundle file.
class Api : public su::Downloader {
 public:
  Status DownloadArtifact(const Context&, const uf::Artifact& a, int64_t, const uf::ArtifactWriter& writer) override {
    if (serving == nullptr || serving->Art().sha256 != a.sha256) return Fail(Error::New("404 not found"));
    std::ifstream in(serving->zip_path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      if (Status s = writer(AsBytes(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))); !s) return s;
    }
    return Ok();
  }
  const Candidate* serving = nullptr;
};

class Feed : public uf::MetadataAuth {
 public:
  Result<Bytes> Open(const Context&, const uf::Target&, size_t) override { return ToBytes(body); }
  std::string body;
};

// The running client of installed version 1 (a package of its own, as its install left it) with
// the candidate staged, and the launcher in the install root.
struct Client {
  const platform::TempRoot& machine = Machine();  // first: the programs' environment
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string xdg = root.path() + "/xdg";
  std::string install = xdg + "/Programs/KivConnect";
  std::string data = root.path() + "/data";
  std::string launcher = install + "/" + std::string(su::kLauncherProgram);
  FakeClock clock;
  std::string publisher_id = Pins().publisher_id;
  su::Store store{install, publisher_id, &clock};
  su::testing::Version v1 = [this] {
    su::testing::Version v = su::testing::MakeVersion(root.path(), 1, nullptr);
    v.release.publisher_id = publisher_id;
    return v;
  }();
  const Candidate& candidate;
  su::VaultDisk disk;
  Api api;
  su::ProgramPublisher publisher{Pins()};
  Feed feed;
  su::Reader reader;
  platform::DataProtection protection{machine.roots()};
  platform::ScriptedConsole console{platform::DefaultFileIdentity()};
  std::unique_ptr<su::Service> service;
  su::RestartConsent consent;
  Context ctx = Context::Background();

  explicit Client(const std::string& codecs) : candidate(MakeCandidate(v1, codecs)) {
    for (const std::string& dir : {install, data}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
    }
    // Version 1 installed: its package in the install root and the record bootstrapped.
    su::testing::VersionServer installer;
    installer.serving = &v1;
    reader.Root = install;
    reader.disk = &disk;
    reader.Transport = &installer;
    Result<std::unique_ptr<uf::Package>> installed = reader.Open(ctx, v1.Art());
    EXPECT_TRUE(installed) << installed.error().Text();
    if (installed) {
      EXPECT_TRUE((*installed)->Close());
    }
    uf::AuthenticatedInstallation a;
    a.release = v1.release;
    a.floors = su::Selection{v1.release, v1.Art(), v1.Inventory()}.Floors();
    a.primary = std::string(su::kPrimaryProgram);
    EXPECT_TRUE(store.Bootstrap(ctx, data, &a, v1.Art().path, v1.Art().size, v1.Art().sha256));
    EXPECT_EQ(Sh("cp " KIV_TEST_LAUNCHER " " + launcher + " && chmod 0700 " + launcher), 0);
    std::ofstream(launcher + ".p7s", std::ios::binary) << SignatureOf(ReadFile(launcher));

    // The update service of the client, staging the candidate under the program's own checks.
    reader.Transport = &api;
    api.serving = &candidate;
    const uf::Runtime rt = su::testing::InstalledRuntime(v1.Inventory(), su::kMaxArtifactBytes, su::kMaxExpandedBytes);
    Result<std::unique_ptr<su::Service>> s =
        su::Service::New(&reader, uf::Config{&clock, &store, &feed, nullptr, &publisher, FeedProfile(), rt}, "1.1.0");
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return;
    service = std::move(*s);

    // The user at the console: this process's own token, in the console's active local session.
    Result<platform::Process> self = platform::Process::Self();
    Result<platform::TokenFacts> token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
    EXPECT_TRUE(token) << token.error().Text();
    if (!token) return;
    console.SetSession(token->session, platform::ConsoleSessionInfo{}, platform::SessionUser{});
    su::RestartSetup setup;
    setup.token = [](const Context&) -> Result<Secret> { return Secret(AsBytes(std::string("feed-read-key"))); };
    setup.data_root = data;
    setup.publisher_id = publisher_id;
    setup.consent.console = &console;
    setup.consent.own_token = [facts = *token]() -> Result<platform::TokenFacts> { return facts; };
    setup.protection = &protection;
    setup.verify_launcher = [pins = Pins()](const Context& c, const platform::PinnedHandle& file) {
      return su::VerifyProgramFile(c, file, pins);
    };
    setup.clock = &clock;
    Result<su::RestartConsent> taken = su::ConsoleConsent(setup.consent);
    EXPECT_TRUE(taken) << taken.error().Text();
    if (taken) consent = *taken;
    service->set_restart_setup(std::move(setup));

    feed.body = uf::testing::EnvelopeJSON(uf::testing::ReleaseDocumentJSON(
        candidate.release, 2, clock.Now() - std::chrono::minutes(1), clock.Now() + std::chrono::hours(1),
        candidate.Art(), candidate.Inventory()));
    Status checked = service->Check(ctx);
    EXPECT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(service->snapshot().Phase, su::kPhaseStaged);

    // What the launcher goes on with: the feed, the candidate's identity, the time, the program's
    // pins, and the candidate's own health self-test.
    std::ofstream(root.path() + "/feed.json", std::ios::binary) << feed.body;
    std::ofstream(root.path() + "/identity.json", std::ios::binary) << candidate.identity;
    const uf::ATSProfile p = FeedProfile();
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_FEED", (root.path() + "/feed.json").c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_IDENTITY", (root.path() + "/identity.json").c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_NOW", std::to_string(clock.Now().UnixSeconds()).c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_PROFILE",
             (p.PublisherID + " " + p.ProfileEKU + " " + p.RootDER_SHA256 + " " + p.IntermediateDER_SHA256).c_str(), 1);
    ::setenv("KIV_TEST_LAUNCHER_HEALTH", "version", 1);
    ::setenv("KIV_TEST_LAUNCHER_CONTRACT", su::ProbeContractDigest().c_str(), 1);
  }
  ~Client() {
    for (const char* name : {"XDG_DATA_HOME", "KIV_TEST_LAUNCHER_FEED", "KIV_TEST_LAUNCHER_IDENTITY",
                             "KIV_TEST_LAUNCHER_NOW", "KIV_TEST_LAUNCHER_PROFILE", "KIV_TEST_LAUNCHER_HEALTH",
                             "KIV_TEST_LAUNCHER_CONTRACT", "KIV_TEST_LAUNCHER_COMPAT"}) {
      ::unsetenv(name);
    }
  }

  // The restart the user asked for, through the client's shutdown to the launcher's end; the
  // launcher runs the compatibility levels `levels` ("0123") before the health self-test.
  struct Ended {
    std::string id;
    Status done;
  };
  Ended Restart(const std::string& levels = "") {
    ::setenv("KIV_TEST_LAUNCHER_COMPAT", levels.c_str(), 1);
    Result<su::Restart> r = service->StartRestart(ctx, candidate.Art().sha256, consent);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {"", Fail(r.error())};
    EXPECT_TRUE(r->CompleteShutdown());
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(150));
    Status done = r->Done->Receive(bounded);
    cancel();
    return {r->ID, done};
  }

  std::string VersionFolder(const uf::Artifact& art) const { return install + "/versions/" + art.sha256; }
  std::string HealthOutput() const { return ReadFile(install + "/health-output"); }
  bool Exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // No transaction, `active` active on its own floors, its package opening whole from the install
  // root, and no credential copy left.
  void ExpectWholeOn(const su::Selection& active, std::string_view notice) {
    Result<su::Installation> r = store.ReadValid();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Pending);
    EXPECT_EQ(r->Active, active);
    EXPECT_EQ(r->State.floors, active.Floors());
    EXPECT_EQ(r->Notice, notice);
    su::Reader local;
    local.Root = install;
    local.disk = &disk;
    Result<std::unique_ptr<uf::Package>> opened = local.Open(ctx, active.Artifact);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_TRUE((*opened)->Close());
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(install + "/transactions", ec)) {
      EXPECT_NE(e.path().filename(), su::kCredentialFile) << e.path();
    }
  }
};

TEST(ClientUpdateThroughTheProgram, ACandidateThatPassesItsHealthSelfTestBecomesTheActiveVersion) {
  Client c(su::ProbeContractDigest());
  ASSERT_TRUE(c.service);
  // Staged as the launcher will run it: the program a private program file, its signature and
  // capability record private data files.
  const std::string payload = c.VersionFolder(c.candidate.Art()) + "/payload/";
  EXPECT_EQ(c.Mode(payload + "KivConnect.exe"), 0700u);
  EXPECT_EQ(c.Mode(payload + "KivConnect.exe.p7s"), 0600u);
  EXPECT_EQ(c.Mode(payload + std::string(su::kCapabilitiesFile)), 0600u);

  // A compatibility run (level 0: the probes make the fixture) before the health self-test; each
  // run of the program reads the whole version again, about 2 s here, so the later levels, which
  // the parts' own test runs, are left out.
  Client::Ended ended = c.Restart("0");
  ASSERT_TRUE(ended.done) << ended.done.error().Text() << "\nlauncher: " << ReadFile(c.install + "/launcher-result")
                          << "\nthe candidate's output:\n" << c.HealthOutput();
  c.ExpectWholeOn(c.candidate.Select(), su::kNoticeUpdated);
  // The candidate itself acknowledged: its artifact, its probe contract, and the seal of the live
  // data as it stands.
  Result<std::string> seal = su::LiveDataSeal(c.data);
  ASSERT_TRUE(seal) << seal.error().Text();
  EXPECT_EQ(ReadFile(su::AckPath(c.install, ended.id)),
            R"({"Transaction":")" + ended.id + R"(","Artifact":")" + c.candidate.Art().sha256 + R"(","Contract":")" +
                su::ProbeContractDigest() + R"(","LiveSeal":")" + *seal + R"(","Step":0})");
  // Before, it passed the compatibility level on the transaction's fixture folder, which its
  // probes made; its health window's web view had a private folder of the transaction's, where
  // the web engine kept its data and cache while the window was shown (made by the window, not
  // by the folder's preparation).
  EXPECT_EQ(c.Mode(su::CompatibilityFixture(c.install, ended.id)), 0700u);
  const std::string webview = c.install + "/transactions/" + ended.id + "/health-webview";
  EXPECT_EQ(c.Mode(webview), 0700u);
  EXPECT_TRUE(c.Exists(webview + "/data") && c.Exists(webview + "/cache")) << "the health window's web view never ran";
  EXPECT_NE(c.HealthOutput().find("step=final-return reason=normal-return"), std::string::npos) << c.HealthOutput();
}

TEST(ClientUpdateThroughTheProgram, ACandidateWhoseHealthSelfTestFailsIsRolledBack) {
  struct Case {
    const char* what;
    std::string codecs;      // the candidate's capability record's
    const char* display;     // the display the launcher and its self-tests are given; none: the test's
    std::string levels;      // the compatibility levels run before the health self-test
    bool window_attempted;   // whether the self-test got as far as the health window's folder
  };
  const Case cases[] = {
      // A package whose capability record names a probe contract this program does not carry: its
      // admission refuses it (incompatible release) before anything is shown.
      {"a capability record naming other codecs",
       uf::Sha256Text(AsBytes(std::string_view("kiv-connect update probe contract 2"))), nullptr, "", false},
      // The candidate that passes above, but its health window cannot be shown: no X server at the
      // display it is given.
      {"no display for the health window", su::ProbeContractDigest(), ":99999", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(k.codecs);
    ASSERT_TRUE(c.service);
    const std::string test_display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (k.display != nullptr) ::setenv("DISPLAY", k.display, 1);
    Client::Ended ended = c.Restart(k.levels);
    ::setenv("DISPLAY", test_display.c_str(), 1);
    ASSERT_FALSE(ended.done);
    // The launcher found the self-test failed and recovered to the version the floors name.
    EXPECT_EQ(ended.done.error().Text(), "launcher exited with code 6")
        << ReadFile(c.install + "/launcher-result") << "\nthe candidate's output:\n" << c.HealthOutput();
    EXPECT_EQ(ReadFile(c.install + "/launcher-result"), "the health self-test failed\n");
    EXPECT_NE(c.HealthOutput().find("step=final-error-exit reason=update-local-check-failed"), std::string::npos)
        << c.HealthOutput();
    c.ExpectWholeOn(c.v1.Select(), su::kNoticeRecovered);
    EXPECT_FALSE(c.Exists(su::AckPath(c.install, ended.id)));
    EXPECT_EQ(c.Exists(c.install + "/transactions/" + ended.id + "/health-webview"), k.window_attempted);
  }
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
