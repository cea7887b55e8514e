#include "host/hostpackage/bootstrap.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "host/hostpackage/hostpackage_testing.h"
#include "host/hostpackage/layout.h"
#include "host/hostpackage/maintenance.h"
#include "host/hostpackage/privatestore.h"
#include "platform/roots/roots.h"

namespace kiv::host::hostpackage {
namespace {

using testing::Exists;
using testing::PackageFixture;
using testing::Put;
using testing::Read;
using testing::RunAs;

constexpr char kToken[] = "install-tray-t1";

// A setting whose starts are written down in home/started (one line each: the program, the
// folder, the arguments) and whose publisher check passes unless home/unsigned exists.
Setting Recording(Setting s, const std::string& home) {
  s.start = [home](const PinnedHandle& image, const std::vector<std::string>& args, const std::string& cwd) -> Status {
    std::ofstream out(home + "/started", std::ios::app);
    out << image.path() << "|" << cwd;
    for (const std::string& a : args) out << "|" << a;
    out << "\n";
    return Ok();
  };
  s.verify_publisher = [home](const PinnedHandle&) -> Status {
    if (Exists(home + "/unsigned")) return Fail(Error::New("publisher refused"));
    return Ok();
  };
  return s;
}

std::string Boot(const Setting& s) {
  return RunAs([&]() -> Status {
    Bootstrap b = BootstrapPreview(s);
    if (!b.status) return Fail(Error::Wrap(b.handled ? "handled: " : "", b.status.error()));
    return b.handled ? Status(Fail(Error::New("handled"))) : Status(Ok());
  });
}

TEST(BootstrapTest, PortableStartStagesAndStartsTheProtectedCopy) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  s.args = {"--tray"};
  const std::string bundle = fx.PackageRoot() + "/bin/" + kToken;
  EXPECT_EQ(Boot(s), "handled");
  const std::string line = bundle + "/KIVHostPreview.exe|" + bundle + "|--tray\n";
  EXPECT_EQ(Read(fx.home() + "/started"), line);
  for (const char* f : {"KIVHostPreview.exe", "kiv-ruri.exe", "notes.md", "sub/blob.bin"}) {
    EXPECT_EQ(Read(bundle + "/" + f), Read(fx.home() + "/Downloads/" + f)) << f;
  }
  // A portable start copies no launcher and writes no record: the package stays staged.
  EXPECT_FALSE(Exists(bundle + "/KIVHostPreviewLauncher.exe"));
  EXPECT_FALSE(Exists(fx.PackageRoot() + "/installed.json"));
  EXPECT_FALSE(Exists(bundle + ".staging"));
  // Started again, the staged package is verified and started.
  EXPECT_EQ(Boot(s), "handled");
  EXPECT_EQ(Read(fx.home() + "/started"), line + line);

