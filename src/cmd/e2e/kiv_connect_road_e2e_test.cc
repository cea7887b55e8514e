// The README's road, as a newcomer takes it on a machine without a login manager: the README's
// command (scripts/kiv-connect, run by root for the user 65534 as sudo would) starts the host
// manager with its own Xvfb, its login manager stand-in, its signalling service on
// 127.0.0.1:443 and freerdp's shadow server on its display; the user presses Start in the host
// manager's page and reads the pairing code there; kiv-link-client pairs with that code and
// connects to the host's rdp target; xfreerdp through the port it prints shows the host's display,
// colours painted there read back in the viewer's window. The script's build is a stand-in cmake
// that lays out the programs this build made (the host manager built for this road's signalling
// key, whose seed the test gives the script's signalling folder); everything else is what the
// script starts. The test runs in a network namespace of its own (the ports are fixed ones).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "cmd/common/pairing_code_testing.h"
#include "cmd/e2e/window_image_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "host/shadow/client_testing.h"
#include "p2p/outbound/outbound_testing.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/netns/netns_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiv::cmd::testing::CaptureScreenUnder;
using kiv::cmd::testing::PairingCodes;
using kiv::cmd::testing::ScreenshotUnder;
using kiv::cmd::testing::Undrawn;
using kiv::host::broker::testing::GroupProcesses;
using kiv::host::broker::testing::ProcessEntry;
using kiv::host::broker::testing::ProcessLine;
using kiv::host::shadow::testing::Output;

constexpr uid_t kUser = 65534;  // the user who "ran sudo": an account of the machine's that runs nothing here

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Loopback up in a network namespace of this process's own, and an interface of its own beside
// it (one end of a veth pair, 10.213.0.1/24): the link's peers gather no candidate on loopback
// alone.
bool EnterRoadNetwork() {
  return kiv::platform::testing::EnterOwnNetworkNamespace() &&
         std::system("ip link add kivroad0 type veth peer name kivroad1 && ip addr add 10.213.0.1/24 dev kivroad0 && "
                     "ip link set kivroad1 up && ip link set kivroad0 up") == 0;
}

// The run's own display as the script names it: the Xvfb's display and the file of the cookie it
// takes clients with ("" when the script named none).
struct RunDisplay {
  std::string display;
  std::string xauthority;
};
RunDisplay RunDisplayIn(const std::string& said) {
  std::smatch m;
  if (!std::regex_search(said, m,
                         std::regex("the window is on Xvfb (:[0-9]+); it takes only clients with the run's cookie, "
                                    "XAUTHORITY=([^;]+);"))) {
    return {};
  }
  return {m[1], m[2]};
}

// Whether a client with the given authority file reaches the display.
bool Reaches(const std::string& display, const std::string& xauthority) {
  return Output("XAUTHORITY='" + xauthority + "' xdpyinfo -display " + display + " >/dev/null 2>&1 && echo reached") ==
         "reached\n";
}

// The test's own X clients (Xlib in this process, and what it starts) show the run's cookie while
// this lives.
class WithXauthority {
 public:
  explicit WithXauthority(const std::string& file) {
    if (const char* was = std::getenv("XAUTHORITY")) was_ = was;
    ::setenv("XAUTHORITY", file.c_str(), 1);
  }
  ~WithXauthority() {
    if (was_) {
      ::setenv("XAUTHORITY", was_->c_str(), 1);
    } else {
      ::unsetenv("XAUTHORITY");
    }
  }
  WithXauthority(const WithXauthority&) = delete;
  WithXauthority& operator=(const WithXauthority&) = delete;

 private:
  std::optional<std::string> was_;
};

// The host manager's page on the script's display, driven as its user does: from the keyboard,
// its text read as the user copies it.
class HostPage {
 public:
  explicit HostPage(const RunDisplay& run) : display_(run.display), xauthority_(run.xauthority) {}

  // The host manager's window ("KIV Host — ..."), "" while there is none.
  std::string Window() const {
    std::istringstream ids(X("xdotool search --onlyvisible --class '^KIVHostPreview'"));
    for (std::string id; std::getline(ids, id);) {
      const bool dialog = X("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_DIALOG") != std::string::npos;
      if (!dialog && X("xdotool getwindowname " + id).rfind("KIV Host — ", 0) == 0) return id;
    }
    return "";
  }

  // The window focused, the whole document selected and copied, and the clipboard read back.
  std::string Text(const std::string& window) const {
    (void)X("xdotool windowactivate --sync " + window + "; xdotool key --clearmodifiers ctrl+a ctrl+c");
    std::this_thread::sleep_for(300ms);
    return X("timeout 5 xclip -o -selection clipboard");
  }

