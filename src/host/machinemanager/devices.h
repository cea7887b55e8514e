// The machine's access devices: one device command ("list", "remove", "repair") carried to the
// machine and one result brought back. While the broker serves in Stream mode, "list" and
// "remove" go to the broker as a device revoke; otherwise the manager takes a short-lived
// management ticket, waits for the link runtime's import pipe for it and sends the command
// there privately (operation 23).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/authority/deps.h"
#include "host/machinemanager/manager.h"

namespace kiv::host::machinemanager {

inline constexpr int64_t kDeviceWireVersion = 2;
inline constexpr Duration kTicketLimit = std::chrono::seconds(120);
inline constexpr Duration kImportPublishLimit = std::chrono::seconds(10);
inline constexpr Duration kImportPoll = std::chrono::milliseconds(100);
inline constexpr size_t kDeviceResponseLimit = 32768;

// The body of a private device request.
struct DeviceRequest {
  int64_t V = 0;
  authority::DeviceCommand Command;
  Status Validate() const;
  static const json::Table<DeviceRequest>& JsonTable();
};

// The body of its reply.
struct DeviceResponse {
  int64_t V = 0;
  uint64_t Generation = 0;
  authority::DeviceResult Result;
  Status Validate() const;
  static const json::Table<DeviceResponse>& JsonTable();
};

// Lets the link runtime inspect this process before a device command (the real check needs an
// interactive console user's process without the Administrators group enabled). Process-wide
// and replaceable; until one is installed every device command is refused.
std::function<Status()>& AllowPairSourceQueriesHook();

// Runs one device command on the machine. The command's RequestId is replaced by a fresh one;
// every failure returns an empty result.
Result<authority::DeviceResult> MachineDevices(const MachineSystem& sys, const Context& ctx,
                                               authority::DeviceCommand command);

}  // namespace kiv::host::machinemanager
