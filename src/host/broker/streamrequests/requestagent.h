// One stream agent as the broker's requests hold it: its record exchanges (the grants' port), its
// supervision check, and an identity that stays the same for the agent's life, by which a held or
// seen agent is compared with the broker's current one.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "host/broker/streamgrants/agentport.h"

namespace kiv::host::broker {

class RequestAgent {
 public:
  virtual ~RequestAgent() = default;
  virtual AgentPort& Port() = 0;
  // The agent object's supervision check.
  virtual Status Check() = 0;
  // The running agent object itself; two handles on one agent give the same value.
  virtual const void* Identity() const = 0;
};

using RequestAgentPtr = std::shared_ptr<RequestAgent>;

// Both present and the same agent.
inline bool SameAgent(const RequestAgentPtr& a, const RequestAgentPtr& b) {
  return a && b && a->Identity() == b->Identity();
}

}  // namespace kiv::host::broker
