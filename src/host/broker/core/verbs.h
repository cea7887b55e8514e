// The broker program's command line: which face of the program runs, and the exit code of each
// outcome; and the operator's unattended-Stream command, a small client of the broker's pipes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/core/system.h"
#include "host/custody/custody.h"
#include "host/machineservice/frame.h"

namespace kiv::host::broker {

// The verbs' owners, as the entry calls them.
struct VerbHandlers {
  std::function<Status()> CleanupRemovedStreamState;
  // The unattended-Stream command with its action; gives the process exit code.
  std::function<int(std::string_view action)> UnattendedStream;
  // Never ends with success.
  std::function<void(std::string_view session, std::string_view pipe, std::string_view broker_pid)> RunDesktopObserver;
  // Whether the verb was handed to a copy of the program in session 0 (and ran there).
  std::function<Result<bool>(std::string_view verb)> RunMaintenanceInSessionZero;
  // uninstall-state, repair-installation, stop-owned-services, install-stream-state in this
  // process.
  std::function<Status(std::string_view verb)> RunMaintenanceVerb;
  // Event 604 of a failed session-0 hand-over (source KIVHostBroker, endpoint 0).
  std::function<void(const Error&)> ReportHandOverFailure;
  // The service; its exit code (2 when Run refused).
  std::function<int()> RunService;
};

// Matches the arguments after the program name, exactly and with their exact count, and runs
// the first verb that matches; anything else does nothing and gives 2.
int RunCommandLine(const std::vector<std::string>& args, const VerbHandlers& handlers, std::ostream& err);

// ---- unattended-stream --------------------------------------------------------------------

inline constexpr std::string_view kUnattendedStreamConsent =
    "Allow unattended Stream, including Windows sign-in, lock and UAC screens, and resume after restart. Paired "
    "controllers may enter Windows credentials and approve or deny elevation prompts. Windows still authenticates "
    "users. KIV shows a live sharing indicator and records sessions. Stop pauses hosting until Start or the next "
    "Windows boot; your unattended start-on-boot setting is retained. Disable unattended access separately to remove "
    "this permission.";

inline constexpr Duration kUnattendedStreamDeadline = std::chrono::seconds(30);
inline constexpr Duration kUnattendedStreamRetry = std::chrono::milliseconds(100);
// The reply flag that asks the caller to retry.
inline constexpr uint32_t kReplyRetry = 0x10;

// One connection to a broker pipe whose server proved to be the service KIVHostBroker.
class BrokerPipeConnection {
 public:
  virtual ~BrokerPipeConnection() = default;
  // One request; a reply the broker refused (flag 0x80000000) is a reply, not an error.
  virtual Result<machineservice::Frame> Do(machineservice::Operation op, machineservice::Mode mode, uint64_t sequence,
                                           uint64_t value, uint64_t window, uint32_t flags) = 0;
};

struct UnattendedStreamDeps {
  Clock* clock = nullptr;
  // The installed package through "installed.json" with its shared lifetime lease.
  std::function<Result<PackagePtr>()> open_package;
  // Connects to the pipe under ctx, proving the server with the package.
  std::function<Result<std::unique_ptr<BrokerPipeConnection>>(const Context& ctx, std::string_view pipe,
                                                              const custody::Package& package)>
      connect;
};

// The command: prints the consent text for enable, the reply as one JSON line; failures are
// returned (runUnattendedStreamCommand prints them).
Status unattendedStreamCommand(std::string_view action, const UnattendedStreamDeps& deps, std::ostream& out);
// The command as the entry runs it: 0, or 2 with one "Unattended Stream action refused:" line.
int runUnattendedStreamCommand(std::string_view action, const UnattendedStreamDeps& deps, std::ostream& out,
                               std::ostream& err);

// The reply frame as one JSON object, members in frame order, 16-byte members as arrays.
std::string FrameJSON(const machineservice::Frame& frame);

}  // namespace kiv::host::broker
