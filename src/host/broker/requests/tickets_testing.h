// The management tickets over a real authority, held by a real process of the console owner's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/sync/ranked_mutex.h"
#include "host/authority/fixture_testing.h"
#include "host/broker/requests/gates.h"
#include "host/broker/requests/requests_testing.h"
#include "host/broker/requests/tickets.h"

namespace kiv::host::broker::testing {

class TicketsFixture : public authority::testing::AuthorityFixture {
 protected:
  void SetUp() override {
    policy = authority::testing::NativePolicy();
    Make(policy);
    tokens.Set(holder.pid(), UserToken(owner.SID, owner.Session, owner.Logon));
    ManagementTickets::Options o;
    o.authority = a.get();
    o.clock = &clock;
    o.tokens = &tokens;
    o.policy = policy;
    // Ticket bytes counted up, so each ticket differs from the last.
    o.random = [this](std::span<uint8_t> out) -> Status {
      for (auto& b : out) b = ++counter;
      return Ok();
    };
    tickets = std::make_unique<ManagementTickets>(mu, o);
  }

  machineservice::Peer HolderPeer() const {
    machineservice::Peer p;
    p.Instance = holder.Instance();
    p.Identity = owner;
    p.roles = {machineservice::Role::Operator};
    return p;
  }
  machineservice::Frame RuntimeRequest(machineservice::Operation op) {
    machineservice::Frame f = Req();
    f.Operation = op;
    return f;
  }

  authority::Policy policy;
  StatedTokens tokens;
  SleepingChild holder;
  sync::RankedMutex mu{6, "test.mu"};
  managementRequestGate gate;
  std::unique_ptr<ManagementTickets> tickets;
  uint8_t counter = 0;
};

}  // namespace kiv::host::broker::testing
