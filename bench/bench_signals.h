// What a benchmark leaves behind when SIGINT or SIGTERM ends it: a clean-up it registers runs on a
// thread of its own when one of them arrives, and the process then ends by that signal as it
// would have without it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kiv::bench {

namespace signals_detail {

inline int pipe_fds[2] = {-1, -1};

inline void Note(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace signals_detail

// Runs `cleanup` when SIGINT or SIGTERM arrives, then ends the process by that signal. Called
// once, early in main; the clean-up runs beside whatever the main thread is doing, so what it
// touches is guarded by the caller.
inline bool CleanUpOnSignals(std::function<void()> cleanup) {
  if (::pipe2(signals_detail::pipe_fds, O_CLOEXEC) != 0) return false;
  std::thread([cleanup = std::move(cleanup)] {
    unsigned char byte = 0;
    while (::read(signals_detail::pipe_fds[0], &byte, 1) != 1) {
    }
    cleanup();
    ::signal(byte, SIG_DFL);
    ::raise(byte);
    ::_exit(128 + byte);
  }).detach();
  struct sigaction action {};
  action.sa_handler = signals_detail::Note;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// The folders a run has made and not yet removed, removed by Remove at the run's end or by the
// clean-up on a signal (RemoveAll), whichever comes first.
class Folders {
 public:
  void Add(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert(folder);
  }
  void Remove(const std::string& folder) {
    std::lock_guard lock(mutex_);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    folders_.erase(folder);
  }
  // The main thread may still be writing into a folder: its removal is tried again while a file
  // it had not listed yet is in the way.
  void RemoveAll() {
    std::lock_guard lock(mutex_);
    for (const std::string& folder : folders_) {
      std::error_code ec;
      for (int attempt = 0; attempt < 50 && std::filesystem::exists(folder, ec); ++attempt) {
        std::filesystem::remove_all(folder, ec);
      }
    }
    folders_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::string> folders_;
};

}  // namespace kiv::bench
