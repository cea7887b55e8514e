// kiv-link: the host's link program. Operators run its commands from a console; the host manager
// starts it with the preview pipes; the broker starts it as the RUZOzar service.
//
//   kiv-link <subcommand> [flags]      (kiv-link help lists the subcommands)
//
// An interrupt (SIGINT) or a termination request (SIGTERM) ends the command's context. The
// signals are blocked before any thread starts and taken through a signalfd by one watcher.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/program.h"
#include "host/linkcmd/linkcmd.h"

namespace {

// Starts the signal watch: the context it gives ends at the first SIGINT or SIGTERM. The watcher
// lives until the process ends.
kiv::Context WatchSignals(const sigset_t& signals) {
  auto [ctx, cancel] = kiv::WithCancel(kiv::Context::Background());
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) {
    std::perror("kiv-link: signalfd");
    std::exit(2);
  }
  auto canceler = std::make_shared<kiv::Canceler>(std::move(cancel));
  std::thread([fd, canceler] {
    signalfd_siginfo info{};
    for (;;) {
      const ssize_t n = ::read(fd, &info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      (*canceler)();
      return;
    }
  }).detach();
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-link")) return *stop;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> words(argv + 1, argv + argc);
  kiv::host::linkcmd::EntryIo io;
  io.command_context = [&signals] { return WatchSignals(signals); };
  const int code = kiv::host::linkcmd::Entry(words, io);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
