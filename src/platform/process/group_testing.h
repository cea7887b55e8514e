// The end of a program a test or benchmark started in a process group of its own, with every
// subprocess it left behind (a web view's network and web processes outlive the program by a
// moment, still writing into its data folder), and then the removal of the folder they wrote in.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace kiv::platform::testing {

// Makes this process the one its orphaned descendants are handed to (rather than to init), so
// that the subprocesses of a program it started are its own children to wait for once the
// program has ended. True when it is.
inline bool ReapOrphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

// Removes `folder` and all it holds: "" once it is gone, else what failed; throws nothing. A file
// made while the removal walks the folder (by a writer no one waited for) makes it try again, a
// few times.
inline std::string RemoveFolder(const std::string& folder) {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ec.clear();
    std::filesystem::remove_all(folder, ec);
    if (!ec && !std::filesystem::exists(folder, ec)) return "";
  }
  return "cannot remove " + folder + ": " + (ec ? ec.message() : std::string("it is still there"));
}

// Waits for every process of process group `group` to end, reaping those that are this process's
// children (all of them, once ReapOrphans is in force); those left after `grace` are killed and
// waited for too. "" once the group has ended, else what failed.
inline std::string EndGroup(pid_t group, std::chrono::milliseconds grace) {
  if (group <= 0) return "";
  const auto start = std::chrono::steady_clock::now();
  bool killed = false;
  for (;;) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) == -1 && errno == ESRCH) return "";
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!killed && waited >= grace) {
      ::kill(-group, SIGKILL);
      killed = true;
    }
    if (killed && waited >= grace + std::chrono::seconds(10)) {
      return "process group " + std::to_string(group) + " did not end when killed";
    }
    const timespec pause{0, 5'000'000};  // between two looks at the group
    ::nanosleep(&pause, nullptr);
  }
}

// The group ended (EndGroup), then `folder` removed (RemoveFolder): "" once both are done, else
// what failed; throws nothing.
inline std::string EndGroupAndRemove(pid_t group, const std::string& folder, std::chrono::milliseconds grace) {
  const std::string ended = EndGroup(group, grace);
  const std::string removed = RemoveFolder(folder);
  if (ended.empty()) return removed;
  return removed.empty() ? ended : ended + "; " + removed;
}

}  // namespace kiv::platform::testing
