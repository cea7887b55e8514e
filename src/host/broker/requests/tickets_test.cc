#include "host/broker/requests/tickets.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "host/authority/fixture_testing.h"
#include "host/broker/requests/tickets_testing.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::MigrationReceipt;
using machineservice::Peer;
using machineservice::PublicDetail;

namespace {

using machineservice::Operation;
using machineservice::Role;

class TicketsTest : public testing::TicketsFixture {
 protected:
  Frame Request(Operation op, machineservice::Mode mode) {
    Frame f = Req(mode);
    f.Operation = op;
    f.Mode = mode;
    return f;
  }
  Status Issue(Operation op = 18, machineservice::Mode mode = 1) {
    return tickets->Issue(Request(op, mode), HolderPeer(), {}, a->GetSnapshot());
  }
  PublicDetail WithTicket() {
    PublicDetail d;
    d.Ticket = json::ToValue(*tickets->Progress().ticket);
    return d;
  }
  PublicDetail WithPair(const PublicDetail& base) {
    PublicDetail d = base;
    authority::PairAuthorization pair;
    pair.StreamID[0] = 1;
    pair.ApprovalID = std::string(32, 'a');
    pair.RequestDigest = std::string(64, 'b');
    d.PairAuthorization = json::ToValue(pair);
    return d;
  }
};

// A pairing ticket lives 600 s, a device ticket 120 s; the tick retires it at its deadline, not
// before, and management mode ends with it.
TEST_F(TicketsTest, LifetimesEndOnTheClock) {
  struct Case {
    Operation op;
    machineservice::Mode mode;
    Duration lifetime;
  } cases[] = {{18, 1, std::chrono::seconds(600)}, {22, 0, std::chrono::seconds(120)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(Issue(c.op, c.mode).has_value());
    auto t = tickets->Progress().ticket;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Deadline, Now() + c.lifetime);
    EXPECT_EQ(t->Version, 2u);
    EXPECT_EQ(t->Action, c.op == 18 ? 1u : 2u);
    EXPECT_FALSE(a->ManagementAllowed());  // management mode is on
    Advance(c.lifetime - std::chrono::milliseconds(1));
    tickets->RetireExpired(gate);
    EXPECT_TRUE(tickets->Progress().ticket);
    Advance(std::chrono::milliseconds(1));
    tickets->RetireExpired(gate);
    EXPECT_FALSE(tickets->Progress().ticket);
    EXPECT_TRUE(a->ManagementAllowed());
  }
}

// The expiry never waits for the gate: while a request holds it, the tick leaves the ticket.
TEST_F(TicketsTest, ExpiryWaitsForNoRequest) {
  ASSERT_TRUE(Issue().has_value());
  Advance(std::chrono::seconds(601));
  gate.lock();
  tickets->RetireExpired(gate);
  EXPECT_TRUE(tickets->Progress().ticket);
  gate.unlock();
  tickets->RetireExpired(gate);
  EXPECT_FALSE(tickets->Progress().ticket);
}

TEST_F(TicketsTest, HolderIsTheIssuingProcessAndIdentity) {
  ASSERT_TRUE(Issue().has_value());
  EXPECT_TRUE(tickets->HolderCheck(HolderPeer()).has_value());
  Peer other_process = HolderPeer();
  other_process.Instance.Start += 1;
  EXPECT_FALSE(tickets->HolderCheck(other_process).has_value());
  Peer other_user = HolderPeer();
  other_user.Identity = other;
  EXPECT_FALSE(tickets->HolderCheck(other_user).has_value());
}

TEST_F(TicketsTest, IssueRefusals) {
  struct Case {
    const char* name;
    Operation op;
    machineservice::Mode mode;
    std::function<void(Peer&, PublicDetail&)> edit;
  } cases[] = {
      {"mode 0 pairing", 18, 0, nullptr},
      {"mode 4 pairing", 18, 4, nullptr},
      {"stream pairing outside a stream scope", 18, 2, nullptr},
      {"operator that is not the owner", 18, 1, [](Peer& p, PublicDetail&) { p.Identity.SID = "S-1-5-21-9-9-9-1"; }},
      {"system", 22, 0, [](Peer& p, PublicDetail&) { p.roles.Set(Role::System); }},
      {"body not empty", 22, 0, [](Peer&, PublicDetail& d) { d.ImportPipe = "x"; }},
  };
  for (const Case& c : cases) {
    Peer p = HolderPeer();
    PublicDetail body;
    if (c.edit) c.edit(p, body);
    EXPECT_FALSE(tickets->Issue(Request(c.op, c.mode), p, body, a->GetSnapshot()).has_value()) << c.name;
    EXPECT_FALSE(tickets->Progress().ticket) << c.name;
    EXPECT_TRUE(a->ManagementAllowed()) << c.name;
  }
}

// The runtime's check follows the holder's process: once it has exited the check fails and the
// ticket is retired, management mode with it.
TEST_F(TicketsTest, RuntimeCheckFailsOnceTheHolderExited) {
  ASSERT_TRUE(Issue().has_value());
  const PublicDetail body = WithTicket();
  EXPECT_TRUE(tickets->RuntimeCheck(RuntimeRequest(25), body).has_value());
  holder.Kill();
  EXPECT_FALSE(tickets->RuntimeCheck(RuntimeRequest(25), body).has_value());
  EXPECT_FALSE(tickets->Progress().ticket);
  EXPECT_TRUE(a->ManagementAllowed());
}

TEST_F(TicketsTest, RuntimeCheckRefusesAStaleOrForeignTicket) {
  ASSERT_TRUE(Issue().has_value());
  PublicDetail body = WithTicket();
  // A ticket that is not the current one is refused and leaves the current one.
  auto forged = json::FromValue<authority::MigrationTicket>(body.Ticket);
  forged->ID[0] ^= 1;
  PublicDetail forged_body;
  forged_body.Ticket = json::ToValue(*forged);
  EXPECT_FALSE(tickets->RuntimeCheck(RuntimeRequest(25), forged_body).has_value());
  EXPECT_TRUE(tickets->Progress().ticket);
  // Operation 25 carries no pair authorization.
  EXPECT_FALSE(tickets->RuntimeCheck(RuntimeRequest(25), WithPair(body)).has_value());
  // The current ticket past its deadline fails and is retired.
  ASSERT_TRUE(tickets->Progress().ticket);
  Advance(std::chrono::seconds(600));
  EXPECT_FALSE(tickets->RuntimeCheck(RuntimeRequest(25), body).has_value());
  EXPECT_FALSE(tickets->Progress().ticket);
}

// A ticket retired while its pair authorization is stored waits for the runtime's 29: new
// tickets are refused until then.
TEST_F(TicketsTest, PairAuthorizationKeepsARetiredTicketPending) {
  ASSERT_TRUE(Issue().has_value());
  const PublicDetail body = WithTicket();
  ASSERT_TRUE(tickets->RuntimeCheck(RuntimeRequest(28), WithPair(body)).has_value());
  EXPECT_FALSE(tickets->RuntimeCheck(RuntimeRequest(28), WithPair(body)).has_value()) << "a second authorization";
  tickets->retireManagementTicketLocked();
  EXPECT_TRUE(tickets->RetirementPending());
  EXPECT_FALSE(a->ManagementAllowed());  // management stays on
  EXPECT_FALSE(Issue().has_value());
  // Another ticket does not confirm it.
  PublicDetail other_body;
  auto other_ticket = json::FromValue<authority::MigrationTicket>(body.Ticket);
  other_ticket->ID[3] ^= 1;
  other_body.Ticket = json::ToValue(*other_ticket);
  EXPECT_FALSE(tickets->RuntimeRetirement(other_body).has_value());
  EXPECT_TRUE(tickets->RuntimeRetirement(body).has_value());
  EXPECT_FALSE(tickets->RetirementPending());
  EXPECT_FALSE(tickets->Progress().pair_authorization);
  EXPECT_TRUE(a->ManagementAllowed());
  EXPECT_TRUE(Issue().has_value());
}

TEST_F(TicketsTest, ReleaseOnRuntimeExitDropsEverything) {
  ASSERT_TRUE(Issue().has_value());
  ASSERT_TRUE(tickets->RuntimeCheck(RuntimeRequest(28), WithPair(WithTicket())).has_value());
  tickets->retireManagementTicketLocked();
  ASSERT_TRUE(tickets->RetirementPending());
  tickets->releaseExitedManagement(gate);
  const TicketProgress p = tickets->Progress();
  EXPECT_FALSE(p.ticket);
  EXPECT_FALSE(p.retired);
  EXPECT_FALSE(p.pair_authorization);
  EXPECT_TRUE(a->ManagementAllowed());
  EXPECT_TRUE(gate.try_lock()) << "the gate is given back";
}

TEST_F(TicketsTest, ReceiptMustMatchTheTicket) {
  ASSERT_TRUE(Issue().has_value());
  const authority::MigrationTicket t = *tickets->Progress().ticket;
  PublicDetail body;
  MigrationReceipt r;
  r.Ticket = t.ID;
  r.Installation = t.Installation;
  r.Digests = t.Digests;
  r.Digests[1][0] = 9;
  body.Receipt.Set(r);
  EXPECT_FALSE(tickets->AcceptReceipt(body, {}).has_value());
  EXPECT_TRUE(tickets->Progress().ticket);
  r.Digests = t.Digests;
  body.Receipt.Set(r);
  EXPECT_TRUE(tickets->AcceptReceipt(body, {}).has_value());
  EXPECT_FALSE(tickets->Progress().ticket);
  EXPECT_TRUE(tickets->Progress().receipt);
  EXPECT_TRUE(a->ManagementAllowed());
}

// Import pipe names become file names of the pipe folder: only the Import prefix followed by
// letters, digits and dots passes, never a separator or a parent.
TEST_F(TicketsTest, ImportPipeNames) {
  ASSERT_TRUE(Issue().has_value());
  const std::string prefix(kImportPipePrefix);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {prefix + "pair.1A2b", true},
      {prefix + std::string(220 - prefix.size(), 'a'), true},
      {prefix + std::string(221 - prefix.size(), 'a'), false},
      {prefix, false},
      {"\\\\.\\pipe\\KIVHost.Service.Other.x", false},
      {prefix + "a/b", false},
      {prefix + "..", false},
      {prefix + ".x", false},
      {prefix + "a..b", false},
      {prefix + "a\\b", false},
      {prefix + "a b", false},
      {prefix + "a-b", false},
  };
  for (const Case& c : cases) {
    PublicDetail body = WithTicket();
    body.ImportPipe = c.name;
    EXPECT_EQ(tickets->ReportImportPipe(body).has_value(), c.ok) << c.name;
    EXPECT_EQ(tickets->Progress().import_pipe == c.name, c.ok) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::broker