  // "Connect through Windows RDP" chosen (its readiness check passed), then Start: Tab 1 "About
  // KIV Host", 2 the desktop choices, whose second Down chooses; from the heading again, 3 the
  // settings link, 4 the device management box, 5 "Manage paired devices", 6 the sign-in box,
  // 7 "Check again", 8 "Start". False when the check never passed.
  bool Start(const std::string& window, std::string& seen) const {
    FromTheHeading(window);
    (void)X("xdotool key --clearmodifiers --delay 100 Tab Tab Down");
    const bool ready = Eventually(
        [&] {
          seen = Text(window);
          return seen.find("Connect through Windows RDP") != std::string::npos &&
                 seen.find("Choose a desktop above") == std::string::npos &&
                 seen.find("has not passed its readiness check") == std::string::npos;
        },
        30s);
    if (!ready) return false;
    FromTheHeading(window);
    (void)X("xdotool key --clearmodifiers --delay 100 Tab Tab Tab Tab Tab Tab Tab Tab space");
    return true;
  }

  // The host manager's question whether a device may access the host, "" while there is none.
  std::string Question() const { return X("xdotool search --onlyvisible --name '^Approve access device on this Host$' | head -1"); }
  void AnswerYes(const std::string& dialog) const { (void)X("xdotool windowactivate --sync " + dialog + " key --clearmodifiers alt+y"); }
  void AnswerNo(const std::string& dialog) const { (void)X("xdotool windowactivate --sync " + dialog + " key --clearmodifiers alt+n"); }

 private:
  void FromTheHeading(const std::string& window) const {
    (void)X("xdotool windowactivate --sync " + window + " mousemove --window " + window + " 100 30 click 1");
    std::this_thread::sleep_for(300ms);
  }
  std::string X(const std::string& command) const {
    std::string out =
        Output("export DISPLAY=" + display_ + " XAUTHORITY='" + xauthority_ + "'; " + command + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string display_;
  std::string xauthority_;
};

class KivConnectRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the README's command is run with sudo: the test runs as root";
    ASSERT_FALSE(fs::exists("/run/systemd/seats/seat0"))
        << "the road under test is a machine without a login manager; this one runs systemd-logind";
    ASSERT_TRUE(EnterRoadNetwork()) << std::strerror(errno);
    char tmpl[] = "/tmp/kiv-road-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    t_ = tmpl;
    fs::permissions(t_, fs::perms(0755));
    folder_ = t_ + "/hm";
    for (const std::string& d : {t_ + "/src/scripts", t_ + "/src/src/platform/console/testdata", t_ + "/bin",
                                 t_ + "/prebuilt", folder_ + "/signal", t_ + "/client/root",
                                 t_ + "/viewer"}) {
      fs::create_directories(d);
    }
    // The tree's script and the login manager stand-in it runs, in a tree the user can read.
    for (const char* name : {"run-host-manager", "kiv-connect"}) {
      fs::copy_file(fs::path(KIV_RUN_HOST_MANAGER).parent_path() / name, t_ + "/src/scripts/" + name);
      fs::permissions(t_ + "/src/scripts/" + name, fs::perms(0755));
    }
    fs::copy_file(KIV_FAKE_LOGIN1, t_ + "/src/src/platform/console/testdata/fake_login1.py");
    fs::permissions(t_ + "/src/src/platform/console/testdata/fake_login1.py", fs::perms(0644));
    // The signalling service's lease key, whose public half the host manager was built with.
    auto seed = kiv::encoding::HexDecode(KIV_E2E_LEASE_SEED);
    ASSERT_TRUE(seed);
    Write(folder_ + "/signal/lease.seed", std::string(reinterpret_cast<const char*>(seed->data()), seed->size()),
          fs::perms(0600));
    for (const char* d : {"runtime", "cache", "data", "config"}) fs::create_directories(t_ + "/xdg/" + d);
    for (const std::string& p : {folder_, folder_ + "/signal", folder_ + "/signal/lease.seed", t_ + "/xdg",
                                 t_ + "/xdg/runtime", t_ + "/xdg/cache", t_ + "/xdg/data", t_ + "/xdg/config"}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
    }
    fs::permissions(folder_, fs::perms(0700));
    fs::permissions(folder_ + "/signal", fs::perms(0700));
    fs::permissions(t_ + "/xdg/runtime", fs::perms(0700));
    // The programs the build would make, where the user can read them.
    const std::pair<const char*, const char*> programs[] = {{KIV_E2E_LINK, "kiv-link"},
                                                            {KIV_SIGNAL_FIXTURE, "kiv-signal-fixture"},
                                                            {KIV_RDP_FIXTURE, "kiv-rdp-fixture"},
                                                            {KIV_CONNECT_PREVIEW_PROGRAM, "kiv-connect"}};
    for (const auto& [from, name] : programs) {
      fs::copy_file(from, t_ + "/prebuilt/" + name);
      fs::permissions(t_ + "/prebuilt/" + name, fs::perms(0755));
    }
    // The stand-in cmake: a configure writes the cache naming the tree, a build lays the
    // programs out where the script takes them, and the settings given are kept in settings.
    Write(t_ + "/bin/cmake",
          "#!/bin/bash\n"
          "build= source=\n"
          "while (($#)); do\n"
          "  case $1 in\n"
          "    -S) source=$2; shift ;;\n"
          "    -B|--build) build=$2; shift ;;\n"
          "    -D*) echo \"${1#-D}\" >>\"$build/settings\" ;;\n"
          "    --preset|--target|-j) shift ;;\n"
          "    -*) ;;\n"
          "    *) [[ -z $build ]] && build=$1 ;;\n"
          "  esac\n"
          "  shift\n"
          "done\n"
          "if [[ -n $source ]]; then mkdir -p \"$build\" && echo \"CMAKE_HOME_DIRECTORY:INTERNAL=$source\" "
          ">\"$build/CMakeCache.txt\"; exit 0; fi\n"
          // A build that takes a while, when the test asks for one.
          "[[ -e " + t_ + "/slow-build ]] && { echo '[1/2] Building CXX object stand-in.o'; sleep 60; }\n"
          "env >\"$build/environment\"\n"
          "p=" + t_ + "/prebuilt\n"
          "mkdir -p \"$build/src/cmd/kiv-link\" \"$build/src/p2p/signal\" \"$build/src/host/hostmanager\" "
          "\"$build/src/cmd/kiv-connect\"\n"
          "for f in cmd/kiv-link/kiv-link p2p/signal/kiv-signal-fixture host/hostmanager/kiv-rdp-fixture "
          "cmd/kiv-connect/kiv-connect; do\n"
          "  cmp -s \"$p/${f##*/}\" \"$build/src/$f\" || cp \"$p/${f##*/}\" \"$build/src/$f\" || exit 1\n"
          "done\n",
          fs::perms(0755));
  }

