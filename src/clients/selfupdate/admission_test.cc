// The self-test admission over a real installation store and real roots on a temporary folder,
// with a real launcher process (a copy of cat, kept waiting on a pipe) whose file carries a
// detached signature of the test hierarchy. Each of the thirteen steps is failed once.
#include "clients/selfupdate/admission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/selfupdate/processref.h"
#include "clients/selfupdate/selftest.h"
#include "clients/selfupdate/store.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/authenticode/signing_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
namespace pf = vault::privatefile;
const std::string kPublisher(uf::testing::kTestPublisher);

Selection ClientSelection(uint64_t sequence, const std::optional<Selection>& from = std::nullopt) {
  uf::Release r = uf::testing::HostRelease(sequence);
  r.product = "kiv-connect";
  r.apply_kind = "client-zip";
  r.package_id = "kiv-connect-" + std::to_string(sequence);
  if (from) {
    r.data_compatibility =
        json::Field<uf::DataCompatibility>(uf::DataCompatibility{from->Release.release_sequence, from->Inventory, {"library"}});
  }
  const std::string n = std::to_string(sequence);
  const std::string zip = "PK zip of version " + n;
  const std::string sha = uf::Sha256Text(AsBytes(zip));
  std::vector<uf::InventoryEntry> files = {
      {std::string(kPrimaryProgram), 10, uf::Sha256Text(AsBytes("MZ client " + n))}};
  return Selection{r, {uf::testing::ArtifactPath(sha, "kiv-connect-" + n + ".zip"), static_cast<int64_t>(zip.size()), sha},
                   uf::InventoryDigest(files).value()};
}

class CountedPackage : public uf::Package {
 public:
  explicit CountedPackage(int* closes) : closes_(closes) {}
  uf::File Artifact() override { return {}; }
  Status Close() override {
    ++*closes_;
    return Ok();
  }
  std::vector<uf::File> Files() override { return {}; }

 private:
  int* closes_;
};

