// A stand-in for the package's programs that are not built yet (the link runtime, the badge, the
// preview and the setup program), so that a development install holds every member its scope
// requires. Run as "<program> service" (the link runtime's service command line) it is a service
// of the service manager: it reports running, and exits 0 on SIGTERM or SIGINT. Run as
// "<program> service <port>" it stands for a machine service behind a local TCP port (the
// remote desktop service on 3389): it listens on that port on every IPv4 address before it
// reports running, and accepts nothing. Any other command line prints that the program is not
// built and exits 2.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/service/control.h"

namespace {

// The listening socket on the port, or -1.
int Listen(std::string_view text) {
  const std::string digits(text);
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port == 0 || port > 65535) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 2 && argc != 3) || std::string_view(argv[1]) != "service") {
    std::fprintf(stderr, "%s: this program is not built yet (a development stand-in)\n", argc > 0 ? argv[0] : "");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (argc == 3 && Listen(argv[2]) < 0) {
    std::fprintf(stderr, "%s: cannot listen on port %s\n", argv[0], argv[2]);
    return 1;
  }
  kiv::platform::ServiceStatusReport running;
  running.state = kiv::platform::ServiceState::kRunning;
  running.text = "development stand-in";
  if (!kiv::platform::ReportServiceStatus(running)) return 1;
  int sig = 0;
  ::sigwait(&stop, &sig);
  return 0;
}
