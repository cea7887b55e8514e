#include "host/linkcmd/stopsignals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace kiv::host::linkcmd {

const char* StopSignalName(int signo) {
  if (signo == SIGINT) return "interrupt";
  if (signo == SIGTERM) return "termination request";
  return "signal";  // the watch is given no other
}

Result<StopSignals> WatchStopSignals(const sigset_t& signals, const char* program) {
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) return Fail(Error::New(std::string("signalfd: ") + std::strerror(errno)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto first = std::make_shared<std::atomic<int>>(0);
  // Written before any signal comes: the task then needs no allocation to say it.
  const std::string second_line = std::string(program) + ": stopping at once (second signal)\n";
  // first_from: who sent the first, its process id (0 for the kernel's: a terminal's Ctrl-C).
  std::thread([fd, first, first_from = uint32_t{0}, cancel = std::move(cancel), second_line]() mutable {
    for (;;) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof info)) {
        cancel.Release();  // the watch ends; the command's context does not
        return;
      }
      const int signo = static_cast<int>(info.ssi_signo);
      int none = 0;
      if (first->compare_exchange_strong(none, signo)) {
        first_from = info.ssi_pid;
        cancel();
        continue;
      }
      // Another process asking too is the same stop: a supervisor that signals the whole group
      // and the parent that asks its child to end each ask once, within moments of each other.
      if (info.ssi_pid != first_from) continue;
      (void)!::write(STDERR_FILENO, second_line.data(), second_line.size());
      ::_exit(128 + signo);
    }
  }).detach();
  return StopSignals{ctx, [first] { return first->load(); }};
}

}  // namespace kiv::host::linkcmd
