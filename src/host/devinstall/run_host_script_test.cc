// scripts/run-host, run as root against stand-ins of the programs it builds and starts: a fake
// cmake on PATH, and fake programs in the build folder it names. The fakes record what they
// were asked and, for the supervisor, their process id.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/devinstall/shell_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::devinstall {
namespace {

using testing::Read;
using testing::Sh;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

class RunHostScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "run-host runs as root";
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    t_ = root_->path();
    const std::string src = t_ + "/src";
    const std::string build = src + "/build/dev";
    ASSERT_EQ(Sh("mkdir -p " + src + "/scripts " + t_ + "/bin " + build + "/src/cmd/kiv-service-manager " + build +
                 "/src/cmd/kiv-host-broker " + build + "/src/cmd/kiv-host-status " + build +
                 "/src/cmd/kiv-host-devinstall " + build + "/src/host/broker/e2e"),
              0);
    ASSERT_EQ(Sh("cp " KIV_RUN_HOST " " + src + "/scripts/run-host"), 0);
    // The signing script is the real one's contract only: it leaves the folder's hierarchy as
    // it finds it.
    Write(src + "/scripts/dev-signing", "#!/bin/sh\nmkdir -p \"$1\"\nexit 0\n");
    Write(t_ + "/bin/cmake", "#!/bin/sh\necho \"$@\" >>" + t_ + "/cmake.log\nexit 0\n");
    for (const char* p : {"kiv-host-broker/kiv-host-broker", "kiv-host-status/kiv-host-status",
                          "kiv-host-devinstall/kiv-host-devinstall"}) {
      Write(build + "/src/cmd/" + p, "#!/bin/sh\nexit 0\n");
    }
    Write(build + "/src/host/broker/e2e/kiv-host-standin", "#!/bin/sh\nexit 0\n");
    // The supervisor makes its control socket and serves until it is ended; the broker it starts
    // never reaches running (as a broker whose start-up fails, exit code 2).
    Write(build + "/src/cmd/kiv-service-manager/kiv-service-manager",
          "#!/bin/bash\n"
          "verb=$1; shift\n"
          "case $verb in\n"
          "serve)\n"
          "  while (($#)); do [[ $1 == --control ]] && control=$2; shift; done\n"
          "  echo $$ >>" + t_ + "/supervisor.pid\n"
          // A supervisor slow to make its socket, when a test asks for one.
          "  [[ -n ${KIV_TEST_SOCKET_LATE:-} ]] && sleep 5\n"
          "  python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$control\"\n"
          "  exec sleep 600 ;;\n"
          "query)\n"
          "  [[ \" $* \" == *\" --wait running \"* ]] && exit 1\n"
          // The runtime's status, when a test gives one.
          "  for w in \"$@\"; do [[ $w == RUZOzar && -f " + t_ + "/runtime.json ]] && exec cat " + t_ +
          "/runtime.json; done\n"
          "  echo '{\"pid\":0,\"exit_code\":2}' ;;\n"
          "esac\n"
          "exit 0\n");
  }
  void TearDown() override {
    // A supervisor the script left behind is ended here, by the id it recorded.
    for (pid_t pid : Supervisors()) ::kill(pid, SIGKILL);
  }

  int RunHost(const std::string& folder, const std::string& env = "") {
    return Sh("cd / && PATH=" + t_ + "/bin:$PATH SUDO_UID=65534 " + env + " timeout 60 " + t_ +
              "/src/scripts/run-host " + folder);
  }
  std::vector<pid_t> Supervisors() {
    std::vector<pid_t> out;
    std::istringstream lines(Read(t_ + "/supervisor.pid"));
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) out.push_back(static_cast<pid_t>(std::stol(l)));
    }
    return out;
  }
  // Whether a supervisor still runs 2 s after the script returned (a zombie has ended).
  bool SupervisorAlive() {
    for (int i = 0; i < 200; ++i) {
      bool alive = false;
      for (pid_t pid : Supervisors()) {
        const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') alive = true;
      }
      if (!alive) return false;
      ::usleep(10'000);
    }
    return true;
  }

  std::optional<platform::TempRoot> root_;
  std::string t_;
};

// A broker that never reaches running makes the script fail (set -e on the wait), but the
// supervisor it started in the background with setsid is left serving: the trap that stops it
// is set only after the start, and nothing else ends it.
TEST_F(RunHostScriptTest, AFailedStartLeavesTheSupervisorRunning) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  EXPECT_NE(RunHost(folder), 0);
  ASSERT_NE(Read(t_ + "/supervisor.pid"), "") << "the supervisor was not started";
  EXPECT_FALSE(SupervisorAlive()) << "run-host exited and left its supervisor running";
}

