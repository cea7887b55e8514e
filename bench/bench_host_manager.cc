// The host manager's start to its first drawn snapshot, against a static page's start in the same
// shell, on one Xvfb and openbox of the benchmark's own (hardware acceleration off, as the shell
// runs under the test display).
//   measured: bench_host_manager_child host: process start, the host manager entry (the manager
//             lease, its bootstrap and the web view data folder replaced as the window test
//             replaces them; the web view runtime check, the controller and its page processor,
//             the application, the tray, the window "KIV Host — Beta"), the page loaded from the
//             embedded assets through the host manager page handler, its runtime, its first
//             "host.snapshot" command through the shell's transport and the processor's signed
//             answer.
//   base:     bench_host_manager_child static: process start, an application of the same
//             settings with a window of the same size, a static page through the same page
//             handler, its script's first message.
// Both sides are the same program, started the same way (a fresh process, its standard output a
// pipe, a fresh web view data folder), timed from just before the start to its "drawn" line; the
// process is then waited for, and the rounds are interleaved. What the measured side adds: the
// host manager's own start before its window, the page's modules and its first command's round
// trip. The package's payload check (the bootstrap's verified launch of the installed package)
// is not inside the measured start: an unpackaged build run as root has no package to bootstrap,
// so it is replaced, as the window test replaces it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "shell/webview/display_testing.h"

extern char** environ;

namespace {

constexpr int kWarmup = 1;
constexpr int kRounds = 9;
constexpr auto kSideLimit = std::chrono::seconds(60);

bool failed = false;

// One start of the child on `side`: seconds from just before the start to its "drawn" line.
double StartToDrawn(const char* side) {
  const auto data = std::filesystem::temp_directory_path() /
                    ("kiv-bench-host-manager-" + std::to_string(::getpid()) + "-" + side);
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failed = true;
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = KIV_BENCH_HOST_MANAGER_CHILD;
  std::string side_arg = side;
  std::string data_arg = data.string();
  char* argv[] = {program.data(), side_arg.data(), data_arg.data(), nullptr};
  pid_t child = -1;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double seconds = 0;
  if (spawned != 0) {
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
    if (stalled) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (line != "drawn" || stalled || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_host_manager: the %s side did not draw (line \"%s\", status %d)\n", side, line.c_str(),
                   status);
      failed = true;
    }
  }
  ::close(out[0]);
  std::filesystem::remove_all(data);
  return seconds;
}

}  // namespace

int main() {
  kiv::shell::webview::TestDisplay display;
  if (const std::string why = display.Start(); !why.empty()) {
    std::fprintf(stderr, "bench_host_manager: no display: %s\n", why.c_str());
    return 1;
  }
  const kiv::bench::Paired p = kiv::bench::Interleave(
      kWarmup, kRounds, [] { return StartToDrawn("static"); }, [] { return StartToDrawn("host"); });
  if (failed) return 1;
  kiv::bench::PrintPaired("start to the first drawn page", "host manager (first host.snapshot answer)",
                          "static page (its first script message)", p, kiv::bench::Figure::kSeconds,
                          "the host manager starts as fast as a static page in the same shell; aim <= 1.5");
  std::printf("(the package's payload check is outside the measured start: the bench runs unpackaged)\n");
  return 0;
}