  // The protected copy itself verifies its payload and runs as the manager.
  Setting protected_copy = s;
  protected_copy.program = bundle + "/KIVHostPreview.exe";
  auto is_protected = [](const Setting& with) {
    return RunAs([&] { return ProtectedPreviewManager(with) ? Status(Ok()) : Status(Fail(Error::New("no"))); });
  };
  EXPECT_EQ(is_protected(protected_copy), "ok");
  EXPECT_EQ(is_protected(s), "no");
  EXPECT_EQ(Boot(protected_copy), "ok");
  Put(bundle + "/notes.md", "changed");
  EXPECT_EQ(Boot(protected_copy), "package-incomplete");
}

// A portable start ended by SIGKILL at each step boundary of its staging (the staging folder
// made, each copy and its flush, the rename into place): the package folder is absent or whole,
// never partial under its final name.
TEST(BootstrapKillTest, KilledPortableStartNeverLeavesAPartialPackage) {
  bool completed = false;
  std::set<std::string> seen;
  for (int kill_at = 1; kill_at < 100 && !completed; ++kill_at) {
    PackageFixture fx;
    Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
    const std::string bundle = fx.PackageRoot() + "/bin/" + kToken;
    std::optional<std::string> label = durable::testing::RunKilledAt(
        kill_at, [&] { return BootstrapPreview(s).handled; }, [] { return testing::BecomeUser(); });
    completed = !label;
    if (label) seen.insert(label->substr(0, label->find(' ')));
    const std::string at = label ? *label : "the end";
    if (Exists(bundle)) {
      for (const char* f : {"KIVHostPreview.exe", "kiv-ruri.exe", "notes.md", "sub/blob.bin"}) {
        EXPECT_EQ(Read(bundle + "/" + f), Read(fx.home() + "/Downloads/" + f)) << at << ": " << f;
      }
    } else {
      EXPECT_FALSE(completed) << at;
    }
  }
  EXPECT_TRUE(completed);
  for (const char* kind : {"staging-created", "copied", "before", "after", "staged"}) EXPECT_EQ(seen.count(kind), 1u) << kind;
}

// A payload file written between its check and its copy: the portable start refuses the copy.
std::string g_changed_source;
void ChangeSourceAfterItsCheck(std::string_view step) {
  if (step == "source-digested " + g_changed_source) {
    // Of the same size, so that only its bytes differ.
    std::ofstream(g_changed_source, std::ios::binary | std::ios::trunc) << "NOTES";
  }
}

TEST(BootstrapTest, PayloadChangedBetweenCheckAndCopyIsRefused) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  g_changed_source = fx.home() + "/Downloads/notes.md";
  EXPECT_EQ(RunAs([&]() -> Status {
              durable::internal::SetStepObserverForTest(ChangeSourceAfterItsCheck);
              Bootstrap b = BootstrapPreview(s);
              return b.status;
            }),
            "package-incomplete");
  EXPECT_FALSE(Exists(fx.PackageRoot() + "/bin/" + kToken));
  EXPECT_FALSE(Exists(fx.home() + "/started"));
}

