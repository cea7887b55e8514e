// The service of the installed client and the runtime lease, over a real store on a temporary
// install root holding an installed version 1; the program's path, the system build and the
// authentication of the active version are the test's.
#include "clients/selfupdate/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/texts.h"
#include "clients/selfupdate/version_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
using testing::MakeVersion;
using testing::Version;
using testing::VersionServer;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Fixture {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string install = root.path() + "/inst";
  std::string data = root.path() + "/data";
  FakeClock clock;
  Store store{install, std::string(uf::testing::kTestPublisher), &clock};
  Version v1 = MakeVersion(root.path(), 1, nullptr);
  std::string program;
  std::atomic<int> authentications{0};
  std::function<Result<std::unique_ptr<uf::Package>>(const Context&, Reader&, const Selection&)> authenticate =
      [this](const Context& ctx, Reader& reader, const Selection& selection) -> Result<std::unique_ptr<uf::Package>> {
    ++authentications;
    // Nothing may be downloaded: the version is opened from the install root.
    if (reader.Transport != nullptr) return Fail(Error::New("the runtime's reader has a transport"));
    return reader.Open(ctx, selection.Artifact);
  };
  ServiceSystem system;
  Context ctx = Context::Background();

  Fixture() {
    program = testing::InstallVersion(store, install, data, v1);
    EXPECT_TRUE(Exists(program));

    system = testing::InstalledSystem(&install, &program, &clock);
    system.authenticate = [this](const Context& c, Reader& r, const Selection& s) { return authenticate(c, r, s); };
  }
  void SetNotice(const std::string& notice) {
    ASSERT_TRUE(store.Edit(ctx, [&](Installation& r) {
      r.Notice = notice;
      return Ok();
    }));
  }
};

TEST(OpenWindowsService, BuildsTheInstalledClientsServiceOverItsFeed) {
  Fixture f;
  f.SetNotice(std::string(kNoticeRestartCancelled));
  auto opened = OpenWindowsService(f.data, nullptr, f.system);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& [service, close] = *opened;
  Snapshot s = service->snapshot();
  EXPECT_EQ(s.Phase, kPhaseIdle);
  EXPECT_EQ(s.InstalledVersion, "1.0.0");
  EXPECT_EQ(s.Notice, kNoticeRestartCancelled);
  // The feed is the update API reached with the vault's read credential: without a vault every
  // check is refused before anything is sent.
  Status checked = service->Check(f.ctx);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), uf::ErrMetadataAuthentication())) << checked.error().Text();
  s = service->snapshot();
  EXPECT_EQ(s.Phase, kPhaseFailed);
  EXPECT_EQ(s.Reason, "verification-or-credential");
  EXPECT_EQ(s.Notice, kNoticeRestartCancelled);
  EXPECT_EQ(s.LastCheck, Time{});
  ASSERT_TRUE(close());
  EXPECT_TRUE(Is(service->Check(f.ctx).error(), Canceled()));
}

TEST(OpenWindowsService, RefusesAnInstallationItDoesNotRunFromAndLeavesNothingOpen) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"run from another version folder",
       [](Fixture& f) { f.program = f.install + "/versions/" + std::string(64, 'a') + "/payload/KivConnect.exe"; },
       &uf::ErrStateCorrupt()},
      {"program path unknown",
       [](Fixture& f) {
         f.system.executable_path = []() -> Result<std::string> { return Fail(Error::New("no /proc")); };
       },
       &uf::ErrStateCorrupt()},
      {"program of another name",
       [](Fixture& f) { f.program = f.install + "/versions/" + f.v1.Art().sha256 + "/payload/kivconnect.exe"; },
       &uf::ErrStateCorrupt()},
      {"another data root", [](Fixture& f) { f.data = f.root.path() + "/other"; }, &uf::ErrStateCorrupt()},
      {"system build 19045", [](Fixture& f) { f.system.windows_build = [] { return uint64_t{19045}; }; },
       &uf::ErrIncompatibleRelease()},
      {"no installation record", [](Fixture& f) { std::filesystem::remove(f.store.InstallationPath()); },
       &uf::ErrStateCorrupt()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const size_t before = OpenDescriptors();
    auto opened = OpenWindowsService(f.data, nullptr, f.system);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *c.want)) << opened.error().Text();
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// The files below `folder`, by their paths inside it.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!e.is_directory()) out.insert(std::filesystem::relative(e.path(), folder).string());
  }
  return out;
}

// Opens `version` into the install root as a check's download does: the package held open.
Result<std::unique_ptr<uf::Package>> Download(const Fixture& f, const Version& version) {
  VaultDisk disk;
  testing::VersionServer server;
  server.serving = &version;
  Reader reader;
  reader.Root = f.install;
  reader.disk = &disk;
  reader.Transport = &server;
  return reader.Open(f.ctx, version.Art());
}

// The same, the package closed.
void Unpack(const Fixture& f, const Version& version) {
  Result<std::unique_ptr<uf::Package>> opened = Download(f, version);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE((*opened)->Close());
}

