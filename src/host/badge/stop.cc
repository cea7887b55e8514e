#include "host/badge/stop.h"

#include <vector>

#include "host/badge/poller.h"
#include "host/machineservice/operations.h"

namespace kiv::host::badge {

void UserStop(const StopDeps& deps) {
  deps.cancel_run();
  auto stop = deps.connect_stop();
  if (stop) {
    if (auto stale = StaleStopBroker((*stop)->hello(), deps.session_hello)) {
      (*stop)->Close();
      deps.cancel_run();
      deps.report("session-exit", *stale);
      deps.close_and_end();
      return;
    }
  }
  // Written before the request, whose outcome it does not hold: the broker's stop reaps this
  // program at once, often before its reply has been read.
  deps.report("session-user-stop", std::nullopt);
  bool stopped = false;
  if (stop) {
    stopped = (*stop)->Do(machineservice::kOpStopSharing, 0, 0, 0, 0, 0).has_value();
    (*stop)->Close();
  }
  if (stopped) deps.close_and_end();
}

void StartupFailed(const StopDeps& deps, std::string_view path, const Error& failure) {
  const bool ending = deps.session_ending != nullptr && deps.session_ending->load();
  std::optional<Error> sent;
  bool send = !ending && deps.run_live();
  if (send) {
    if (Status s = deps.send_not_visible(); !s) sent = s.error();
  }
  deps.cancel_run();
  deps.report(path, failure);
  if (!ending) {
    std::optional<Error> joined = failure;
    if (sent) joined = Error::Join(std::vector<Error>{failure, *sent});
    deps.report(path, joined);
  }
  deps.close_and_end();
}

SessionEndingHandler::SessionEndingHandler(
    std::atomic<bool>& flag, std::function<Status()> send_session_ending,
    std::function<void(std::string_view path, const std::optional<Error>& err)> report, std::function<void()> cancel_run)
    : flag_(flag), send_(std::move(send_session_ending)), report_(std::move(report)), cancel_run_(std::move(cancel_run)) {}

SessionEndingHandler::Answer SessionEndingHandler::OnQueryEndSession(intptr_t lparam) {
  if (lparam != 0) return Answer{0, false};  // log-off or close-app: the shell's
  if (!flag_.exchange(true)) {
    Status sent = send_();
    report_("session-ending-pending", sent ? std::nullopt : std::optional<Error>(sent.error()));
    cancel_run_();
  }
  return Answer{1, true};
}

}  // namespace kiv::host::badge
