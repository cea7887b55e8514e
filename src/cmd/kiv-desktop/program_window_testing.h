// kiv-desktop started by its window tests (the build gives KIV_DESKTOP_PROGRAM), and what the
// test reads of its window on the display: xdotool's answers and the colour of one pixel.
//
// Include it after the test framework and the project's headers: it brings the X headers, whose
// macros would take their names (Status among them).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/common/child_output_testing.h"
#include "shell/webview/display_testing.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kiv::cmd::kivdesktop::testing {

// What `command` (a shell command line) printed on its standard output.
inline std::string Shell(const std::string& command) { return cmd::testing::CommandOutput(command); }

inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The colour (0xRRGGBB) of one pixel of the window, as the X server holds it; none when the
// window cannot be read.
inline std::optional<unsigned long> Pixel(const std::string& window, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<unsigned long> out;
  XWindowAttributes attributes;
  const Window id = std::stoul(window);
  if (XGetWindowAttributes(display, id, &attributes) && attributes.map_state == IsViewable) {
    if (XImage* image = XGetImage(display, id, x, y, 1, 1, AllPlanes, ZPixmap)) {
      out = XGetPixel(image, 0, 0) & 0xFFFFFF;
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return out;
}

// Starts the program over the page folder `assets` in this process's environment, its standard
// error to `err_path`; its pid in `pid`.
inline void StartProgram(const std::string& assets, const std::string& err_path, pid_t& pid) {
  // The debug build's program checks its own leaks at its end, but not the toolkit's and the
  // engine's caches.
  static const std::string suppressions = [] {
    std::string path = "/tmp/kiv-window-leaks-" + std::to_string(::getpid()) + ".supp";
    std::ofstream(path) << shell::webview::WindowLeakSuppressions();
    std::atexit([] { std::remove(("/tmp/kiv-window-leaks-" + std::to_string(::getpid()) + ".supp").c_str()); });
    return path;
  }();
  ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string dir = assets;
  char* argv[] = {const_cast<char*>("kiv-desktop"), const_cast<char*>("--assets"), dir.data(), nullptr};
  pid = -1;
  const int spawned = ::posix_spawn(&pid, KIV_DESKTOP_PROGRAM, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
}

// Whether the started program has ended (then `pid` is -1).
inline bool Ended(pid_t& pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  pid = -1;
  return true;
}

// The X id of the program's window titled "Kiv Connect", "" while there is none.
inline std::string MainWindow() { return FirstLine(Shell("xdotool search --name '^Kiv Connect$' 2>/dev/null")); }

// Ends a program still running (pid > 0) with `signal` (SIGTERM, the session's end, unless
// told); its wait status, -1 when it had ended. A program that has not ended `limit` after the
// signal fails the test and is killed.
inline int EndProgram(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30), int signal = SIGTERM) {
  int status = -1;
  if (pid <= 0) return status;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return status;
    if (waited < 0) {
      ADD_FAILURE() << "the program's wait failed";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the program did not end within " << limit.count() << " s of signal " << signal << "; killed";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kiv::cmd::kivdesktop::testing
