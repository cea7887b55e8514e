// kiv-connect in the preview setting as a user starts it: the program built as a development
// package (its package token and payload manifest name kiv-link as the package's kiv-ruri.exe),
// laid out in a folder of its own beside that kiv-ruri.exe, started as a non-root user (uid
// 65534, dropped by setpriv) on an Xvfb and openbox of this binary, with a platform root of the
// test's. The first start stages itself and its payload into the user's package and hands the
// start to that protected copy, which shows the window "KIV Host — Beta"; SIGTERM ends it with
// nothing of the folder left running; a second start hands off to the staged package again; a
// staged payload file that no longer matches the manifest stops the start before any window; and
// root, which stands for LocalSystem here, is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kiv-connect/process_testing.h"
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

  // Starts `program` as `uid` (through setpriv when not root) with the user's environment; its
  // output (both streams) to `out`.
  pid_t Start(const std::string& program, uid_t uid, const std::string& out) {
    std::vector<std::string> argv;
    if (uid != 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
              "--"};
    }
    argv.push_back(program);
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"KIV_PLATFORM_ROOT=" + root_,
                                    "PATH=/usr/bin:/bin",
                                    std::string("DISPLAY=") + (display ? display : ""),
                                    "HOME=" + (uid == 0 ? root_ + "/root" : home_),
                                    "XDG_RUNTIME_DIR=" + runtime_,
                                    "NO_AT_BRIDGE=1",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "GDK_BACKEND=x11"};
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

  std::string folder_, program_, root_, home_, runtime_;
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

}  // namespace
