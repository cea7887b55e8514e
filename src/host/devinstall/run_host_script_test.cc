// scripts/run-host, run as root against stand-ins of the programs it builds and starts: a fake
// cmake on PATH, and fake programs in the build folder it names. The fakes record what they
// were asked and, for the supervisor, their process id.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/process_tree_testing.h"
#include "host/devinstall/shell_testing.h"
#include "platform/process/environ_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::devinstall {
namespace {

using testing::Read;
using testing::Sh;

using ::kiv::platform::testing::EnvironWith;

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
    // The fake programs, which the fake cmake puts into the build folder it configures.
    const std::string fakes = t_ + "/fakes";
    ASSERT_EQ(Sh("mkdir -p " + src + "/scripts " + t_ + "/bin " + fakes + "/src/cmd/kiv-service-manager " + fakes +
                 "/src/cmd/kiv-host-broker " + fakes + "/src/cmd/kiv-host-status " + fakes +
                 "/src/cmd/kiv-host-devinstall " + fakes + "/src/cmd/kiv-link " + fakes + "/src/cmd/kiv-host-session " +
                 fakes + "/src/cmd/kiv-connect " + fakes + "/src/cmd/kiv-host-service-setup " + fakes + "/src/p2p/signal"),
              0);
    ASSERT_EQ(Sh("cp " KIV_RUN_HOST " " + src + "/scripts/run-host"), 0);
    // The signing script is the real one's contract only: it leaves the folder's hierarchy as
    // it finds it.
    Write(src + "/scripts/dev-signing", "#!/bin/sh\nmkdir -p \"$1\"\nexit 0\n");
    // Its build says what ninja says: twenty steps, one with a compiler's warning.
    Write(t_ + "/bin/cmake",
          "#!/bin/bash\necho \"$@\" >>" + t_ + "/cmake.log\n"
          "if [[ $1 == --build ]]; then\n"
          "  for i in $(seq 20); do echo \"[$i/20] Building CXX object step$i.o\"; done\n"
          // A build that takes a while, when a test asks for one.
          "  [[ -e " + t_ + "/slow-build ]] && sleep 60\n"
          "  echo 'step7.cc:1:1: warning: a warning of the compiler'\nfi\n"
          "while (($#)); do [[ $1 == -B ]] && mkdir -p \"$2\" && cp -r " + fakes + "/. \"$2\"; shift; done\nexit 0\n");
    for (const char* p : {"kiv-host-broker/kiv-host-broker", "kiv-link/kiv-link", "kiv-host-session/kiv-host-session",
                          "kiv-connect/kiv-connect", "kiv-host-service-setup/kiv-host-service-setup"}) {
      Write(fakes + "/src/cmd/" + p, "#!/bin/sh\nexit 0\n");
    }
    // The status answers, or when a test asks for one, goes on until the Ctrl-C ends it (the
    // process itself waits: a shell's child started as the Ctrl-C comes may miss it).
    Write(fakes + "/src/cmd/kiv-host-status/kiv-host-status",
          "#!/bin/bash\necho 'kiv-host-status: asking the broker'\n[[ -e " + t_ + "/slow-status ]] && exec sleep 60\nexit 0\n");
    // The installer records its arguments.
    Write(fakes + "/src/cmd/kiv-host-devinstall/kiv-host-devinstall",
          "#!/bin/sh\necho \"$@\" >>" + t_ + "/devinstall.log\nexit 0\n");
    // The signalling service records its process id, writes its root and says it is ready, then
    // serves until its standard input (the script's pipe) ends.
    Write(fakes + "/src/p2p/signal/kiv-signal-fixture",
          "#!/bin/bash\necho $$ >>" + t_ + "/fixture.pid\necho ROOT-OF-THE-SERVICE >\"$1/signal-root.pem\"\n"
          "echo 'ready wss://127.0.0.1:4711/signal TEASEKEY= the-service-issuer the-key-id'\nexec cat >/dev/null\n");
    // The supervisor makes its control socket and serves until its parent pipe ends; the broker
    // it starts exits with code 2 while starting (as a broker whose start-up fails), which its
    // record shows as stopped with a new exit time. A query that waits for running waits its
    // whole time-out, as the real one does for a broker that never runs.
    Write(fakes + "/src/cmd/kiv-service-manager/kiv-service-manager",
          "#!/bin/bash\n"
          "verb=$1; shift\n"
          "case $verb in\n"
          "serve)\n"
          "  while (($#)); do [[ $1 == --control ]] && control=$2; [[ $1 == --parent-pipe ]] && parent=$2; shift; done\n"
          "  echo $$ >>" + t_ + "/supervisor.pid\n"
          // The signals it ignores, as it was started with them.
          "  grep '^SigIgn:' /proc/$$/status >>" + t_ + "/ignored\n"
          // A supervisor slow to make its socket, when a test asks for one.
          "  [[ -n ${KIV_TEST_SOCKET_LATE:-} ]] && sleep 5\n"
          "  python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$control\"\n"
          "  [[ -n ${parent:-} ]] || exec sleep 600\n"
          // Once the pipe ends it stops the broker, whose record shows that stop.
          "  cat <&$parent >/dev/null\n"
          // A service slow to stop (as a broker still starting, which the supervisor gives 10 s),
          // when a test asks for one.
          "  [[ -e " + t_ + "/slow-stop ]] && sleep 60\n"
          "  echo '{\"state\":1,\"pid\":0,\"exit_code\":0,\"exit_time\":99}' >" + t_ + "/status\n"
          "  exit 0 ;;\n"
          "start)\n"
          "  echo x >>" + t_ + "/starts\n"
          // A start request slow to be answered, when a test asks for one.
          "  [[ -e " + t_ + "/slow-start ]] && { echo 'kiv-service-manager: starting' >&2; exec sleep 60; }\n"
          "  grep '^SigIgn:' /proc/$$/status >>" + t_ + "/ignored\n"
          "  echo \"{\\\"state\\\":1,\\\"pid\\\":0,\\\"exit_code\\\":2,\\\"exit_time\\\":$(wc -l <" + t_ +
          "/starts)}\" >" + t_ + "/status ;;\n"
          "query)\n"
          "  status=$(cat " + t_ + "/status 2>/dev/null || echo '{\"state\":1,\"pid\":0,\"exit_code\":0,\"exit_time\":0}')\n"
          "  if [[ \" $* \" == *\" --wait running \"* ]]; then\n"
          "    while (($#)); do [[ $1 == --timeout ]] && timeout=$2; shift; done\n"
          "    sleep ${timeout:-30}; echo \"$status\"; exit 1\n"
          "  fi\n"
          "  echo \"$status\" ;;\n"
          "esac\n"
          "exit 0\n");
  }
  void TearDown() override {
    // A supervisor the script left behind is ended here, by the id it recorded.
    for (pid_t pid : Supervisors()) ::kill(pid, SIGKILL);
  }

  int RunHost(const std::string& folder, const std::string& env = "SUDO_UID=65534") {
    return Sh("cd / && PATH=" + t_ + "/bin:$PATH " + env + " timeout 60 " + t_ + "/src/scripts/run-host " + folder);
  }
  // The script's standard error, and its exit status.
  std::pair<int, std::string> RunHostSaying(const std::string& arguments, const std::string& env) {
    const int rc = std::system(("cd / && PATH=" + t_ + "/bin:$PATH " + env + " timeout 60 " + t_ +
                                "/src/scripts/run-host " + arguments + " >/dev/null 2>" + t_ + "/said")
                                   .c_str());
    return {rc, Read(t_ + "/said")};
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

  // The fake service manager reports the broker running rather than failed.
  void BrokerReachesRunning() {
  const std::string manager = t_ + "/fakes/src/cmd/kiv-service-manager/kiv-service-manager";
  std::string fake = Read(manager);
  const std::string failed = "\\\"state\\\":1,\\\"pid\\\":0,\\\"exit_code\\\":2,";
  ASSERT_NE(fake.find(failed), std::string::npos);
  fake.replace(fake.find(failed), failed.size(), "\\\"state\\\":4,\\\"pid\\\":1,\\\"exit_code\\\":0,");
  Write(manager, fake);
  }

  std::optional<platform::TempRoot> root_;
  std::string t_;
};