  void TearDown() override {
    if (script_ > 0 && ::waitpid(script_, nullptr, WNOHANG) == 0) {
      ::kill(-script_, SIGKILL);
      ::waitpid(script_, nullptr, 0);
    }
    // A run cut short leaves its helpers (each in a session of its own) in its console session's
    // cgroup: they end with it, and the groups the script made go.
    std::smatch m;
    const std::string text = log_.empty() ? "" : ReadFile(log_);
    if (std::regex_search(text, m, std::regex("\\(cgroup (/[^)]*/session-[0-9]+\\.scope)\\)"))) {
      const std::string scope = m[1];
      std::ofstream(scope + "/cgroup.kill") << "1";
      const fs::path slice = fs::path(scope).parent_path();
      for (int i = 0; i < 100 && ::rmdir(scope.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(50ms);
      ::rmdir(slice.c_str());
      ::rmdir(slice.parent_path().c_str());
    }
    if (t_.empty()) return;
    // Whatever of the folder's programs is left.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
      const pid_t pid = std::atoi(name.c_str());
      if (!ec && pid > 1 && pid != ::getpid() && exe.rfind(t_ + "/", 0) == 0) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(t_, ec);
  }

  // scripts/kiv-connect FOLDER as `sudo` runs it for the user, without a display of its own: in a
  // process group of its own, its output in log_.
  void StartScript() {
    log_ = t_ + "/script.log";
    // Emptied before the start, so that what an earlier run said is never read as this one's.
    std::ofstream(log_, std::ios::trunc).close();
    script_ = ::fork();
    ASSERT_GE(script_, 0);
    if (script_ == 0) {
      ::setsid();
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      const std::string path = "PATH=" + t_ + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
      const std::string script = t_ + "/src/scripts/kiv-connect";
      // The user's home (/nonexistent) is no folder: the window's web engine keeps its files in
      // the test's (what sudo passes on reaches the run).
      const std::string xdg = t_ + "/xdg";
      std::vector<std::string> env = {path, "HOME=/root", "SUDO_UID=65534", "SUDO_GID=65534", "SUDO_USER=nobody",
                                      "JOBS=1", "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + xdg + "/runtime",
                                      "XDG_CACHE_HOME=" + xdg + "/cache", "XDG_DATA_HOME=" + xdg + "/data",
                                      "XDG_CONFIG_HOME=" + xdg + "/config", "NO_AT_BRIDGE=1",
                                      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "GDK_BACKEND=x11"};
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str()),
                      const_cast<char*>(folder_.c_str()), nullptr};
      ::execve("/bin/bash", argv, envp.data());
      ::_exit(127);
    }
  }

  // Starts the script and waits (at most 120 s) until it says the host manager runs, or ends.
  void StartScriptUntilItRuns() {
    ASSERT_NO_FATAL_FAILURE(StartScript());
    ASSERT_TRUE(Eventually([&] { return ReadFile(log_).find("Ctrl-C stops it") != std::string::npos ||
                                        ::waitpid(script_, nullptr, WNOHANG) != 0; },
                           120s))
        << ReadFile(log_);
  }

  std::string t_, folder_, log_;
  pid_t script_ = -1;
};