// A launcher process: the copy of cat at `path`, reading a pipe the test holds open; running once
// Start returns (its exec done).
struct Launcher {
  pid_t pid = -1;
  int input = -1;
  void Start(const std::string& path) {
    int in[2], sync[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      ::close(sync[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(sync[1]);
    input = in[1];
    char c;
    while (::read(sync[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(sync[0]);
  }
  // Ends the launcher: its input closed, then waited for.
  void Stop() {
    if (pid <= 0) return;
    if (input >= 0) ::close(input);
    input = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Launcher() { Stop(); }
};

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/Programs/KivConnect";
  std::string data = root.path() + "/KivConnect";
  std::string launcher_path = install + "/KivConnectLauncher.exe";
  FakeClock clock;
  Store store{install, kPublisher, &clock};
  Selection v1 = ClientSelection(1);
  Selection v2 = ClientSelection(2, v1);
  std::string id = "0123456789abcdef0123456789abcdef";
  Launcher launcher;
  RestartConsent consent;
  int opens = 0;
  int closes = 0;
  std::optional<Reader> seen_reader;
  std::optional<Selection> seen_selection;
  AdmissionSystem system;

  static platform::testing::SigningFolder& Signing() {
    static std::unique_ptr<platform::testing::SigningFolder> folder = platform::testing::MakeSigningFolder();
    return *folder;
  }

  std::string Program(const Selection& s) const {
    return install + "/versions/" + s.Artifact.sha256 + "/payload/" + std::string(kPrimaryProgram);
  }

  Fixture() {
    uf::AuthenticatedInstallation a;
    a.release = v1.Release;
    a.floors = v1.Floors();
    a.primary = std::string(kPrimaryProgram);
    Status booted = store.Bootstrap(Context::Background(), data, &a, v1.Artifact.path, v1.Artifact.size,
                                    v1.Artifact.sha256);
    EXPECT_TRUE(booted) << booted.error().Text();

    EXPECT_EQ(platform::testing::Sh("mkdir -m 0700 -p " + data + " && cp /bin/cat " + launcher_path +
                                    " && chmod 0700 " + launcher_path),
              0);
    const std::string bytes = platform::testing::ReadFile(launcher_path);
    std::ofstream(launcher_path + ".p7s", std::ios::binary) << Signing().pki->SignDetached(bytes);
    launcher.Start(launcher_path);

    Result<platform::Process> self = platform::Process::Self();
    Result<platform::TokenFacts> token = platform::ReadProcessToken(platform::DefaultFileIdentity(), *self);
    EXPECT_TRUE(token) << token.error().Text();
    Result<TokenIdentity> who = IdentityOfToken(*token);
    EXPECT_TRUE(who) << who.error().Text();
    consent.Parent = {static_cast<uint32_t>(::getpid()), self->start()};
    consent.SID = who->SID;
    consent.LogonSID = who->LogonSID;
    consent.Session = who->Session;
    consent.Logon = who->Logon;
    consent.Tick = 1;
    consent.ShutdownClean = true;
    Result<platform::Process> running = platform::Process::Open(launcher.pid);
    EXPECT_TRUE(running);
    consent.Helper = ProcessRefOf(*running);
    Select([](Pending&) {});

    system.restrict_library_search = [] { return Ok(); };
    system.install_root = [this]() -> Result<std::string> { return install; };
    system.data_root = [this]() -> Result<std::string> { return data; };
    system.parent_pid = [this] { return static_cast<uint32_t>(launcher.pid); };
    system.executable_path = [this]() -> Result<std::string> { return Program(v2); };
    system.authenticate = [this](const Context&, Reader& reader,
                                 const Selection& s) -> Result<std::unique_ptr<uf::Package>> {
      ++opens;
      seen_reader.emplace();
      seen_reader->Root = reader.Root;
      seen_reader->disk = reader.disk;
      seen_reader->Transport = reader.Transport;
      seen_reader->Progress = reader.Progress;
      seen_selection = s;
      return std::unique_ptr<uf::Package>(new CountedPackage(&closes));
    };
    system.retain = RetainedProcess;
    const platform::PublisherProfile profile = Signing().pki->Profile();
    system.verify_launcher = [profile](const Context& ctx, const platform::PinnedHandle& file) {
      return VerifyProgramFile(ctx, file, profile);
    };
    system.publisher_id = kPublisher;
  }

  // The record with a selected transaction of v1 to v2 and the consent, changed by `edit`.
  void Select(const std::function<void(Pending&)>& edit) {
    Status s = store.Edit(Context::Background(), [&](Installation& r) -> Status {
      Pending p;
      p.ID = id;
      p.Old = v1;
      p.New = v2;
      p.Before = v1.Floors();
      p.Phase = std::string(kPhaseSelected);
      p.Created = clock.Now();
      p.Native = json::Ref<RestartConsent>(consent);
      edit(p);
      r.Active = p.Phase == kPhaseSelected ? p.New : p.Old;
      r.Pending = json::Ref<Pending>(p);
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
};

TEST(ProbeAdmission, AdmitsTheBoundLaunchersChildAndHoldsWhatItOpenedUntilTheRelease) {
  for (bool old_version : {false, true}) {
    Fixture f;
    if (old_version) f.system.executable_path = [&]() -> Result<std::string> { return f.Program(f.v1); };
    Result<Admission> a = ProbeAdmission(f.id, f.system);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->InstallRoot, f.install);
    EXPECT_EQ(a->installation, f.store.ReadValid().value());
    ASSERT_TRUE(a->reader);
    EXPECT_EQ(a->reader->Root, f.install);
    EXPECT_NE(a->reader->disk, nullptr);
    EXPECT_EQ(a->reader->Transport, nullptr);
    EXPECT_FALSE(a->reader->Progress);
    ASSERT_TRUE(f.seen_reader);
    EXPECT_EQ(f.seen_reader->Root, f.install);
    EXPECT_EQ(f.seen_reader->Transport, nullptr);
    EXPECT_EQ(f.seen_selection, old_version ? f.v1 : f.v2);
    EXPECT_EQ(f.closes, 0);
    a->Release();
    EXPECT_EQ(f.closes, 1);
    a->Release();
    EXPECT_EQ(f.closes, 1);
  }
}

TEST(ProbeAdmission, EachStepFailedOnce) {
  const Error library = Error::New("library search");
  const Error no_root = Error::New("no install root");
  const Error no_data = Error::New("no data root");
  const Error no_exe = Error::New("no executable path");
  const Error unauthentic = Error::New("package not authentic");
  enum class Want { kCompatibility, kStateCorrupt, kPackageMismatch, kMetadata, kExact };
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string id;  // empty: the fixture's
    Want want;
    const Error* exact = nullptr;
    bool authenticated = false;  // the package was opened (and must be closed again)
  };
  const std::vector<Case> cases = {
      {"1 library search", [&](Fixture& f) { f.system.restrict_library_search = [&] { return Status(Fail(library)); }; }, "",
       Want::kExact, &library},
      {"2 install root", [&](Fixture& f) { f.system.install_root = [&]() -> Result<std::string> { return Fail(no_root); }; },
       "", Want::kExact, &no_root},
      {"2 data root", [&](Fixture& f) { f.system.data_root = [&]() -> Result<std::string> { return Fail(no_data); }; }, "",
       Want::kExact, &no_data},
      {"3 roots overlap",
       [](Fixture& f) { f.system.data_root = [&f]() -> Result<std::string> { return f.install + "/data"; }; }, "",
       Want::kPackageMismatch},
      {"4 store unreadable", [](Fixture& f) { ASSERT_EQ(::unlink(f.store.InstallationPath().c_str()), 0); }, "",
       Want::kStateCorrupt},
      {"5.1 upper-case id", nullptr, "0123456789ABCDEF0123456789ABCDEF", Want::kCompatibility},
      {"5.1 31 characters", nullptr, "0123456789abcdef0123456789abcde", Want::kCompatibility},
      {"5.1 other id", nullptr, "fedcba9876543210fedcba9876543210", Want::kCompatibility},
      {"5.1 no pending transaction",
       [](Fixture& f) {
         ASSERT_TRUE(f.store.Edit(Context::Background(), [&](Installation& r) -> Status {
           r.Active = f.v1;
           r.Pending = {};
           return Ok();
         }));
       },
       "", Want::kCompatibility},
      {"5.2 phase prepared", [](Fixture& f) { f.Select([](Pending& p) { p.Phase = std::string(kPhasePrepared); }); }, "",
       Want::kCompatibility},
      {"5.3 no consent", [](Fixture& f) { f.Select([](Pending& p) { p.Native = {}; }); }, "", Want::kCompatibility},
      {"5.3 no clean shutdown", [](Fixture& f) { f.Select([](Pending& p) { p.Native->ShutdownClean = false; }); }, "",
       Want::kCompatibility},
      {"5.4 other data root",
       [](Fixture& f) {
         ASSERT_EQ(platform::testing::Sh("mkdir -p " + f.root.path() + "/Other"), 0);
         f.system.data_root = [&f]() -> Result<std::string> { return f.root.path() + "/Other"; };
       },
       "", Want::kCompatibility},
      {"5.5 started from a shell", [](Fixture& f) { f.system.parent_pid = [] { return static_cast<uint32_t>(::getppid()); }; },
       "", Want::kCompatibility},
      {"6 executable path", [&](Fixture& f) { f.system.executable_path = [&]() -> Result<std::string> { return Fail(no_exe); }; },
       "", Want::kExact, &no_exe},
      {"7 neither version's program",
       [](Fixture& f) {
         f.system.executable_path = [&f]() -> Result<std::string> { return f.install + "/KivConnect.exe"; };
       },
       "", Want::kCompatibility},
      {"7 the version's path in other letter case",
       [](Fixture& f) {
         f.system.executable_path = [&f]() -> Result<std::string> {
           std::string p = f.Program(f.v2);
           p.replace(p.size() - 14, 14, "kivconnect.exe");
           return p;
         };
       },
       "", Want::kCompatibility},
      {"8 package not authentic",
       [&](Fixture& f) {
         f.system.authenticate = [&](const Context&, Reader&, const Selection&) -> Result<std::unique_ptr<uf::Package>> {
           return Fail(unauthentic);
         };
       },
       "", Want::kExact, &unauthentic},
      {"9 launcher gone (pid reused or exited)",
       [](Fixture& f) { f.Select([](Pending& p) { p.Native->Helper.Created += 1; }); }, "", Want::kStateCorrupt, nullptr,
       true},
      {"9 launcher of another user",
       [](Fixture& f) { f.Select([](Pending& p) { p.Native->SID = "S-1-5-21-1-2-3-4242"; }); }, "", Want::kMetadata, nullptr,
       true},
      {"10 launcher exited after it was retained",
       [](Fixture& f) {
         f.system.retain = [&f](uint32_t pid, uint64_t created, const std::string& image,
                                const RestartConsent& c) -> Result<platform::Process> {
           Result<platform::Process> p = RetainedProcess(pid, created, image, c);
           if (!p) return p;
           ::close(f.launcher.input);
           f.launcher.input = -1;
           EXPECT_TRUE(p->WaitExit(Context::Background()));
           return p;
         };
       },
       "", Want::kStateCorrupt, nullptr, true},
      {"9 launcher exited, not yet reaped",
       [](Fixture& f) {
         ::close(f.launcher.input);
         f.launcher.input = -1;
         siginfo_t info{};
         ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(f.launcher.pid), &info, WEXITED | WNOWAIT), 0);
       },
       "", Want::kStateCorrupt, nullptr, true},
      {"11 launcher file of two links",
       [](Fixture& f) { ASSERT_EQ(::link(f.launcher_path.c_str(), (f.install + "/second").c_str()), 0); }, "",
       Want::kMetadata, nullptr, true},
      {"12 launcher without its signature", [](Fixture& f) { ASSERT_EQ(::unlink((f.launcher_path + ".p7s").c_str()), 0); },
       "", Want::kMetadata, nullptr, true},
      {"12 launcher signed over other bytes",
       [](Fixture& f) {
         std::ofstream(f.launcher_path + ".p7s", std::ios::binary) << Fixture::Signing().pki->SignDetached("other bytes");
       },
       "", Want::kMetadata, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.arrange) c.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    Result<Admission> a = ProbeAdmission(c.id.empty() ? f.id : c.id, f.system);
    ASSERT_FALSE(a);
    switch (c.want) {
      case Want::kCompatibility:
        EXPECT_EQ(a.error().Text(), "client data compatibility verification failed");
        break;
      case Want::kStateCorrupt:
        EXPECT_TRUE(Is(a.error(), uf::ErrStateCorrupt())) << a.error().Text();
        break;
      case Want::kPackageMismatch:
        EXPECT_TRUE(Is(a.error(), uf::ErrPackageMismatch())) << a.error().Text();
        break;
      case Want::kMetadata:
        EXPECT_TRUE(Is(a.error(), uf::ErrMetadataAuthentication())) << a.error().Text();
        break;
      case Want::kExact:
        EXPECT_TRUE(Is(a.error(), *c.exact)) << a.error().Text();
        break;
    }
    EXPECT_EQ(f.opens, c.authenticated ? 1 : 0);
    EXPECT_EQ(f.closes, f.opens);
  }
}

TEST(RetainedProcess, NamesOneInstanceItsImageAndItsUser) {
  Fixture f;
  const RestartConsent& c = f.consent;
  Result<platform::Process> p = RetainedProcess(c.Helper.PID, c.Helper.Created, f.launcher_path, c);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(ProcessRefOf(*p), c.Helper);
  Result<platform::Process> reused = RetainedProcess(c.Helper.PID, c.Helper.Created - 1, f.launcher_path, c);
  ASSERT_FALSE(reused);
  EXPECT_TRUE(Is(reused.error(), uf::ErrStateCorrupt()));
  Result<platform::Process> image = RetainedProcess(c.Helper.PID, c.Helper.Created, "/bin/cat", c);
  ASSERT_FALSE(image);
  EXPECT_TRUE(Is(image.error(), uf::ErrPackageMismatch()));
  for (auto edit : std::vector<std::function<void(RestartConsent&)>>{
           [](RestartConsent& x) { x.SID += "1"; }, [](RestartConsent& x) { x.LogonSID += "1"; },
           [](RestartConsent& x) { x.Session += 1; }, [](RestartConsent& x) { x.Logon += 1; }}) {
    RestartConsent other = c;
    edit(other);
    Result<platform::Process> who = RetainedProcess(c.Helper.PID, c.Helper.Created, f.launcher_path, other);
    ASSERT_FALSE(who);
    EXPECT_TRUE(Is(who.error(), uf::ErrMetadataAuthentication()));
  }
  f.launcher.Stop();
  EXPECT_FALSE(RetainedProcess(c.Helper.PID, c.Helper.Created, f.launcher_path, c));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
