// kiv-link-client: the link client's side as a developer program, against a development host
// (scripts/run-host): pairs this device with a host by the code its console shows, lists and
// forgets paired hosts, and opens a loopback port to a host's VNC or RDP target for any viewer.
//
//   kiv-link-client [--folder DIR] [--data DIR] pair CODE [--label NAME]
//   kiv-link-client [--folder DIR] [--data DIR] list
//   kiv-link-client [--folder DIR] [--data DIR] connect HOST [--target vnc|rdp]
//   kiv-link-client [--folder DIR] [--data DIR] forget HOST
//
// connect prints the endpoint's address ("127.0.0.1:<port>") alone on standard output and holds
// it until Ctrl-C (SIGINT, SIGTERM or SIGHUP), which closes the session; a second one ends the
// program at once. Exit codes: 0 done, 1 failed (one line on standard error says why), 2 bad
// arguments (with the usage), 128 + the signal when one ended a command before its end.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "cmd/common/program.h"
#include "cmd/kiv-link-client/arguments.h"
#include "cmd/kiv-link-client/client.h"

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-link-client", 1)) return *stop;
  namespace lc = kiv::cmd::linkclient;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "help")) {
    std::fputs(lc::Usage().data(), stdout);
    return 0;
  }
  kiv::Result<lc::Arguments> parsed = lc::ParseArguments(args);
  if (!parsed) {
    std::fprintf(stderr, "kiv-link-client: %s\n%s", parsed.error().Text().c_str(), lc::Usage().data());
    return 2;
  }

  // The stop signals are taken by one thread of their own (blocked here, before any other thread
  // starts, so every thread inherits the mask): the first cancels the command, the second ends
  // the program at once.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
    std::fprintf(stderr, "kiv-link-client: cannot block the stop signals\n");
    return 1;
  }
  auto [ctx, cancel] = kiv::WithCancel(kiv::Context::Background());
  static std::atomic<int> stopped_by{0};
  std::thread([stops, cancel = std::move(cancel)]() mutable {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    stopped_by.store(sig);
    static constexpr char kStopping[] = "kiv-link-client: stopping (once more ends at once)\n";
    (void)!::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
    cancel();
    if (sigwait(&stops, &sig) != 0) return;
    ::_exit(128 + sig);
  }).detach();

  const int code = lc::RunCommand(ctx, *parsed, stdout, stderr);
  // connect's end by a signal is its ordinary end; any other command cut short says so.
  if (code != 0 && stopped_by.load() != 0) return 128 + stopped_by.load();
  return code;
}
