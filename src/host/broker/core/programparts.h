// The broker program's faces as its entry wires them: the verb table over the owners of each
// verb, and the check that the service manager started the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/broker/core/broker.h"
#include "host/broker/core/verbs.h"

namespace kiv::host::broker {

// What the program supplies to its verbs. An owner left empty makes its verb end with 2 and
// print nothing, like a verb the command line does not know.
struct ProgramParts {
  std::function<Status()> cleanup_removed_stream_state;
  std::function<void(std::string_view, std::string_view, std::string_view)> run_desktop_observer;
  std::function<Result<bool>(std::string_view verb)> run_maintenance_in_session_zero;
  std::function<Status(std::string_view verb)> run_maintenance_verb;
  std::function<void(const Error&)> report_hand_over_failure;
  std::function<UnattendedStreamDeps()> unattended_stream;
  // The service's machine and dispatcher, made only when the service manager started us.
  std::function<BrokerSystem*()> service_system;
  std::function<ServiceDispatcher*()> service_dispatcher;
  // Fills in the service's parts (and their binding to the broker); may be empty.
  std::function<void(BrokerOptions&)> service_options;
};

// Whether the supervisor started this process as a service: it hands a service both the
// notify socket (NOTIFY_SOCKET) and the control channel (KIV_SERVICE_CONTROL).
bool StartedAsService();

VerbHandlers ProgramVerbs(const ProgramParts& parts, std::ostream& out, std::ostream& err);

// The program: the arguments after its name, its exit code.
int BrokerMain(const std::vector<std::string>& args, const ProgramParts& parts);

}  // namespace kiv::host::broker
