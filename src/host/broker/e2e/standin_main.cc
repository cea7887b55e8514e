// A stand-in for the package's programs that are not built yet (the link runtime, the badge, the
// preview and the setup program), so that a development install holds every member its scope
// requires. Run as "<program> service" (the link runtime's service command line) it is a service
// of the service manager: it reports running, and exits 0 on SIGTERM or SIGINT. Any other
// command line prints that the program is not built and exits 2.
#include <signal.h>

#include <cstdio>
#include <string_view>

#include "platform/service/control.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "service") {
    std::fprintf(stderr, "%s: this program is not built yet (a development stand-in)\n", argc > 0 ? argv[0] : "");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  kiv::platform::ServiceStatusReport running;
  running.state = kiv::platform::ServiceState::kRunning;
  running.text = "development stand-in";
  if (!kiv::platform::ReportServiceStatus(running)) return 1;
  int sig = 0;
  ::sigwait(&stop, &sig);
  return 0;
}
