#include "host/broker/core/programparts.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "host/streamtarget/secretpolicy.h"
#include "platform/process/program.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"

namespace kiv::host::broker {

namespace {

// The secret scrub's line on the machine's dump policy, kept for the service: a verb prints
// nothing of it (an unknown verb prints nothing at all).
std::string& ExposureLine() {
  static std::string line;
  return line;
}

}  // namespace

bool StartedAsService() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  std::optional<std::string> control = streamtarget::StartupValue(platform::kServiceControlVariable);
  return notify && *notify && control && !control->empty();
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
    if (!ExposureLine().empty()) std::cerr << ExposureLine() << std::endl;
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
  // The platform root is read here, once for the process, and the service secret scrub follows
  // at once, before any thread starts: it removes every "KIV_" variable, so whatever else the
  // process needs of them (the service control channel, the proof debug switch) is read later
  // through StartupValue, and children get the root in an environment built for them.
  (void)platform::ProcessRoots();
  (void)streamtarget::CheckServiceSecretPolicy([](std::string_view line) { ExposureLine() = std::string(line); });
  return RunCommandLine(args, ProgramVerbs(parts, std::cout, std::cerr), std::cerr);
}

}  // namespace kiv::host::broker