TEST_F(KivConnectRoadE2E, StartPairConnectAndTheViewerShowsTheHostsDisplay) {
  ASSERT_NO_FATAL_FAILURE(StartScriptUntilItRuns());
  const auto said = [&] { return ReadFile(log_); };
  ASSERT_NE(said().find("Ctrl-C stops it"), std::string::npos) << said();
  EXPECT_NE(said().find("no login manager on this machine: the run is console session"), std::string::npos) << said();
  EXPECT_NE(said().find("the console is the login manager stand-in's"), std::string::npos) << said();
  // The build named the signalling service the script started, as the host manager's was built.
  const std::string settings = ReadFile(folder_ + "/build/settings");
  EXPECT_NE(settings.find("KIV_CONNECT_SIGNAL_HOST=127.0.0.1\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find(std::string("KIV_CONNECT_LEASE_KEY=") + KIV_E2E_LEASE_KEY + "\n"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find(std::string("KIV_CONNECT_LEASE_ISSUER=") + KIV_E2E_LEASE_ISSUER + "\n"), std::string::npos)
      << settings;
  // The run's Remote Desktop credential is the user's alone, outside the package.
  struct stat sam {};
  ASSERT_EQ(::stat((folder_ + "/rdp/shadow.sam").c_str(), &sam), 0);
  EXPECT_EQ(sam.st_mode & 0777, 0600u);
  EXPECT_EQ(sam.st_uid, kUser);

  std::smatch m;
  const RunDisplay run = RunDisplayIn(said());
  ASSERT_FALSE(run.display.empty()) << said();
  const std::string host_display = run.display;
  // The run's display takes only clients with its cookie, whose file is the run's user's alone:
  // another user of the machine can neither read its screen nor type into its window.
  EXPECT_TRUE(Reaches(host_display, run.xauthority)) << said();
  EXPECT_FALSE(Reaches(host_display, "/dev/null")) << "the run's display takes a client without its cookie";
  struct stat cookie {};
  ASSERT_EQ(::stat(run.xauthority.c_str(), &cookie), 0) << run.xauthority;
  EXPECT_EQ(cookie.st_mode & 0777, 0600u);
  EXPECT_EQ(cookie.st_uid, kUser);
  EXPECT_EQ(run.xauthority, folder_ + "/xauthority");
  HostPage page(run);
  std::string window;
  ASSERT_TRUE(Eventually([&] { return !(window = page.Window()).empty(); }, 60s)) << said();

  // Start, and the code the page shows.
  std::string seen;
  ASSERT_TRUE(page.Start(window, seen)) << "the Remote Desktop's readiness check did not pass; the page says:\n"
                                        << seen << "\nthe script said:\n" << said();
  std::vector<std::string> codes;
  ASSERT_TRUE(Eventually([&] { return !(codes = PairingCodes(seen = page.Text(window))).empty(); }, 90s))
      << "the page shows no pairing code:\n" << seen << "\nthe script said:\n" << said();
  ASSERT_EQ(codes.size(), 1u) << seen;

  // kiv-link-client pairs with the code, as a device of its own.
  const std::vector<std::string> client = {"env", "-u", "SSL_CERT_FILE", "HOME=" + t_ + "/client",
                                           "KIV_PLATFORM_ROOT=" + t_ + "/client/root", KIV_LINK_CLIENT,
                                           "--folder", folder_, "--data", t_ + "/client/data"};
  std::vector<std::string> pair_argv = client;
  pair_argv.insert(pair_argv.end(), {"pair", codes.front(), "--label", "road-e2e-device"});
  auto pair = std::make_unique<kiv::p2p::outbound::testing::Process>(pair_argv);
  // The host manager asks its user to allow the device: Yes.
  std::string question;
  ASSERT_TRUE(Eventually([&] { return !(question = page.Question()).empty(); }, 60s))
      << pair->Output() << "\nthe page says:\n" << page.Text(window) << "\nthe script said:\n" << said();
  // The question is drawn where its user looks: its text and buttons on the display's screen, as
  // the Remote Desktop's server reads it, and in a screenshot of the display (xwd -root).
  std::string on_screen, in_screenshot;
  EXPECT_TRUE(Eventually(
      [&] {
        const WithXauthority cookie_shown(run.xauthority);
        on_screen = Undrawn(CaptureScreenUnder(host_display, question));
        in_screenshot = Undrawn(ScreenshotUnder(host_display, question));
        return on_screen.empty() && in_screenshot.empty();
      },
      15s))
      << "the question on the screen: " << (on_screen.empty() ? "drawn" : on_screen)
      << "; in xwd -root: " << (in_screenshot.empty() ? "drawn" : in_screenshot);
  page.AnswerYes(question);
  ASSERT_TRUE(pair->WaitForOutput("paired with", 30'000))
      << pair->Output() << "\nthe page says:\n" << page.Text(window) << "\nthe script said:\n" << said();
  const std::string paired = pair->Output();
  ASSERT_TRUE(std::regex_search(paired, m, std::regex("paired with (.+): ([0-9a-f-]{36}) \\(targets rdp\\)")))
      << paired;
  const std::string ref = m[2];
  pair.reset();
  // The host manager's window says the device is paired, its code gone.
  EXPECT_TRUE(Eventually(
      [&] {
        seen = page.Text(window);
        return seen.find("Ready for your paired device.") != std::string::npos && PairingCodes(seen).empty();
      },
      30s))
      << seen;

  // The window's "certificate" fact is the certificate the run's Remote Desktop presents.
  std::string fingerprint = Output("openssl x509 -noout -fingerprint -sha256 -in " + folder_ +
                                   "/rdp/config/freerdp/shadow/shadow.crt");
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
  std::string lower = fingerprint;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(seen.find("Compare the certificate on your device " + lower), std::string::npos) << lower << "\n" << seen;

  // connect to its rdp target: the loopback port it prints carries xfreerdp to the computer's
  // Remote Desktop, a real RDP server on the host's display, with the run's credential.
  std::vector<std::string> connect_argv = client;
  connect_argv.insert(connect_argv.end(), {"connect", ref, "--target", "rdp"});
  kiv::p2p::outbound::testing::Process connect(connect_argv);
  ASSERT_TRUE(connect.WaitForOutput("until Ctrl-C", 60'000)) << connect.Output();
  const std::string connected = connect.Output();
  ASSERT_TRUE(std::regex_search(connected, m, std::regex("(^|\n)127\\.0\\.0\\.1:([0-9]+)\n"))) << connected;
  const std::string port = m[2];
  // The viewer command connect names is the one the run printed, at this port: it pins the
  // certificate the window shows.
  const std::string run_said = said();
  ASSERT_TRUE(std::regex_search(run_said, m, std::regex("its viewer, at the port kiv-link-client connect prints: "
                                                        "(xfreerdp /v:127\\.0\\.0\\.1:)PORT( [^\n]*)")))
      << run_said;
  const std::string viewer_command = std::string(m[1]) + port + std::string(m[2]);
  EXPECT_NE(viewer_command.find(" /sec:nla /cert:fingerprint:sha256:" + lower + " "), std::string::npos)
      << viewer_command;
  EXPECT_NE(connected.find("(for example: " + viewer_command + ")"), std::string::npos) << connected;
  kiv::platform::desktop::testing::Xvfb viewer_display({.width = 1600, .height = 1000});
  ASSERT_TRUE(viewer_display.ok()) << viewer_display.failure();
  std::string password = ReadFile(folder_ + "/rdp/password");
  while (!password.empty() && password.back() == '\n') password.pop_back();
  kiv::p2p::outbound::testing::Process viewer(std::vector<std::string>{
      "env", "DISPLAY=" + viewer_display.display(), "HOME=" + t_ + "/viewer", "XDG_CONFIG_HOME=" + t_ + "/viewer",
      "xfreerdp", "/v:127.0.0.1:" + port, "/sec:nla", "/u:kivrdp", "/p:" + password,
      "/cert:fingerprint:sha256:" + fingerprint, "/bpp:32", "-grab-keyboard"});
  ASSERT_TRUE(viewer.started());

  // Colours painted on the host's screen (its root, around the host manager's window) are what
  // the viewer's window shows: each one in a good part of it, the one before gone.
  const auto shown = [&](uint32_t colour, size_t& count) {
    const auto image = kiv::cmd::testing::CaptureWindow(viewer_display.display(),
                                                        kiv::host::shadow::testing::ClientWindow(viewer_display.display()));
    count = static_cast<size_t>(std::count(image.pixels.begin(), image.pixels.end(), colour));
    return image.error.empty() && count > image.pixels.size() / 4;
  };
  for (const uint32_t colour : {0x12ab34u, 0xab1234u}) {
    char name[16];
    std::snprintf(name, sizeof name, "#%06x", colour);
    size_t count = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          (void)Output("DISPLAY=" + host_display + " XAUTHORITY='" + run.xauthority + "' xsetroot -solid '" + name +
                       "' 2>&1");
          return shown(colour, count);
        },
        30s))
        << name << " shows in " << count << " pixels of the viewer's window\n"
        << viewer.Output() << "\n" << connect.Output() << "\nthe script said:\n" << said();
  }

  // Ctrl-C ends the run: everything it started stops, its session with it. The viewer is still
  // connected: the device hears the end at once (the host's link closes its session on the way
  // out), not once its transport gives up on a silent peer (about 15 s, as after a kill).
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(-script_, SIGINT), 0);
  EXPECT_TRUE(connect.WaitForOutput("kiv-link-client: the session to ", 30'000)) << connect.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s) << connect.Output();
  EXPECT_NE(connect.Output().find(" ended after "), std::string::npos) << connect.Output();
  ::kill(viewer.pid(), SIGKILL);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(script_, &status, WNOHANG) == script_; }, 30s)) << said();
  script_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << said();
  EXPECT_NE(said().find("stopped; nothing of"), std::string::npos) << said();
  EXPECT_FALSE(fs::exists(folder_ + "/rdp/password"));
  EXPECT_FALSE(fs::exists(run.xauthority)) << "the run's cookie outlived it";
  const std::string stopped = said();
  if (std::regex_search(stopped, m, std::regex("\\(cgroup (/[^)]*/session-[0-9]+\\.scope)\\)"))) {
    EXPECT_FALSE(fs::exists(std::string(m[1]))) << "the run's console session outlived it";
  }
}

// The host manager's user answers No to the device's approval: the question goes, and the page is
// back to what it offers after a pairing that did not complete (its text and New code), not in
// the document error. What a client reads names the state folder of the link the host manager
// serves, and the run says how to read it.
TEST_F(KivConnectRoadE2E, ADeclinedDeviceLeavesThePageSayingThePairingDidNotComplete) {
  ASSERT_NO_FATAL_FAILURE(StartScriptUntilItRuns());
  const auto said = [&] { return ReadFile(log_); };
  std::smatch m;
  std::string text = said();
  const RunDisplay run = RunDisplayIn(text);
  ASSERT_FALSE(run.display.empty()) << text;
  HostPage page(run);
  std::string window, seen;
  ASSERT_TRUE(Eventually([&] { return !(window = page.Window()).empty(); }, 60s)) << said();
  ASSERT_TRUE(page.Start(window, seen)) << seen << "\nthe script said:\n" << said();
  std::vector<std::string> codes;
  ASSERT_TRUE(Eventually([&] { return !(codes = PairingCodes(seen = page.Text(window))).empty(); }, 90s)) << seen;
  // The link's state folder, as link/ruzozar.json names it and the run says to read it with
  // kiv-host-status: the one whose configuration the host manager gave its connector.
  const std::string config = ReadFile(folder_ + "/link/ruzozar.json");
  ASSERT_TRUE(std::regex_search(config, m, std::regex("\"stateDir\":\"([^\"]+)\""))) << config;
  const std::string state = m[1];
  EXPECT_NE(said().find("kiv-host-status --state " + state + "\n"), std::string::npos) << said();
  const std::string connector = ReadFile(state + "/native-rdp-config.json");
  EXPECT_NE(connector.find("\"stateDir\":\"" + state + "\""), std::string::npos) << state << "\n" << connector;

  const std::vector<std::string> pair_argv = {"env", "-u", "SSL_CERT_FILE", "HOME=" + t_ + "/client",
                                              "KIV_PLATFORM_ROOT=" + t_ + "/client/root", KIV_LINK_CLIENT,
                                              "--folder", folder_, "--data", t_ + "/client/data",
                                              "pair", codes.front(), "--label", "road-e2e-device"};
  {
    kiv::p2p::outbound::testing::Process pair(pair_argv);
    std::string question;
    ASSERT_TRUE(Eventually([&] { return !(question = page.Question()).empty(); }, 60s))
        << pair.Output() << "\nthe page says:\n" << page.Text(window) << "\nthe script said:\n" << said();
    page.AnswerNo(question);
    EXPECT_TRUE(Eventually(
        [&] {
          seen = page.Text(window);
          return page.Question().empty() && seen.find("Pairing did not complete.") != std::string::npos &&
                 seen.find("New code") != std::string::npos;
        },
        30s))
        << "the question: " << page.Question() << "\nthe page says:\n" << seen << "\n" << pair.Output();
    EXPECT_EQ(seen.find("could not be verified"), std::string::npos) << seen;
    EXPECT_TRUE(PairingCodes(seen).empty()) << seen;
  }

  ASSERT_EQ(::kill(-script_, SIGINT), 0);
  int status = -1;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(script_, &status, WNOHANG) == script_; }, 30s)) << said();
  script_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << said();
}

