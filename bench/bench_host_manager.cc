// The host manager's start to its first drawn snapshot, against a static page's start in the same
// shell, on one Xvfb and openbox of the benchmark's own (hardware acceleration off, as the shell
// runs under the test display).
//   measured: bench_host_manager_child host, as the protected copy of a package staged before the
//             rounds (the program and kiv-link as its kiv-ruri.exe, the one payload file of its
//             manifest, as a development package has it): process start, the host manager entry
//             (the manager lease, the bootstrap with its payload check: the digest of every file
//             of the manifest and of the program itself, then the web view runtime check, the
//             controller and its page processor, the application, the tray, the window "KIV
//             Host — Beta"), the page loaded from the embedded assets through the host manager
//             page handler, its runtime, its first "host.snapshot" command through the shell's
//             transport and the processor's signed answer.
//   base:     bench_host_manager_child static: the same staged program, process start, an
//             application of the same settings with a window of the same size, a static page
//             through the same page handler, its script's first message.
// Both sides are the same program file, started the same way (a fresh process as the same user,
// its standard output a pipe, a fresh web view data folder, the same arguments but the side), timed
// from just before the start to its "drawn" line; the process is then waited for, and the rounds
// are interleaved. What the measured side adds: the host manager's own start before its window
// (the payload check included), its tray, the page's modules and its first command's round trip.
// Both sides have the session bus a desktop session gives its programs (a dbus-daemon of the
// benchmark's, as the sides' user, without a StatusNotifier watcher or services to activate):
// without one, each of the tray's bus lookups forks a failing autolaunch of dbus-launch, which no
// signed-in user's start does. Run as root, both sides run as uid 65534 (setpriv), as the host
// manager refuses root.
// Each start runs in a process group of its own, and the benchmark takes its orphans: once a side
// has ended, the web view's processes it leaves (still writing into the data folder for a moment)
// are waited for, then killed when they outstay a grace period, before the folder is removed.
// However the run ends (its end, a failure, an exception, SIGTERM or SIGINT), the side running is
// ended, the session bus's daemon stopped and the run's folder removed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "bench_signals.h"
#include "bench_timing.h"
#include "platform/process/group_testing.h"
#include "platform/process/spawn_testing.h"
#include "shell/webview/display_testing.h"

extern char** environ;

namespace {

constexpr int kWarmup = 1;
constexpr int kRounds = 9;
constexpr auto kSideLimit = std::chrono::seconds(60);
// How long a side's web view processes may take to end after it, before they are killed.
constexpr auto kSubprocessGrace = std::chrono::seconds(10);
constexpr kiv::bench::Aim kAim = kiv::bench::AtMost(1.5);  // host manager / static page

constexpr uid_t kUser = 65534;  // who runs both sides when the benchmark runs as root
const char* const kToken = "bench-host-manager";

bool failed = false;

// The package of the run: its folder, the platform root, the program's folder and the user's
// profile and runtime folders, the manifest and, once staged, the protected copy.
struct Package {
  std::string folder, root, program, home, runtime, manifest, staged;
};
Package package;
// The session bus of the run ("" until it runs) and its daemon.
std::string bus_address;
std::atomic<pid_t> bus_daemon = -1;
// The process group of the side that runs now (-1 between starts), for the clean-up on a signal.
std::atomic<pid_t> side_group = -1;
// Set by the clean-up on a signal, under side_mutex, which a start holds until its group is
// known: no side starts (nor makes its data folder again) once the clean-up has begun.
std::mutex side_mutex;
bool stopping = false;

std::string Digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  const kiv::crypto::Sha256Digest d = kiv::crypto::Sha256(kiv::AsBytes(text));
  return kiv::encoding::HexEncode(kiv::ByteView(d.data(), d.size()));
}

// Gives a path to the user who runs the sides, private to them.
void Own(const std::string& path) {
  if (::geteuid() != 0) return;
  if (::chown(path.c_str(), kUser, kUser) != 0 || ::chmod(path.c_str(), 0700) != 0) failed = true;
}

