#include "host/broker/core/program.h"

#include <cstdlib>
#include <iostream>

#include "platform/process/program.h"

namespace kiv::host::broker {

bool StartedAsService() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const char* control = std::getenv("KIV_SERVICE_CONTROL");
  return notify && *notify && control && *control;
}

VerbHandlers ProgramVerbs(const ProgramParts& p, std::ostream& out, std::ostream& err) {
  VerbHandlers h;
  const Error missing = Error::New("verb not available in this program");
  h.CleanupRemovedStreamState = [p, missing]() -> Status {
    if (!p.cleanup_removed_stream_state) return Fail(missing);
    return p.cleanup_removed_stream_state();
  };
  h.UnattendedStream = [p, &out, &err](std::string_view action) {
    if (!p.unattended_stream) return 2;
    return runUnattendedStreamCommand(action, p.unattended_stream(), out, err);
  };
  h.RunDesktopObserver = [p](std::string_view session, std::string_view pipe, std::string_view pid) {
    if (p.run_desktop_observer) p.run_desktop_observer(session, pipe, pid);
  };
  h.RunMaintenanceInSessionZero = [p, missing](std::string_view verb) -> Result<bool> {
    if (!p.run_maintenance_in_session_zero) return Fail(missing);
    return p.run_maintenance_in_session_zero(verb);
  };
  h.RunMaintenanceVerb = [p, missing](std::string_view verb) -> Status {
    if (!p.run_maintenance_verb) return Fail(missing);
    return p.run_maintenance_verb(verb);
  };
  h.ReportHandOverFailure = [p](const Error& e) {
    if (p.report_hand_over_failure) p.report_hand_over_failure(e);
  };
  h.RunService = [p]() {
    // Outside the service manager Run refuses: nothing is printed and the exit code is 2.
    if (!StartedAsService() || !p.service_system || !p.service_dispatcher) return 2;
    BrokerSystem* system = p.service_system();
    ServiceDispatcher* dispatcher = p.service_dispatcher();
    if (!system || !dispatcher) return 2;
    BrokerOptions options;
    options.system = system;
    if (p.service_options) p.service_options(options);
    Result<ServiceExit> exit = Run(options, *dispatcher);
    if (!exit) return 2;
    return ProcessExitCode(*exit);
  };
  return h;
}

int BrokerMain(const std::vector<std::string>& args, const ProgramParts& parts) {
  if (!platform::BeginProgram()) return 2;
  return RunCommandLine(args, ProgramVerbs(parts, std::cout, std::cerr), std::cerr);
}

}  // namespace kiv::host::broker
