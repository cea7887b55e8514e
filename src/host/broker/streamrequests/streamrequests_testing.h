// Test fixtures of the Stream request tests: the scripted stream agent as the requests hold it.
#pragma once

#include <atomic>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamrequests/requestagent.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker::testing {

class FakeRequestAgent final : public RequestAgent {
 public:
  explicit FakeRequestAgent(FakeAgent& agent) : agent_(&agent) {}
  AgentPort& Port() override { return *agent_; }
  Status Check() override {
    return check_ok ? Ok() : Status(Fail(machineservice::ErrAuthorityRefused()));
  }
  const void* Identity() const override { return agent_; }
  std::atomic<bool> check_ok{true};

 private:
  FakeAgent* agent_;
};

}  // namespace kiv::host::broker::testing