// Starts `image` with these arguments as the sides' user, its standard output to `out` (or
// inherited when -1), in a process group of its own with `own_group`; the pid, -1 on failure.
pid_t StartAsUser(const std::string& image, const std::vector<std::string>& arguments, int out,
                  bool own_group = false) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
            "--clear-groups", "--"};
  }
  argv.push_back(image);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = {"KIV_PLATFORM_ROOT=" + package.root, "HOME=" + package.home,
                                  "XDG_RUNTIME_DIR=" + package.runtime, "PATH=/usr/bin:/bin"};
  for (const char* name : {"DISPLAY", "WEBKIT_DISABLE_COMPOSITING_MODE", "NO_AT_BRIDGE", "GDK_BACKEND"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  if (!bus_address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
  std::vector<kiv::platform::testing::ChildDescriptor> descriptors;
  if (out >= 0) descriptors.push_back({out, 1});
  return kiv::platform::testing::SpawnWithEnvironment(std::move(argv), std::move(env), descriptors, nullptr, own_group);
}

// Lays out the program's folder (the child as KIVHostPreview.exe, kiv-link as kiv-ruri.exe) and
// stages the package from it, as a user's first start does; "" on success, else what failed.
std::string StagePackage() {
  if (const std::string why = kiv::platform::testing::RemoveFolder(package.folder); !why.empty()) return why;
  package.root = package.folder + "/root";
  package.program = package.folder + "/program";
  package.home = package.root + "/nonexistent";  // uid 65534's profile folder under the root
  package.runtime = package.root + "/run/user/" + std::to_string(::geteuid() == 0 ? kUser : ::geteuid());
  if (::geteuid() != 0) {
    if (const char* home = std::getenv("HOME")) package.home = package.root + home;
  }
  for (const std::string& f : {package.program, package.home, package.runtime}) {
    std::filesystem::create_directories(f);
  }
  ::chmod(package.folder.c_str(), 0755);
  std::filesystem::copy_file(KIV_BENCH_HOST_MANAGER_CHILD, package.program + "/KIVHostPreview.exe");
  std::filesystem::copy_file(KIV_BENCH_PAYLOAD, package.program + "/kiv-ruri.exe");
  for (const std::string& p : {package.program, package.program + "/KIVHostPreview.exe",
                               package.program + "/kiv-ruri.exe", package.home, package.runtime}) {
    Own(p);
  }
  package.manifest = "{\"kiv-ruri.exe\":\"" + Digest(package.program + "/kiv-ruri.exe") + "\"}";
  const pid_t stage =
      StartAsUser(package.program + "/KIVHostPreview.exe", {"stage", "-", kToken, package.manifest}, -1);
  int status = 0;
  if (stage < 0 || ::waitpid(stage, &status, 0) != stage || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the package could not be staged";
  }
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(package.root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "KIVHostPreview.exe" && it->path().parent_path().filename() == kToken) {
      package.staged = it->path();
    }
  }
  return package.staged.empty() ? "no staged program" : "";
}

// The sides' session bus: a dbus-daemon as their user, its socket in their runtime folder, with no
// services to activate (an activated accessibility bus would outlive the run); "" once it runs
// (its address in bus_address), else what failed.
std::string StartBus() {
  const std::string config = package.folder + "/bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << package.runtime
                        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  if (::chmod(config.c_str(), 0644) != 0) return "no configuration for the bus";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe for the bus";
  bus_daemon = StartAsUser("/usr/bin/dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"}, out[1]);
  ::close(out[1]);
  std::string line;
  for (char c = 0; bus_daemon > 0;) {
    pollfd waiting{out[0], POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  if (line.rfind("unix:", 0) != 0) return "the session bus did not start";
  bus_address = line;
  return "";
}

void StopBus() {
  const pid_t daemon = bus_daemon.exchange(-1);
  if (daemon <= 0) return;
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
}

// Ends the side that runs (its whole group), stops the bus and removes the run's folder: what
// every way out of the run does. "" when the folder is gone, else what failed.
std::string CleanUp() {
  if (const pid_t group = side_group.exchange(-1); group > 0) {
    ::kill(-group, SIGKILL);
    kiv::platform::testing::EndGroup(group, kSubprocessGrace);
  }
  StopBus();
  return kiv::platform::testing::RemoveFolder(package.folder);
}

// One start of the child on `side`: seconds from just before the start to its "drawn" line.
double StartToDrawn(const char* side) {
  const std::string data = package.folder + "/webview-" + side;
  std::unique_lock starting(side_mutex);
  if (stopping) {
    failed = true;
    return 0;
  }
  if (const std::string why = kiv::platform::testing::RemoveFolder(data); !why.empty()) {
    std::fprintf(stderr, "bench_host_manager: %s\n", why.c_str());
    failed = true;
    return 0;
  }
  std::filesystem::create_directories(data);
  Own(data);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failed = true;
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = StartAsUser(package.staged, {side, data, kToken, package.manifest}, out[1], true);
  if (child > 0) side_group = child;
  starting.unlock();
  ::close(out[1]);
  double seconds = 0;
  if (child < 0) {
    failed = true;
  } else {
    // The line, read as it comes; a child that ends or stalls without it fails the run.
    std::string line;
    bool stalled = false;
    const auto end = start + kSideLimit;
    for (char c = 0; line != "drawn";) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd waiting{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        stalled = true;
        break;
      }
      if (::read(out[0], &c, 1) != 1) break;
      if (c == '\n') {
        if (line != "drawn") line.clear();
        continue;
      }
      line.push_back(c);
      if (line == "drawn") seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (stalled) ::kill(-child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (line != "drawn" || stalled || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_host_manager: the %s side did not draw (line \"%s\", status %d)\n", side, line.c_str(),
                   status);
      failed = true;
    }
  }
  ::close(out[0]);
  // The web view's processes outlive the side by a moment, writing into its data folder.
  if (const std::string why = kiv::platform::testing::EndGroupAndRemove(child, data, kSubprocessGrace); !why.empty()) {
    std::fprintf(stderr, "bench_host_manager: after the %s side: %s\n", side, why.c_str());
    failed = true;
  }
  side_group = -1;
  return seconds;
}

// The run: the package staged, the bus started and the rounds; the clean-up is the caller's.
int Run() {
  std::string why = StagePackage();
  if (why.empty()) why = StartBus();
  if (!why.empty()) {
    std::fprintf(stderr, "bench_host_manager: %s\n", why.c_str());
    return 1;
  }
  const kiv::bench::Paired p = kiv::bench::Interleave(
      kWarmup, kRounds, [] { return StartToDrawn("static"); }, [] { return StartToDrawn("host"); });
  if (failed) return 1;
  kiv::bench::PrintPaired("start to the first drawn page", "host manager (first host.snapshot answer)",
                          "static page (its first script message)", p, kiv::bench::Figure::kSeconds,
                          "the host manager starts as fast as a static page in the same shell");
  std::printf("(the package's payload check, kiv-ruri.exe of %s bytes and the program, is inside the measured start)\n",
              std::to_string(std::filesystem::file_size(KIV_BENCH_PAYLOAD)).c_str());
  kiv::bench::PrintLoad();
  kiv::bench::PrintVerdict("host manager / static page", kAim, p, kiv::bench::Figure::kSeconds, "host manager",
                           "static page");
  return 0;
}

// The display while it runs, for the clean-up on a signal.
std::atomic<kiv::shell::webview::TestDisplay*> display_running = nullptr;

}  // namespace

int main() {
  package.folder = std::filesystem::temp_directory_path() / ("kiv-bench-host-manager-" + std::to_string(::getpid()));
  if (!kiv::platform::testing::ReapOrphans() || !kiv::bench::CleanUpOnSignals([] {
        {
          std::lock_guard lock(side_mutex);
          stopping = true;
        }
        CleanUp();
        if (kiv::shell::webview::TestDisplay* d = display_running.exchange(nullptr)) d->Stop();
      })) {
    std::fprintf(stderr, "bench_host_manager: no clean-up of the web view's processes\n");
    return 1;
  }
  kiv::shell::webview::TestDisplay display;
  if (const std::string why = display.Start(); !why.empty()) {
    std::fprintf(stderr, "bench_host_manager: no display: %s\n", why.c_str());
    return 1;
  }
  display_running = &display;
  int rc = 1;
  try {
    rc = Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_host_manager: %s\n", e.what());
    rc = 1;
  }
  if (const std::string why = CleanUp(); !why.empty()) {
    std::fprintf(stderr, "bench_host_manager: %s\n", why.c_str());
    rc = 1;
  }
  if (display_running.exchange(nullptr) == nullptr) {
    for (;;) ::pause();  // the clean-up on a signal has the display: it ends the process
  }
  // Ended by a signal: its clean-up ends the process by that signal, as it would have ended.
  bool signalled = false;
  {
    std::lock_guard lock(side_mutex);
    signalled = stopping;
  }
  while (signalled) ::pause();
  return rc;
}