// A client killed after it unpacked a candidate, before its check refused it, leaves the
// candidate's folder, program included, which only its memory knew to remove: the service's next
// start removes it, and keeps the installed version. Not while the record does not read.
TEST(OpenWindowsService, RemovesTheVersionAKilledCheckLeftBehind) {
  Fixture f;
  const Version v2 = MakeVersion(f.root.path(), 2, &f.v1);
  const std::string left = f.install + "/" + std::string(kVersionsFolder) + "/" + v2.Art().sha256;
  const std::string installed = f.install + "/" + std::string(kVersionsFolder) + "/" + f.v1.Art().sha256;
  const std::set<std::string> installed_files = FilesBelow(installed);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The candidate unpacked and held open, as its publisher check reads it; killed there.
    Result<std::unique_ptr<uf::Package>> opened = Download(f, v2);
    const char said = opened ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  const ssize_t n = ::read(ready[0], &said, 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(said, 'y') << "the child could not unpack the candidate";
  const std::set<std::string> leftovers = {"bundle.zip", "payload/KivConnect.exe", "payload/app.pak", "staging.lock"};
  ASSERT_EQ(FilesBelow(left), leftovers);

  // A record that does not read is no licence to remove anything.
  const std::string record = f.store.InstallationPath();
  ASSERT_EQ(::rename(record.c_str(), (record + ".away").c_str()), 0);
  EXPECT_FALSE(OpenWindowsService(f.data, nullptr, f.system));
  EXPECT_EQ(FilesBelow(left), leftovers);
  ASSERT_EQ(::rename((record + ".away").c_str(), record.c_str()), 0);

  auto opened = OpenWindowsService(f.data, nullptr, f.system);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_FALSE(Exists(left));
  EXPECT_EQ(FilesBelow(installed), installed_files);
  EXPECT_TRUE(opened->second());
}

// Only the versions the record names stay, and one whose lease another process holds; a name
// that is no digest is left, and a link inside a removed version goes without its target.
TEST(RemoveVersionsBut, RemovesUnnamedVersionsNotBeingOpened) {
  Fixture f;
  const Version v2 = MakeVersion(f.root.path(), 2, &f.v1);
  const Version v3 = MakeVersion(f.root.path(), 3, &v2);
  ASSERT_NO_FATAL_FAILURE(Unpack(f, v2));
  ASSERT_NO_FATAL_FAILURE(Unpack(f, v3));
  const std::string versions = f.install + "/" + std::string(kVersionsFolder);
  const std::string outside = f.root.path() + "/outside.txt";
  std::ofstream(outside) << "not the install root's";
  std::filesystem::create_symlink(outside, versions + "/" + v2.Art().sha256 + "/payload/link");
  std::filesystem::create_directory(versions + "/notes");
  std::ofstream(versions + "/notes/keep.txt") << "kept";
  const std::set<std::string> v1_files = FilesBelow(versions + "/" + f.v1.Art().sha256);
  const std::set<std::string> v3_files = FilesBelow(versions + "/" + v3.Art().sha256);

  Reader reader;
  reader.Root = f.install;
  VaultDisk disk;
  reader.disk = &disk;
  {
    Result<vault::privatefile::PrivateFileLease> held =
        vault::privatefile::AcquirePrivateFileLease(versions + "/" + v3.Art().sha256 + "/" + std::string(kStagingLease));
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_TRUE(reader.RemoveVersionsBut({f.v1.Art().sha256}));
    EXPECT_FALSE(Exists(versions + "/" + v2.Art().sha256));
    EXPECT_EQ(FilesBelow(versions + "/" + v3.Art().sha256), v3_files);
    EXPECT_TRUE(held->Close());
  }
  EXPECT_TRUE(Exists(outside));
  EXPECT_EQ(FilesBelow(versions + "/" + f.v1.Art().sha256), v1_files);
  EXPECT_TRUE(Exists(versions + "/notes/keep.txt"));
  // Named, the lease free: it stays.
  EXPECT_TRUE(reader.RemoveVersionsBut({f.v1.Art().sha256, v3.Art().sha256}));
  EXPECT_EQ(FilesBelow(versions + "/" + v3.Art().sha256), v3_files);
  EXPECT_TRUE(reader.RemoveVersionsBut({f.v1.Art().sha256}));
  EXPECT_FALSE(Exists(versions + "/" + v3.Art().sha256));
  EXPECT_EQ(FilesBelow(versions + "/" + f.v1.Art().sha256), v1_files);
}

TEST(NamedVersions, TheActivePreviousAndAPendingTransactionsVersions) {
  Fixture f;
  const Version v2 = MakeVersion(f.root.path(), 2, &f.v1);
  const Version v3 = MakeVersion(f.root.path(), 3, &v2);
  Installation record;
  record.Active = v2.Select();
  EXPECT_EQ(NamedVersions(record), std::set<std::string>{v2.Art().sha256});
  record.Previous.emplace(f.v1.Select());
  Pending pending;
  pending.Old = v2.Select();
  pending.New = v3.Select();
  record.Pending.emplace(pending);
  EXPECT_EQ(NamedVersions(record), (std::set<std::string>{f.v1.Art().sha256, v2.Art().sha256, v3.Art().sha256}));
}

TEST(AcquireRuntime, HoldsTheLeaseAndTheAuthenticatedActiveVersionUntilReleased) {
  Fixture f;
  auto release = AcquireRuntime(f.data, f.system);
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(f.authentications, 1);
  // A second client of the same installation tries for two seconds, then is refused.
  std::atomic<bool> done{false};
  Result<std::function<void()>> second = Fail(Error::New("not run"));
  std::thread other([&] {
    second = AcquireRuntime(f.data, f.system);
    done = true;
  });
  int retries = 0;
  while (!done) {
    if (!f.clock.WaitForTimers(1, std::chrono::milliseconds(100))) continue;
    f.clock.Advance(kLifetimeRetry);
    ++retries;
  }
  other.join();
  EXPECT_FALSE(second);
  EXPECT_EQ(retries, 80);
  EXPECT_EQ(f.authentications, 1);
  (*release)();
  (*release)();  // once only
  auto third = AcquireRuntime(f.data, f.system);
  ASSERT_TRUE(third) << third.error().Text();
  (*third)();
}

TEST(AcquireRuntime, AClientRunFromElsewhereTakesNoLeaseAndAuthenticatesNothing) {
  Fixture f;
  f.program = f.root.path() + "/build/KivConnect.exe";
  auto release = AcquireRuntime(f.data, f.system);
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(f.authentications, 0);
  EXPECT_FALSE(Exists(f.install + "/lifetime.lock"));
  (*release)();
  // An install root's name as a mere prefix is elsewhere too.
  f.program = f.install + "-copy/versions/x/payload/KivConnect.exe";
  release = AcquireRuntime(f.data, f.system);
  ASSERT_TRUE(release) << release.error().Text();
  EXPECT_EQ(f.authentications, 0);
  (*release)();
}

TEST(AcquireRuntime, RefusesWhatIsNotTheAuthenticatedActiveVersionAndLeavesNothingHeld) {
  const Error refused = Error::New("publisher refused");
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"another version folder",
       [](Fixture& f) { f.program = f.install + "/versions/" + std::string(64, 'b') + "/payload/KivConnect.exe"; },
       &uf::ErrStateCorrupt()},
      {"another data root", [](Fixture& f) { f.data = f.root.path() + "/other"; }, &uf::ErrStateCorrupt()},
      {"authentication refused",
       [&](Fixture& f) {
         f.authenticate = [&](const Context&, Reader&, const Selection&) -> Result<std::unique_ptr<uf::Package>> {
           return Fail(refused);
         };
       },
       &refused},
      {"the version's archive gone from the install root",
       [](Fixture& f) { std::filesystem::remove_all(f.install + "/versions/" + f.v1.Art().sha256); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const size_t before = OpenDescriptors();
    auto release = AcquireRuntime(f.data, f.system);
    ASSERT_FALSE(release);
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(release.error(), *c.want)) << release.error().Text();
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // The lease went with the failure: the next start takes it at once.
    Result<vault::privatefile::PrivateFileLease> lease =
        vault::privatefile::AcquirePrivateFileLease(f.install + "/" + std::string(kLifetimeLease));
    EXPECT_TRUE(lease) << lease.error().Text();
  }
}