// Ended (SIGTERM, as Ctrl-C would) while it waits for the supervisor's control socket, the script
// ends the supervisor it started and reports the interruption.
TEST_F(RunHostScriptTest, AnInterruptedStartEndsTheSupervisor) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  const int rc = Sh("cd / && PATH=" + t_ + "/bin:$PATH SUDO_UID=65534 KIV_TEST_SOCKET_LATE=1 " + t_ +
                    "/src/scripts/run-host " + folder + " & p=$!; for i in $(seq 200); do [ -s " + t_ +
                    "/supervisor.pid ] && break; sleep 0.05; done; sleep 0.3; kill -TERM $p; wait $p");
  ASSERT_NE(Read(t_ + "/supervisor.pid"), "") << "the supervisor was not started";
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 130) << rc;
  EXPECT_FALSE(SupervisorAlive()) << "run-host was interrupted and left its supervisor running";
}

// A folder the script did not make and that another user controls (here: owned by nobody,
// writable by all, as one made in advance under /tmp would be) is used as it is: the script,
// as root, configures the build with the pins file found in it (cmake -C runs that file's
// CMake code as root) and re-modes it. A folder named through a symbolic link re-modes the
// link's target.
TEST_F(RunHostScriptTest, AFolderAnotherUserControlsIsTrusted) {
  const std::string folder = t_ + "/shared";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/signing " + folder + "/root && touch " + folder + "/installed && chown -R 65534:65534 " + folder +
               " && chmod 0777 " + folder),
            0);
  RunHost(folder);
  EXPECT_EQ(Read(t_ + "/cmake.log").find(folder + "/signing/pins.cmake"), std::string::npos)
      << "the build was configured with a pins file another user can write:\n"
      << Read(t_ + "/cmake.log");

  const std::string target = t_ + "/private";
  ASSERT_EQ(Sh("mkdir -m 0700 " + target + " && ln -s " + target + " " + t_ + "/link"), 0);
  RunHost(t_ + "/link");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the script re-moded the folder the link names";
}

// The folder, its signing and root folders and the pins file must each be root's alone; the
// first that is not stops the script before the build is configured with anything in it.
TEST_F(RunHostScriptTest, OnlyWhatRootAloneControlsIsUsed) {
  struct Case {
    const char* what;
    const char* prepare;  // run in the folder, made 0755 by root with signing/ and root/
    bool used;
  };
  const Case cases[] = {
      {"root's alone", "true", true},
      {"the folder writable by its group", "chmod 0775 .", false},
      {"the folder writable by others", "chmod 0757 .", false},
      {"the signing folder another user's", "chown 65534 signing", false},
      {"the signing folder writable by its group", "chmod 0775 signing", false},
      {"the signing folder a link to root's own", "mkdir ../elsewhere && rmdir signing && ln -s ../elsewhere signing",
       false},
      {"the pins file another user's", "touch signing/pins.cmake && chown 65534 signing/pins.cmake", false},
      {"the pins file a link", "touch ../pins && ln -s ../pins signing/pins.cmake", false},
      {"the root folder another user's", "chown 65534 root", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = t_ + "/case" + std::to_string(++n) + "/host";
    ASSERT_EQ(Sh("mkdir -p " + folder + "/signing " + folder + "/root && chmod 0755 " + folder + " " + folder +
                 "/signing && touch " + folder + "/installed && cd " + folder + " && " + c.prepare),
              0)
        << c.what;
    ::unlink((t_ + "/cmake.log").c_str());
    RunHost(folder);
    EXPECT_EQ(Read(t_ + "/cmake.log").find(folder + "/signing/pins.cmake") != std::string::npos, c.used) << c.what;
  }
}

// The runtime stand-in ends on SIGTERM, sent to the process its record names only while that is
// the process the record means: the pid with its start tick. A record whose pid is now another
// process's (a start tick that differs), or that names a process only as the last run's end
// (exit_pid), signals nothing.
TEST_F(RunHostScriptTest, OnlyTheRecordedRuntimeProcessIsSignalled) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  auto start_tick = [](pid_t pid) {
    const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return field;
  };
  struct Case {
    const char* what;
    bool same_start;
    bool as_exit;
    bool ended;
  };
  for (const Case& c : {Case{"another process now has the pid", false, false, false},
                        Case{"the pid of the last run's end", true, true, false},
                        Case{"the recorded process", true, false, true}}) {
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string tick;
    for (int i = 0; i < 200 && (tick = start_tick(victim)).empty(); ++i) ::usleep(5'000);
    ASSERT_FALSE(tick.empty());
    const std::string pid = std::to_string(victim);
    const std::string start = c.same_start ? tick : std::to_string(std::stoull(tick) + 1);
    Write(t_ + "/runtime.json",
          c.as_exit ? R"({"state":1,"pid":0,"start":0,"text":"","exit_code":0,"exit_pid":)" + pid +
                          R"(,"exit_start":)" + start + "}\n"
                    : R"({"state":4,"pid":)" + pid + R"(,"start":)" + start + R"(,"text":"","exit_code":0})" + "\n");
    EXPECT_NE(RunHost(folder), 0) << c.what;
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 100 && (reaped = ::waitpid(victim, &status, WNOHANG)) == 0; ++i) ::usleep(10'000);
    EXPECT_EQ(reaped == victim, c.ended) << c.what;
    if (reaped == victim) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << c.what;
    } else {
      ::kill(victim, SIGKILL);
      ::waitpid(victim, &status, 0);
    }
  }
}

