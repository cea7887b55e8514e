// kiv-connect in the preview setting as a user starts it: the program built as a development
// package (its package token and payload manifest name kiv-link as the package's kiv-ruri.exe),
// laid out in a folder of its own beside that kiv-ruri.exe, started as a non-root user (uid
// 65534, dropped by setpriv) on an Xvfb and openbox of this binary, with a platform root of the
// test's. The first start stages itself and its payload into the user's package and hands the
// start to that protected copy, which shows the window "KIV Host — Beta"; SIGTERM ends it with
// nothing of the folder left running; a second start hands off to the staged package again; a
// staged payload file that no longer matches the manifest stops the start before any window; and
// root, which stands for LocalSystem here, is refused. Sharing for real: in a network namespace of
// its own, with the signalling service the program was built to name (on 127.0.0.1:443), the
// computer's Remote Desktop ready and the user at the unlocked console, the page's Start runs
// kiv-link as the connector child in its job with the two preview pipes; it registers its pairing
// window with the service and the page shows the code of that window.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "cmd/common/pairing_code_testing.h"
#include "cmd/kiv-connect/process_testing.h"
#include "host/hostmanager/rdp.h"
#include "p2p/signal/fixture_testing.h"
#include "platform/console/console.h"
#include "platform/console/console_session_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/netns/netns_testing.h"
#include "platform/registry/registry.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"
#include "shell/webview/display_testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] auto* const kDisplay =
    ::testing::AddGlobalTestEnvironment(new kiv::shell::webview::TestDisplayEnvironment);

constexpr uid_t kUser = 65534;  // an account of the machine's that runs nothing here
// The breadcrumb of a host manager start that failed.
constexpr const char* kFailedStart = "step=final-error-exit";

using kiv::cmd::kivconnect::testing::Exited;
using kiv::cmd::kivconnect::testing::ReadFile;
using kiv::cmd::kivconnect::testing::Shell;
using kiv::cmd::testing::PairingCodePattern;
using kiv::cmd::testing::PairingCodes;
using kiv::platform::testing::EnterOwnNetworkNamespace;

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A process's executable ("" once it is gone), and whether it is a zombie.
std::string Image(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.string();
}
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}
// The value of a line of the process's status file, "" without one.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A listener on 127.0.0.1:port that takes connections and leaves them; -1 on failure.
int ListenOnLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The rendezvous of the first pairing window registered with the service, "" when none was
// within `limit`.
std::string RegisteredRendezvous(kiv::p2p::signal::fixture::Service& service, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto session = service.NextSession(left);
    if (!session) return "";
    while (auto message = session->Next(std::chrono::seconds(10))) {
      if (message->find("\"register-pairing-window\"") == std::string::npos) continue;
      const std::string key = "\"rendezvous\":\"";
      const size_t at = message->find(key);
      if (at == std::string::npos) return "";
      const size_t close = message->find('"', at + key.size());
      return close == std::string::npos ? "" : message->substr(at + key.size(), close - at - key.size());
    }
  }
  return "";
}

// The text with every pairing code in it masked, for a failure's message.
std::string Masked(const std::string& text) { return std::regex_replace(text, PairingCodePattern(), "<code>"); }

// The regular files below `folder` (the folders named `skip` left out) that hold `secret`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& secret, const std::string& skip) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && ReadFile(it->path()).find(secret) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

class PreviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kiv-preview-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    program_ = folder_ + "/program";
    root_ = folder_ + "/root";
    home_ = root_ + "/nonexistent";  // the user's profile folder under the platform root
    runtime_ = root_ + "/run/user/" + std::to_string(kUser);
    fs::create_directories(program_);
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::copy_file(KIV_CONNECT_PREVIEW_PROGRAM, program_ + "/KIVHostPreview.exe");
    fs::copy_file(KIV_E2E_LINK, program_ + "/kiv-ruri.exe");
    for (const std::string& p :
         {program_, program_ + "/KIVHostPreview.exe", program_ + "/kiv-ruri.exe", home_, runtime_}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0) << p;
    }
  }

  void TearDown() override {
    for (pid_t p : Running()) ::kill(p, SIGKILL);
    (void)Eventually([&] { return Running().empty(); }, std::chrono::seconds(10));
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts `program` as `uid` (through setpriv when not root) with the user's environment and
  // extra_env_, inside the console session's scope once scope_procs_ names its cgroup.procs file;
  // its output (both streams) to `out`.
  pid_t Start(const std::string& program, uid_t uid, const std::string& out) {
    std::vector<std::string> argv;
    if (uid != 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
              "--"};
    }
    argv.push_back(program);
    if (!scope_procs_.empty()) {
      std::string line = "echo 0 >'" + scope_procs_ + "' && exec";
      for (const std::string& a : argv) line += " '" + a + "'";
      argv = {"/bin/sh", "-c", line};
    }
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"KIV_PLATFORM_ROOT=" + root_,
                                    "PATH=/usr/bin:/bin",
                                    std::string("DISPLAY=") + (display ? display : ""),
                                    "HOME=" + (uid == 0 ? root_ + "/root" : home_),
                                    "XDG_RUNTIME_DIR=" + runtime_,
                                    "NO_AT_BRIDGE=1",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "GDK_BACKEND=x11"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return kiv::cmd::kivconnect::testing::Spawn(std::move(argv), std::move(env), out, /*append=*/true);
  }

  // The live processes whose program is in the test's folder.
  std::vector<pid_t> Running() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::string exe = Image(pid);
      if (const size_t d = exe.find(" (deleted)"); d != std::string::npos) exe.resize(d);
      if (exe.rfind(folder_ + "/", 0) == 0 && Alive(pid)) out.push_back(pid);
    }
    return out;
  }

  // The staged package's copy of the program ("" while there is none).
  std::string Staged() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.filename() == "KIVHostPreview.exe" && p.parent_path().parent_path().filename() == "bin") return p.string();
    }
    return "";
  }

  // The running protected copy: a live process whose program is the staged one; 0 without.
  pid_t Protected() const {
    const std::string staged = Staged();
    if (staged.empty()) return 0;
    for (pid_t p : Running()) {
      if (Image(p) == staged) return p;
    }
    return 0;
  }

  // The program's visible windows (its class is its file's name): each one's id, name, owner's
  // pid (_NET_WM_PID) and whether it is a dialog (an alert).
  struct Window {
    std::string id, name;
    pid_t pid = 0;
    bool dialog = false;
  };
  static std::vector<Window> Windows() {
    std::vector<Window> out;
    std::istringstream in(Shell("xdotool search --onlyvisible --class '^KIVHostPreview' 2>/dev/null"));
    for (std::string id; std::getline(in, id);) {
      Window w;
      w.id = id;
      w.name = Shell("xdotool getwindowname " + id + " 2>/dev/null");
      if (!w.name.empty() && w.name.back() == '\n') w.name.pop_back();
      const std::string pid = Shell("xdotool getwindowpid " + id + " 2>/dev/null");
      if (!pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0]))) w.pid = std::stoi(pid);
      w.dialog = Shell("xprop -id " + id + " _NET_WM_WINDOW_TYPE 2>/dev/null").find("_NET_WM_WINDOW_TYPE_DIALOG") !=
                 std::string::npos;
      out.push_back(w);
    }
    return out;
  }

  // The pid that owns the host manager's window, 0 while there is none. The window opens as
  // "KIV Host — Beta" and the page then names it after the state ("KIV Host — Sharing off. ...");
  // an alert has the window's first title too, but is a dialog.
  static pid_t WindowOwner() {
    for (const Window& w : Windows()) {
      if (!w.dialog && w.name.rfind("KIV Host — ", 0) == 0) return w.pid;
    }
    return 0;
  }

  // A start that must be refused, until it ends (60 s at most, then it is killed): its exit
  // status, whether it showed an alert (a window of its own, which the test answers with Return)
  // and whether it showed the host manager's window.
  struct Refusal {
    int status = -1;
    bool alerted = false;
    bool shown = false;
  };
  static Refusal Refused(pid_t started) {
    Refusal r;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(started, &st, WNOHANG) == started) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
      }
      r.shown = r.shown || WindowOwner() == started;
      for (const Window& w : Windows()) {
        if (w.pid != started || !w.dialog) continue;
        r.alerted = true;
        (void)Shell("xdotool windowactivate --sync " + w.id + " key Return 2>/dev/null");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    r.status = Exited(started, std::chrono::seconds(1));
    return r;
  }

  // A start of `program` as the user that hands off to the protected copy: the first process ends
  // 0, and the copy (the user's, the staged program) shows the window; the copy's pid, 0 on failure.
  pid_t StartHandedOff(const std::string& program, const std::string& out) {
    const pid_t first = Start(program, kUser, out);
    if (first <= 0) return 0;
    EXPECT_EQ(Exited(first, std::chrono::seconds(60)), 0) << ReadFile(out);
    pid_t copy = 0;
    EXPECT_TRUE(Eventually([&] { return (copy = Protected()) != 0; }, std::chrono::seconds(30)))
        << "no protected copy runs: " << ReadFile(out);
    if (copy == 0) return 0;
    std::istringstream uids(StatusLine(copy, "Uid"));
    uid_t real = 0, effective = 0;
    uids >> real >> effective;
    EXPECT_EQ(real, kUser);
    EXPECT_EQ(effective, kUser);
    pid_t owner = 0;
    EXPECT_TRUE(Eventually([&] { return (owner = WindowOwner()) != 0; }, std::chrono::seconds(90)))
        << "no window \"KIV Host — Beta\": " << ReadFile(out);
    EXPECT_EQ(owner, copy) << "the window is not the protected copy's";
    return copy;
  }

  // SIGTERM to the protected copy: it ends, its window goes and nothing of the folder runs.
  void StopCopy(pid_t copy, const std::string& out) {
    ASSERT_EQ(::kill(copy, SIGTERM), 0);
    EXPECT_TRUE(Eventually([&] { return !Alive(copy); }, std::chrono::seconds(20))) << ReadFile(out);
    EXPECT_TRUE(Eventually([&] { return Running().empty(); }, std::chrono::seconds(10)))
        << Running().size() << " processes of the folder still run";
    EXPECT_TRUE(Eventually([&] { return WindowOwner() == 0; }, std::chrono::seconds(10)));
  }

  // The host manager's window, "" while there is none.
  static std::string ManagerWindowId() {
    for (const Window& w : Windows()) {
      if (!w.dialog && w.name.rfind("KIV Host — ", 0) == 0) return w.id;
    }
    return "";
  }

  // The page's text as its user copies it: the window focused, the whole document selected and
  // copied, and the clipboard read back.
  static std::string PageText(const std::string& window) {
    (void)Shell("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool key --clearmodifiers ctrl+a ctrl+c 2>/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Shell("timeout 5 xclip -o -selection clipboard 2>/dev/null");
  }

  // A click on the page's heading, which is no control: the window has the focus, and the next
  // Tab goes to the page's first control ("About KIV Host").
  static void FromTheHeading(const std::string& window) {
    (void)Shell("xdotool windowactivate --sync " + window + " mousemove --window " + window +
                " 100 30 click 1 2>/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  static void Keys(const std::string& keys) {
    (void)Shell("xdotool key --clearmodifiers --delay 100 " + keys + " 2>/dev/null");
  }

  // The user chooses the computer's Remote Desktop and starts sharing, from the keyboard as the
  // page's controls come in order; false when Start never became selectable.
  static bool DriveStart(const std::string& window) {
    // Tab 1 "About KIV Host", Tab 2 the desktop choices (the first); Down chooses "Connect
    // through Windows RDP", whose readiness check runs.
    FromTheHeading(window);
    Keys("Tab Tab Down");
    // Start can be selected once the check has passed: the page then gives no reason.
    const bool ready = Eventually(
        [&] {
          const std::string text = PageText(window);
          return text.find("Connect through Windows RDP") != std::string::npos &&
                 text.find("Choose a desktop above") == std::string::npos &&
                 text.find("has not passed its readiness check") == std::string::npos;
        },
        std::chrono::seconds(30));
    if (!ready) return false;
    // Then 3 "Open Windows Remote Desktop settings", 4 the device management box, 5 "Manage
    // paired devices", 6 the sign-in box, 7 "Check again" and 8 "Start", taken with the space bar.
    FromTheHeading(window);
    Keys("Tab Tab Tab Tab Tab Tab Tab Tab space");
    return true;
  }

  std::string folder_, program_, root_, home_, runtime_;
  std::string scope_procs_;
  std::vector<std::string> extra_env_;
};

TEST_F(PreviewE2E, TheUsersStartStagesThePackageAndRunsAsItsProtectedCopy) {
  // Root stands for LocalSystem, which the host manager refuses: an alert (which the test
  // answers), no host manager window, no package.
  const std::string as_root = folder_ + "/root.out";
  const pid_t refused = Start(program_ + "/KIVHostPreview.exe", 0, as_root);
  ASSERT_GT(refused, 0);
  const Refusal root = Refused(refused);
  EXPECT_EQ(root.status, 1) << ReadFile(as_root);
  EXPECT_TRUE(root.alerted) << "no alert told the refusal";
  EXPECT_FALSE(root.shown);
  EXPECT_NE(ReadFile(as_root).find(kFailedStart), std::string::npos) << ReadFile(as_root);
  EXPECT_EQ(Staged(), "");

  // The first start stages the package and hands off to its protected copy.
  const std::string first_out = folder_ + "/first.out";
  const pid_t copy = StartHandedOff(program_ + "/KIVHostPreview.exe", first_out);
  ASSERT_GT(copy, 0);
  const std::string staged = Staged();
  const std::string bundle = fs::path(staged).parent_path();
  EXPECT_EQ(fs::path(bundle).filename().string().rfind("dev-", 0), 0u) << bundle;
  EXPECT_EQ(ReadFile(staged), ReadFile(program_ + "/KIVHostPreview.exe"));
  EXPECT_EQ(ReadFile(bundle + "/kiv-ruri.exe"), ReadFile(program_ + "/kiv-ruri.exe"));
  for (const std::string& p : {bundle, staged, bundle + "/kiv-ruri.exe"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_mode & 077, 0u) << p << " is open to others";
  }
  ASSERT_NO_FATAL_FAILURE(StopCopy(copy, first_out));

  // A second start finds the staged package and hands off to it again.
  const std::string second_out = folder_ + "/second.out";
  const pid_t again = StartHandedOff(program_ + "/KIVHostPreview.exe", second_out);
  ASSERT_GT(again, 0);
  EXPECT_EQ(Staged(), staged);
  ASSERT_NO_FATAL_FAILURE(StopCopy(again, second_out));

  // A staged payload file that no longer matches the manifest stops the protected copy's start
  // before any window.
  { std::ofstream(bundle + "/kiv-ruri.exe", std::ios::app) << "x"; }
  const std::string tampered_out = folder_ + "/tampered.out";
  const pid_t tampered = Start(staged, kUser, tampered_out);
  ASSERT_GT(tampered, 0);
  const Refusal payload = Refused(tampered);
  EXPECT_EQ(payload.status, 1) << ReadFile(tampered_out);
  EXPECT_NE(ReadFile(tampered_out).find(kFailedStart), std::string::npos) << ReadFile(tampered_out);
  EXPECT_TRUE(payload.alerted) << "no alert told the refusal";
  EXPECT_FALSE(payload.shown);
  EXPECT_TRUE(Running().empty());
}

TEST_F(PreviewE2E, ThePagesStartRunsKivLinkAndShowsTheCodeOfItsPairingWindow) {
  namespace fx = kiv::p2p::signal::fixture;
  namespace hm = kiv::host::hostmanager;
  namespace platform = kiv::platform;
  // The signalling endpoint the program was built with (127.0.0.1:443) and the computer's Remote
  // Desktop (127.0.0.1:3389) are fixed ports.
  ASSERT_TRUE(EnterOwnNetworkNamespace()) << std::strerror(errno);

  // The signalling service the program was built to name, its root trusted by the user's
  // programs through SSL_CERT_FILE.
  fx::Options options;
  options.port = 443;
  options.path = "/ws";
  options.issuer = KIV_E2E_LEASE_ISSUER;
  options.access_receipts = true;
  options.access_proof_with_lease_key = true;
  options.answer_lease_renew = true;
  auto seed = kiv::encoding::HexDecode(KIV_E2E_LEASE_SEED);
  ASSERT_TRUE(seed);
  options.lease_key_seed = *seed;
  fx::Service signal(options);
  ASSERT_EQ(signal.URL(), "wss://127.0.0.1:443/ws");
  ASSERT_EQ(kiv::encoding::Base64Encode(signal.LeasePublicKey()), KIV_E2E_LEASE_KEY);
  const std::string trust = folder_ + "/signal-root.pem";
  { std::ofstream(trust) << signal.RootPEM(); }
  ASSERT_EQ(::chmod(trust.c_str(), 0644), 0);
  extra_env_ = {"SSL_CERT_FILE=" + trust};

  // The computer's Remote Desktop, ready: the TermService record running, connections allowed
  // with NLA, and a listener on its port.
  auto roots = platform::Roots::FromRoot(root_);
  ASSERT_TRUE(roots) << roots.error().Text();
  const std::string records = roots->Under("/services");
  fs::create_directories(records);
  platform::FileServiceManager services(records);
  ASSERT_TRUE(services.Install(platform::ServiceConfig{"TermService", "/usr/sbin/termservice", {}, 0, 0}));
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(services.SetStatus("TermService", running));
  fs::create_directories(fs::path(roots->RegistryStore()).parent_path());
  platform::Registry registry(roots->RegistryStore());
  auto sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;BU)");
  ASSERT_TRUE(sd);
  for (const auto& [key, name, value] : {std::tuple{hm::kTerminalServerKey, "fDenyTSConnections", 0u},
                                         std::tuple{hm::kRDPTcpKey, "UserAuthentication", 1u}}) {
    auto k = registry.Create(platform::Hive::LocalMachine(), key, *sd);
    ASSERT_TRUE(k) << k.error().Text();
    ASSERT_TRUE(k->Set(name, platform::RegistryValue::Dword(value)));
  }
  const int rdp = ListenOnLoopback(3389);
  ASSERT_GE(rdp, 0) << std::strerror(errno);

  // The user at the unlocked console, in the session the login manager names by the account's
  // own name; the program starts inside that session's scope.
  platform::testing::ConsoleSessionStandIn console;
  constexpr uint32_t kSession = 27;
  ASSERT_NO_FATAL_FAILURE(console.Start(*roots, kUser, kSession));
  const passwd* account = ::getpwuid(kUser);
  ASSERT_NE(account, nullptr);
  const std::string session_file = roots->Under("/run/systemd/sessions/" + std::to_string(kSession));
  std::string record = ReadFile(session_file);
  const size_t user_at = record.find("USER=kivowner\n");
  ASSERT_NE(user_at, std::string::npos) << record;
  record.replace(user_at, std::string("USER=kivowner").size(), std::string("USER=") + account->pw_name);
  { std::ofstream(session_file) << record; }
  auto mount = platform::UnifiedCgroupMount();
  ASSERT_TRUE(mount);
  scope_procs_ = *mount + console.scope() + "/cgroup.procs";

  const std::string out = folder_ + "/sharing.out";
  const pid_t copy = StartHandedOff(program_ + "/KIVHostPreview.exe", out);
  ASSERT_GT(copy, 0);
  std::string window;
  ASSERT_TRUE(Eventually([&] { return !(window = ManagerWindowId()).empty(); }, std::chrono::seconds(30)));

  ASSERT_TRUE(DriveStart(window)) << "the Remote Desktop's readiness check did not pass: " << ReadFile(out);

  const std::string rendezvous = RegisteredRendezvous(signal, std::chrono::seconds(90));
  ASSERT_EQ(rendezvous.size(), 4u) << "kiv-link registered no pairing window; the page says: "
                                   << Masked(PageText(window)) << "\nthe program wrote: " << Masked(ReadFile(out));
  // The connector child is the package's kiv-link, below the protected copy.
  const std::string link = fs::path(Staged()).parent_path() / "kiv-ruri.exe";
  bool child = false;
  for (pid_t p : Running()) {
    child = child || (Image(p) == link && std::atoi(StatusLine(p, "PPid").c_str()) == copy);
  }
  EXPECT_TRUE(child) << "no kiv-ruri.exe of the package runs as the protected copy's child";

  std::vector<std::string> codes;
  EXPECT_TRUE(
      Eventually([&] { return !(codes = PairingCodes(PageText(window))).empty(); }, std::chrono::seconds(60)))
      << "the page shows no pairing code";
  if (!codes.empty()) {
    EXPECT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes.front().substr(0, 4), rendezvous) << "the page's code is not the registered window's";
    // The code's secret half is in no output or file of the program's (the package's programs
    // left out).
    const std::string secret = codes.front().substr(5);
    EXPECT_EQ(ReadFile(out).find(secret), std::string::npos) << "the program's output holds the pairing code";
    EXPECT_EQ(FilesHolding(root_, secret, "bin"), std::vector<std::string>{});
  }
  ASSERT_NO_FATAL_FAILURE(StopCopy(copy, out));
  ::close(rdp);
}

}  // namespace
