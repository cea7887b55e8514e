#include "host/custody/maintenance.h"

#include <sys/stat.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::custody {
namespace {

using machineservice::IPCCheckOf;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

platform::TokenFacts LauncherToken() {
  platform::TokenFacts t;
  t.user_sid = std::string(platform::kSystemSID);
  t.session = 1;
  t.logon = platform::kSystemLogon;
  t.elevated = true;
  t.token_type = 1;
  t.groups = {{platform::LogonSIDOf(platform::kSystemLogon), platform::kGroupLogonId | platform::kGroupEnabled},
              {std::string(platform::kAdministratorsSID), platform::kGroupEnabled}};
  return t;
}

class SessionZeroTest : public ::testing::Test {
 public:
  // A package whose broker program is a copy of the given system program.
  void Make(const char* program) {
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->AddMember("KIVHostBroker.exe", ReadFile(program));
    chmod((f_->dir + "/KIVHostBroker.exe").c_str(), 0755);
    f_->Publish();
    tokens_.emplace(f_->env.ids);
    deps_.env = f_->env;
    deps_.env.process_token = [this] { return Result<platform::TokenFacts>(launcher_); };
    deps_.tokens = &*tokens_;
    std::string broker = f_->dir + "/KIVHostBroker.exe";
    deps_.self_image = [broker] { return Result<std::string>(broker); };
  }
  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<machineservice::KernelTokenSource> tokens_;
  SessionZeroDeps deps_;
  platform::TokenFacts launcher_ = LauncherToken();
};

TEST_F(SessionZeroTest, TheSessionZeroCopyRunsTheVerb) {
  Make("/bin/true");
  Result<bool> handled = RunMaintenanceInSessionZero(Context::Background(), deps_, "repair-installation");
  ASSERT_TRUE(handled) << handled.error().Text() << " " << IPCCheckOf(handled.error());
  EXPECT_TRUE(*handled);
}

// The copy works under the caller's platform root, which it is given in its environment.
TEST_F(SessionZeroTest, TheCopyIsGivenThePlatformRoot) {
  Make("/bin/sh");
  const std::string marker = f_->root().path() + "/root";
  testing::PackageFixture* f = f_.get();
  const std::string broker = f_->dir + "/KIVHostBroker.exe";
  deps_.self_image = [f, marker, broker]() -> Result<std::string> {
    f->WriteFile(f->dir + "/repair-installation", "printf '%s' \"$KIV_PLATFORM_ROOT\" > '" + marker + "'\n");
    return broker;
  };
  Result<bool> handled = RunMaintenanceInSessionZero(Context::Background(), deps_, "repair-installation");
  ASSERT_TRUE(handled) << handled.error().Text() << " " << IPCCheckOf(handled.error());
  EXPECT_EQ(ReadFile(marker.c_str()), f_->env.roots.Root());
}

// The copy runs in the package folder as the package holds it. The broker program here is a
// shell, so the verb is the script it runs from its working folder; the swap happens once the
// launcher has opened the package (when it asks for its own image). A folder that took the
// package folder's name is refused, even though the program's name still leads to the file the
// package holds (a second link to it in the new folder), and nothing runs there.
TEST_F(SessionZeroTest, TheCopyRunsInTheHeldFolderAndRefusesOneThatTookItsName) {
  struct Case {
    const char* name;
    bool swap;
  } cases[] = {{"the held folder", false}, {"a folder that took the package folder's name", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make("/bin/sh");
    ASSERT_TRUE(f_);
    const std::string marker = f_->root().path() + "/ran", broker = f_->dir + "/KIVHostBroker.exe";
    testing::PackageFixture* f = f_.get();
    deps_.self_image = [f, c, marker, broker]() -> Result<std::string> {
      if (c.swap) {
        const std::string pinned = f->dir + ".pinned";
        if (rename(f->dir.c_str(), pinned.c_str()) != 0 || mkdir(f->dir.c_str(), 0755) != 0 ||
            link((pinned + "/KIVHostBroker.exe").c_str(), broker.c_str()) != 0) {
          ADD_FAILURE() << "the swap failed";
        }
      }
      f->WriteFile(f->dir + "/repair-installation", "pwd > '" + marker + "'\n");
      return broker;
    };
    Result<bool> handled = RunMaintenanceInSessionZero(Context::Background(), deps_, "repair-installation");
    if (c.swap) {
      ASSERT_FALSE(handled) << "ran in " << f_->dir;
      EXPECT_EQ(IPCCheckOf(handled.error()), "maintenance-launch-primary") << handled.error().Text();
      EXPECT_TRUE(Is(handled.error(), machineservice::ErrAuthorityRefused()));
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing ran in the new folder";
    } else {
      ASSERT_TRUE(handled) << handled.error().Text() << " " << IPCCheckOf(handled.error());
      EXPECT_TRUE(*handled);
      EXPECT_EQ(ReadFile(marker.c_str()), std::filesystem::canonical(f_->dir).string() + "\n");
    }
  }
}

TEST_F(SessionZeroTest, AFailingCopyIsAnError) {
  Make("/bin/false");
  Result<bool> handled = RunMaintenanceInSessionZero(Context::Background(), deps_, "uninstall-state");
  ASSERT_FALSE(handled);
  EXPECT_EQ(IPCCheckOf(handled.error()), "maintenance-launch-exit");
}

// The pid of a running process whose image is path, or 0.
pid_t FindRunning(const std::string& path) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}

TEST_F(SessionZeroTest, ACopyStillRunningAfterTwoMinutesIsKilled) {
  Make("/usr/bin/yes");  // never exits by itself
  FakeClock clock;
  std::future<Result<bool>> run = std::async(std::launch::async, [&] {
    return RunMaintenanceInSessionZero(Context::Background(clock), deps_, "repair-installation");
  });
  ASSERT_TRUE(clock.WaitForTimers(1)) << "the launcher bounds its wait";
  const std::string image = f_->dir + "/KIVHostBroker.exe";
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    pid = FindRunning(image);
    if (pid == 0) usleep(10000);
  }
  ASSERT_NE(pid, 0) << "the copy runs";
  clock.Advance(kSessionZeroExitLimit - std::chrono::milliseconds(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "still waiting";
  clock.Advance(std::chrono::milliseconds(1));
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) kill(pid, SIGKILL);  // lets the launcher's thread end
  ASSERT_TRUE(ended) << "the launcher gave up on the copy";
  Result<bool> handled = run.get();
  ASSERT_FALSE(handled);
  EXPECT_EQ(IPCCheckOf(handled.error()), "maintenance-launch-exit");
  EXPECT_TRUE(Is(handled.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_NE(kill(pid, 0), 0) << "the copy was killed with its job and reaped";
}

TEST_F(SessionZeroTest, WhoMayLaunch) {
  Make("/bin/true");
  struct Case {
    const char* name;
    std::function<void(SessionZeroTest&)> edit;
    std::string verb;
    bool error;
    const char* check;
  } cases[] = {
      {"already in session zero", [](SessionZeroTest& t) { t.launcher_.session = 0; }, "uninstall-state", false, ""},
      {"not SYSTEM",
       [](SessionZeroTest& t) {
         t.launcher_.user_sid = "S-1-5-21-7-8-9-1000";
         t.launcher_.logon = 5;
         t.launcher_.groups[0].sid = platform::LogonSIDOf(5);
       },
       "uninstall-state", false, ""},
      {"unknown verb", [](SessionZeroTest&) {}, "Uninstall-State", true, "maintenance-launch-token"},
      {"another logon session",
       [](SessionZeroTest& t) {
         t.launcher_.logon = 1234;
         t.launcher_.groups[0].sid = platform::LogonSIDOf(1234);
       },
       "uninstall-state", true, "maintenance-launch-token"},
      {"not elevated", [](SessionZeroTest& t) { t.launcher_.elevated = false; }, "uninstall-state", true,
       "maintenance-launch-token"},
      {"impersonation token", [](SessionZeroTest& t) { t.launcher_.token_type = 2; t.launcher_.impersonation_level = 2; },
       "uninstall-state", true, "maintenance-launch-token"},
      {"another image",
       [](SessionZeroTest& t) { t.deps_.self_image = [] { return Result<std::string>(std::string("/usr/bin/x")); }; },
       "uninstall-state", true, "maintenance-launch-package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = LauncherToken();
    std::string broker = f_->dir + "/KIVHostBroker.exe";
    deps_.self_image = [broker] { return Result<std::string>(broker); };
    c.edit(*this);
    Result<bool> handled = RunMaintenanceInSessionZero(Context::Background(), deps_, c.verb);
    EXPECT_EQ(!handled, c.error);
    if (!handled) {
      EXPECT_EQ(IPCCheckOf(handled.error()), c.check) << handled.error().Text();
    } else {
      EXPECT_FALSE(*handled);
    }
  }
}

}  // namespace
}  // namespace kiv::host::custody
