// The owned services during an update: their entries captured into the transaction's journal, and
// every later action on them through one guarded loop that first proves each service is still
// configured for the journal's old package or its next one, and nothing else.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/custody/services.h"
#include "host/custody/updatestate.h"
#include "platform/service/service.h"

namespace kiv::host::custody {

// What the service manager holds for an owned service of an installed record: its program in
// "bin/<package id>" of the install root and its arguments, the command line they make and the
// fixed start account.
struct UpdateServiceCommand {
  std::string image;
  std::vector<std::string> arguments;
  std::string command_line;
  std::string account;
};

// Refused for a name that is not an owned service. The data root is not used.
Result<UpdateServiceCommand> updateServicePath(const std::string& install_root, const std::string& data_root,
                                               std::string_view service, const Installed& record);

// Each owned service of the package, in stopping order, as the manager holds it; refused unless
// each is exactly the installed package's and runs in its own process.
Result<std::vector<UpdateSCMPath>> CaptureUpdateSCM(const platform::ServiceManager& manager, const Package& package);

// Runs the action on each owned service in order after proving it: the journal's entry at its
// position is the service's captured "Old" configuration, and the service is now configured for
// "Old" or "Next" with the expected account and the entry's type. The first refusal or action
// error ends the loop; later services stay untouched.
using UpdateServiceAction = std::function<Status(const UpdateSCMPath& entry, const UpdateServiceCommand& old_command,
                                                 const UpdateServiceCommand& next_command)>;
Status journalServices(const platform::ServiceManager& manager, const Package& package,
                       const UpdateServiceAction& action, const UpdateTransaction& record);

// Sends the stop control (through `stop`) to each owned service that is not stopped, then polls
// its status every 100 ms on ctx's clock until it is stopped and names no process.
inline constexpr Duration kUpdateServicePoll = std::chrono::milliseconds(100);
Status StopUpdateServices(const Context& ctx, const platform::ServiceManager& manager, const ServiceStop& stop,
                          const Package& package, const UpdateTransaction& record);

// Points each stopped service at "Next", recording the phase "scm-<name>" before it changes that
// service. Only for an uncommitted record in "selecting".
Status RepointUpdateServices(platform::FileServiceManager& manager, const Package& package, UpdateTransaction& record);
// Points each stopped service back at its journalled command line. Only for an uncommitted record
// in "restoring".
Status RestoreUpdateServices(platform::FileServiceManager& manager, const Package& package,
                             const UpdateTransaction& record);
// Points each stopped service at "Next" after a committed update.
Status ForwardRepairUpdateServices(platform::FileServiceManager& manager, const Package& package,
                                   const UpdateTransaction& record);

}  // namespace kiv::host::custody
