// The import slot of the machine service: the Import pipe of the management ticket being served,
// taken in from the broker's poll replies, published to the broker, served by one worker task
// per ticket, and retired.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/pairservice.h"

namespace kiv::host::linkruntime {

inline constexpr std::string_view kManagementPipeName = "\\\\.\\pipe\\KIVHost.Service.Ruri.Management.v1";

// What the slot is made of. Broker operations default to `public` requests on the given client.
struct ImportParts {
  const host::machineservice::PipeEnvironment* pipes = nullptr;
  const host::machineservice::TokenSource* tokens = nullptr;
  Clock* clock = &SystemClock();
  // The SID of "NT SERVICE\RUZOzar".
  std::function<Result<std::string>()> service_sid;
  // A runtime broker client on the management pipe, its server the broker service.
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> newManagementClient;
  // Operation 14 (the pipe's name for the ticket) and 29 (the ticket's retirement).
  std::function<Status(host::machineservice::Client&, const host::authority::MigrationTicket&, const std::string&)>
      publish_pipe;
  std::function<void(host::machineservice::Client&, const host::authority::MigrationTicket&)> abort;
  // The exchanges of an admitted connection: a machine pairing (action 1), a device action (2).
  std::function<void(host::machineservice::ServerPipe&, host::machineservice::Client& management,
                     const host::authority::MigrationTicket&, const host::machineservice::Peer&,
                     const host::machineservice::Frame& hello)>
      pair, device;
  // The package data root, where a migration writes.
  std::string data_root;
  // Stage traces and failure reports; the process's diagnostics by default.
  std::function<void(std::string_view, const std::optional<Error>&, const host::authority::MigrationTicket&)> stage;
  std::function<void(const Error&)> failure;
};

// Kept by the broker loop's task alone; the worker has its own copies.
struct ImportSlot {
  host::machineservice::Nonce importID{};
  std::shared_ptr<host::machineservice::ServerPipe> managementPipe;
  std::shared_ptr<std::atomic<bool>> managementDone;
  std::thread worker;
  ~ImportSlot();
};

// Takes in a ticket from a poll reply (see the intake): a new one gets a fresh Import pipe,
// published to the broker, and a worker; the ticket being served changes nothing; its expiry
// closes the pipe. Failures are reported under their step and returned.
Status prepareImport(ImportSlot& slot, host::machineservice::Client& client,
                     const host::authority::MigrationTicket& ticket, const ImportParts& parts);
// The poll reply named the ticket as retired: its pipe is closed, and with no worker and no
// pairing running the ticket is retired at the broker here.
void retireImport(ImportSlot& slot, std::atomic<bool>& pairBusy, host::machineservice::Client& client,
                  const host::authority::MigrationTicket& ticket, const ImportParts& parts);
// Operation 25: the ticket is still current.
Status checkManagement(host::machineservice::Client& client, const host::authority::MigrationTicket& ticket);
// Operation 13 with the receipt of the ticket (its id and installation).
Status ConsumeManagement(host::machineservice::Client& client, const host::authority::MigrationTicket& ticket);
// Operation 29 with the ticket; its result is ignored.
void abortManagement(host::machineservice::Client& client, const host::authority::MigrationTicket& ticket);

// The exchange of an admitted connection, as ImportParts names it.
using ImportExchange = std::function<void(host::machineservice::ServerPipe&, host::machineservice::Client& management,
                                          const host::authority::MigrationTicket&, const host::machineservice::Peer&,
                                          const host::machineservice::Frame& hello)>;
// The console pairing ceremony a machine pairing runs inside the service.
using PairCeremony = std::function<Status(const Context&, const std::vector<std::string>& args, MachineEnrollment&)>;

// Operation 28 with the ticket and the approved request's authorization; gives the
// authorization the broker's reply echoes (refused when the reply has none).
Result<host::authority::PairAuthorization> AuthorizeManagement(host::machineservice::Client& client,
                                                               const host::authority::MigrationTicket& ticket,
                                                               const host::authority::PairAuthorization& pair);

// The slot's pairing exchange (action 1): pairConnection under a ticket lifecycle of its own,
// with operations 25, 13 and 29 on the management client handed over with the pipe, and 28 on a
// fresh management client, closed after the reply. `base` gives the rest (the service's own
// pieces where it names none).
ImportExchange PairConnectionHook(
    machineRuntime& rt,
    std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> newManagementClient,
    PairCeremony ceremony, PairConnectionParts base = {});

// The broker loop's ticket hooks over one slot: a poll's ticket (decoded from its member) taken
// in, retired or aborted, and the slot's pipe closed, traced "poll-ticket-missing" while still
// open, when a poll has no ticket. A member that does not decode as a ticket is refused as
// "pair-import-ticket" and retires nothing.
struct ImportBrokerHooks {
  std::function<Status(host::machineservice::Client&, const json::Value& ticket)> prepareImport;
  std::function<void(host::machineservice::Client&, const json::Value& ticket)> retireImport;
  std::function<void(host::machineservice::Client&, const json::Value& ticket)> abortManagement;
  std::function<void()> close_missing_import;
};
ImportBrokerHooks ImportSlotHooks(std::shared_ptr<ImportSlot> slot, std::atomic<bool>& pairBusy, ImportParts parts);

}  // namespace kiv::host::linkruntime