// The payload check of a program whose own file is its executing image: this test program,
// copied into the package as its manager and started from there, which runs the check alone when
// KIV_TEST_PAYLOAD_BUNDLE names the package folder and writes the result to KIV_TEST_PAYLOAD_RESULT.
// The protected copy's own file is its package's manager; the other files are still checked, and a
// package whose manager is another file than the running one is refused.
TEST(BootstrapTest, PayloadCheckOfTheExecutingImage) {
  if (const char* bundle = std::getenv("KIV_TEST_PAYLOAD_BUNDLE")) {
    Setting s;
    ASSERT_TRUE(platform::ProcessRoots());
    s.roots = *platform::ProcessRoots();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    s.program.assign(self, static_cast<size_t>(n));
    s.build.packageToken = kToken;
    s.build.manifest = std::getenv("KIV_TEST_PAYLOAD_MANIFEST");
    std::vector<PinnedHandle> held;
    const Status checked = verifyInstalledPayload(s, bundle, userSID(), held);
    std::ofstream(std::getenv("KIV_TEST_PAYLOAD_RESULT")) << (checked ? "ok" : checked.error().Text());
    return;
  }
  const std::optional<std::string> image = Read("/proc/self/exe");
  ASSERT_TRUE(image && !image->empty());
  PackageFixture fx;
  testing::SetupFiles files;
  files.manager = *image;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1", files), fx.home());
  ASSERT_EQ(Boot(s), "handled");
  const std::string bundle = fx.PackageRoot() + "/bin/" + kToken;
  const std::string result = fx.home() + "/payload-check";
  // Starts `program` as the user with the check's variables and gives what it wrote.
  auto check_from = [&](const std::string& program) -> std::string {
    std::remove(result.c_str());
    const pid_t child = fork();
    if (child == 0) {
      if (!testing::BecomeUser()) _exit(3);
      const std::string vars[] = {std::string(platform::kPlatformRootVariable) + "=" + fx.roots().Root(),
                                  "KIV_TEST_PAYLOAD_BUNDLE=" + bundle, "KIV_TEST_PAYLOAD_MANIFEST=" + s.build.manifest,
                                  "KIV_TEST_PAYLOAD_RESULT=" + result, "HOME=" + fx.home()};
      std::vector<char*> envp;
      for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
      envp.push_back(nullptr);
      const std::string filter = "--gtest_filter=BootstrapTest.PayloadCheckOfTheExecutingImage";
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
      execve(program.c_str(), argv, envp.data());
      _exit(4);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << ": " << status;
    return Read(result).value_or("no result");
  };
  // The protected copy: its entry is its own executing file.
  EXPECT_EQ(check_from(bundle + "/KIVHostPreview.exe"), "ok");
  // The copy it was staged from, running from its own folder: the package's manager is another
  // file with the same bytes.
  EXPECT_EQ(check_from(fx.home() + "/Downloads/KIVHostPreview.exe"), "ok");
  // A changed payload file is still found by the protected copy.
  Put(bundle + "/notes.md", "changed");
  EXPECT_EQ(check_from(bundle + "/KIVHostPreview.exe"), "package-incomplete");
  Put(bundle + "/notes.md", "notes");
  EXPECT_EQ(check_from(bundle + "/KIVHostPreview.exe"), "ok");
  // A package whose manager differs from the running program's file.
  std::string other = *image;
  other.back() = static_cast<char>(other.back() ^ 1);
  Put(bundle + "/KIVHostPreview.exe", other, 0700);
  EXPECT_EQ(check_from(fx.home() + "/Downloads/KIVHostPreview.exe"), "package-incomplete");
}

// Built as the bootstrap states it: the staging folder a failed portable start leaves blocks the
// next portable start until it is removed; a maintenance install removes it.
TEST(BootstrapTest, FailedPortableStartLeavesItsStagingFolder) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  const std::string bundle = fx.PackageRoot() + "/bin/" + kToken;
  Put(fx.home() + "/Downloads/notes.md", "not the shipped notes");
  EXPECT_EQ(Boot(s), "package-incomplete");
  EXPECT_TRUE(Exists(bundle + ".staging"));
  EXPECT_FALSE(Exists(bundle));
  Put(fx.home() + "/Downloads/notes.md", "notes");
  EXPECT_NE(Boot(s).find("ERROR_ALREADY_EXISTS"), std::string::npos);
  EXPECT_FALSE(Exists(fx.home() + "/started"));
  EXPECT_EQ(RunAs([&] { return PreviewMaintenance(s, "install"); }), "ok");
  EXPECT_FALSE(Exists(bundle + ".staging"));
  EXPECT_TRUE(Exists(bundle));
}

TEST(BootstrapTest, AnInstalledRecordHandsTheStartToTheLauncher) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  const std::string root = fx.PackageRoot();
  ASSERT_EQ(RunAs([&] { return PreviewMaintenance(s, "install"); }), "ok");

  auto acquire = [&](const Setting& with) {
    return RunAs([&]() -> Status {
      Result<PreviewLease> lease = AcquirePreviewManager(with);
      if (!lease) return Fail(lease.error());
      return Ok();
    });
  };
  // A publisher check that fails: nothing is started.
  Put(fx.home() + "/unsigned", "");
  EXPECT_EQ(Boot(s), "handled: publisher refused");
  EXPECT_EQ(acquire(s), "publisher refused");
  EXPECT_FALSE(Exists(fx.home() + "/started"));
  ASSERT_EQ(unlink((fx.home() + "/unsigned").c_str()), 0);

  EXPECT_EQ(acquire(s), "installed Host opened");
  EXPECT_EQ(Boot(s), "handled");
  const std::string line = root + "/KIVHostPreviewLauncher.exe|" + root + "\n";
  EXPECT_EQ(Read(fx.home() + "/started"), line + line);

  // A record that exists but is corrupt still redirects; the launch fails with its error.
  Put(root + "/installed.json", "{\"v\":2}");
  EXPECT_EQ(Boot(s), "handled: package pointer invalid");
  EXPECT_EQ(acquire(s), "package pointer invalid");
  EXPECT_EQ(Read(fx.home() + "/started"), line + line);
}