// The running process's system holds what a restart needs: the credential copy's protection
// seals and opens again, the launcher's check and the console are set.
TEST(ServiceSystem, TheNativeOneCarriesTheRestartsPieces) {
  const ServiceSystem s = ServiceSystem::Native(platform::PublisherProfile{}, uf::HTTPSSettings{});
  ASSERT_NE(s.restart.protection, nullptr);
  EXPECT_TRUE(s.restart.verify_launcher);
  EXPECT_TRUE(s.restart.consent.own_token);
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  const std::string id(32, 'c');
  std::filesystem::create_directories(root.path() + "/inst/transactions/" + id);
  std::filesystem::permissions(root.path() + "/inst", std::filesystem::perms::owner_all);
  std::filesystem::permissions(root.path() + "/inst/transactions", std::filesystem::perms::owner_all);
  std::filesystem::permissions(root.path() + "/inst/transactions/" + id, std::filesystem::perms::owner_all);
  auto blob = TransactionCredential(root.path() + "/inst", id, *s.restart.protection);
  ASSERT_TRUE(blob) << blob.error().Text();
  Status written = (*blob)->Write(AsBytes(std::string("feed-read-key")));
  ASSERT_TRUE(written) << written.error().Text();
  auto read = (*blob)->Read();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(ToString(read->plaintext.View()), "feed-read-key");
}

TEST(BootstrapNotice, ShowsTheKeysTextUnderTheUpdatesTitle) {
  ::setenv("LANGUAGE", "en", 1);
  std::vector<std::pair<std::string, std::string>> shown;
  BootstrapNotice("repair", [&](const std::string& title, const std::string& message) {
    shown.emplace_back(title, message);
  });
  ::unsetenv("LANGUAGE");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Kiv Connect — Updates");
  EXPECT_EQ(shown[0].second, "The installation needs verified manual repair. Your data has been preserved.");
}

}  // namespace
}  // namespace kiv::clients::selfupdate
