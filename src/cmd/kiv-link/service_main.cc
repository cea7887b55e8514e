// The link program's `service` command alone, for development installs of the sanitizer builds:
// there the whole kiv-link exceeds the size a package member may have, while its `service`
// command, entered as kiv-link enters it (the same program start, the same signals blocked),
// fits. Any other command line prints that only `service` is built in and exits 2.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/program.h"
#include "p2p/linkcmd/linkcmd.h"
#include "p2p/linkcmd/service.h"

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-link")) return *stop;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (argc < 2 || std::string_view(argv[1]) != "service") {
    std::fprintf(stderr, "%s: only the service command is built into this program\n", argc > 0 ? argv[0] : "");
    return 2;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  const int code = kiv::p2p::linkcmd::ServiceCommand(args, kiv::p2p::linkcmd::EntryIo{});
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}