TEST(BootstrapTest, OneManagerPerUser) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  ASSERT_EQ(Boot(s), "handled");
  Setting protected_copy = s;
  protected_copy.program = fx.PackageRoot() + "/bin/" + kToken + "/KIVHostPreview.exe";
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t first = fork();
  if (first == 0) {
    close(ready[0]);
    close(hold[1]);
    if (!testing::BecomeUser()) _exit(1);
    Result<PreviewLease> lease = AcquirePreviewManager(protected_copy);
    char c = lease ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto acquire = [&] {
    return RunAs([&]() -> Status {
      Result<PreviewLease> lease = AcquirePreviewManager(protected_copy);
      return lease ? Status(Ok()) : Status(Fail(lease.error()));
    });
  };
  EXPECT_EQ(acquire(), "Stop sharing and quit KIV Host from its tray, then Retry");
  // The manager lets a maintenance install run beside it.
  EXPECT_EQ(RunAs([&] { return PreviewMaintenance(s, "install"); }).find("Stop sharing"), std::string::npos);
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  close(ready[0]);
  EXPECT_EQ(acquire(), "ok");
}

// A program whose own file differs from the staged package's manager cannot start it.
TEST(BootstrapTest, StagedPackageOfAnotherProgramIsRefused) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  ASSERT_EQ(Boot(s), "handled");
  testing::SetupFiles other;
  other.manager = "a rebuilt manager";
  Setting rebuilt = Recording(fx.Setup("Downloads2", kToken, "0.3.0-preview.1", other), fx.home());
  EXPECT_EQ(Boot(rebuilt), "package-incomplete");
  EXPECT_EQ(Read(fx.home() + "/started")->find("Downloads2"), std::string::npos);
}

// The real start: the program is started by its held descriptor, in its folder, with the
// arguments given, and not waited for.
TEST(BootstrapTest, StartDetachedRunsTheHeldImage) {
  PackageFixture fx;
  const std::string dir = fx.home() + "/prog";
  testing::Folder(dir);
  // A copy of the shell: an image the kernel runs by its descriptor.
  Put(dir + "/sh", *Read("/bin/sh"), 0700);
  const std::string out = fx.home() + "/out";
  std::string got = RunAs([&]() -> Status {
    Result<PinnedHandle> image = PinnedHandle::Open(dir + "/sh", false);
    if (!image) return Fail(image.error());
    return StartDetached(*image, {"-c", "pwd > " + out + " && echo \"$0\" >> " + out, "--tray"}, dir);
  });
  ASSERT_EQ(got, "ok");
  for (int i = 0; i < 5000 && Read(out).value_or("").find("--tray\n") == std::string::npos; ++i) usleep(1000);
  EXPECT_EQ(Read(out), dir + "\n--tray\n");
  // A program that cannot be run fails the start.
  Put(dir + "/data", "not a program", 0600);
  got = RunAs([&]() -> Status {
    Result<PinnedHandle> image = PinnedHandle::Open(dir + "/data", false);
    if (!image) return Fail(image.error());
    return StartDetached(*image, {}, dir);
  });
  EXPECT_NE(got, "ok");
}

TEST(BootstrapTest, UnpackagedBuildAndLocalSystem) {
  PackageFixture fx;
  Setting s = Recording(fx.Setup("Downloads", "unpackaged", "0.3.0-preview.1"), fx.home());
  EXPECT_EQ(RunAs([&] { return ProtectedPreviewManager(s) ? Status(Ok()) : Status(Fail(Error::New("no"))); }), "no");
  EXPECT_EQ(Boot(s), "package-incomplete");
  Setting packaged = Recording(fx.Setup("Downloads", kToken, "0.3.0-preview.1"), fx.home());
  EXPECT_EQ(RunAs(
                [&]() -> Status {
                  Result<PreviewLease> lease = AcquirePreviewManager(packaged);
                  return lease ? Status(Ok()) : Status(Fail(lease.error()));
                },
                0),
            "use machine-service Setup for SYSTEM deployment");
}

}  // namespace
}  // namespace kiv::host::hostpackage
