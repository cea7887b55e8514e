// scripts/run-host-manager, started as root for the account "nobody", against stand-ins of what it
// builds (a fake cmake on PATH; kiv-connect an X client that hands its first start to a copy in
// the package, and as that copy holds a folder until it stops) and with the real helpers it starts
// itself: Xvfb, openbox, a session bus and its StatusNotifier watcher, freerdp's shadow server and
// kiv-rdp-fixture for the computer's Remote Desktop, and on a machine without a login manager the
// console session and login manager stand-in it makes. Ctrl-C is SIGINT to the
// script's process group, as a terminal sends it. Each test runs in a network namespace of its
// own (the run's ports are fixed ones); another local account, where a test needs one as the
// attacker, is a uid no account of the machine has.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/rdp.h"
#include "platform/netns/netns_testing.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0755)) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Whether the process has ended (gone, or a zombie nobody reaped).
bool Ended(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A uid no account of the machine has: another local account, unprivileged.
uid_t UnusedUid() {
  for (uid_t uid = 61000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

// The child's own credentials dropped to uid (and the group of that number), or its end.
void DropTo(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
}

// A process of another account that listens on address:port (IPv4 or IPv6 text; "::" takes IPv4
// too) until it is destroyed.
class Squatter {
 public:
  Squatter(uid_t uid, const std::string& address, int port) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      DropTo(uid);
      const bool v6 = address.find(':') != std::string::npos;
      const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage at{};
      socklen_t len = 0;
      if (v6) {
        const int off = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&at);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        len = sizeof *in6;
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&at);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        len = sizeof *in;
      }
      if (::bind(s, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(s, 4) != 0) ::_exit(1);
      (void)!::write(ready[1], "1", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

class RunHostManagerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the script is started as root, for another account";
    ASSERT_TRUE(::kiv::platform::testing::EnterOwnNetworkNamespace()) << std::strerror(errno);
    char tmpl[] = "/tmp/kiv-run-host-manager-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    fs::permissions(t_, fs::perms(0755));
    shared_ = t_ + "/shared";
    const std::string fakes = t_ + "/fakes";
    for (const std::string& d : {t_ + "/src/scripts", t_ + "/bin", fakes + "/src/cmd/kiv-link",
                                 fakes + "/src/cmd/kiv-connect", fakes + "/src/p2p/signal",
                                 fakes + "/src/host/hostmanager", shared_, t_ + "/run", t_ + "/private-tmp"}) {
      fs::create_directories(d);
    }
    for (const std::string& d : {shared_, t_ + "/run"}) ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
    fs::copy_file(KIV_RUN_HOST_MANAGER, t_ + "/src/scripts/run-host-manager");
    // The login manager stand-in the script gives a run on a machine without one.
    fs::create_directories(t_ + "/src/src/platform/console/testdata");
    fs::copy_file(KIV_FAKE_LOGIN1, t_ + "/src/src/platform/console/testdata/fake_login1.py");
    fs::permissions(t_ + "/src/scripts/run-host-manager", fs::perms(0755));
    // The README's command, which runs the script in its place.
    fs::copy_file(fs::path(KIV_RUN_HOST_MANAGER).parent_path() / "kiv-connect", t_ + "/src/scripts/kiv-connect");
    fs::permissions(t_ + "/src/scripts/kiv-connect", fs::perms(0755));
    // The build puts the fakes into the folder it configures (-B, or the build folder named) and the
    // settings it is given into its cache as cmake does, records the package token, and counts
    // each configure. A build takes a minute while shared/slow-build exists.
    Write(t_ + "/bin/cmake",
          "#!/bin/bash\n"
          "if [[ $1 == --build ]]; then\n"
          "  [[ -e " + shared_ + "/slow-build ]] && sleep 60\n"
          "  exit 0\n"
          "fi\n"
          "echo \"$*\" >>" + shared_ + "/configures\n"
          "settings=()\n"
          "while (($#)); do\n"
          "  case $1 in\n"
          "    -B) dir=$2; mkdir -p \"$2\" && cp -r " + fakes + "/. \"$2\" && touch \"$2/CMakeCache.txt\"; shift ;;\n"
          "    -S) shift ;;\n"
          "    --preset) settings+=(CMAKE_BUILD_TYPE=$([[ $2 == debug ]] && echo Debug || echo RelWithDebInfo)); shift ;;\n"
          "    -D*) settings+=(\"${1#-D}\") ;;\n"
          "    *) dir=$1 ;;\n"
          "  esac\n"
          "  shift\n"
          "done\n"
          "for s in \"${settings[@]}\"; do\n"
          "  sed -i \"/^${s%%=*}:/d\" \"$dir/CMakeCache.txt\"\n"
          "  echo \"${s%%=*}:STRING=${s#*=}\" >>\"$dir/CMakeCache.txt\"\n"
          "  [[ $s == KIV_CONNECT_PACKAGE_TOKEN=* ]] && echo \"${s#*=}\" >" + shared_ + "/token\n"
          "done\n"
          "exit 0\n");
    Write(fakes + "/build.ninja", "", fs::perms(0644));
    Write(fakes + "/src/cmd/kiv-link/kiv-link", "#!/bin/sh\nexit 0\n");
    fs::create_directories(fakes + "/src/cmd/kiv-host-status");
    Write(fakes + "/src/cmd/kiv-host-status/kiv-host-status", "#!/bin/sh\nexit 0\n");
    // The signalling service writes its root into its folder (the last argument), says it is
    // ready and serves until the script's pipe ends.
    Write(fakes + "/src/p2p/signal/kiv-signal-fixture",
          "#!/bin/bash\nfor f; do :; done\necho root >\"$f/signal-root.pem\"\n"
          "echo 'ready wss://127.0.0.1:443/ws 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo= kiv-test-signalling dev-1'\n"
          "exec cat >/dev/null\n");
    fs::copy_file(KIV_MANAGER_STANDIN, fakes + "/src/cmd/kiv-connect/kiv-connect");
    fs::copy_file(KIV_RDP_FIXTURE, fakes + "/src/host/hostmanager/kiv-rdp-fixture");
  }

  void TearDown() override {
    for (pid_t pid : Copies()) {
      if (!Ended(pid)) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    for (const std::string& held : HeldFolders()) fs::remove_all(held, ec);
    fs::remove_all(t_, ec);
  }

  // The protected copies started so far.
  std::vector<pid_t> Copies() {
    std::vector<pid_t> out;
    std::istringstream lines(Read(shared_ + "/pids"));
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty()) out.push_back(static_cast<pid_t>(std::stol(l)));
    }
    return out;
  }

  // Whether anything the script started still runs: each inherits the descriptor of the folder's
  // run.lock, on which the script takes its lock (the run's folder unless another is named).
  bool RunLockFree(const std::string& folder = "") {
    const int fd = ::open(((folder.empty() ? t_ + "/run" : folder) + "/run.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // The icon folders of the copies started so far (each names its process, as the tray's does).
  std::vector<std::string> HeldFolders() {
    std::vector<std::string> out;
    for (pid_t pid : Copies()) {
      const std::string prefix = "kiv-tray-" + std::to_string(pid) + "-";
      for (const auto& e : fs::directory_iterator("/tmp")) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
      }
    }
    return out;
  }

  struct Run {
    int status = -1;
    std::string said;
    std::vector<std::string> held_while_running;
    std::string rdp_while_running;  // the readiness probe's answer over the run's platform root
    std::string display_while_running;  // DisplayAccess's answer
  };

  // Who the run's own display takes, as the script names it and its cookie's file: a client with
  // that file, one with no cookie (XAUTHORITY=/dev/null), and the file's owner and mode.
  static std::string DisplayAccess(const std::string& said) {
    std::smatch m;
    if (!std::regex_search(said, m,
                           std::regex("the window is on Xvfb (:[0-9]+); it takes only clients with the run's cookie, "
                                      "XAUTHORITY=([^;]+);"))) {
      return "no display named";
    }
    const std::string display = m[1];
    const std::string file = m[2];
    auto reached = [&](const std::string& xauthority) {
      const int rc = std::system(("XAUTHORITY='" + xauthority + "' xdpyinfo -display " + display + " >/dev/null 2>&1").c_str());
      return WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? "reached" : "refused";
    };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "no file " + file;
    return std::string("with the cookie ") + reached(file) + ", without " + reached("/dev/null") + ", file mode " +
           std::to_string(st.st_mode & 0777) + " uid " + std::to_string(st.st_uid);
  }

  // What the host manager's readiness probe says over the run's platform root.
  std::string ProbeRDP() {
    namespace hm = host::hostmanager;
    Result<platform::Roots> roots = platform::Roots::FromRoot(t_ + "/run/root");
    if (!roots) return roots.error().Text();
    platform::FileServiceManager services(roots->Under("/services"));
    platform::Registry registry(roots->RegistryStore());
    hm::RDPHost host;
    host.services = &services;
    host.registry = &registry;
    Status probed = hm::rdpProbe(Context::Background(), host);
    return probed ? "ready" : hm::CheckCode(probed.error());
  }

  // One run until the host manager runs (or until it says press_at_), then Ctrl-C; what it said
  // and how it ended. Piped, the script's output goes through `| cat` in its process group, as
  // `scripts/run-host-manager | cat` typed at a terminal runs: Ctrl-C ends the cat as well, and
  // the status is the script's.
  // With twice, a second Ctrl-C follows once the script says it is stopping, as an impatient
  // user presses it again.
  Run RunUntilCtrlC(const std::string& log, bool piped = false, bool twice = false, std::string folder = "") {
    if (folder.empty()) folder = t_ + "/run";
    Run run;
    // Emptied first, so that what an earlier run said there is never taken for this one's.
    std::ofstream(log, std::ios::trunc).close();
    const pid_t script = ::fork();
    if (script == 0) {
      ::setsid();
      if (in_child_) in_child_();
      ::signal(SIGINT, SIG_DFL);
      std::freopen(log.c_str(), "w", stdout);
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      ::unsetenv("DISPLAY");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("PATH", (t_ + "/bin:" + Env("PATH")).c_str(), 1);
      ::setenv("SUDO_UID", "65534", 1);
      ::setenv("SUDO_GID", "65534", 1);
      ::setenv("KIV_STANDIN_TOKEN", (shared_ + "/token").c_str(), 1);
      if (!stop_rounds_.empty()) ::setenv("KIV_STANDIN_STOP_ROUNDS", stop_rounds_.c_str(), 1);
      ::setenv("KIV_STANDIN_PIDS", (shared_ + "/pids").c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const std::string path = t_ + "/src/scripts/kiv-connect";
      if (piped) {
        // The shell's own Ctrl-C is caught (a caught signal is default again in what it starts),
        // so it waits for the whole pipeline and exits with the script's status.
        ::execl("/bin/bash", "bash", "-c", "trap : INT; bash \"$0\" \"$1\" 2>&1 | cat; exit ${PIPESTATUS[0]}",
                path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      }
      ::execl("/bin/bash", "bash", path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(script, 0);
    if (script <= 0) return run;
    // The script says so once the protected copy runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (Read(log).find(press_at_) == std::string::npos) {
      if (::waitpid(script, &status, WNOHANG) == script) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      run.held_while_running = HeldFolders();
      run.rdp_while_running = ProbeRDP();
      run.display_while_running = DisplayAccess(Read(log));
      if (while_running_) while_running_(Read(log));
      ::kill(-script, SIGINT);
      if (twice) {
        while (Read(log).find("stopping") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(-script, SIGINT);
      }
      while (::waitpid(script, &status, WNOHANG) != script) {
        if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(30)) {
          ::kill(-script, SIGKILL);
          ::waitpid(script, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    run.status = status;
    run.said = Read(log);
    return run;
  }

  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  }

  std::string t_;
  std::string shared_;
  std::string stop_rounds_;  // the copy's round trips to its display when it stops ("": its default)
  std::string press_at_ = "Ctrl-C stops it";  // what the run says when Ctrl-C is pressed
  std::function<void(const std::string& said)> while_running_;  // done while the run runs, before Ctrl-C
  std::function<void()> in_child_;  // done in the script's process, as root, before it starts

  // In the calling process (the script's, before it starts): a /tmp of its own, in a mount
  // namespace of its own, holding what the test's folder holds at the same path, so that what a
  // test plants there meets no other program of the machine. It ends the process where it fails.
  void PrivateTmp() {
    const std::string view = t_ + "/private-tmp";
    const std::string here = view + "/" + fs::path(t_).filename().string();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", view.c_str(), "tmpfs", 0, "mode=1777") != 0 || ::mkdir(here.c_str(), 0755) != 0 ||
        ::mount(t_.c_str(), here.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(view.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ::_exit(125);
    }
  }
};

// The first run hands the start to the package's copy, which runs in a session of its own; Ctrl-C
// stops that copy while its display still runs, so the folder it holds goes with it. The second
// run starts the staged copy itself, and Ctrl-C leaves nothing behind either. While each runs,
// "windows-rdp" is ready over the run's platform root (the listener on 127.0.0.1:3389).
TEST_F(RunHostManagerScriptTest, CtrlCStopsTheHostManagerBeforeItsDisplayAndLeavesNothing) {
  // The command the run prints for a program of its user's on its display works as printed.
  std::string paint = "none printed";
  while_running_ = [&](const std::string& said) {
    std::smatch m;
    if (!std::regex_search(said, m, std::regex("takes that display and cookie: (DISPLAY=:[0-9]+ XAUTHORITY=\\S+ "
                                               "xsetroot -solid blue)\n"))) {
      return;
    }
    const int rc = std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + std::string(m[1]) +
                                "' >/dev/null 2>&1")
                                   .c_str());
    paint = WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? "painted" : "failed";
  };
  Run first = RunUntilCtrlC(shared_ + "/first.log");
  EXPECT_EQ(paint, "painted") << first.said;
  while_running_ = nullptr;
  ASSERT_NE(first.said.find("first start: it stages the package"), std::string::npos) << first.said;
  ASSERT_NE(first.said.find("runs as the protected copy"), std::string::npos) << first.said;
  EXPECT_EQ(first.held_while_running.size(), 1u) << first.said;
  EXPECT_EQ(first.rdp_while_running, "ready") << first.said;
  // The run's display takes the holder of its cookie alone, kept in a file only the run's user
  // may read, which goes with the run.
  EXPECT_EQ(first.display_while_running, "with the cookie reached, without refused, file mode " +
                                             std::to_string(0600) + " uid " + std::to_string(kNobody))
      << first.said;
  EXPECT_NE(first.said.find("x11vnc -display :"), std::string::npos) << first.said;
  // Its port named and IPv6 left out: x11vnc ends where another program holds 127.0.0.1:5900.
  EXPECT_NE(first.said.find(" -auth " + t_ + "/run/xauthority -localhost -noipv6 -rfbport 5900 -usepw "),
            std::string::npos)
      << first.said;
  EXPECT_NE(first.said.find("vncviewer 127.0.0.1::5900"), std::string::npos) << first.said;
  ASSERT_TRUE(WIFEXITED(first.status)) << first.said;
  EXPECT_EQ(WEXITSTATUS(first.status), 130) << first.said;
  EXPECT_NE(first.said.find("stopped; nothing of"), std::string::npos) << first.said;
  EXPECT_FALSE(fs::exists(t_ + "/run/xauthority")) << "the run's cookie outlived it";
  EXPECT_EQ(HeldFolders(), std::vector<std::string>{}) << first.said;
  EXPECT_EQ(ProbeRDP(), "rdp-service");
  EXPECT_TRUE(RunLockFree()) << "a process the script started still runs";
  // The console admission over the run's root reads this computer's login manager and system bus
  // where one runs; where none does, the stand-in's records: seat0's active session the run's
  // own, local, the user's.
  std::error_code ec;
  if (fs::exists("/run/systemd/seats/seat0")) {
    EXPECT_TRUE(fs::equivalent(t_ + "/run/root/run/systemd", "/run/systemd", ec)) << ec.message();
    EXPECT_EQ(fs::read_symlink(t_ + "/run/root/run/dbus/system_bus_socket", ec), "/run/dbus/system_bus_socket");
  } else {
    const std::string seat = Read(t_ + "/run/root/run/systemd/seats/seat0");
    ASSERT_EQ(seat.rfind("ACTIVE=", 0), 0u) << seat;
    const std::string session = seat.substr(7, seat.find('\n') - 7);
    const std::string record = Read(t_ + "/run/root/run/systemd/sessions/" + session);
    EXPECT_NE(record.find("UID=65534\n"), std::string::npos) << record;
    EXPECT_NE(record.find("REMOTE=0\n"), std::string::npos) << record;
    EXPECT_NE(record.find("SCOPE=session-" + session + ".scope\n"), std::string::npos) << record;
    EXPECT_NE(first.said.find("the console is the login manager stand-in's: session " + session), std::string::npos)
        << first.said;
  }

  Run second = RunUntilCtrlC(shared_ + "/second.log");
  ASSERT_NE(second.said.find("starting the staged package"), std::string::npos) << second.said;
  EXPECT_EQ(second.held_while_running.size(), 1u) << second.said;
  EXPECT_EQ(second.rdp_while_running, "ready") << second.said;
  ASSERT_TRUE(WIFEXITED(second.status)) << second.said;
  EXPECT_EQ(WEXITSTATUS(second.status), 130) << second.said;
  EXPECT_EQ(HeldFolders(), std::vector<std::string>{}) << second.said;
  EXPECT_TRUE(RunLockFree()) << "a process the script started still runs";

  const std::vector<pid_t> copies = Copies();
  EXPECT_EQ(copies.size(), 2u);
  for (pid_t pid : copies) EXPECT_TRUE(Ended(pid)) << pid;
}

// Ctrl-C as each phase the run says begins (the build a long one, as a first build is): the run
// ends with 130 whichever it is in, and nothing it started is left (no process holds the folder's
// run.lock, no copy of the host manager runs, no icon folder of one is left).
TEST_F(RunHostManagerScriptTest, CtrlCAtEachPhaseEndsWith130AndLeavesNothing) {
  std::vector<std::string> phases = {"who ran sudo"};
  if (!fs::exists("/run/systemd/seats/seat0")) phases.push_back("no login manager on this machine");
  phases.insert(phases.end(), {"building (dev preset)", "signalling service at", "configuring ", "program folder",
                               "the console is", "the window is on Xvfb", "Remote Desktop (freerdp-shadow-cli) at",
                               "first start: it stages the package", "runs as the protected copy",
                               "Ctrl-C stops it"});
  for (size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(phases[i]);
    const std::string folder = t_ + "/phase-" + std::to_string(i);
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    fs::permissions(folder, fs::perms(0700));
    const bool slow = phases[i].rfind("building", 0) == 0;
    if (slow) Write(shared_ + "/slow-build", "", fs::perms(0644));
    press_at_ = phases[i];
    const auto pressed = std::chrono::steady_clock::now();
    Run run = RunUntilCtrlC(shared_ + "/phase-" + std::to_string(i) + ".log", false, false, folder);
    const auto took = std::chrono::steady_clock::now() - pressed;
    fs::remove(shared_ + "/slow-build");
    EXPECT_NE(run.said.find(phases[i]), std::string::npos) << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
    // A build cut short is not waited for: the whole run is over well within the build's minute.
    if (slow) {
      EXPECT_LT(took, std::chrono::seconds(30)) << run.said;
    }
    // (A run stopped before it took its lock has made none.)
    EXPECT_TRUE(!fs::exists(folder + "/run.lock") || RunLockFree(folder))
        << "a process the script started still runs\n" << run.said;
    for (pid_t pid : Copies()) EXPECT_TRUE(Ended(pid)) << pid << "\n" << run.said;
    EXPECT_EQ(HeldFolders(), std::vector<std::string>{}) << run.said;
  }
}

// A later start configures the build only when it needs it: with the preset when the build
// folder has no build.ninja (a configure cut short) or its cache is of another build type, with
// the package's settings when its cache holds another value of one the run gives kiv-connect (here
// the lease key of the signalling service). A start that finds both as they should be configures
// nothing (it is built at once).
TEST_F(RunHostManagerScriptTest, ALaterStartConfiguresTheBuildOnlyWhenItNeedsIt) {
  const std::string build = t_ + "/run/build";
  // The configures since the last look: "preset" or "settings" each.
  size_t seen = 0;
  const auto configured = [&] {
    std::istringstream lines(Read(shared_ + "/configures"));
    std::vector<std::string> kinds;
    size_t n = 0;
    for (std::string l; std::getline(lines, l); ++n) {
      if (n >= seen) kinds.push_back(l.find("--preset") != std::string::npos ? "preset" : "settings");
    }
    seen = n;
    return kinds;
  };
  const auto replace = [&](const std::string& name, const std::string& value) {
    const std::string cache = Read(build + "/CMakeCache.txt");
    const size_t at = cache.find(name + ":STRING=");
    ASSERT_NE(at, std::string::npos) << cache;
    Write(build + "/CMakeCache.txt",
          cache.substr(0, at) + name + ":STRING=" + value + "\n" + cache.substr(cache.find('\n', at) + 1),
          fs::perms(0644));
  };
  Run first = RunUntilCtrlC(shared_ + "/first.log");
  ASSERT_NE(first.said.find("runs as the protected copy"), std::string::npos) << first.said;
  EXPECT_NE(first.said.find("configuring " + build), std::string::npos) << first.said;
  EXPECT_EQ(configured(), (std::vector<std::string>{"preset", "settings"}));
  using Kinds = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<void()> change;
    Kinds configures;
  } cases[] = {
      {"nothing changed", [] {}, {}},
      {"no build.ninja", [&] { fs::remove(build + "/build.ninja"); }, {"preset"}},
      {"the debug preset's build type", [&] { replace("CMAKE_BUILD_TYPE", "Debug"); }, {"preset"}},
      {"another lease key in the cache", [&] { replace("KIV_CONNECT_LEASE_KEY", "other"); }, {"settings"}},
      {"nothing changed since", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Run run = RunUntilCtrlC(shared_ + "/later.log");
    ASSERT_NE(run.said.find("starting the staged package"), std::string::npos) << run.said;
    EXPECT_EQ(configured(), c.configures) << Read(shared_ + "/configures");
    const bool settings = std::find(c.configures.begin(), c.configures.end(), "settings") != c.configures.end();
    EXPECT_EQ(run.said.find("configuring " + build) != std::string::npos, settings) << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
  }
}

// What a client reads (link/ruzozar.json) names the state folder the host manager's connector
// really uses, in the package's data folder of the run's platform root, and the run prints the
// exact command that reads the record the connector keeps there, with the kiv-host-status it
// built.
TEST_F(RunHostManagerScriptTest, ItNamesTheLinksStateFolderAndHowToReadIt) {
  Run run = RunUntilCtrlC(shared_ + "/status.log");
  ASSERT_NE(run.said.find("runs as the protected copy"), std::string::npos) << run.said;
  const std::string config = Read(t_ + "/run/link/ruzozar.json");
  const std::string state = t_ + "/run/root/nonexistent/.local/share/KIV/HostPreview/state-win-slice1";
  EXPECT_NE(config.find("\"stateDir\":\"" + state + "\""), std::string::npos) << config;
  const std::string status = t_ + "/run/build/src/cmd/kiv-host-status/kiv-host-status";
  EXPECT_NE(run.said.find(", as nobody: " + status + " --state " + state + "\n"), std::string::npos) << run.said;
  EXPECT_TRUE(fs::exists(status));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
  EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
}

// Piped through cat, which Ctrl-C ends with the script: the script's own lines after it go
// nowhere, and it still stops the protected copy while its display runs, then its helpers, and
// exits 130. Both runs leave no held folder, no copy and no Remote Desktop stand-in behind.
TEST_F(RunHostManagerScriptTest, PipedThroughCatCtrlCStillLeavesNothing) {
  for (const char* name : {"/first.log", "/second.log"}) {
    Run run = RunUntilCtrlC(shared_ + name, true);
    ASSERT_NE(run.said.find("runs as the protected copy"), std::string::npos) << run.said;
    EXPECT_EQ(run.held_while_running.size(), 1u) << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
    EXPECT_EQ(HeldFolders(), std::vector<std::string>{}) << name << "\n" << run.said;
    EXPECT_EQ(ProbeRDP(), "rdp-service") << name;
    EXPECT_TRUE(RunLockFree()) << name << ": a process the script started still runs";
  }
  const std::vector<pid_t> copies = Copies();
  EXPECT_EQ(copies.size(), 2u);
  for (pid_t pid : copies) EXPECT_TRUE(Ended(pid)) << pid;
}

// Ctrl-C pressed again while the script stops: the second one does not cut the stopping short,
// so the protected copy, the display, the bus and the watcher are still all ended, and nothing of
// the copy is left: neither when it takes its tray down within the moments it is given, nor when
// it is slower than that (as on a loaded machine) and is killed with its icon folder still there.
TEST_F(RunHostManagerScriptTest, ASecondCtrlCWhileStoppingStillLeavesNothing) {
  const struct {
    const char* name;
    const char* stop_rounds;
  } cases[] = {{"a copy that stops at once", ""}, {"a copy that takes ten seconds to stop", "1000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_rounds_ = c.stop_rounds;
    // A log of its own: the script is pressed once its log says it runs.
    Run run = RunUntilCtrlC(shared_ + "/twice-" + std::to_string(&c - cases) + ".log", false, true);
    ASSERT_NE(run.said.find("runs as the protected copy"), std::string::npos) << run.said;
    EXPECT_EQ(run.held_while_running.size(), 1u) << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
    EXPECT_NE(run.said.find("stopped; nothing of"), std::string::npos) << run.said;
    EXPECT_EQ(HeldFolders(), std::vector<std::string>{}) << run.said;
    EXPECT_TRUE(RunLockFree()) << "a process the script started still runs\n" << run.said;
    for (pid_t pid : Copies()) EXPECT_TRUE(Ended(pid)) << pid;
  }
}

// A build folder configured from another checkout (its cache names another source folder) would
// build and run that checkout's program: the run builds it afresh from its own. One configured
// from this checkout is built on as it is.
TEST_F(RunHostManagerScriptTest, ABuildOfAnotherCheckoutIsBuiltAfreshAndOneOfThisCheckoutIsKept) {
  const struct {
    std::string source;
    bool afresh;
  } cases[] = {{t_ + "/elsewhere/src", true}, {t_ + "/src", false}};
  const std::string build = t_ + "/run/build";
  for (const auto& c : cases) {
    fs::remove_all(build);
    fs::create_directories(build);
    fs::copy(t_ + "/fakes", build, fs::copy_options::recursive);
    Write(build + "/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + c.source + "\n", fs::perms(0644));
    Write(build + "/left-by-the-last-build", "", fs::perms(0644));
    ASSERT_EQ(::chown(build.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(build)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
    Run run = RunUntilCtrlC(shared_ + "/" + (c.afresh ? "afresh" : "kept") + ".log");
    ASSERT_NE(run.said.find("runs as the protected copy"), std::string::npos) << c.source << "\n" << run.said;
    EXPECT_EQ(run.said.find("building it afresh from " + t_ + "/src") != std::string::npos, c.afresh)
        << c.source << "\n" << run.said;
    EXPECT_EQ(fs::exists(build + "/left-by-the-last-build"), !c.afresh) << c.source << "\n" << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
    EXPECT_TRUE(RunLockFree()) << c.source << ": a process the script started still runs";
  }
}

// The run's folder holds what it builds and then runs, and the Remote Desktop credential: one that
// another user owns, or that a group or everyone may write, is refused before anything is built in
// it or started from it.
TEST_F(RunHostManagerScriptTest, AFolderThatIsNotTheUsersAloneIsRefused) {
  const struct {
    const char* name;
    uid_t owner;
    unsigned mode;
  } cases[] = {{"another user's", 0, 0755}, {"writable by all", kNobody, 0777}, {"writable by its group", kNobody, 0770}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t_ + "/lax-" + std::to_string(c.mode) + "-" + std::to_string(c.owner);
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    Run run = RunUntilCtrlC(shared_ + "/lax.log", false, false, folder);
    EXPECT_NE(run.said.find(folder + " is not yours alone"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("building"), std::string::npos) << run.said;
    EXPECT_FALSE(fs::exists(folder + "/build")) << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.said;
  }
}

// A run whose user's name cannot be found (id -un fails: no account record names its uid) stops,
// saying so, before it makes the console session's record, which names the session's user.
TEST_F(RunHostManagerScriptTest, AUserWhoseNameCannotBeFoundIsRefused) {
  Write(t_ + "/bin/id",
        "#!/bin/bash\n"
        "if [[ \"$*\" == -un ]]; then echo \"id: cannot find name for user ID $EUID\" >&2; exit 1; fi\n"
        "exec /usr/bin/id \"$@\"\n");
  Run run = RunUntilCtrlC(shared_ + "/nameless.log");
  EXPECT_NE(run.said.find("the name of the user the run is (uid 65534) cannot be found"), std::string::npos)
      << run.said;
  EXPECT_EQ(run.said.find("the console is"), std::string::npos) << run.said;
  EXPECT_FALSE(fs::exists(t_ + "/run/root/run/systemd/sessions")) << run.said;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
  EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.said;
  EXPECT_TRUE(RunLockFree()) << "a process the script started still runs";
}

// The run's viewer command as it prints it, for the port given, and where the run's display is.
struct Viewer {
  std::string command;  // "" when the run printed none
  std::string display, xauthority;
};
Viewer ViewerOf(const std::string& said, int port) {
  Viewer v;
  std::smatch m;
  if (std::regex_search(said, m, std::regex("its viewer, at the port kiv-link-client connect prints: "
                                            "(xfreerdp /v:127\\.0\\.0\\.1:)PORT( [^\n]*)"))) {
    v.command = std::string(m[1]) + std::to_string(port) + std::string(m[2]);
  }
  if (std::regex_search(said, m, std::regex("the window is on Xvfb (:[0-9]+); it takes only clients with the run's "
                                            "cookie, XAUTHORITY=([^;]+);"))) {
    v.display = m[1];
    v.xauthority = m[2];
  }
  return v;
}

// The viewer's command run to its authentication alone (/auth-only), on the run's display, with a
// configuration folder of its own (nothing it accepted before): its exit status and what it said.
std::pair<int, std::string> Authenticate(const Viewer& v, const std::string& command, const std::string& home) {
  fs::create_directories(home);
  const std::string log = home + "/viewer.log";
  const int rc = std::system(("DISPLAY=" + v.display + " XAUTHORITY='" + v.xauthority + "' HOME='" + home +
                              "' XDG_CONFIG_HOME='" + home + "' timeout 30 " + command + " /auth-only >'" + log +
                              "' 2>&1")
                                 .c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Read(log)};
}

// What the TermService record and the store say over the run's platform root, and the certificate
// file the run's server loaded, as its SHA-256 fingerprint in the window's form.
std::string FingerprintOf(const std::string& pem) {
  std::string out;
  const std::string file = pem + ".fingerprint";
  if (std::system(("openssl x509 -noout -fingerprint -sha256 -in '" + pem + "' | sed 's/.*=//' | tr A-F a-f >'" +
                   file + "'")
                      .c_str()) != 0) {
    return "";
  }
  out = Read(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Another account listens where a connection to 127.0.0.1:3389 goes before the run starts (on
// 127.0.0.1 itself, on every IPv4 address, on every address of a dual-stack IPv6 socket), and the
// certificate an earlier run's server made is still in the folder: the run's own server cannot
// bind, and the run stops with 1, naming the port and that account's uid, before the host manager
// starts; nothing says "windows-rdp" is ready, no viewer command is printed, and the stop says
// nothing of a Ctrl-C nobody pressed.
TEST_F(RunHostManagerScriptTest, AnotherAccountListeningOnTheRemoteDesktopsPortStopsTheRun) {
  Run earlier = RunUntilCtrlC(shared_ + "/earlier.log");
  ASSERT_NE(earlier.said.find("\"windows-rdp\" is ready"), std::string::npos) << earlier.said;
  ASSERT_TRUE(fs::exists(t_ + "/run/rdp/config/freerdp/shadow/shadow.crt"));
  const uid_t attacker = UnusedUid();
  ASSERT_NE(attacker, 0u);
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    Squatter squatter(attacker, address, 3389);
    ASSERT_TRUE(squatter.listening());
    Run run = RunUntilCtrlC(shared_ + "/squatted.log");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.said;
    EXPECT_NE(run.said.find("127.0.0.1:3389, where the run's Remote Desktop listens, is taken by another program (uid " +
                            std::to_string(attacker) + ")"),
              std::string::npos)
        << run.said;
    EXPECT_EQ(run.said.find("is ready"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("its viewer"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("starting"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("Ctrl-C again"), std::string::npos) << run.said;
    EXPECT_NE(run.said.find("stopped; nothing of"), std::string::npos) << run.said;
    EXPECT_NE(ProbeRDP(), "ready");
    EXPECT_FALSE(fs::exists(t_ + "/run/rdp/password"));
    EXPECT_TRUE(RunLockFree()) << "a process the script started still runs\n" << run.said;
  }
}

// A relay of another account's, as one that took 127.0.0.1:3389 would be: it answers the RDP
// negotiation with NLA, ends TLS with a certificate of its own, and notes what the viewer sent it
// after the handshake (the first message of NLA, whose answers carry the password's proof) or that
// the viewer refused it (the viewer checks the certificate once the handshake is done, and then
// closes without a word).
constexpr const char* kRelay = R"(
import socket, ssl, sys
port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
server = socket.socket()
server.bind(('127.0.0.1', port))
server.listen(4)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
print('ready', flush=True)
def exactly(c, n):
    got = b''
    while len(got) < n:
        b = c.recv(n - len(got))
        if not b:
            raise EOFError('the viewer closed')
        got += b
    return got
while True:
    c, _ = server.accept()
    c.settimeout(20)
    try:
        head = exactly(c, 4)
        exactly(c, int.from_bytes(head[2:4], 'big') - 4)
        c.sendall(bytes.fromhex('030000130ed000000000000203080002000000'))
        t = context.wrap_socket(c, server_side=True)
        data = t.recv(4096)
        said = 'took %d bytes after TLS' % len(data) if data else 'refused: the viewer sent nothing after TLS'
    except Exception as e:
        said = 'refused: %s' % e
    with open(out, 'a') as f:
        f.write(said + '\n')
    c.close()
)";

// The viewer command the run prints takes NLA and the run's server's certificate alone: with the
// password file as its input it authenticates at the run's own Remote Desktop, and it refuses a
// relay of another account that presents another certificate before sending it anything (the
// same command with /cert:tofu, which the viewer was once given, sends the relay NLA's first
// message). The fingerprint it pins is the certificate the run's server loaded and the window
// shows, and kiv-link-client finds it in the run's folder while the run lasts.
TEST_F(RunHostManagerScriptTest, ItsViewerCommandRefusesAServerWithAnotherCertificate) {
  const uid_t attacker = UnusedUid();
  ASSERT_NE(attacker, 0u);
  const std::string relay = t_ + "/relay";
  fs::create_directories(relay);
  Write(relay + "/relay.py", kRelay, fs::perms(0644));
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=vm -days 1 -keyout " + relay +
                         "/key.pem -out " + relay + "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("chown -R " + std::to_string(attacker) + ":" + std::to_string(attacker) + " " + relay).c_str()),
            0);
  std::string said_before;
  std::pair<int, std::string> own, pinned, unpinned;
  std::string relay_saw_pinned, relay_saw_unpinned, pinned_file, served;
  while_running_ = [&](const std::string& said) {
    said_before = said;
    const Viewer at_own = ViewerOf(said, 3389);
    if (at_own.command.empty()) return;
    served = FingerprintOf(t_ + "/run/rdp/config/freerdp/shadow/shadow.crt");
    pinned_file = Read(t_ + "/run/rdp/certificate.sha256");
    own = Authenticate(at_own, at_own.command, t_ + "/viewer-own");
    const std::string out = relay + "/saw";
    const pid_t relay_pid = ::fork();
    if (relay_pid == 0) {
      DropTo(attacker);
      std::freopen((relay + "/relay.log").c_str(), "w", stdout);
      ::execl("/usr/bin/python3", "python3", (relay + "/relay.py").c_str(), "3390", (relay + "/cert.pem").c_str(),
              (relay + "/key.pem").c_str(), out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && Read(relay + "/relay.log").find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const Viewer at_relay = ViewerOf(said, 3390);
    pinned = Authenticate(at_relay, at_relay.command, t_ + "/viewer-pinned");
    relay_saw_pinned = Read(out);
    std::ofstream(out, std::ios::trunc).close();
    const std::string tofu = std::regex_replace(at_relay.command, std::regex("/cert:fingerprint:sha256:[0-9a-f:]+"),
                                                "/cert:tofu");
    unpinned = Authenticate(at_relay, tofu, t_ + "/viewer-unpinned");
    relay_saw_unpinned = Read(out);
    ::kill(relay_pid, SIGKILL);
    ::waitpid(relay_pid, nullptr, 0);
  };
  Run run = RunUntilCtrlC(shared_ + "/viewer.log");
  const Viewer v = ViewerOf(said_before, 3389);
  ASSERT_NE(v.command, "") << said_before;
  ASSERT_EQ(served.size(), 95u) << served;
  EXPECT_EQ(v.command, "xfreerdp /v:127.0.0.1:3389 /sec:nla /cert:fingerprint:sha256:" + served +
                           " /u:kivrdp /from-stdin:force <" + t_ + "/run/rdp/password");
  EXPECT_NE(said_before.find("(\"windows-rdp\" is ready; certificate " + served + ")"), std::string::npos)
      << said_before;
  EXPECT_EQ(pinned_file, served + "\n");
  EXPECT_EQ(own.first, 0) << own.second;
  EXPECT_NE(pinned.first, 0) << pinned.second;
  EXPECT_EQ(relay_saw_pinned.rfind("refused: ", 0), 0u) << relay_saw_pinned << "\n" << pinned.second;
  EXPECT_EQ(relay_saw_unpinned.rfind("took ", 0), 0u)
      << "the relay is no test of the pin: the viewer without it gave it nothing\n"
      << relay_saw_unpinned << "\n" << unpinned.second;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
  EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
  EXPECT_FALSE(fs::exists(t_ + "/run/rdp/certificate.sha256")) << "the pin outlived the run";
}

// The run's Remote Desktop server ends while the run goes on: its TermService record says stopped
// at once, so the host manager's probe says "rdp-service" (whoever listens on the port then), and
// the run says "windows-rdp" is no longer ready.
TEST_F(RunHostManagerScriptTest, TheRemoteDesktopServersEndWithdrawsItsRecord) {
  std::string before, after;
  while_running_ = [&](const std::string&) {
    before = ProbeRDP();
    const std::string sam = t_ + "/run/rdp/shadow.sam";
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string cmdline = Read(e.path().string() + "/cmdline");
      if (cmdline.rfind("freerdp-shadow-cli", 0) == 0 && cmdline.find(sam) != std::string::npos) {
        ::kill(std::atoi(e.path().filename().c_str()), SIGKILL);
      }
    }
    for (int i = 0; i < 100 && (after = ProbeRDP()) != "rdp-service"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 100 && Read(shared_ + "/ended.log").find("no longer ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  Run run = RunUntilCtrlC(shared_ + "/ended.log");
  EXPECT_EQ(before, "ready") << run.said;
  EXPECT_EQ(after, "rdp-service") << run.said;
  EXPECT_NE(run.said.find("ended ("), std::string::npos) << run.said;
  EXPECT_NE(run.said.find("\"windows-rdp\" is no longer ready"), std::string::npos) << run.said;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.said;
  EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.said;
}

// What stops a run before the host manager starts, each left in the way by another account (or,
// for the login manager stand-in's bus, a bus that cannot start): the run says what it found and
// what to remove or stop, ends with 1 and its stop report, and says nothing of a Ctrl-C nobody
// pressed.
TEST_F(RunHostManagerScriptTest, WhatIsInTheWayOfItsHelpersIsNamedAndTheRunStops) {
  const uid_t attacker = UnusedUid();
  ASSERT_NE(attacker, 0u);
  const std::string signal_fixture = t_ + "/fakes/src/p2p/signal/kiv-signal-fixture";
  const std::string serving_fixture = Read(signal_fixture);
  // The signalling service as kiv-signal-fixture fails where 127.0.0.1:443 is taken.
  Write(signal_fixture,
        "#!/bin/bash\n"
        "if grep -Eq '^ *[0-9]+: (0100007F|00000000):01BB [0-9A-F:]+ 0A ' /proc/net/tcp; then\n"
        "  echo 'bind: Address already in use [system:98 at /usr/include/boost/asio/detail/reactive_socket_service.hpp:161"
        " in function '\\''bind'\\'']' >&2\n"
        "  exit 1\n"
        "fi\n" +
            serving_fixture.substr(serving_fixture.find('\n') + 1));
  const std::string owner = "of uid " + std::to_string(attacker);
  const auto plant = [&](const std::string& path, bool link) {
    if (link) {
      if (::mkdir("/tmp/elsewhere", 0755) != 0 || ::lchown("/tmp/elsewhere", attacker, attacker) != 0 ||
          ::symlink("/tmp/elsewhere", path.c_str()) != 0) {
        ::_exit(124);
      }
    } else {
      std::ofstream(path) << "planted\n";
      ::chmod(path.c_str(), 0644);
    }
    if (::lchown(path.c_str(), attacker, attacker) != 0) ::_exit(124);
  };
  struct Case {
    const char* name;
    std::function<void()> in_child;
    std::vector<std::string> said;
    bool port_443 = false;
    bool failing_bus = false;
  };
  std::vector<Case> cases = {
      {"a link at /tmp/.X11-unix",
       [&] {
         PrivateTmp();
         plant("/tmp/.X11-unix", true);
       },
       {"the run's Xvfb did not start", "Failed to find a socket to listen on",
        "in the way: /tmp/.X11-unix, a link to /tmp/elsewhere " + owner +
            ", where Xvfb makes its display's socket: remove it (as root: rm -rf /tmp/.X11-unix), then start again"}},
      {"another account's keyboard map files",
       [&] {
         PrivateTmp();
         for (int n = 0; n < 10; ++n) plant("/tmp/server-" + std::to_string(n) + ".xkm", false);
       },
       {"the run's Xvfb did not start", "Failed to activate virtual core keyboard",
        "in the way: /tmp/server-0.xkm, " + owner +
            ", where Xvfb writes its keyboard map: remove it (as root: rm -f /tmp/server-0.xkm), then start again"}},
      {"127.0.0.1:443 taken by another account",
       nullptr,
       {"the signalling service (kiv-signal-fixture) did not start: bind: Address already in use",
        "127.0.0.1:443, where the signalling service listens, is taken by another program (uid " +
            std::to_string(attacker) + "): another run of scripts/kiv-connect or scripts/run-host may hold it"},
       true},
  };
  if (!fs::exists("/run/systemd/seats/seat0")) {
    cases.push_back({"a login manager stand-in whose bus cannot start",
                     nullptr,
                     {"the login manager stand-in did not start: its bus (dbus-daemon at " + t_ +
                      "/run/root/run/dbus/system_bus_socket) did not start: Failed to start message bus: planted failure"},
                     false,
                     true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_child_ = c.in_child;
    std::optional<Squatter> squatter;
    if (c.port_443) {
      // Ports below 1024 for every account of this network namespace, the attacker's too.
      std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "0\n";
      squatter.emplace(attacker, "127.0.0.1", 443);
      ASSERT_TRUE(squatter->listening());
    }
    if (c.failing_bus) {
      Write(t_ + "/bin/dbus-daemon",
            "#!/bin/bash\n"
            "for a; do [[ $a == --config-file=* ]] && { echo 'Failed to start message bus: planted failure' >&2; exit 1; }; done\n"
            "exec /usr/bin/dbus-daemon \"$@\"\n");
    }
    Run run = RunUntilCtrlC(shared_ + "/in-the-way.log");
    fs::remove(t_ + "/bin/dbus-daemon");
    for (const std::string& line : c.said) EXPECT_NE(run.said.find(line), std::string::npos) << line << "\n" << run.said;
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.said;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.said;
    EXPECT_EQ(run.said.find("Ctrl-C again"), std::string::npos) << run.said;
    EXPECT_NE(run.said.find("stopping what the run started"), std::string::npos) << run.said;
    EXPECT_NE(run.said.find("stopped; nothing of"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("starting"), std::string::npos) << run.said;
    EXPECT_TRUE(RunLockFree()) << "a process the script started still runs\n" << run.said;
  }
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
