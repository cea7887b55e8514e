// A service for the dispatcher's tests: under PlatformServiceDispatcher as KIVHostBroker, it
// reports start pending twice, then running; answers interrogate with running; on stop reports
// stop pending and ends with the exit code of its argument. When the channel closes it ends with
// 9.
#include <cstdlib>
#include <string>

#include "host/broker/program/dispatcher.h"

using namespace kiv::host::broker;

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const uint32_t stop_exit = static_cast<uint32_t>(std::atoi(argv[1]));
  PlatformServiceDispatcher dispatcher;
  ServiceExit result;
  kiv::Status dispatched = dispatcher.Dispatch(
      "KIVHostBroker", [&](const std::vector<std::string>& args, kiv::sync::BoundedQueue<ServiceControlRequest>& controls,
                           ServiceStatusSink& status) {
        if (args != std::vector<std::string>{"KIVHostBroker"}) return result = {true, 65};
        status.Report({ReportedState::kStartPending, 0, 1, 3000});
        status.Report({ReportedState::kStartPending, 0, 2, 3000});
        status.Report({ReportedState::kRunning, kAcceptedControls, 0, 0});
        kiv::Context ctx = kiv::Context::Background();
        while (true) {
          kiv::Result<ServiceControlRequest> next = controls.Receive(ctx);
          if (!next) return result = {true, 9};
          if (next->control == kControlInterrogate) {
            status.Report({ReportedState::kRunning, kAcceptedControls, 0, 0});
          } else if (next->control == kControlStop) {
            status.Report({ReportedState::kStopPending, 0, 1, 10000});
            return result = {stop_exit != 0, stop_exit};
          }
        }
      });
  if (!dispatched) return 66;
  return ProcessExitCode(result);
}