// The processes in a cgroup.
std::vector<pid_t> CgroupProcesses(const std::string& cgroup) {
  std::vector<pid_t> out;
  std::istringstream in(ReadFile(cgroup + "/cgroup.procs"));
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Alive: the process exists and is not a zombie.
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processes of a process group that still run (not zombies), as "pid state command".
std::vector<std::string> RunningInGroup(pid_t group) {
  std::vector<std::string> out;
  for (const ProcessEntry& process : GroupProcesses(group)) {
    if (process.state != 'Z') out.push_back(ProcessLine(process));
  }
  return out;
}

// Whether a listener may take 127.0.0.1:port.
bool PortFree(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return free;
}

// Ctrl-C at each phase the run prints (its line seen, SIGINT to the terminal's process group, once
// or twice): the run ends at once with exit code 130, nothing it started still runs (its process
// group, its console session's cgroup, the programs of the folder), nothing it made for the run
// is left (the Remote Desktop's password and SAM file, the console session's cgroup, its Xvfb's
// display lock), its ports are free, and the next run, started right after, reaches its own phase.
TEST_F(KivConnectRoadE2E, CtrlCAtEachPhaseStopsEverythingAndTheNextRunStarts) {
  struct Phase {
    const char* name;
    const char* line;  // what the run prints as it enters the phase
    bool slow_build;   // the build takes a while
    bool window;       // the host manager's window is up first
    int presses;
    bool reported = true;  // the run says it stopped (not before it has started anything)
  };
  const Phase phases[] = {
      {"the console session made", "no login manager on this machine: the run is console session", false, false, 1,
       false},
      {"the build", "[1/2] Building CXX object stand-in.o", true, false, 1},
      {"the signalling service started", "run-host-manager: signalling service at ", false, false, 1},
      {"the program folder laid out", "run-host-manager: program folder ", false, false, 1},
      {"the login manager stand-in started", "the console is the login manager stand-in's", false, false, 1},
      {"the display started", "run-host-manager: the window is on Xvfb ", false, false, 1},
      {"the Remote Desktop started", "run-host-manager: Remote Desktop (freerdp-shadow-cli) at ", false, false, 1},
      {"the host manager starting", "run-host-manager: starting ", false, false, 1},
      {"serving, Ctrl-C twice", "run-host-manager: Ctrl-C stops it", false, true, 2},
      {"serving", "run-host-manager: Ctrl-C stops it", false, true, 1},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    if (phase.slow_build) {
      Write(t_ + "/slow-build", "", fs::perms(0644));
    } else {
      fs::remove(t_ + "/slow-build");
    }
    ASSERT_NO_FATAL_FAILURE(StartScript());
    const auto said = [&] { return ReadFile(log_); };
    ASSERT_TRUE(Eventually([&] { return said().find(phase.line) != std::string::npos ||
                                        ::waitpid(script_, nullptr, WNOHANG) != 0; },
                           120s))
        << said();
    ASSERT_NE(said().find(phase.line), std::string::npos) << "the run did not reach the phase:\n" << said();
    std::smatch m;
    std::string text = said();
    const RunDisplay run = RunDisplayIn(text);
    const std::string display = run.display.empty() ? "" : run.display.substr(1);
    if (phase.window) {
      ASSERT_TRUE(Eventually([&] { return !HostPage(run).Window().empty(); }, 60s)) << said();
    }
    std::string scope;
    std::vector<pid_t> started;
    if (std::regex_search(text, m, std::regex("\\(cgroup (/[^)]*/session-[0-9]+\\.scope)\\)"))) {
      scope = m[1];
      started = CgroupProcesses(scope);
    }

    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(-script_, SIGINT), 0) << "the run ended before Ctrl-C:\n" << said();
    if (phase.presses == 2) {
      std::this_thread::sleep_for(50ms);
      (void)::kill(-script_, SIGINT);
    }
    int status = 0;
    const bool ended = Eventually([&] { return ::waitpid(script_, &status, WNOHANG) == script_; }, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    ASSERT_TRUE(ended) << "the run did not end within 30 s of Ctrl-C\n" << said();
    const pid_t group = script_;
    script_ = -1;
    text = said();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << text;
    EXPECT_LT(took, 5s) << "Ctrl-C took " << took.count() << " ms\n" << text;
    if (phase.reported) {
      EXPECT_NE(text.find("stopped; nothing of"), std::string::npos) << text;
    }

    // Nothing it started runs: its process group, what was in its console session, the folder's
    // programs; the session itself is gone.
    std::vector<std::string> in_group;
    (void)Eventually([&] { return (in_group = RunningInGroup(group)).empty(); }, 5s);
    for (const std::string& process : in_group) ADD_FAILURE() << "still runs in the run's group: " << process;
    for (pid_t pid : started) {
      EXPECT_FALSE(Alive(pid)) << pid << " " << ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    }
    if (!scope.empty()) {
      EXPECT_FALSE(fs::exists(scope)) << "the run's console session outlived it";
    }
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
      EXPECT_FALSE(!ec && exe.rfind(folder_ + "/", 0) == 0) << exe << " still runs";
    }
    // Nothing it made for the run stays.
    EXPECT_FALSE(fs::exists(folder_ + "/rdp/password"));
    EXPECT_FALSE(fs::exists(folder_ + "/rdp/shadow.sam"));
    if (!display.empty()) {
      EXPECT_FALSE(fs::exists("/tmp/.X" + display + "-lock")) << "the run's Xvfb left its lock";
      EXPECT_FALSE(fs::exists(run.xauthority)) << "the run's cookie outlived it";
    }
    EXPECT_TRUE(PortFree(443)) << "the signalling service's port is still taken";
    EXPECT_TRUE(PortFree(3389)) << "the Remote Desktop's port is still taken";
  }
}

