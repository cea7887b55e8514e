// kiv-link: the host's link program. Operators run its commands from a console; the host manager
// starts it with the preview pipes; the broker starts it as the RUZOzar service.
//
//   kiv-link <subcommand> [flags]      (kiv-link help lists the subcommands)
//
// An interrupt (SIGINT) or a termination request (SIGTERM) ends the command's context, and a
// second one from the same sender ends the process at once. The signals are blocked before any thread starts and
// taken through a signalfd by one watcher.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/program.h"
#include "host/linkcmd/linkcmd.h"
#include "host/linkcmd/stopsignals.h"

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-link")) return *stop;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> words(argv + 1, argv + argc);
  kiv::host::linkcmd::EntryIo io;
  std::function<int()> received;
  io.command_context = [&signals, &received] {
    kiv::Result<kiv::host::linkcmd::StopSignals> watch = kiv::host::linkcmd::WatchStopSignals(signals, "kiv-link");
    if (!watch) {
      std::fprintf(stderr, "kiv-link: %s\n", watch.error().Text().c_str());
      std::exit(2);
    }
    received = watch->received;
    return watch->context;
  };
  io.stop_signal = [&received] { return received ? received() : 0; };
  const int code = kiv::host::linkcmd::Entry(words, io);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
