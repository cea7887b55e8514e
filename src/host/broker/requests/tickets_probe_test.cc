// Seeded random sequences over the management tickets, with the invariant checked after each
// step: management mode is on only while something can end it (a current ticket, or a
// retirement the runtime has still to confirm), and once the runtime's exit is handled a new
// ticket can always be issued.
#include <gtest/gtest.h>

#include <random>

#include "base/json/record.h"
#include "host/authority/fixture_testing.h"
#include "host/broker/requests/tickets_testing.h"
#include "host/broker/requests/tickets.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::PublicDetail;

namespace {

using machineservice::Operation;
using machineservice::Role;

class TicketsProbe : public testing::TicketsFixture {
 protected:
  Status Issue(Operation op) {
    Frame f = Req(op == 18 ? 1 : 0);
    f.Operation = op;
    f.Mode = op == 18 ? 1 : 0;
    return tickets->Issue(f, HolderPeer(), {}, a->GetSnapshot());
  }
  PublicDetail With(const authority::MigrationTicket& t, bool pair) {
    PublicDetail d;
    d.Ticket = json::ToValue(t);
    if (pair) {
      authority::PairAuthorization p;
      p.StreamID[0] = 1;
      p.ApprovalID = std::string(32, 'a');
      p.RequestDigest = std::string(64, 'b');
      d.PairAuthorization = json::ToValue(p);
    }
    return d;
  }
};

TEST_F(TicketsProbe, RandomSequencesNeverLeaveManagementOnWithNothingToEndIt) {
  std::optional<authority::MigrationTicket> last;
  int retirements_seen = 0, tickets_seen = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int step = 0; step < 60; ++step) {
      const TicketProgress now = tickets->Progress();
      if (now.ticket) last = *now.ticket;
      switch (rng() % 8) {
        case 0: (void)Issue(rng() % 2 ? 18 : 22); break;
        case 1:
          if (last) (void)tickets->RuntimeCheck(RuntimeRequest(28), With(*last, true));
          break;
        case 2:
          if (last) (void)tickets->RuntimeCheck(RuntimeRequest(25), With(*last, false));
          break;
        case 3:
          if (last) (void)tickets->RuntimeRetirement(With(*last, false));
          break;
        case 4: tickets->retireManagementTicketLocked(); break;
        case 5:
          Advance(std::chrono::seconds(rng() % 700));
          tickets->RetireExpired(gate);
          break;
        case 6: tickets->retireStaleTicketLocked(); break;
        case 7:
          if (rng() % 4 == 0) tickets->releaseExitedManagement(gate);
          break;
      }
      const TicketProgress after = tickets->Progress();
      retirements_seen += after.retired ? 1 : 0;
      tickets_seen += after.ticket ? 1 : 0;
      if (!after.ticket && !after.retired) {
        ASSERT_TRUE(a->ManagementAllowed()) << "management mode left on with no ticket and no retirement, step "
                                            << step;
      }
    }
    tickets->releaseExitedManagement(gate);
    EXPECT_TRUE(a->ManagementAllowed());
    EXPECT_TRUE(Issue(22).has_value()) << "no ticket can be issued after the runtime's exit was handled";
    tickets->retireManagementTicketLocked();
  }
  // The sequences reach the states the invariant is about.
  EXPECT_GT(tickets_seen, 0);
  EXPECT_GT(retirements_seen, 0);
}

}  // namespace
}  // namespace kiv::host::broker