// The README's command as a user who is not root types it on a terminal: scripts/kiv-connect
// starts itself through sudo (real sudo, the machine's policy: a terminal of its own for the
// command), which the user may use without a password (a user made for the test). What the run
// needs of the user's environment crosses sudo (the display, XAUTHORITY, JOBS, and PATH, which
// finds the stand-in build for the run as it does for the user) and nothing else does (a variable
// of the user's own); the run is that user's, and Ctrl-C typed on the terminal ends it with 130.
class KivConnectThroughSudo : public KivConnectRoadE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KivConnectRoadE2E::SetUp());
    ASSERT_EQ(::access("/usr/bin/sudo", X_OK), 0) << "sudo is not installed (scripts/install-deps installs it)";
    user_ = "kivsudo" + std::to_string(::getpid() % 100000);
    home_ = t_ + "/home";
    ASSERT_EQ(std::system(("useradd --no-create-home --home-dir " + home_ + " --shell /bin/bash --user-group " + user_)
                              .c_str()),
              0);
    made_user_ = true;
    const passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    sudoers_ = "/etc/sudoers.d/kiv-road-e2e-" + user_;
    Write(sudoers_, user_ + " ALL=(root) NOPASSWD: ALL\n", fs::perms(0440));
    ASSERT_EQ(std::system(("visudo -cqf " + sudoers_).c_str()), 0);
    fs::create_directories(home_);
    // The user's own: the run's folder, the home, and the stand-in build's programs.
    ASSERT_EQ(std::system(("chown -R " + std::to_string(uid_) + ":" + std::to_string(gid_) + " " + folder_ + " " +
                           home_ + " " + t_ + "/xdg")
                              .c_str()),
              0);
  }
  void TearDown() override {
    KivConnectRoadE2E::TearDown();
    if (!sudoers_.empty()) ::unlink(sudoers_.c_str());
    if (made_user_) (void)std::system(("userdel " + user_ + " 2>/dev/null").c_str());
  }

  std::string user_, home_, sudoers_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_user_ = false;
};

