// The migration ticket the pairing tests hand the service: the broker's hello scope, a console
// user's source in session 2, and the ticket's deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock/clock.h"
#include "host/authority/authority.h"
#include "host/machineservice/pipe_testing.h"
#include "host/machineservice/roles.h"

namespace kiv::host::linkruntime::testing {

// A windows-rdp pairing ticket of process `pid` (start 99) until `deadline`, in the scope of
// the broker's hello, from user "S-1-5-21-1-2-3-1000" in session 2 whose logon session is
// `logon_sid`.
inline authority::MigrationTicket MigrationTicketFor(uint32_t pid, Time deadline, const std::string& logon_sid) {
  authority::MigrationTicket t;
  t.Version = 2;
  t.Action = 1;
  t.Mode = 1;  // windows-rdp
  t.ID.fill(0x11);
  t.Installation.fill(0x22);
  t.Epoch = machineservice::pipetest::HelloFrame().Epoch;
  t.Source = machineservice::ConsoleIdentity{"S-1-5-21-1-2-3-1000", logon_sid, 2, 77};
  t.SourceProcess = machineservice::Instance{pid, 99};
  t.PolicyRevision = machineservice::pipetest::HelloFrame().Revision;
  t.Generation = machineservice::pipetest::HelloFrame().Generation;
  t.Deadline = deadline;
  return t;
}

}  // namespace kiv::host::linkruntime::testing
