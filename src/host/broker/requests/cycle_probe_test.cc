// Probes of the request cycle: what a connection learns before any request of it is judged.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/record.h"
#include "host/broker/requests/cycle.h"
#include "host/broker/requests/cycle_testing.h"
#include "platform/process/process.h"

namespace kiv::host::broker {
namespace {

using machineservice::Endpoint;
using machineservice::Frame;
using testing::CycleFixture;
using testing::RawClient;

class CycleProbeTest : public CycleFixture {};

// A process that is not the badge connects to the Session pipe. It has sent no request, and
// would be refused any (it lacks the helper role): the detail written after the hello carries
// none of the management ticket another process holds. The badge's connection does.
TEST_F(CycleProbeTest, SessionDetailAfterTheHelloGoesToAProcessThatIsNotTheBadge) {
  Make();
  AsOwner();
  // The ticket's holder: a process of the owner's (another process than this one).
  testing::SleepingChild holder;
  ASSERT_NO_FATAL_FAILURE(IssueOwnerTicket(holder));
  const authority::MigrationTicket ticket = *cycle->tickets().Progress().ticket;

  // The badge is some other process: this test process is not it.
  host->badge = machineservice::Instance{holder.Instance().PID + 100000, 1};
  Serve(testing::kSession, Endpoint::Session);
  auto c = RawClient::Connect(env, testing::kSession);
  ASSERT_TRUE(c);
  auto detail = c->ReadBody();
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->Ticket.is_null()) << "the ticket of process " << holder.pid()
                                        << " was written to a non-badge Session connection";

  // The badge's own connection still gets the ticket with its detail.
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  host->badge = machineservice::Instance{static_cast<uint32_t>(::getpid()), self->start()};
  auto badge = RawClient::Connect(env, testing::kSession);
  ASSERT_TRUE(badge);
  auto badge_detail = badge->ReadBody();
  ASSERT_TRUE(badge_detail.has_value());
  EXPECT_FALSE(badge_detail->Ticket.is_null());
}

}  // namespace
}  // namespace kiv::host::broker