// Alive: the process exists and is not a zombie.
bool Alive(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The script as a terminal's foreground job: a process group of its own, the signals at their
// defaults, its output in `said`. Its process id (and group).
// With `interrupt_ignored`, the script starts as a job a script puts in the background would:
// its interrupt ignored.
pid_t StartScript(const std::string& script_path, const std::string& folder, const std::string& bin,
                  const std::string& said, bool interrupt_ignored = false) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> set = {"PATH=" + bin + ":" + (path != nullptr ? path : ""), "SUDO_UID=65534"};
  std::vector<char*> envp = EnvironWith(set);
  char* argv[] = {const_cast<char*>(script_path.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  const pid_t script = ::fork();
  if (script == 0) {
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (interrupt_ignored) ::signal(SIGINT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(script_path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (script > 0) ::setpgid(script, script);
  return script;
}

// The script's exit status within 60 s (the group killed and -1 past it).
int WaitScript(pid_t script) {
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    if (::waitpid(script, &status, WNOHANG) == script) return status;
    ::usleep(10'000);
  }
  ::kill(-script, SIGKILL);
  ::waitpid(script, &status, 0);
  return -1;
}

// A broker that exits while starting makes the script fail at once (not after the 60 s it allows
// a start), saying so with the broker's exit code, and the supervisor it started in a session of
// its own ends with it.
TEST_F(RunHostScriptTest, AFailedStartLeavesTheSupervisorRunning) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  const auto began = std::chrono::steady_clock::now();
  auto [rc, said] = RunHostSaying(folder, "SUDO_UID=65534");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_NE(rc, 0);
  EXPECT_NE(said.find("KIVHostBroker exited while starting (exit code 2)"), std::string::npos) << said;
  EXPECT_LT(took, std::chrono::seconds(20)) << "the script waited out the start's time-out:\n" << said;
  ASSERT_NE(Read(t_ + "/supervisor.pid"), "") << "the supervisor was not started";
  EXPECT_FALSE(SupervisorAlive()) << "run-host exited and left its supervisor running";
}

// The script ignores SIGPIPE for itself, and a program inherits an ignored signal: each program
// it starts (the supervisor, and its other calls of the manager) takes SIGPIPE at its default.
TEST_F(RunHostScriptTest, TheProgramsItStartsTakeSIGPIPEAtItsDefault) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  auto [rc, said] = RunHostSaying(folder, "SUDO_UID=65534");
  EXPECT_NE(said.find("KIVHostBroker exited while starting"), std::string::npos) << said;
  std::istringstream lines(Read(t_ + "/ignored"));
  int programs = 0;
  for (std::string line; std::getline(lines, line);) {
    ++programs;
    const unsigned long long ignored = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
  EXPECT_GE(programs, 2) << "the supervisor and a start record their signals";
}

// A first run builds the package's programs and installs each built one: kiv-link as the link
// runtime (kiv-ruri.exe), the badge and session program, the host manager and the service setup
// program; no stand-in is built or installed.
TEST_F(RunHostScriptTest, TheInstallsProgramsAreTheBuiltOnes) {
  // A machine without the operator group, whatever this one's group database holds: the run
  // installs.
  Write(t_ + "/bin/getent", "#!/bin/sh\n[ \"$1\" = group ] && exit 2\nexec /usr/bin/getent \"$@\"\n");
  const std::string folder = t_ + "/host";
  RunHost(folder);
  // Each argument followed by a space, the last one's line end too.
  std::string installed = Read(t_ + "/devinstall.log");
  for (char& ch : installed) ch = ch == '\n' ? ' ' : ch;
  const std::string build = folder + "/build";
  for (const std::string& program :
       {"kiv-ruri.exe=" + build + "/src/cmd/kiv-link/kiv-link ",
        "KIVHostBroker.exe=" + build + "/src/cmd/kiv-host-broker/kiv-host-broker ",
        "KIVHostSession.exe=" + build + "/src/cmd/kiv-host-session/kiv-host-session ",
        "KIVHostPreview.exe=" + build + "/src/cmd/kiv-connect/kiv-connect ",
        "KIVHostServiceSetup.exe=" + build + "/src/cmd/kiv-host-service-setup/kiv-host-service-setup "}) {
    EXPECT_NE(installed.find("--program " + program), std::string::npos) << program << " in " << installed;
  }
  EXPECT_EQ(installed.find("standin"), std::string::npos) << installed;
  const std::string log = Read(t_ + "/cmake.log");
  EXPECT_NE(log.find("--target kiv-host-broker kiv-host-status kiv-host-devinstall kiv-service-manager kiv-host-session "
                     "kiv-connect kiv-host-service-setup kiv-link kiv-signal-fixture"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("standin"), std::string::npos) << log;
}

// The value the script gave the installer for a flag ("" when it gave none).
std::string FlagValue(const std::string& arguments, const std::string& flag) {
  const size_t at = arguments.find(flag + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + flag.size() + 1;
  return arguments.substr(from, arguments.find_first_of(" \n", from) - from);
}

// A first run with --stream also builds the stream programs and the shadow libraries and
// installs them in the stream scope, the worker's service under an account no one uses (not the
// runtime's); without it the install and the build stay those of the native-RDP scope.
TEST_F(RunHostScriptTest, TheStreamScopeInstallsTheBuiltStreamPrograms) {
  // A machine without the operator group, with a group numbered as the first uid the runtime
  // would take, on which the uid after it is taken.
  Write(t_ + "/bin/getent",
        "#!/bin/sh\n[ \"$1\" = group ] && [ \"$2\" = 61800 ] && { echo others:x:61800:; exit 0; }\n"
        "[ \"$1\" = group ] && exit 2\n"
        "[ \"$1\" = passwd ] && [ \"$2\" = 61801 ] && { echo taken:x:61801:61801::/:/bin/false; exit 0; }\n"
        "exec /usr/bin/getent \"$@\"\n");
  const std::string stream_targets =
      "kiv-host-stream-worker kiv-host-stream-agent kiv-host-secure-notice kiv-host-sas-policy kiv_host_shadow_library "
      "kiv_host_shadow_buildconfig kiv_host_shadow_empty";
  struct Case {
    const char* what;
    const char* option;
    bool stream;
  };
  int n = 0;
  for (const Case& c : {Case{"the default scope", "", false}, Case{"--stream", "--stream ", true}}) {
    SCOPED_TRACE(c.what);
    const std::string folder = t_ + "/host" + std::to_string(++n);
    ::unlink((t_ + "/devinstall.log").c_str());
    ::unlink((t_ + "/cmake.log").c_str());
    RunHost(c.option + folder);
    const std::string installed = Read(t_ + "/devinstall.log");
    ASSERT_NE(installed, "") << "nothing was installed";
    const std::string build = folder + "/build";
    const std::string streamed[] = {
        "--stream-program KIVHostStreamWorker.exe=" + build + "/src/cmd/kiv-host-stream-worker/kiv-host-stream-worker ",
        "--stream-program KIVHostStreamAgent.exe=" + build + "/src/cmd/kiv-host-stream-agent/kiv-host-stream-agent ",
        "--stream-program KIVHostSecureNotice.exe=" + build + "/src/cmd/kiv-host-secure-notice/kiv-host-secure-notice ",
        "--stream-program KIVHostSASPolicy.exe=" + build + "/src/cmd/kiv-host-sas-policy/kiv-host-sas-policy ",
        "--shadow-library " + build + "/src/host/shadow/freerdp-shadow3.dll ",
        "--shadow-build-config " + build + "/src/host/shadow/freerdp3.dll ",
        "--shadow-empty-object " + build + "/src/host/shadow/empty.dll "};
    for (const std::string& given : streamed) {
      EXPECT_EQ(installed.find(given) != std::string::npos, c.stream) << given << " in " << installed;
    }
    EXPECT_NE(installed.find("--program KIVHostBroker.exe=" + build + "/src/cmd/kiv-host-broker/kiv-host-broker "),
              std::string::npos)
        << installed;
    const std::string runtime = FlagValue(installed, "--runtime-uid");
    const std::string worker = FlagValue(installed, "--worker-uid");
    EXPECT_NE(runtime, "") << installed;
    EXPECT_NE(runtime, "61800") << "the runtime's number is a group's: " << installed;
    if (c.stream) {
      EXPECT_NE(worker, "") << installed;
      EXPECT_NE(worker, runtime) << installed;
      EXPECT_NE(worker, "61801") << "the worker runs under a uid a user has: " << installed;
    } else {
      EXPECT_EQ(worker, "") << installed;
    }
    const std::string log = Read(t_ + "/cmake.log");
    EXPECT_NE(log.find("--target kiv-host-broker kiv-host-status kiv-host-devinstall"), std::string::npos) << log;
    EXPECT_EQ(log.find(stream_targets) != std::string::npos, c.stream) << log;
  }
}

// --stream names the folder to run; uninstall takes no scope.
TEST_F(RunHostScriptTest, TheStreamOptionComesBeforeTheFolderOfARun) {
  for (const char* arguments : {"--stream uninstall", "uninstall --stream", "--stream --stream", "--stream a b",
                                "--stream build", "build --stream"}) {
    ::unlink((t_ + "/cmake.log").c_str());
    auto [rc, said] = RunHostSaying(arguments, "SUDO_UID=65534");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << arguments << ": " << rc << " " << said;
    EXPECT_NE(said.find("usage: "), std::string::npos) << arguments << ": " << said;
    EXPECT_EQ(Read(t_ + "/cmake.log"), "") << arguments << ": built anyway";
  }
}

// Ended while it waits for the supervisor's control socket, by SIGTERM or by SIGHUP (its terminal
// closed), the script ends the supervisor it started and reports the interruption.
TEST_F(RunHostScriptTest, AnInterruptedStartEndsTheSupervisor) {
  int n = 0;
  for (const char* signal : {"TERM", "HUP"}) {
    const std::string folder = t_ + "/host" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
    // Once this run's supervisor has recorded itself (the n-th line), the signal.
    const int rc = Sh("cd / && PATH=" + t_ + "/bin:$PATH SUDO_UID=65534 KIV_TEST_SOCKET_LATE=1 " + t_ +
                      "/src/scripts/run-host " + folder + " & p=$!; for i in $(seq 200); do [ $(cat " + t_ +
                      "/supervisor.pid 2>/dev/null | wc -l) -ge " + std::to_string(n) +
                      " ] && break; sleep 0.05; done; sleep 0.3; kill -" + signal + " $p; wait $p");
    ASSERT_NE(Read(t_ + "/supervisor.pid"), "") << signal << ": the supervisor was not started";
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 130) << signal << ": " << rc;
    EXPECT_FALSE(SupervisorAlive()) << signal << ": run-host was interrupted and left its supervisor running";
  }
}

// Ctrl-C or a closed terminal while a first run lays out the install (a signal to the terminal's
// whole process group) does not cut the install short between the operator group it makes and
// the policy naming that group, which uninstall needs to remove it: the install runs to its end,
// the folder is marked installed, and the script then ends as interrupted without starting the
// host.
TEST_F(RunHostScriptTest, AnInterruptedInstallRunsToItsEnd) {
  // A machine without the operator group, whatever this one's group database holds.
  Write(t_ + "/bin/getent", "#!/bin/sh\n[ \"$1\" = group ] && exit 2\nexec /usr/bin/getent \"$@\"\n");
  // The install: the group first, the policy a second later.
  Write(t_ + "/fakes/src/cmd/kiv-host-devinstall/kiv-host-devinstall",
        "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = --root ] && r=$2; shift; done\n"
        "touch \"$r/group\"; sleep 1; touch \"$r/policy\"\n");
  int n = 0;
  for (int signal : {SIGINT, SIGHUP}) {
    const std::string folder = t_ + "/host" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir -m 0755 " + folder), 0);
    const pid_t script = StartScript(t_ + "/src/scripts/run-host", folder, t_ + "/bin", t_ + "/said");
    ASSERT_GT(script, 0);
    for (int i = 0; i < 1000 && ::access((folder + "/root/group").c_str(), F_OK) != 0; ++i) ::usleep(10'000);
    ASSERT_EQ(::access((folder + "/root/group").c_str(), F_OK), 0) << signal << ": the install did not start";
    ASSERT_EQ(::kill(-script, signal), 0);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(script, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    if (::waitpid(script, &status, WNOHANG) == 0) {
      ::kill(-script, SIGKILL);
      ::waitpid(script, &status, 0);
      ADD_FAILURE() << signal << ": run-host did not end within 10 s";
    }
    const std::string said = Read(t_ + "/said");
    EXPECT_EQ(::access((folder + "/root/policy").c_str(), F_OK), 0) << signal << ": the install was cut short\n" << said;
    EXPECT_EQ(::access((folder + "/installed").c_str(), F_OK), 0) << signal << ": not marked installed\n" << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << signal << ": " << status << "\n" << said;
    EXPECT_NE(said.find("interrupted while installing"), std::string::npos) << signal << ": " << said;
    EXPECT_EQ(Read(t_ + "/supervisor.pid"), "") << signal << ": the host was started after the interruption";
  }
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

// The folder, its signing, build and root folders and the pins file must each be root's alone; the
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
      {"the build folder another user's", "mkdir build && chown 65534 build", false},
      {"the build folder writable by others", "mkdir build && chmod 0757 build", false},
      {"the build folder a link", "mkdir ../built && ln -s ../built build", false},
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

// The build the script runs from lives in the folder (so a build pinned to one folder's hierarchy
// is never reconfigured for another's) and is the dev preset's, without sanitizers.
TEST_F(RunHostScriptTest, EachFolderHasABuildOfItsOwn) {
  for (const char* name : {"one", "two"}) {
    const std::string folder = t_ + "/" + name;
    ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
    ::unlink((t_ + "/cmake.log").c_str());
    RunHost(folder);
    const std::string log = Read(t_ + "/cmake.log");
    EXPECT_NE(log.find("--preset dev -B " + folder + "/build -C " + folder + "/signing/pins.cmake"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--build " + folder + "/build "), std::string::npos) << log;
  }
}

// The build shows its progress: off a terminal, a line at every tenth of its steps (not each step),
// and what the compiler says as it is.
TEST_F(RunHostScriptTest, TheBuildShowsItsProgress) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  (void)Sh("cd / && PATH=" + t_ + "/bin:$PATH SUDO_UID=65534 timeout 60 " + t_ + "/src/scripts/run-host " + folder +
           " >" + t_ + "/out 2>&1");
  const std::string out = Read(t_ + "/out");
  for (int step = 2; step <= 20; step += 2) {
    EXPECT_NE(out.find("run-host: building: " + std::to_string(step) + " of 20 steps\n"), std::string::npos)
        << step << "\n" << out;
  }
  EXPECT_EQ(out.find("run-host: building: 3 of 20 steps"), std::string::npos) << out;
  EXPECT_EQ(out.find("Building CXX object"), std::string::npos) << "each step was shown:\n" << out;
  EXPECT_NE(out.find("step7.cc:1:1: warning: a warning of the compiler\n"), std::string::npos) << out;
}

// The install holds copies of the programs as they were built when it was laid out; a later
// run whose build differs from them says so, naming the programs and how to install the new
// build, since the host it starts runs the install's copies. A --stream run compares the stream
// programs too, so one on a folder installed without them names them.
TEST_F(RunHostScriptTest, ABuildTheInstallDoesNotHoldIsNamed) {
  const std::string built = "#!/bin/sh\nexit 0\n";  // each fake program of the build
  const char* const stream_members[] = {"KIVHostStreamWorker.exe", "KIVHostStreamAgent.exe", "KIVHostSecureNotice.exe",
                                        "KIVHostSASPolicy.exe"};
  for (const char* program : {"kiv-host-stream-worker", "kiv-host-stream-agent", "kiv-host-secure-notice",
                              "kiv-host-sas-policy"}) {
    ASSERT_EQ(Sh("mkdir -p " + t_ + "/fakes/src/cmd/" + program), 0);
    Write(t_ + "/fakes/src/cmd/" + program + "/" + program, built);
  }
  struct Case {
    const char* what;
    const char* option;
    const char* broker;  // the installed broker's content
    bool stream_installed;
    const char* names;  // the programs named as differing; "" when none is
  };
  const Case cases[] = {
      {"the install holds the build's programs", "", "#!/bin/sh\nexit 0\n", false, ""},
      {"the broker was rebuilt since the install", "", "#!/bin/sh\nexit 1\n", false, "KIVHostBroker.exe"},
      // The stream scope asked of a folder installed without it: the install has none of the
      // stream programs the run built.
      {"--stream on an install of the native-RDP scope", "--stream ", "#!/bin/sh\nexit 0\n", false,
       "KIVHostStreamWorker.exe KIVHostStreamAgent.exe KIVHostSecureNotice.exe KIVHostSASPolicy.exe"},
      {"--stream on an install of the stream scope", "--stream ", "#!/bin/sh\nexit 0\n", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = t_ + "/host" + std::to_string(++n);
    const std::string package = folder + "/root/opt/KIV/Host/bin/0.1.0-dev";
    ASSERT_EQ(Sh("mkdir -p " + package + " && touch " + folder + "/installed"), 0) << c.what;
    for (const char* member : {"KIVHostSession.exe", "kiv-ruri.exe", "KIVHostPreview.exe", "KIVHostServiceSetup.exe"}) {
      Write(package + "/" + member, built);
    }
    if (c.stream_installed) {
      for (const char* member : stream_members) Write(package + "/" + member, built);
    }
    Write(package + "/KIVHostBroker.exe", c.broker);
    auto [rc, said] = RunHostSaying(c.option + folder, "SUDO_UID=65534");
    if (*c.names == '\0') {
      EXPECT_EQ(said.find("differ from the install's"), std::string::npos) << c.what << ": " << said;
    } else {
      EXPECT_NE(said.find("the build's programs differ from the install's (" + std::string(c.names) + ")"),
                std::string::npos)
          << c.what << ": " << said;
      EXPECT_NE(said.find("scripts/run-host uninstall " + folder), std::string::npos) << c.what << ": " << said;
      EXPECT_NE(said.find("the services (KIVHostBroker and the link runtime it starts) run the install's"),
                std::string::npos)
          << c.what << ": " << said;
      EXPECT_NE(said.find("the kiv-link run on this terminal is the new build"), std::string::npos)
          << c.what << ": " << said;
    }
  }
}

// What stops the script before anything is built: a first install without an owner (no
// SUDO_UID: root without sudo; root itself; a uid no user has), a host that runs from the folder
// (another run holds its lock), and programs of the folder's host that an earlier run left
// running. Each says why.
TEST_F(RunHostScriptTest, WhatStopsAStartIsFoundBeforeTheBuild) {
  enum class Holds { kNothing, kTheLock, kAProgram };
  struct Case {
    const char* what;
    const char* env;
    Holds holds;
    const char* says;
  };
  const Case cases[] = {
      {"no SUDO_UID on a first install", "", Holds::kNothing, "SUDO_UID is not set"},
      {"root as the owner", "SUDO_UID=0", Holds::kNothing, "other than root"},
      {"an owner no user is", "SUDO_UID=4000000000", Holds::kNothing, "existing user"},
      {"another run holds the lock", "SUDO_UID=65534", Holds::kTheLock, "a host already runs"},
      {"a program of the install left running", "SUDO_UID=65534", Holds::kAProgram, "still run"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string folder = t_ + "/case" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir -m 0755 " + folder + " && mkdir -m 0755 " + folder + "/root"), 0) << c.what;
    int lock = -1;
    pid_t program = -1;
    if (c.holds != Holds::kNothing) {
      ASSERT_EQ(Sh("touch " + folder + "/installed"), 0);
    }
    if (c.holds == Holds::kTheLock) {
      lock = ::open((folder + "/run.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    if (c.holds == Holds::kAProgram) {
      const std::string image = folder + "/root/sleep";
      ASSERT_EQ(Sh("cp /bin/sleep " + image), 0);
      program = ::fork();
      ASSERT_GE(program, 0);
      if (program == 0) {
        ::execl(image.c_str(), "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 200 && Read("/proc/" + std::to_string(program) + "/cmdline").find("60") == std::string::npos;
           ++i) {
        ::usleep(5'000);
      }
    }
    ::unlink((t_ + "/cmake.log").c_str());
    auto [rc, said] = RunHostSaying(folder, c.env);
    EXPECT_NE(rc, 0) << c.what;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(Read(t_ + "/cmake.log"), "") << c.what << ": built anyway";
    if (lock >= 0) ::close(lock);
    if (program > 0) {
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
    }
  }
}

// build, without SUDO_UID (no owner is needed to build): the folder's signing hierarchy, the dev
// preset's configure pinned to it and the build of the programs a run starts, and nothing more:
// no install is laid out, no supervisor or service starts. A run of the folder afterwards builds
// the same tree again (a no-op for ninja) and installs. Like a run, it keeps to the folder's lock.
TEST_F(RunHostScriptTest, BuildBuildsTheProgramsOfARunAndStopsThere) {
  const std::string folder = t_ + "/host";
  auto [rc, said] = RunHostSaying("build " + folder, "");
  EXPECT_EQ(rc, 0) << said;
  const std::string log = Read(t_ + "/cmake.log");
  EXPECT_NE(log.find("--preset dev -B " + folder + "/build -C " + folder + "/signing/pins.cmake"), std::string::npos)
      << log;
  EXPECT_NE(log.find("--build " + folder + "/build -j "), std::string::npos) << log;
  for (const char* target : {"kiv-host-broker", "kiv-link", "kiv-signal-fixture", "kiv-service-manager"}) {
    EXPECT_NE(log.find(std::string(" ") + target), std::string::npos) << target << " not built:\n" << log;
  }
  EXPECT_EQ(Read(t_ + "/devinstall.log"), "") << "build installed";
  EXPECT_TRUE(Supervisors().empty()) << "build started the supervisor";
  EXPECT_NE(::access((folder + "/installed").c_str(), F_OK), 0);
  EXPECT_NE(::access((folder + "/root").c_str(), F_OK), 0) << "build made the platform root";

  // A machine without the operator group, whatever this one's group database holds: the run
  // installs.
  Write(t_ + "/bin/getent", "#!/bin/sh\n[ \"$1\" = group ] && exit 2\nexec /usr/bin/getent \"$@\"\n");
  ::unlink((t_ + "/cmake.log").c_str());
  RunHost(folder);
  EXPECT_NE(Read(t_ + "/cmake.log").find("--build " + folder + "/build -j "), std::string::npos);
  EXPECT_NE(Read(t_ + "/devinstall.log"), "") << "the run after the build did not install";
  for (pid_t pid : Supervisors()) ::kill(pid, SIGKILL);

  // Another run holds the folder's lock: the build waits for no one and builds nothing.
  const int lock = ::open((folder + "/run.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ::unlink((t_ + "/cmake.log").c_str());
  auto [held, held_said] = RunHostSaying("build " + folder, "");
  EXPECT_EQ(held, 1 << 8) << held_said;
  EXPECT_NE(held_said.find("a host already runs"), std::string::npos) << held_said;
  EXPECT_EQ(Read(t_ + "/cmake.log"), "") << "built beside the lock's holder";
  ::close(lock);
}

// uninstall removes the folder's install (its platform root, with the services' records, and the
// link's folder, with the host's key and paired devices) and keeps its signing hierarchy and
// build; a folder without an install is left as it is.
TEST_F(RunHostScriptTest, UninstallRemovesTheInstallAndKeepsTheBuild) {
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root/services " + folder + "/signing " + folder + "/build " + folder +
               "/link/state && touch " + folder + "/installed " + folder + "/root/services/KIVHostBroker.service.json " +
               folder + "/link/state/host.key " + folder + "/link/state/paired.json " + folder + "/link/ruzozar.json"),
            0);
  auto [rc, said] = RunHostSaying("uninstall " + folder, "");
  EXPECT_EQ(rc, 0) << said;
  EXPECT_NE(::access((folder + "/root").c_str(), F_OK), 0) << "the platform root stays";
  EXPECT_NE(::access((folder + "/link").c_str(), F_OK), 0) << "the link's state (host.key, paired.json) stays";
  EXPECT_NE(::access((folder + "/installed").c_str(), F_OK), 0);
  EXPECT_EQ(::access((folder + "/signing").c_str(), F_OK), 0);
  EXPECT_EQ(::access((folder + "/build").c_str(), F_OK), 0);
  EXPECT_EQ(Read(t_ + "/cmake.log"), "") << "uninstall built";
  auto [again, said_again] = RunHostSaying("uninstall " + t_ + "/nothing", "");
  EXPECT_EQ(again, 0) << said_again;
  EXPECT_NE(::access((t_ + "/nothing").c_str(), F_OK), 0) << "uninstall made the folder";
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

namespace kiv::host::devinstall {
namespace {

// Once the broker runs, the script starts the signalling service and runs the link on the
// terminal as the machine's owner (SUDO_UID), on an owner-only state folder, trusting the
// service's root beside the system's through SSL_CERT_FILE, which only that run is given; its
// output (the device's code) is the script's. Ctrl-C (SIGINT to the terminal's job, the script
// started with its interrupt at the default or ignored) ends the run with one termination request
// from the script (the run, in a session of its own, does not take the terminal's interrupt as a
// first signal), then the supervisor and the service, and the script exits 0. A run that ends by
// itself is reported with its exit code, the script's own; one that exits 0 was stopped. A
// supervisor killed outright ends the script (1), which then has no exit code of the broker to
// tell. A desktop whose Xvnc ends mid-run (killed, or terminated from outside) is said so, with
// its log, and the run is stopped as Ctrl-C stops it, with 1: its display and port are free for
// another account's server, which the link would give the device's next session.
TEST_F(RunHostScriptTest, TheLinkRunsOnTheTerminalUntilCtrlC) {
  ASSERT_NO_FATAL_FAILURE(BrokerReachesRunning());
  enum class End { kCtrlC, kCtrlCIgnoredOnEntry, kItself, kStoppedAlone, kSupervisorKilled, kDesktopKilled,
                   kDesktopTerminated };
  struct Case {
    const char* name;
    End end;
    const char* link_end;  // how the fake link ends: "" waits for its signal
    int exit_status;
    const char* says;
  };
  const Case cases[] = {
      {"ctrl-c", End::kCtrlC, "", 0, "run-host: stopped (KIVHostBroker's exit code 0)"},
      {"ctrl-c, the script's interrupt ignored on entry", End::kCtrlCIgnoredOnEntry, "", 0,
       "run-host: stopped (KIVHostBroker's exit code 0)"},
      {"ended by itself", End::kItself, "sys.exit(3)", 3, "kiv-link run ended by itself (exit code 3)"},
      {"stopped by a signal to it alone", End::kStoppedAlone, "sys.exit(0)", 0, "kiv-link run was stopped"},
      {"the supervisor killed", End::kSupervisorKilled, "", 1, "KIVHostBroker's end is not recorded"},
      // Its display and port fall free: the run stops rather than serve whatever takes them.
      {"the desktop crashed", End::kDesktopKilled, "", 1, "(killed by signal 9); what it wrote is in "},
      {"the desktop terminated", End::kDesktopTerminated, "", 1, "ended (exit code 0); what it wrote is in "},
  };
  // The first display the script finds free is held by a server it cannot see by its files (the
  // abstract socket alone, as a server of another mount namespace holds it): its Xvnc meets a
  // server already running there, and the desktop has to come up on another display. A display
  // whose abstract socket is held already (by a test beside this one) is passed by as the
  // script's Xvnc passes it.
  auto listening = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    ::close(fd);
    return open;
  };
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  int held_display = 20;
  for (; held_display < 100; ++held_display) {
    const std::string d = std::to_string(held_display);
    if (exists("/tmp/.X" + d + "-lock") || exists("/tmp/.X11-unix/X" + d) || listening(5900 + held_display)) continue;
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + d;
    std::memcpy(abstract.sun_path + 1, name.data(), name.size());
    if (::bind(holder, reinterpret_cast<sockaddr*>(&abstract),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0) {
      break;
    }
    ASSERT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  }
  ASSERT_LT(held_display, 100);
  ASSERT_EQ(::listen(holder, 1), 0);
  struct Holder {
    int fd;
    ~Holder() { ::close(fd); }
  } hold{holder};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((t_ + "/status").c_str());
    // The signalling services of the cases before have ended (each case checks its own): their
    // process ids may belong to other processes by now.
    const size_t fixtures_before = Read(t_ + "/fixture.pid").size();
    const std::string run = t_ + "/run" + std::to_string(++n);
    ASSERT_EQ(Sh("mkdir -m 0777 " + run), 0);  // the link writes there as its owner
    // The link takes its signals as kiv-link does (blocked, waited for; an ignored one still
    // comes) and notes the first.
    Write(t_ + "/fakes/src/cmd/kiv-link/kiv-link",
          "#!/usr/bin/python3\nimport os, signal, sys\nif sys.argv[1:2] != ['run']: sys.exit(0)\n"
          "stops = {signal.SIGINT, signal.SIGTERM}\nsignal.pthread_sigmask(signal.SIG_BLOCK, stops)\n"
          "open('" + run + "/link.log', 'w').write('%d %s %s\\n' % (os.getuid(), os.environ.get('SSL_CERT_FILE'), "
          "' '.join(sys.argv[1:])))\n"
          "open('" + run + "/link.pid', 'w').write('%d\\n' % os.getpid())\n"
          "import json, socket\n"
          "port = json.load(open(sys.argv[-1]))['targets'].get('vnc')\n"
          "if port:\n"
          "  vnc = socket.create_connection(('127.0.0.1', port), timeout=20)\n"
          "  f = vnc.makefile('rb')\n  hello = f.readline()\n  vnc.sendall(hello)\n  n = f.read(1)[0]\n"
          "  open('" + run + "/link.log', 'a').write('vnc port %d\\nvnc said %s\\nvnc security types %s\\n' % "
          "(port, hello.decode(), list(f.read(n))))\n  vnc.close()\n"
          "print('kiv-link: hostId=h1 mode=console', file=sys.stderr, flush=True)\n"
          "print('Add access device: ABCD-EFGH-JKMN (expires soon; awaiting local approval)', flush=True)\n" +
          c.link_end + "\n"
          "got = signal.sigwait(stops)\nopen('" + run + "/link.log', 'a').write('ended by %d\\n' % got)\n");
    const std::string folder = t_ + "/host" + std::to_string(n);
    ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
    const std::string said = t_ + "/said" + std::to_string(n);
    const pid_t script = StartScript(t_ + "/src/scripts/run-host", folder, t_ + "/bin", said,
                                     c.end == End::kCtrlCIgnoredOnEntry);
    ASSERT_GT(script, 0);
    for (int i = 0; i < 2000 && Read(said).find("Add access device: ") == std::string::npos; ++i) ::usleep(10'000);
    ASSERT_NE(Read(said).find("Add access device: ABCD-EFGH-JKMN"), std::string::npos) << Read(said);
    const pid_t link = static_cast<pid_t>(std::stol("0" + Read(run + "/link.pid")));
    // The desktop's X clients, while the run serves: the owner's (with the printed cookie or
    // without) and root's are taken, another local account's is refused by the server.
    const std::string serving = Read(said);
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(serving, shown, std::regex("run-host: the desktop is Xvnc (:[0-9]+) "))) << serving;
    const std::string display = shown[1], xauthority = folder + "/link/xauthority";
    const struct {
      const char* who;
      const char* as;  // the account the client runs as ("" root)
      std::string authority;
      bool taken;
    } clients[] = {
        {"the owner with the cookie", "65534", xauthority, true},
        {"the owner by its uid", "65534", "/dev/null", true},
        {"root by its uid", "", "/dev/null", true},
        {"another account", "61997", "/dev/null", false},
    };
    // (A run that ends by itself may have stopped its desktop by now.)
    for (const auto& x : clients) {
      if (*c.link_end != '\0') break;
      const std::string as = *x.as == '\0' ? std::string()
                                             : "setpriv --reuid=" + std::string(x.as) + " --regid=" + x.as +
                                                   " --clear-groups ";
      const int rc = Sh(as + "env XAUTHORITY=" + x.authority + " xdpyinfo -display " + display + " >" + t_ +
                        "/xdpyinfo.out 2>&1");
      EXPECT_EQ(rc == 0, x.taken) << x.who << ": " << Read(t_ + "/xdpyinfo.out");
      if (!x.taken) {
        EXPECT_NE(Read(t_ + "/xdpyinfo.out").find("unable to open display"), std::string::npos)
            << x.who << ": " << Read(t_ + "/xdpyinfo.out");
      }
    }
    // Its screen never blanks (a blanked screen would end the sharing).
    if (*c.link_end == '\0') {
      Sh("env XAUTHORITY=/dev/null xset -display " + display + " q >" + t_ + "/xset.out 2>&1");
      EXPECT_TRUE(std::regex_search(Read(t_ + "/xset.out"), std::regex("Screen Saver:[^\n]*\n[^\n]*\n +timeout: +0 ")))
          << Read(t_ + "/xset.out");
    }
    // What a user needs to start a program there, printed; the cookie is the owner's alone.
    EXPECT_TRUE(*c.link_end != '\0' || ::access(xauthority.c_str(), F_OK) == 0) << "no cookie at " << xauthority;
    EXPECT_NE(serving.find("run-host: to start a program on the desktop (as uid 65534, or with the cookie): DISPLAY=" +
                           display + " XAUTHORITY=" + xauthority + " <program>"),
              std::string::npos)
        << serving;
    struct stat cookie {};
    if (*c.link_end == '\0' && ::lstat(xauthority.c_str(), &cookie) == 0) {
      EXPECT_TRUE(S_ISREG(cookie.st_mode));
      EXPECT_EQ(cookie.st_uid, 65534u);
      EXPECT_EQ(cookie.st_mode & 0777, 0600u);
    }
    if (c.end == End::kCtrlC || c.end == End::kCtrlCIgnoredOnEntry) {
      ASSERT_EQ(::kill(-script, SIGINT), 0);
    } else if (c.end == End::kSupervisorKilled) {
      ASSERT_FALSE(Supervisors().empty());
      ASSERT_EQ(::kill(Supervisors().back(), SIGKILL), 0);
    }
    // The desktop's Xvnc, by the process id its display's lock names, ended from outside the run.
    const bool desktop_ends = c.end == End::kDesktopKilled || c.end == End::kDesktopTerminated;
    pid_t xvnc = 0;
    if (desktop_ends) {
      const std::string lock = Read("/tmp/.X" + display.substr(1) + "-lock");
      xvnc = static_cast<pid_t>(std::atol(lock.c_str()));
      ASSERT_GT(xvnc, 0) << lock;
      ASSERT_EQ(Read("/proc/" + std::to_string(xvnc) + "/comm"), "Xvnc\n");
      ASSERT_EQ(::kill(xvnc, c.end == End::kDesktopKilled ? SIGKILL : SIGTERM), 0);
    }
    const auto ended = std::chrono::steady_clock::now();
    const int status = WaitScript(script);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
    const std::string out = Read(said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status) << status << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("run-host: status (any user may ask): KIV_PLATFORM_ROOT=" + folder + "/root "),
              std::string::npos)
        << out;
    if (*c.link_end == '\0') {
      EXPECT_NE(Read(run + "/link.log").find("\nended by " + std::to_string(SIGTERM) + "\n"), std::string::npos)
          << "the run's first signal was not the script's termination request:\n"
          << Read(run + "/link.log");
    }

    const std::string link_dir = folder + "/link";
    if (desktop_ends) {
      // Said plainly, with where its log is; the rest stopped in its orderly way, soon.
      const std::string port = std::to_string(5900 + std::stoi(display.substr(1)));
      EXPECT_NE(out.find("run-host: the desktop, Xvnc " + display + " at 127.0.0.1:" + port +
                         " (the link's vnc target), ended ("),
                std::string::npos)
          << out;
      EXPECT_NE(out.find("what it wrote is in " + link_dir + "/desktop.log. Stopping the run"), std::string::npos)
          << out;
      EXPECT_NE(out.find("run-host: stopped (KIVHostBroker's exit code 0)"), std::string::npos) << out;
      EXPECT_LT(took.count(), 5000) << "the run went on " << took.count() << " ms after its desktop ended\n" << out;
      EXPECT_FALSE(Alive(xvnc));
    }
    EXPECT_EQ(Read(run + "/link.log").substr(0, Read(run + "/link.log").find('\n')),
              "65534 " + link_dir + "/roots.pem run --console --config " + link_dir + "/ruzozar.json");
    const std::string roots = Read(link_dir + "/roots.pem");
    EXPECT_NE(roots.find("ROOT-OF-THE-SERVICE\n"), std::string::npos) << roots;
    EXPECT_GT(roots.size(), std::string("ROOT-OF-THE-SERVICE\n").size()) << "the system's roots are missing";
    // The lease is configured as the service announced it, and a paired device's sessions need no
    // further approval (a client's endpoint ends when asked for one).
    const std::string config = Read(link_dir + "/ruzozar.json");
    for (const std::string& want :
         {std::string("\"signalUrl\":\"wss://127.0.0.1:4711/signal\""), "\"stateDir\":\"" + link_dir + "/state\"",
          std::string("\"lease\":{\"issuer\":\"the-service-issuer\",\"kid\":\"the-key-id\",\"pubBase64\":\"TEASEKEY=\"}"),
          std::string("\"approvalPolicy\":\"off\""), std::string("\"enabledTargets\":[\"vnc\"]")}) {
      EXPECT_NE(config.find(want), std::string::npos) << want << " in " << config;
    }
    // No target the run does not serve: nothing of it listens at 3389, where another account's
    // server would be given the device's session.
    EXPECT_EQ(config.find("rdp"), std::string::npos) << config;
    EXPECT_EQ(config.find("3389"), std::string::npos) << config;
    // The look for the signalling service's answer finds its file there from the first try.
    EXPECT_EQ(out.find("link/ready"), std::string::npos) << out;
    EXPECT_NE(::access(xauthority.c_str(), F_OK), 0) << "the desktop's cookie outlived the run";
    // The vnc target is the run's desktop: it answered as a VNC server while the run served (the
    // fake link noted its greeting), asking for a password the owner's file holds, and it ended
    // with the run.
    const std::string link_log = Read(run + "/link.log");
    EXPECT_EQ(out.find("run-host: the desktop is Xvnc :" + std::to_string(held_display) + " "), std::string::npos)
        << out;
    EXPECT_NE(out.find("run-host: the desktop is Xvnc :"), std::string::npos) << out;
    const size_t greeting = link_log.find("vnc said ");
    ASSERT_NE(greeting, std::string::npos) << link_log << "\n" << out;
    EXPECT_EQ(link_log.substr(greeting, 21), "vnc said RFB 003.008\n") << link_log;
    EXPECT_NE(link_log.find("vnc security types [2]"), std::string::npos) << link_log;
    struct stat passwd {};
    ASSERT_EQ(::lstat((link_dir + "/vnc.passwd").c_str(), &passwd), 0);
    EXPECT_EQ(passwd.st_uid, 65534u);
    EXPECT_EQ(passwd.st_mode & 0777, 0600u);
    EXPECT_EQ(passwd.st_size, 8) << "not a VNC password file";
    const std::string port = link_log.substr(link_log.find("vnc port ") + 9, link_log.find('\n', link_log.find("vnc port ")) -
                                                                             link_log.find("vnc port ") - 9);
    EXPECT_NE(Sh("exec 3<>/dev/tcp/127.0.0.1/" + port), 0) << "the desktop at port " << port << " outlived the run";
    struct stat st {};
    ASSERT_EQ(::lstat((link_dir + "/state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Nothing is left running: the link, the supervisor, the signalling service.
    EXPECT_FALSE(SupervisorAlive());
    std::vector<pid_t> left;
    if (link > 0 && Alive(link)) left.push_back(link);
    std::istringstream fixtures(Read(t_ + "/fixture.pid").substr(fixtures_before));
    for (std::string l; std::getline(fixtures, l);) {
      if (!l.empty() && Alive(static_cast<pid_t>(std::stol(l)))) left.push_back(static_cast<pid_t>(std::stol(l)));
    }
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " of the script's programs still run\n" << out;
  }
}

}  // namespace
}  // namespace kiv::host::devinstall

namespace kiv::host::devinstall {
namespace {

// The processes whose command line names the folder (the supervisor, the signalling service, the
// desktop, the link all do).
std::vector<std::string> ProcessesNaming(const std::string& folder) {
  std::vector<std::string> out;
  for (const broker::testing::ProcessEntry& process : broker::testing::AllProcesses()) {
    if (process.state == 'Z') continue;  // as Alive tells
    std::string command;
    for (const std::string& arg : process.args) command += arg + " ";
    if (command.find(folder + "/") != std::string::npos) out.push_back(std::to_string(process.pid) + " " + command);
  }
  return out;
}

// The processes of a process group, one a line.
std::string ProcessesOfGroup(pid_t group) {
  std::string out;
  for (const broker::testing::ProcessEntry& process : broker::testing::GroupProcesses(group)) {
    out += broker::testing::ProcessLine(process) + "\n";
  }
  return out;
}

// Ctrl-C (SIGINT to the terminal's job) at each phase the script prints, once or twice: it ends
// within a few seconds (130 when interrupted before it served, 0 for the ordinary end while
// serving), and nothing it started runs (its process group, the supervisor, every program naming
// the folder); the folder runs again right after (the next case's run reaches its phase). A
// second Ctrl-C ends at once a supervisor whose services are slow to stop.
TEST_F(RunHostScriptTest, CtrlCAtEachPhaseEndsEverythingItStarted) {
  // A broker that reaches running, and a link that serves until it is asked to stop.
  ASSERT_NO_FATAL_FAILURE(BrokerReachesRunning());
  Write(t_ + "/fakes/src/cmd/kiv-link/kiv-link",
        "#!/usr/bin/python3\nimport signal, sys\nif sys.argv[1:2] != ['run']: sys.exit(0)\n"
        "stops = {signal.SIGINT, signal.SIGTERM}\nsignal.pthread_sigmask(signal.SIG_BLOCK, stops)\n"
        "print('Add access device: ABCD-EFGH-JKMN (expires soon; awaiting local approval)', flush=True)\n"
        "signal.sigwait(stops)\n");
  struct Phase {
    const char* name;
    const char* line;
    const char* slow;  // "slow-build", "slow-start", "slow-status", "slow-stop", "slow-chown" or ""
    int presses;
    int exit_code;
  };
  const Phase phases[] = {
      {"the build", "run-host: building the programs in ", "slow-build", 1, 130},
      {"the broker's start", "run-host: starting KIVHostBroker", "", 1, 130},
      {"the broker running", "run-host: KIVHostBroker is running", "", 1, 130},
      // While a program the script waits for runs (one it gives none of the supervisor's pipe).
      {"the start request", "kiv-service-manager: starting", "slow-start", 1, 130},
      {"the status", "kiv-host-status: asking the broker", "slow-status", 1, 130},
      {"the desktop started", "run-host: the desktop is Xvnc :", "", 1, 130},
      // While the link's new state folder takes its owner: the next run still serves.
      {"the state folder's owner", "chown: the link's state folder", "slow-chown", 1, 130},
      {"serving", "Add access device: ABCD-EFGH-JKMN", "", 1, 0},
      {"serving, Ctrl-C twice, services slow to stop", "Add access device: ABCD-EFGH-JKMN", "slow-stop", 2, 130},
      {"the desktop started, Ctrl-C twice, services slow to stop", "run-host: the desktop is Xvnc :", "slow-stop", 2,
       130},
  };
  const std::string folder = t_ + "/host";
  ASSERT_EQ(Sh("mkdir -p " + folder + "/root && touch " + folder + "/installed"), 0);
  // The owner's state folder takes its owner slowly when a case asks for it (it is made on the
  // first run that gets that far).
  Write(t_ + "/bin/chown",
        "#!/bin/bash\n[[ -e " + t_ + "/slow-chown && \" $* \" == */link/state* ]] && "
        "{ echo \"chown: the link's state folder\"; exec sleep 60; }\nexec /bin/chown \"$@\"\n");
  int n = 0;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    for (const char* slow : {"/slow-build", "/slow-start", "/slow-status", "/slow-stop", "/slow-chown"}) {
      ::unlink((t_ + slow).c_str());
    }
    if (*phase.slow != '\0') Write(t_ + "/" + phase.slow, "");
    ::unlink((t_ + "/status").c_str());
    const std::string said = t_ + "/said" + std::to_string(++n);
    const pid_t script = StartScript(t_ + "/src/scripts/run-host", folder, t_ + "/bin", said);
    ASSERT_GT(script, 0);
    for (int i = 0; i < 3000 && Read(said).find(phase.line) == std::string::npos && ::waitpid(script, nullptr, WNOHANG) == 0;
         ++i) {
      ::usleep(10'000);
    }
    ASSERT_NE(Read(said).find(phase.line), std::string::npos) << "the run did not reach the phase:\n" << Read(said);
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-script, SIGINT), 0);
    if (phase.presses == 2) {
      // Once the script waits for the supervisor.
      for (int i = 0; i < 1000 && Read(said).find("stopping the host") == std::string::npos; ++i) ::usleep(10'000);
      ::usleep(100'000);
      (void)::kill(-script, SIGINT);
    }
    const int status = WaitScript(script);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    const std::string out = Read(said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == phase.exit_code) << status << "\n" << out;
    EXPECT_LT(took.count(), 5000) << "Ctrl-C took " << took.count() << " ms\n" << out;
    for (int i = 0; i < 200 && ::kill(-script, 0) == 0; ++i) ::usleep(10'000);  // its last ones are ending
    EXPECT_EQ(::kill(-script, 0), -1) << "a process of the script's group still runs:\n"
                                      << ProcessesOfGroup(script) << out;
    EXPECT_FALSE(SupervisorAlive()) << out;
    const std::vector<std::string> left = ProcessesNaming(folder);
    for (const std::string& process : left) ADD_FAILURE() << "still runs: " << process;
    for (const std::string& process : left) ::kill(static_cast<pid_t>(std::stol(process)), SIGKILL);
  }
}

}  // namespace
}  // namespace kiv::host::devinstall
