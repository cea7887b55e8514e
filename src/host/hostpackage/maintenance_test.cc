#include "host/hostpackage/maintenance.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostpackage/autostart.h"
#include "host/hostpackage/hostpackage_testing.h"
#include "host/hostpackage/staging.h"

namespace kiv::host::hostpackage {
namespace {

using testing::Exists;
using testing::Folder;
using testing::PackageFixture;
using testing::Put;
using testing::Read;
using testing::RunAs;

constexpr char kToken[] = "install-tray-t1";
const std::string kSam = "kivshadow:::0123456789abcdef0123456789ABCDEF:\n";

// Runs fn as the first process of a process namespace of its own, with a /proc of that
// namespace, so that the uninstall's process scan judges only the processes fn starts and never
// those of tests running beside this one; gives what fn gave. The namespace's processes end with
// it.
std::string Alone(const std::function<std::string()>& fn) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      (void)!write(out[1], "unshare failed", 14);
      _exit(1);
    }
    pid_t first = fork();
    if (first == 0) {
      std::string text = "could not mount a /proc of its own";
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        text = fn();
      }
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    }
    close(out[1]);
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(first > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

std::string Verb(const Setting& s, const char* verb) {
  return Alone([&] { return RunAs([&] { return PreviewMaintenance(s, verb); }); });
}

// A process named kiv-ruri.exe under uid, started inside Alone: `program` run (a copy of the
// shell that reports and then waits on its input), or, when program is empty, a fork of this test
// that names itself so and, having dropped from root to uid, withholds its image. `pid` is -1
// when it did not come up under that name.
struct Named {
  pid_t pid = -1;
  int input = -1;  // the write end of its input, held open while it runs
};

void Stop(const Named& named) {
  if (named.pid > 0) {
    kill(named.pid, SIGKILL);
    waitpid(named.pid, nullptr, 0);
  }
  close(named.input);
}

Named StartNamed(uid_t uid, const std::string& program) {
  int ready[2], input[2];
  if (pipe(ready) != 0) return {};
  if (pipe(input) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(input[1]);
    if (uid != 0 && !testing::BecomeUser(uid)) _exit(1);
    if (program.empty()) {
      if (prctl(PR_SET_NAME, "kiv-ruri.exe", 0, 0, 0) != 0) _exit(1);
      (void)!write(ready[1], "ready\n", 6);
      pause();
      _exit(0);
    }
    if (dup2(input[0], STDIN_FILENO) < 0 || dup2(ready[1], STDOUT_FILENO) < 0) _exit(1);
    execl(program.c_str(), "kiv-ruri.exe", "-c", "echo ready; read line", nullptr);
    _exit(2);
  }
  close(ready[1]);
  close(input[0]);
  char buf[6] = {};
  const bool up = pid > 0 && read(ready[0], buf, sizeof buf) == 6;
  close(ready[0]);
  Named named{pid, input[1]};
  if (!up) {
    Stop(named);
    return {};
  }
  return named;
}

// The user's sharing state, as a package that has run has it.
void LayState(const std::string& root) {
  Folder(root + "/state-win-slice1");
  Put(root + "/state-win-slice1/native-rdp-origin-v1.json", OriginMarker(Mode{0}));
  Put(root + "/state-win-slice1/host.key", std::string(64, 'k'));
  Folder(root + "/shadow-state-win-slice2");
  Put(root + "/shadow-state-win-slice2/shadow-auth.sam", kSam);
  Put(root + "/shadow-state-win-slice2/shadow.crt", "certificate");
  Put(root + "/preferences.json", "{}");
  Put(root + "/stream-disclosure.json", "{}");
  Folder(root + "/webview");
  Folder(root + "/webview/Default");
  Put(root + "/webview/Default/Cookies", "c");
  Put(root + "/unknown.txt", "the user's");
  Folder(root + "/bin/other-package");
}

TEST(MaintenanceTest, InstallThenUninstallKeepThenUninstallRemove) {
  PackageFixture fx;
  Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1");
  const std::string root = fx.PackageRoot();
  const std::string bundle = root + "/bin/" + kToken;

  ASSERT_EQ(Verb(s, "install"), "ok");
  for (const char* f : {"KIVHostPreview.exe", "KIVHostPreviewLauncher.exe", "kiv-ruri.exe", "notes.md", "sub/blob.bin"}) {
    EXPECT_EQ(Read(bundle + "/" + f), Read(fx.home() + "/setup/" + f)) << f;
  }
  EXPECT_EQ(Read(root + "/KIVHostPreviewLauncher.exe"), "launcher");
  EXPECT_EQ(Read(root + "/Uninstall.exe"), "uninstaller");
  EXPECT_EQ(Read(root + "/installed.json"), "{\"v\":1,\"packageId\":\"install-tray-t1\",\"version\":\"0.3.0-preview.1\"}");
  EXPECT_FALSE(Exists(bundle + ".staging"));

  ASSERT_EQ(Verb(s, "autostart-on"), "ok");
  const std::string entry = fx.home() + "/.config/autostart/KIV.HostPreview.desktop";
  EXPECT_EQ(Read(entry), AutostartEntryText(root));
  EXPECT_EQ(RunAs([&]() -> Status {
              Result<bool> on = PreviewAutostart(s);
              if (!on) return Fail(on.error());
              return *on ? Status(Ok()) : Status(Fail(Error::New("off")));
            }),
            "ok");

  LayState(root);
  ASSERT_EQ(Verb(s, "uninstall-keep"), "ok");
  for (const std::string& gone : {root + "/KIVHostPreviewLauncher.exe", root + "/installed.json", bundle, entry,
                                  root + "/shadow-state-win-slice2/shadow-auth.sam"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  for (const std::string& kept :
       {root + "/Uninstall.exe", root + "/install.lock", root + "/manager.lock", root + "/launcher.lock",
        root + "/preferences.json", root + "/stream-disclosure.json", root + "/webview/Default/Cookies",
        root + "/state-win-slice1/host.key", root + "/shadow-state-win-slice2/shadow.crt", root + "/unknown.txt",
        root + "/bin/other-package"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }

  ASSERT_EQ(Verb(s, "uninstall-remove"), "ok");
  for (const std::string& gone : {root + "/preferences.json", root + "/stream-disclosure.json", root + "/webview",
                                  root + "/state-win-slice1", root + "/shadow-state-win-slice2"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  for (const std::string& kept : {root, root + "/Uninstall.exe", root + "/unknown.txt", root + "/bin/other-package"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
}

// Each case starts from an installed package with the user's state laid out.
TEST(MaintenanceTest, VerbsRefuseBeforeTouchingThePackage) {
  struct Case {
    std::string name;
    std::string verb;
    std::function<void(PackageFixture& fx, Setting& s, const std::string& root)> change;
    std::string want;
  } cases[] = {
      {"a verb in another letter case", "Install", nullptr, "maintenance verb refused"},
      {"a verb run from the package itself", "uninstall-keep",
       [](PackageFixture&, Setting& s, const std::string& root) {
         s.program = root + "/bin/" + kToken + "/KIVHostPreview.exe";
       },
       "maintenance must run from setup extraction"},
      {"an extraction folder missing a payload file", "uninstall-keep",
       [](PackageFixture& fx, Setting&, const std::string&) { ASSERT_EQ(unlink((fx.home() + "/setup/notes.md").c_str()), 0); },
       "ERROR_FILE_NOT_FOUND"},
      {"an extraction payload file that differs", "install",
       [](PackageFixture& fx, Setting&, const std::string&) { Put(fx.home() + "/setup/notes.md", "changed"); },
       "package-incomplete"},
      {"a host.key of 63 bytes", "uninstall-remove",
       [](PackageFixture&, Setting&, const std::string& root) { Put(root + "/state-win-slice1/host.key", std::string(63, 'k')); },
       "identity format refused"},
      {"a host.key of 63 bytes on install", "install",
       [](PackageFixture&, Setting&, const std::string& root) { Put(root + "/state-win-slice1/host.key", std::string(63, 'k')); },
       "identity format refused"},
      {"activation evidence in a state folder", "uninstall-remove",
       [](PackageFixture&, Setting&, const std::string& root) { Put(root + "/state-win-slice1/activation-state.v1", ""); },
       "activation evidence refused"},
      {"a link in the web view data", "uninstall-remove",
       [](PackageFixture&, Setting&, const std::string& root) {
         ASSERT_EQ(symlink("/etc", (root + "/webview/Default/link").c_str()), 0);
       },
       "reparse point refused"},
      {"a stale SAM file of foreign form", "uninstall-keep",
       [](PackageFixture&, Setting&, const std::string& root) {
         Put(root + "/shadow-state-win-slice2/shadow-auth.sam", "someone:::0123456789abcdef0123456789abcdef:\n");
       },
       "foreign stale SAM refused"},
      {"a web view folder of another owner", "uninstall-remove",
       [](PackageFixture&, Setting&, const std::string& root) {
         // Owned by SYSTEM, the user granted everything by an entry of their own.
         Folder(root + "/webview", 0700, 0);
         ASSERT_EQ(std::system(("setfacl -m u:47123:rwx " + root + "/webview").c_str()), 0);
       },
       "WebView2 root owner must be current user"},
  };
  for (Case& c : cases) {
    PackageFixture fx;
    Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1");
    const std::string root = fx.PackageRoot();
    ASSERT_EQ(Verb(s, "install"), "ok") << c.name;
    LayState(root);
    if (c.change) c.change(fx, s, root);
    const std::string got = Verb(s, c.verb.c_str());
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    // Nothing was deleted.
    for (const std::string& kept : {root + "/installed.json", root + "/KIVHostPreviewLauncher.exe",
                                    root + "/webview/Default/Cookies", root + "/preferences.json"}) {
      EXPECT_TRUE(Exists(kept)) << c.name << ": " << kept;
    }
  }
}

TEST(MaintenanceTest, RunningManagerBlocksUninstallButNotInstall) {
  PackageFixture fx;
  Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1");
  const std::string root = fx.PackageRoot();
  ASSERT_EQ(Verb(s, "install"), "ok");
  // A manager holds the install lock shared and the manager lock exclusive.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t manager = fork();
  if (manager == 0) {
    close(ready[0]);
    close(hold[1]);
    if (!testing::BecomeUser()) _exit(1);
    Result<PinnedHandle> install = packageLock(root, "install.lock", userSID(), false);
    Result<PinnedHandle> own = packageLock(root, "manager.lock", userSID(), true);
    char c = (install && own) ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Verb(s, "uninstall-keep"), "Stop sharing and quit KIV Host from its tray, then Retry");
  EXPECT_EQ(Verb(s, "autostart-on"), "Stop sharing and quit KIV Host from its tray, then Retry");
  EXPECT_EQ(Verb(s, "install"), "ok");
  // The extraction folder is checked before any lock is taken.
  ASSERT_EQ(rename((fx.home() + "/setup/notes.md").c_str(), (fx.home() + "/notes.md").c_str()), 0);
  EXPECT_NE(Verb(s, "uninstall-keep").find("ERROR_FILE_NOT_FOUND"), std::string::npos);
  ASSERT_EQ(rename((fx.home() + "/notes.md").c_str(), (fx.home() + "/setup/notes.md").c_str()), 0);
  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(manager, &status, 0), manager);
  close(ready[0]);
  EXPECT_EQ(Verb(s, "uninstall-keep"), "ok");
}

TEST(MaintenanceTest, PackageProgramStillRunningBlocksBothUninstalls) {
  PackageFixture fx;
  testing::SetupFiles files;
  files.ruri = *Read("/bin/sh");  // a real program, so that it can run from the package
  Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1", files);
  const std::string root = fx.PackageRoot();
  ASSERT_EQ(Verb(s, "install"), "ok");
  const std::string program = root + "/bin/" + kToken + "/kiv-ruri.exe";
  const std::string got = Alone([&] {
    Named running = StartNamed(testing::kUser, program);
    if (running.pid < 0) return std::string("could not start the program");
    std::string text;
    for (const char* verb : {"uninstall-keep", "uninstall-remove"}) {
      text += RunAs([&] { return PreviewMaintenance(s, verb); }) + "\n";
    }
    text += Exists(program) ? "kept\n" : "removed\n";
    Stop(running);
    return text + RunAs([&] { return PreviewMaintenance(s, "uninstall-remove"); });
  });
  EXPECT_EQ(got,
            "Stop sharing and quit KIV Host from its tray, then Retry\n"
            "Stop sharing and quit KIV Host from its tray, then Retry\n"
            "kept\nok");
  EXPECT_FALSE(Exists(program));
}

// A process of a package program's name that the user's uninstall meets, by whose it is and what
// it runs. Another account's cannot have been started from the user's private package root, so
// its image, which the kernel withholds from the user, is not needed; one that could (the user's,
// root's) and does not show its image stops the uninstall.
TEST(MaintenanceTest, ProcessesOfAPackageProgramsName) {
  enum class Image { kPackage, kOwnFolder, kNone };
  const std::string kStop = "Stop sharing and quit KIV Host from its tray, then Retry";
  struct Case {
    std::string name;
    uid_t uid;
    Image image;
    std::string want;  // the whole answer, or with `part` a part of it
    bool part = false;
    bool ended = false;  // it has exited, its parent not yet having reaped it
  } cases[] = {
      {"another account's program", testing::kUser + 1, Image::kOwnFolder, "ok"},
      {"the user's program running from the package", testing::kUser, Image::kPackage, kStop},
      {"the user's program running from elsewhere", testing::kUser, Image::kOwnFolder, "ok"},
      {"root's program, its image withheld from the user", 0, Image::kOwnFolder, "ERROR_ACCESS_DENIED", true},
      {"the user's process withholding its image", testing::kUser, Image::kNone, "ERROR_ACCESS_DENIED", true},
      {"the user's program from the package, ended and not yet reaped", testing::kUser, Image::kPackage, "ok", false,
       true},
  };
  const std::string shell = *Read("/bin/sh");
  for (const Case& c : cases) {
    PackageFixture fx;
    testing::SetupFiles files;
    files.ruri = shell;
    Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1", files);
    const std::string root = fx.PackageRoot();
    ASSERT_EQ(Verb(s, "install"), "ok") << c.name;
    std::string program;
    if (c.image == Image::kPackage) program = root + "/bin/" + kToken + "/kiv-ruri.exe";
    if (c.image == Image::kOwnFolder) {
      // Beside the user's home (through it only the user would reach it).
      const std::string folder = fx.home().substr(0, fx.home().rfind('/') + 1) + std::to_string(c.uid);
      Folder(folder, 0700, c.uid);
      program = folder + "/kiv-ruri.exe";
      Put(program, shell, 0700, c.uid);
    }
    const std::string got = Alone([&] {
      Named running = StartNamed(c.uid, program);
      if (running.pid < 0) return std::string("could not start the process");
      if (c.ended) {
        siginfo_t info{};
        if (kill(running.pid, SIGKILL) != 0 || waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOWAIT) != 0) {
          return std::string("could not end the process");
        }
      }
      std::string text = RunAs([&] { return PreviewMaintenance(s, "uninstall-keep"); });
      Stop(running);
      return text;
    });
    if (c.part) {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(Exists(root + "/installed.json"), c.want != "ok") << c.name;
  }
}

TEST(AutostartTest, OnlyTheCanonicalEntryIsOn) {
  PackageFixture fx;
  Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1");
  const std::string root = fx.PackageRoot();
  ASSERT_EQ(Verb(s, "install"), "ok");
  const std::string folder = fx.home() + "/.config/autostart";
  const std::string entry = folder + "/KIV.HostPreview.desktop";
  auto state = [&] {
    return RunAs([&]() -> Status {
      Result<bool> on = PreviewAutostart(s);
      if (!on) return Fail(on.error());
      return *on ? Status(Ok()) : Status(Fail(Error::New("off")));
    });
  };
  EXPECT_EQ(state(), "off");
  ASSERT_EQ(Verb(s, "autostart-on"), "ok");
  EXPECT_EQ(state(), "ok");
  const std::string canonical = *Read(entry);
  struct Case {
    std::string name;
    std::function<void()> make;
  } foreign[] = {
      {"the path in another letter case", [&] { Put(entry, canonical.substr(0, canonical.find("KIVHostPreviewLauncher")) + "kivhostpreviewlauncher.exe\" --tray\nX-GNOME-Autostart-enabled=true\n"); }},
      {"a line more", [&] { Put(entry, canonical + "Hidden=false\n"); }},
      {"a link to the canonical entry",
       [&] {
         Put(fx.home() + "/copy.desktop", canonical);
         (void)unlink(entry.c_str());
         ASSERT_EQ(symlink((fx.home() + "/copy.desktop").c_str(), entry.c_str()), 0);
       }},
  };
  for (const Case& c : foreign) {
    c.make();
    EXPECT_EQ(state(), "sign-in configuration differs; choose OFF to remove it") << c.name;
    ASSERT_EQ(RunAs([&] { return SetPreviewAutostart(s, false); }), "ok") << c.name;
    EXPECT_FALSE(Exists(entry)) << c.name;
    EXPECT_EQ(state(), "off") << c.name;
  }
  // Turning off when nothing is there.
  EXPECT_EQ(RunAs([&] { return SetPreviewAutostart(s, false); }), "ok");
  // Another build's package, a differing launcher, a root too deep: nothing is written.
  Setting other = s;
  other.build.packageToken = "install-tray-t9";
  EXPECT_EQ(RunAs([&] { return SetPreviewAutostart(other, true); }), "package mismatch");
  Put(root + "/KIVHostPreviewLauncher.exe", "another launcher", 0700);
  EXPECT_EQ(RunAs([&] { return SetPreviewAutostart(s, true); }), "launcher mismatch");
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(RunAs([&] { return SetPreviewAutostart(s, true); }, 0), "use machine-service Setup for SYSTEM deployment");
}

// The command counts code points: a root of two-byte characters passes at 260 code points (more
// than 260 bytes); one character more is refused, and nothing is written.
TEST(AutostartTest, CommandOf261CharactersIsRefused) {
  for (int extra : {0, 1}) {
    // The command is the root's path in quotes and "/KIVHostPreviewLauncher.exe\" --tray"; the
    // root is the nested folder, "/home/47123/.local/share/KIV/HostPreview" below it.
    const size_t fixed = std::string("\"/tmp/kiv.XXXXXX/").size() + std::string("/home/47123/.local/share/KIV/HostPreview").size() +
                         std::string("/KIVHostPreviewLauncher.exe\" --tray").size();
    std::string nested;
    for (size_t i = 0; i < 260 - fixed + static_cast<size_t>(extra); ++i) {
      // Folders of at most 50 characters; each "/" counts as one.
      if (i % 51 == 50) {
        nested += "/";
      } else {
        nested += "\xc3\xa9";
      }
    }
    PackageFixture fx(nested);
    Setting s = fx.Setup("setup", kToken, "0.3.0-preview.1");
    ASSERT_EQ(Verb(s, "install"), "ok");
    const std::string command = AutostartCommand(fx.PackageRoot());
    ASSERT_GT(command.size(), 260u);
    EXPECT_EQ(Verb(s, "autostart-on"), extra == 0 ? "ok" : "sign-in command too long") << extra;
    EXPECT_EQ(Exists(fx.home() + "/.config/autostart/KIV.HostPreview.desktop"), extra == 0) << extra;
  }
}

}  // namespace
}  // namespace kiv::host::hostpackage