// scripts/dev-signing, run as root (as run-host runs it) on an empty folder another user made
// and owns: the folder is re-moded 0700 but stays that user's, so its owner can still rename,
// delete and replace what the script put there (pins.cmake, which a build as root runs, and the
// keys' files) while every later run takes the folder as a complete hierarchy.
TEST(DevSigningScriptTest, AnEmptyFolderAnotherUserOwnsStaysTheirs) {
  ASSERT_EQ(::geteuid(), 0u);
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/signing";
  ASSERT_EQ(Sh("mkdir " + dir + " && chown 65534:65534 " + dir + " && chmod 0777 " + dir), 0);
  const int made = Sh(std::string(KIV_DEV_SIGNING) + " " + dir);
  if (made != 0) return;  // refused: nothing of the hierarchy is in another user's hands
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the hierarchy (keys, pins.cmake) lies in a folder uid " << st.st_uid << " owns";
}

// An existing folder is used only when it is the caller's own: one another user owns (empty, or
// holding a complete hierarchy the caller made and handed over) or a link to the caller's own
// folder is refused and gets nothing of a hierarchy; the caller's own empty folder gets one.
TEST(DevSigningScriptTest, OnlyTheCallersOwnFolderTakesTheHierarchy) {
  ASSERT_EQ(::geteuid(), 0u);
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string t = root->path();
  ASSERT_EQ(Sh(std::string(KIV_DEV_SIGNING) + " " + t + "/made"), 0);
  struct Case {
    const char* what;
    std::string prepare;  // makes t/case
    bool made;
  };
  const Case cases[] = {
      {"an empty folder of its own", "mkdir " + t + "/case", true},
      {"an empty folder another user owns", "mkdir " + t + "/case && chown 65534 " + t + "/case", false},
      {"a complete hierarchy another user owns", "cp -a " + t + "/made " + t + "/case && chown 65534 " + t + "/case",
       false},
      {"a link to an empty folder of its own", "mkdir " + t + "/own && ln -s " + t + "/own " + t + "/case", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Sh("rm -rf " + t + "/case " + t + "/own && " + c.prepare), 0) << c.what;
    const bool before = ::access((t + "/case/pins.cmake").c_str(), F_OK) == 0;
    EXPECT_EQ(Sh(std::string(KIV_DEV_SIGNING) + " " + t + "/case") == 0, c.made) << c.what;
    if (!c.made) {
      EXPECT_EQ(::access((t + "/case/pins.cmake").c_str(), F_OK) == 0, before) << c.what;
      struct stat st {};
      ASSERT_EQ(::lstat((t + "/case").c_str(), &st), 0) << c.what;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_NE(st.st_uid, 0u) << c.what << ": taken over";
      }
    } else {
      EXPECT_EQ(::access((t + "/case/signer.key").c_str(), F_OK), 0) << c.what;
    }
  }
  struct stat own {};
  ASSERT_EQ(::stat((t + "/own").c_str(), &own), 0);
  EXPECT_EQ(own.st_mode & 07777, 0755u) << "the link's folder re-moded";
}

}  // namespace
}  // namespace kiv::host::devinstall
