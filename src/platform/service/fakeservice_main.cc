// A service for tests: reports to the supervisor over NOTIFY_SOCKET and listens where told.
//   listen=<address>:<port>  a TCP listener (address 0.0.0.0, 127.0.0.1, :: or ::1; port 0 picks
//                            one); the ports are reported as "STATUS=ports=<p1>,<p2>,..."
//   noready                  never reports READY=1
//   readyafter=<ms>          reports READY=1 only after that long
//   exit=<code>              exits at once with that code
//   ignoreterm               ignores SIGTERM (so only a kill ends it)
//   report=<lines>           sends one datagram of these lines (';' separates them) once it is
//                            ready (or would be), then "STATUS=reported"
//   dispatch=<name>          takes its controls through a dispatcher as the service <name> and
//                            reports running with the controls it accepts; each control taken is
//                            reported as "STATUS=control=<code>,<event type>,<session>", and a
//                            stop, shutdown or pre-shutdown then reports stop pending and exits
//                            with the stopexit code
//   accept=<n>               the controls a dispatching service accepts (0x1c5 when not given)
//   stopexit=<n>             the exit code after a stop control (0 when not given)
//   deaf                     with dispatch: connects its dispatcher but never takes a control
//   hangup                   with dispatch: closes its dispatcher once running, and runs on
//   slowwait=<ms>            spends that long between looking for SIGTERM and waiting for it,
//                            reporting "STATUS=waiting" first (a SIGTERM then comes in between)
//   forkprobe                tries to start a process and reports "STATUS=fork=started" (the
//                            process ends at once) or "STATUS=fork=refused"
//   owners=<port>            asks the service manager (KIV_SERVICE_CONTROL) who holds the IPv4
//                            listeners on that port and reports "STATUS=owners=<pid>,..." or
//                            "STATUS=owners=error<code>"
// Once its signal handling is set up it reports "STATUS=started".
// SIGTERM reports STOPPING=1 and exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service/control.h"

namespace {

volatile sig_atomic_t g_stop = 0;
int g_slow_wait_ms = 0;

void Notify(const std::string& text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  (void)::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(s);
}

// Waits until SIGTERM has been taken. SIGTERM is blocked from before the flag is looked at until
// sigsuspend lets it in, so one that comes in between stays pending for the wait; with a plain
// pause() it would run its handler before the wait began and the wait would never end.
void WaitForTerm() {
  sigset_t term, open;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &open);
  sigdelset(&open, SIGTERM);
  while (!g_stop) {
    if (g_slow_wait_ms > 0) {
      Notify("STATUS=waiting");
      usleep(static_cast<useconds_t>(g_slow_wait_ms) * 1000);
    }
    sigsuspend(&open);
  }
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

int Listen(const std::string& spec) {
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = spec.substr(0, colon);
  int port = std::atoi(spec.c_str() + colon + 1);
  bool v6 = host.find(':') != std::string::npos;
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return -1;
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(s, 4) != 0) return -1;
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&got), &len);
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
            : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
}

void SendReports(int argc, char** argv) {
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("report=", 0) != 0) continue;
    std::string lines = a.substr(7);
    for (char& c : lines) {
      if (c == ';') c = '\n';
    }
    Notify(lines);
    any = true;
  }
  if (any) Notify("STATUS=reported");
}

// The service's control loop, as a service's main task runs it: one control at a time.
int Dispatch(const std::string& name, uint32_t accept, int stop_exit, bool deaf, bool hangup, int argc,
             char** argv) {
  namespace p = kiv::platform;
  auto ctx = kiv::Context::Background();
  auto dispatcher = p::ServiceControlDispatcher::Connect(ctx, name);
  if (!dispatcher) {
    Notify("STATUS=dispatch failed: " + dispatcher.error().Text());
    return 4;
  }
  if (!p::ReportServiceStatus({p::ServiceState::kRunning, accept, 0, 0, ""})) return 5;
  if (hangup) dispatcher->reset();
  SendReports(argc, argv);
  if (deaf || hangup) {
    WaitForTerm();
    return 0;
  }
  for (;;) {
    auto control = (*dispatcher)->Next(ctx);
    if (!control) return 6;
    Notify("STATUS=control=" + std::to_string(control->control) + "," + std::to_string(control->event_type) + "," +
           std::to_string(control->session));
    if (control->control == p::kServiceControlStop || control->control == p::kServiceControlShutdown ||
        control->control == p::kServiceControlPreshutdown) {
      (void)p::ReportServiceStatus({p::ServiceState::kStopPending, 0, 1, 10000, ""});
      return stop_exit;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "ignoreterm") ::signal(SIGTERM, SIG_IGN);
  }
  Notify("STATUS=started");
  bool ready = true, deaf = false, hangup = false;
  std::string ports, dispatch;
  uint32_t accept = 0x1c5;
  int stop_exit = 0, ready_after_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "noready") ready = false;
    if (a.rfind("readyafter=", 0) == 0) ready_after_ms = std::atoi(a.c_str() + 11);
    if (a == "deaf") deaf = true;
    if (a == "hangup") hangup = true;
    if (a.rfind("dispatch=", 0) == 0) dispatch = a.substr(9);
    if (a.rfind("accept=", 0) == 0) accept = static_cast<uint32_t>(std::strtoul(a.c_str() + 7, nullptr, 10));
    if (a.rfind("stopexit=", 0) == 0) stop_exit = std::atoi(a.c_str() + 9);
    if (a.rfind("slowwait=", 0) == 0) g_slow_wait_ms = std::atoi(a.c_str() + 9);
    if (a.rfind("exit=", 0) == 0) return std::atoi(a.c_str() + 5);
    if (a == "forkprobe") {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      if (child > 0) ::waitpid(child, nullptr, 0);
      Notify(child > 0 ? "STATUS=fork=started" : "STATUS=fork=refused");
    }
    if (a.rfind("owners=", 0) == 0) {
      namespace p = kiv::platform;
      const auto port = static_cast<uint16_t>(std::strtoul(a.c_str() + 7, nullptr, 10));
      auto owners = p::ListenerOwnersFromSupervisor(kiv::Context::Background(), p::ServiceControlPath(), port, false);
      std::string text = "STATUS=owners=";
      if (!owners) {
        text += "error" + std::to_string(p::WinErrorOf(owners.error()));
      } else {
        for (size_t k = 0; k < owners->size(); ++k) text += (k ? "," : "") + std::to_string((*owners)[k].pid);
      }
      Notify(text);
    }
    if (a.rfind("listen=", 0) == 0) {
      int port = Listen(a.substr(7));
      if (port < 0) return 3;
      ports += (ports.empty() ? "" : ",") + std::to_string(port);
    }
  }
  if (!ports.empty()) Notify("STATUS=ports=" + ports);
  if (!dispatch.empty()) return Dispatch(dispatch, accept, stop_exit, deaf, hangup, argc, argv);
  if (ready && ready_after_ms > 0) ::usleep(static_cast<useconds_t>(ready_after_ms) * 1000);
  if (ready) Notify("READY=1");
  SendReports(argc, argv);
  WaitForTerm();
  Notify("STOPPING=1");
  return 0;
}
