// The badge's Session exchanges against the broker's own request cycle: what the badge sends is
// what the broker accepts, and what the broker answers passes the badge's checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/authority/update.h"
#include "host/badge/checks.h"
#include "host/badge/poller.h"
#include "host/badge/session.h"
#include "host/badge/startup.h"
#include "host/machineservice/ipcfailure.h"
#include "host/broker/requests/cycle_testing.h"
#include "platform/process/process.h"

namespace kiv::host::badge {
namespace {

using broker::testing::kOwner;
using machineservice::Frame;

class BadgeAgainstBrokerTest : public broker::testing::CycleFixture {};

// The pipe server is this process, run as the broker.
machineservice::ServerAuth SelfAsBroker() {
  return [](pid_t pid) -> Result<machineservice::ServerIdentity> {
    machineservice::ServerIdentity s;
    s.pid = static_cast<uint32_t>(pid);
    s.start = 1;
    s.identity = machineservice::ConsoleIdentity{"S-1-5-18", "S-1-5-5-0-999", 0, 0x3e7};
    s.elevated = true;
    s.alive = [] { return true; };
    return s;
  };
}

TEST_F(BadgeAgainstBrokerTest, EntryDesktopReadyProofsAndStatus) {
  Make();
  AsOwner();
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  const machineservice::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  host->badge = me;
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(machineservice::Instance{4242, 4242}));
  ASSERT_TRUE(a.bindIndicator(me, kOwner, a.GetSnapshot().Generation, /*await_desktop=*/true).has_value());
  Serve(broker::testing::kSession, machineservice::Endpoint::Session);
  auto tick_ms = [this] { return static_cast<uint64_t>(host->fake_clock.Monotonic().Nanos() / 1'000'000); };

  auto session = NewSessionClientContext(Context::Background(), env, broker::testing::kSession, SelfAsBroker());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  machineservice::Client& c = *session->client;
  const Frame hello = c.hello();
  EXPECT_EQ(hello.Mode, machineservice::kModeNativeRDP);
  // The console re-check the badge makes right after connecting.
  Status recheck = ConsoleRecheck(hello, session->detail, kOwner, tick_ms());
  ASSERT_TRUE(recheck.has_value()) << recheck.error().Text();

  auto status = c.sessionStatus(machineservice::kOpStatusQuery);
  ASSERT_FALSE(status.error.has_value()) << status.error->Text();
  Status current = CurrentStatus(status.reply, status.detail, hello, kOwner);
  EXPECT_TRUE(current.has_value()) << current.error().Text();

  auto ready = c.sessionStatus(machineservice::kOpBadgeDesktopReady);
  ASSERT_FALSE(ready.error.has_value()) << ready.error->Text();
  auto budget = FirstProofBudget(ready.detail.FirstProofDeadline, tick_ms());
  ASSERT_TRUE(budget.has_value()) << ready.detail.FirstProofDeadline << " at " << tick_ms();

  for (uint64_t sequence : {1, 2, 3}) {
    auto proof = c.VisibleContext(Context::Background(), sequence, 0x55, 0, true, nullptr);
    ASSERT_TRUE(proof.has_value()) << sequence << ": " << proof.error().Text();
    EXPECT_EQ(c.hello().Challenge, proof->Challenge);
  }
  EXPECT_TRUE(a.GetSnapshot().Serving);

  // The report that the badge is not visible is accepted as such, and sharing stops.
  auto gone = c.VisibleContext(Context::Background(), 4, 0x55, 0, false, nullptr);
  EXPECT_TRUE(gone.has_value() || machineservice::IPCCheckOf(gone.error()) == "session-visible-broker-denied");
  host->runner.RunAll();
  EXPECT_FALSE(a.GetSnapshot().Serving);
  c.Close();
}

// The status poller against the broker's own replies: the update status the broker shows (a
// verified candidate waiting for the live sessions, in the record's own encoding) offers the
// prompt once; the console-user status, which carries no update status, gives the redraw.
TEST_F(BadgeAgainstBrokerTest, ThePollerOffersTheUpdateTheBrokerReports) {
  Make();
  AsOwner();
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  const machineservice::Instance me{static_cast<uint32_t>(::getpid()), self->start()};
  host->badge = me;
  authority::Authority& a = host->authority();
  ASSERT_NO_FATAL_FAILURE(StartNativeForOwner(machineservice::Instance{4242, 4242}));
  ASSERT_TRUE(a.bindIndicator(me, kOwner, a.GetSnapshot().Generation, /*await_desktop=*/true).has_value());
  authority::UpdateStatus update;
  update.Version = 1;
  update.CandidateID = std::string(64, 'c');
  update.Phase = "waiting-idle";
  update.Verified = true;
  update.LiveSessions = true;
  host->update_status = json::EncodeWithTable(authority::UpdateStatus::JsonTable(), update);
  Serve(broker::testing::kSession, machineservice::Endpoint::Session);
  Serve(broker::testing::kStatus, machineservice::Endpoint::Status, false, 4);

  auto session = NewSessionClientContext(Context::Background(), env, broker::testing::kSession, SelfAsBroker());
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  const Frame hello = session->client->hello();
  StatusConnect connect = [this](const Context& ctx) {
    return machineservice::Client::NewClientContext(ctx, env, broker::testing::kStatus, SelfAsBroker());
  };
  machineservice::PublicDetail drawn = session->detail;
  drawn.Connections = 7;  // the badge shows another count than the broker's
  PollMemory memory{drawn, ""};
  std::optional<PollOutcome> first = PollStatus(Context::Background(), connect, hello, kOwner, memory);
  ASSERT_TRUE(first.has_value()) << "the console-user status was not current";
  ASSERT_TRUE(first->prompt.has_value()) << "no prompt for the broker's update status";
  EXPECT_EQ(*first->prompt, update.CandidateID);
  ASSERT_TRUE(first->redraw.has_value());
  EXPECT_TRUE(first->redraw->UpdateStatus.is_null()) << "the console-user status carried an update status";
  std::optional<PollOutcome> second = PollStatus(Context::Background(), connect, hello, kOwner, memory);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->prompt.has_value()) << "offered twice";
  EXPECT_FALSE(second->redraw.has_value());
  session->client->Close();
}

}  // namespace
}  // namespace kiv::host::badge
