// The Import pipe of a management ticket: the intake decision on a ticket from a poll, the pipe's
// name and access list, the source process admitted on it and the hello it is sent, the check of
// each later message's writer, and the lifecycle one pairing's tasks share.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "platform/console/console.h"

namespace kiv::host::linkruntime {

inline constexpr std::string_view kImportPipePrefix = "\\\\.\\pipe\\KIVHost.Service.Import.";

struct ImportTicketDecision {
  bool expired = false;
  bool same = false;
};

// The intake of a ticket found in a poll reply (null: none), against the runtime client's hello
// epoch and the id of the ticket whose pipe was last made. Refusals are IPC failures over
// ErrAuthorityRefused(): "pair-import-ticket" (no ticket, a zero id, another epoch),
// "pair-import-action" (an action other than 1 or 2), "pair-import-expired" (another ticket at
// or after its deadline).
Result<ImportTicketDecision> ImportTicketState(const host::authority::MigrationTicket* ticket, Time now,
                                               const host::machineservice::Nonce& epoch,
                                               const host::machineservice::Nonce& current);

// "\\.\pipe\KIVHost.Service.Import.<epoch hex>.<random hex>.v1".
std::string ImportPipeName(const host::machineservice::Nonce& epoch, const std::array<uint8_t, 16>& random);
// The pipe's descriptor text: the service account owns it with full access; SYSTEM and the
// source's logon session may read, write and synchronise.
std::string ImportPipeSDDL(std::string_view service_sid, std::string_view logon_sid);

// The hello frame an admitted source is sent.
host::machineservice::Frame ImportHello(const host::authority::MigrationTicket& ticket,
                                        const host::machineservice::Nonce& challenge);

// The source admission of a connected client: its process id is the ticket's source process, the
// process's peer is read from the kernel, and it is the ticket's source (same instance and console
// identity, not SYSTEM). Refusals are the pairing step "pair-import-source". The process handle
// is the caller's, to be held until the connection ends.
Result<host::machineservice::ProcessPeerResult> AdmitImportSource(const host::machineservice::TokenSource& tokens,
                                                                  const host::machineservice::Pipe& pipe,
                                                                  const host::authority::MigrationTicket& ticket);

// The check of a message read from the Import pipe: its writer is still the admitted source
// process, alive, with the same identity and instance. Gives the writer's peer.
Result<host::machineservice::Peer> InspectTicketPipeMessage(const host::machineservice::TokenSource& tokens,
                                                            const host::machineservice::Pipe& pipe,
                                                            const host::authority::MigrationTicket& ticket,
                                                            const host::machineservice::Peer& expected);

// What a connection is handed to once admitted and greeted.
using ImportDispatch =
    std::function<void(host::machineservice::ServerPipe& pipe, const host::authority::MigrationTicket& ticket,
                       const host::machineservice::Peer& source, const host::machineservice::Frame& hello)>;
// Serves one connected client: admission, a fresh challenge, the hello, then the exchange. A
// refused source is written nothing. Steps and failures go to the given reports.
void importConnection(host::machineservice::ServerPipe& pipe, const host::machineservice::TokenSource& tokens,
                      const host::authority::MigrationTicket& ticket, const ImportDispatch& dispatch,
                      const std::function<void(std::string_view, const std::optional<Error>&)>& stage,
                      const std::function<void(const Error&)>& failure);

// Run by a pairing source process before it connects: it must be an interactive console user's
// process (a real session and logon, neither elevated nor holding Administrators enabled, its
// session the active console one with local input on the "Default" desktop). This platform has no
// access lists on processes and tokens to open to the service, so the call keeps only those
// conditions. Every refusal is ErrAuthorityRefused().
Status AllowPairSourceQueries(const host::machineservice::TokenSource& tokens, const platform::ConsoleSource& console);

// Shared by one pairing's tasks: nothing runs under the ticket once it is retired or ending, and
// it is consumed by exactly one successful Consume.
class ManagementTicketLifecycle {
 public:
  // (false, nothing) when retired or ending; (false, the context's error) when it has ended;
  // else (true, fn's result). fn runs under the lock.
  std::pair<bool, Status> Check(const Context& ctx, const std::function<Status()>& fn);
  // Refused when retired; else fn's failure, or on success the ticket becomes retired.
  Status Consume(const std::function<Status()>& fn);
  void SetEnding();
  bool Retired() const;

 private:
  mutable std::mutex mu_;
  bool retired_ = false;
  bool ending_ = false;
};

}  // namespace kiv::host::linkruntime
