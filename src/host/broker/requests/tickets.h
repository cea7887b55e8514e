// Management tickets: the short-lived record a local process obtains on the Control pipe before
// the link runtime may pair a controller or manage access devices for it, and the ticket's whole
// life: issue, holder check, the runtime's checks, import pipe, receipt and retirement.
//
// Every ticket field lives under the broker lock handed in at construction; the calls that act
// for a request run inside the management gate (gates.h), so that two of them never interleave.
// None of them holds the broker lock while it calls the authority or opens a process, and a
// retirement never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/authority.h"
#include "host/broker/requests/gates.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/publicdetail.h"

namespace kiv::host::broker {

inline constexpr uint32_t kTicketVersion = 2;
inline constexpr uint32_t kTicketPairing = 1;
inline constexpr uint32_t kTicketDevices = 2;
inline constexpr Duration kPairingTicketLifetime = std::chrono::seconds(600);
inline constexpr Duration kDeviceTicketLifetime = std::chrono::seconds(120);
inline constexpr std::string_view kImportPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Import.";
inline constexpr size_t kMaxImportPipe = 220;

// A retired ticket whose pair authorization was still in use, waiting for the runtime's
// confirmation (operation 29) or its exit.
struct ManagementRetirement {
  std::optional<authority::MigrationTicket> pending;
};

// Copies of the ticket state, taken together under the broker lock.
struct TicketProgress {
  std::optional<authority::MigrationTicket> ticket;
  std::optional<authority::MigrationTicket> retired;
  std::optional<authority::PairAuthorization> pair_authorization;
  std::optional<machineservice::MigrationReceipt> receipt;
  std::string import_pipe;
};

// The import pipe name a runtime may report: the Import prefix, then one or more of
// [A-Za-z0-9.], at most 220 bytes in all and never "..". The name becomes a file name of the
// pipe namespace, so nothing that leaves that folder or names a parent passes.
bool ValidImportPipe(std::string_view name);

// Not SYSTEM, agent or worker, a SID, and either an operator whose SID is the owner's or an
// elevated administrator.
bool OwnerOrElevatedAdmin(const machineservice::Peer& peer, std::string_view owner_sid);

// Where the ticket state lives: the broker's fields (all guarded by its `mu`).
struct TicketFields {
  std::shared_ptr<authority::MigrationTicket>* ticket = nullptr;
  std::shared_ptr<machineservice::MigrationReceipt>* receipt = nullptr;
  std::shared_ptr<authority::PairAuthorization>* pairAuthorization = nullptr;
  std::string* importPipe = nullptr;
  std::shared_ptr<ManagementRetirement>* managementRetirement = nullptr;
};

class ManagementTickets {
 public:
  struct Options {
    authority::Authority* authority = nullptr;
    Clock* clock = nullptr;  // the system clock when null
    const machineservice::TokenSource* tokens = nullptr;
    // The policy as the broker loaded it: its owner, installation and scope.
    authority::Policy policy;
    // The source of ticket ids; the system's cryptographic source when empty.
    std::function<Status(std::span<uint8_t>)> random;
    // The broker's fields; fields of the object's own when absent.
    std::optional<TicketFields> fields;
  };

  ManagementTickets(sync::RankedMutex& mu, Options options);

  // Operations 18 (pairing) and 22 (device management): a new ticket in management mode.
  Status Issue(const machineservice::Frame& request, const machineservice::Peer& peer,
               const machineservice::PublicDetail& body, const authority::Snapshot& snapshot);
  // Operation 24: the caller is the current ticket's holder.
  Status HolderCheck(const machineservice::Peer& peer);
  // Operations 25 and 28: the runtime checks the ticket it was handed; 28 also stores the pair
  // authorization.
  Status RuntimeCheck(const machineservice::Frame& request, const machineservice::PublicDetail& body);
  // Operation 14: the pipe on which the runtime serves the holder.
  Status ReportImportPipe(const machineservice::PublicDetail& body);
  // Operation 13: the receipt that ends the ticket and management mode.
  Status AcceptReceipt(const machineservice::PublicDetail& body, const machineservice::ConsoleFacts& facts);
  // Operation 29: the runtime retires a ticket, or confirms a pending retirement.
  Status RuntimeRetirement(const machineservice::PublicDetail& body);

  // The full check of a ticket; retires the current ticket when the check fails for it.
  Status managementTicketCheckLocked(const authority::MigrationTicket& ticket);
  // Checks the current management ticket, retiring it when stale; the outcome is dropped.
  void retireStaleTicketLocked();
  // Retires the current ticket; management mode ends unless a pair authorization keeps the
  // ticket pending. Takes the broker lock itself.
  void retireManagementTicketLocked();
  // The runtime's process exited while sharing is off: under the gate, everything ends.
  void releaseExitedManagement(managementRequestGate& gate);
  // The tick's expiry: a ticket past its deadline is retired when the gate is free.
  void RetireExpired(managementRequestGate& gate);

  // Whether the body's ticket is the current one (a refused 25 or 28 retires it then).
  bool IsCurrent(const machineservice::PublicDetail& body);
  bool RetirementPending();
  TicketProgress Progress();

 private:
  Time Now() const { return clock_->Now(); }
  bool StreamScope() const;
  Status CheckSource(const authority::MigrationTicket& ticket, bool ticket_allowed);

  sync::RankedMutex& mu_;
  authority::Authority* authority_;
  Clock* clock_;
  const machineservice::TokenSource* tokens_;
  authority::Policy policy_;
  std::function<Status(std::span<uint8_t>)> random_;

  // Storage of the object's own, used when no fields are given.
  std::shared_ptr<authority::MigrationTicket> own_ticket_;
  std::shared_ptr<machineservice::MigrationReceipt> own_receipt_;
  std::shared_ptr<authority::PairAuthorization> own_pair_;
  std::string own_import_pipe_;
  std::shared_ptr<ManagementRetirement> own_retirement_;
  // Guarded by mu_.
  std::shared_ptr<authority::MigrationTicket>& ticket_;
  std::shared_ptr<machineservice::MigrationReceipt>& receipt_;
  std::shared_ptr<authority::PairAuthorization>& pair_authorization_;
  std::string& import_pipe_;
  std::shared_ptr<ManagementRetirement>& retirement_holder_;
  ManagementRetirement& retirement_;
};

}  // namespace kiv::host::broker