TEST_F(KivConnectThroughSudo, TheRunCarriesWhatItNeedsOfTheUsersEnvironmentAndNothingElse) {
  kiv::platform::desktop::testing::Xvfb user_display;
  ASSERT_TRUE(user_display.ok()) << user_display.failure();
  const std::string xauthority = home_ + "/.Xauthority";
  Write(xauthority, "", fs::perms(0600));
  ASSERT_EQ(::chown(xauthority.c_str(), uid_, gid_), 0);
  log_ = t_ + "/script.log";
  int master = -1;
  script_ = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(script_, 0);
  if (script_ == 0) {
    if (::initgroups(user_.c_str(), gid_) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
    const std::string script = t_ + "/src/scripts/kiv-connect";
    std::vector<std::string> env = {"PATH=" + t_ + "/bin:/usr/bin:/bin", "HOME=" + home_, "USER=" + user_,
                                    "LOGNAME=" + user_, "TERM=xterm", "LANG=C.UTF-8", "JOBS=2",
                                    "DISPLAY=" + user_display.display(), "XAUTHORITY=" + xauthority,
                                    "KIV_ROAD_UNASKED=the user's own"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(folder_.c_str()), nullptr};
    ::chdir(home_.c_str());
    ::execve("/bin/bash", argv, envp.data());
    ::_exit(127);
  }
  // What the terminal shows, kept in log_ as it comes.
  std::ofstream shown(log_, std::ios::binary | std::ios::trunc);
  std::string text;
  const auto read_terminal = [&] {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      shown.write(buffer, n);
      shown.flush();
    }
    return text;
  };
  ASSERT_TRUE(Eventually([&] { return read_terminal().find("Ctrl-C stops it") != std::string::npos ||
                                      ::waitpid(script_, nullptr, WNOHANG) != 0; },
                         120s))
      << text;
  ASSERT_NE(text.find("Ctrl-C stops it"), std::string::npos) << text;
  EXPECT_NE(text.find("starting it through sudo, which runs it as you again"), std::string::npos) << text;
  EXPECT_NE(text.find("running as " + user_ + " (uid " + std::to_string(uid_) + "), who ran sudo"), std::string::npos)
      << text;
  EXPECT_NE(text.find("using your display " + user_display.display()), std::string::npos) << text;
  // The run's environment, as its build saw it.
  std::istringstream lines(ReadFile(folder_ + "/build/environment"));
  std::vector<std::string> environment;
  for (std::string line; std::getline(lines, line);) environment.push_back(line);
  const auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  for (const std::string& want : {"DISPLAY=" + user_display.display(), "XAUTHORITY=" + xauthority,
                                  std::string("JOBS=2"), "PATH=" + t_ + "/bin:/usr/bin:/bin", "HOME=" + home_,
                                  "USER=" + user_, "LOGNAME=" + user_}) {
    EXPECT_TRUE(has(want)) << want << " did not reach the run";
  }
  for (const std::string& entry : environment) {
    EXPECT_EQ(entry.rfind("KIV_ROAD_UNASKED=", 0), std::string::npos) << entry << " crossed sudo";
    EXPECT_EQ(entry.rfind("SUDO_", 0), std::string::npos) << entry << " reached the run";
    EXPECT_EQ(entry.rfind("KIV_RUN_HOST_MANAGER_PATH=", 0), std::string::npos) << entry << " reached the run";
  }
  struct stat sam {};
  ASSERT_EQ(::stat((folder_ + "/rdp/shadow.sam").c_str(), &sam), 0);
  EXPECT_EQ(sam.st_uid, uid_);

  // Ctrl-C typed on the terminal.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { read_terminal(); return ::waitpid(script_, &status, WNOHANG) == script_; }, 30s))
      << text;
  script_ = -1;
  read_terminal();
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << text;
  EXPECT_NE(text.find("stopped; nothing of"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(folder_ + "/rdp/password"));
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\\(cgroup (/[^)]*/session-[0-9]+\\.scope)\\)"))) {
    EXPECT_FALSE(fs::exists(std::string(m[1]))) << "the run's console session outlived it";
  } else {
    ADD_FAILURE() << "the run named no console session:\n" << text;
  }
}

}  // namespace
