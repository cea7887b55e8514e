// A device connection: while no serving run is active, the broker hands the service a
// management ticket with action 2 and its Import pipe, over which the ticket's source asks one
// device command (list, remove, repair) of the service's own paired store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "host/authority/deps.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/pairservice.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/host.h"

namespace kiv::host::linkruntime {

inline constexpr size_t kDeviceRequestLimit = 2048;
inline constexpr uint32_t kDeviceReplyFailed = 0x80000000u;
inline constexpr uint64_t kDeviceWireVersion = 2;
// A device action whose ticket lasts longer than this ends at once.
inline constexpr Duration kDeviceWatchLimit = std::chrono::seconds(120);
inline constexpr Duration kDeviceReconcileLimit = std::chrono::seconds(5);

// {"v": 2, "command": ...} and {"v": 2, "generation": ..., "result": ...}.
struct DeviceRequest {
  uint64_t v = 0;
  host::authority::DeviceCommand command;
  static const json::Table<DeviceRequest>& JsonTable();
};
struct DeviceResponse {
  uint64_t v = 0;
  uint64_t generation = 0;
  host::authority::DeviceResult result;
  static const json::Table<DeviceResponse>& JsonTable();
};

// One device command on a manager: "list" gives the devices after the cursor (at most 8,
// "more" when a ninth exists); "remove" removes the device (its fingerprint must match when a
// confirmation is given) and reconciles for at most 5 s, "sync-pending" when that fails;
// "repair" reconciles the same way. A failure of the action is the result's error:
// "management-session", "access-disabled" or "access-store".
void runPreviewDeviceAction(const Context& ctx, p2p::ruri::AccessDeviceManager& manager,
                            const host::authority::DeviceCommand& command, host::authority::DeviceResult& result);

struct DeviceConnectionParts {
  // The Import pipe's check of a message's writer (InspectTicketPipeMessage over the runtime's
  // tokens by default).
  std::function<Result<host::machineservice::Peer>()> inspect;
  // The management client's operations 25 (the ticket still current), 13 (the receipt) and 29
  // (abort).
  std::function<Status(const host::authority::MigrationTicket&)> check_ticket;
  std::function<Status(const host::authority::MigrationTicket&)> consume_ticket;
  std::function<void(const host::authority::MigrationTicket&)> abort_ticket;
  // The mode's configuration file (modeConfig by default) and the state folder's custody check
  // (validateMachinePairCustody by default).
  std::function<Result<std::string>(host::machineservice::Mode)> modeConfig;
  std::function<Status(const std::string& state_dir)> validateCustody;
  // Runs `step` with a stopped access-device manager on the configuration
  // (WithStoppedAccessDeviceManager by default).
  std::function<Status(const Context&, const p2p::ruri::HostConfig&,
                       const std::function<Status(p2p::ruri::AccessDeviceManager&)>& step)>
      with_stopped_manager;
};

// Serves one device connection; the pipe is closed by its server. Every refusal before the
// action writes nothing; a failed action gets a reply frame flagged 0x80000000 and no body.
void deviceConnection(machineRuntime& rt, host::machineservice::Pipe& pipe, const PairHandover& handover,
                      const DeviceConnectionParts& parts);

// The Import slot's device exchange: deviceConnection with the ticket operations on the
// management client handed over with the pipe, over `base` for everything else.
std::function<void(host::machineservice::ServerPipe&, host::machineservice::Client& management,
                   const host::authority::MigrationTicket&, const host::machineservice::Peer&,
                   const host::machineservice::Frame& hello)>
DeviceConnectionHook(machineRuntime& rt, DeviceConnectionParts base);

}  // namespace kiv::host::linkruntime
