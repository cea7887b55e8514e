// The running stream agent as the grant operations see it: the AgentPort over a StreamAgent.
//
// The agent's pipe is set before the agent is published and never replaced (Stop closes it in
// place), and a pipe handle's Close is safe from any thread, so the watchdogs close it without
// mu. The broker's own service-token check is the caller's to give.
#pragma once

#include <functional>
#include <memory>

#include "host/broker/streamagent/agent.h"
#include "host/authority/authority.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/retire.h"

namespace kiv::host::broker {

class StreamAgentPort final : public AgentPort, public PixelSource {
 public:
  // verify_service_token: the broker's strict check of its own token.
  StreamAgentPort(std::shared_ptr<StreamAgent> agent, std::function<Status()> verify_service_token);

  StreamAgent& agent() { return *agent_; }

  void LockPolicy() override { agent_->policyMu.lock(); }
  bool TryLockPolicy() override { return agent_->policyMu.try_lock(); }
  void UnlockPolicy() override { agent_->policyMu.unlock(); }
  void LockMu() override { agent_->mu.lock(); }
  bool TryLockMu() override { return agent_->mu.try_lock(); }
  void UnlockMu() override { agent_->mu.unlock(); }

  AgentLeases Leases() override;
  bool Stopped() override { return agent_->stopped; }
  const streamtypes::AgentRecord& Base() override { return agent_->base; }
  machineservice::Instance PeerInstance() override { return agent_->peer.Instance; }
  Status command(streamtypes::AgentRecord& record) override { return agent_->command(record); }
  Result<streamtypes::AgentRecord> readReply(Duration limit) override { return agent_->readReply(limit); }
  Result<streamtypes::StreamConsoleSnapshot> currentSelectionLocked(Duration age) override;

  Status childCurrentError() override { return agent_->childCurrentError(); }
  bool childCurrent() override { return agent_->childCurrent(); }
  Status recheckObservation() override { return agent_->recheckStandby(); }
  void Fence() override { agent_->Fence(); }
  bool IsFenced() override { return agent_->IsFenced(); }
  Status HardKill() override { return agent_->HardKill(); }
  void ClosePipe() override;
  void SetNativeProtocolFailed() override { agent_->nativeProtocolFailed = true; }
  std::optional<Error> SecurityFailure() override { return agent_->latchedSecurityFailure(); }
  const streamtypes::StreamConsoleSnapshot& Selection() override { return agent_->selection; }
  Status VerifyServiceToken() override;

  // A read-only descriptor of the frame section, under killMu.
  Result<durable::UniqueFd> ReadOnlyPixels() override;

 private:
  std::shared_ptr<StreamAgent> agent_;
  std::function<Status()> verify_service_token_;
};

// The sharing authority's Stream leases as the grants ask them.
class AuthorityGrants final : public GrantAuthority {
 public:
  explicit AuthorityGrants(authority::Authority& authority) : authority_(&authority) {}
  // The connection lease with the request's enrolment digest as the one digest to compare.
  Status StreamConnectionLease(const machineservice::Instance& runtime,
                               const machineservice::StreamGrantRequest& request,
                               const machineservice::Frame& binding) override;
  // WithStreamLease with no acknowledgement required and a callback that does nothing.
  Status StreamLeaseCurrent(const machineservice::Instance& runtime, const machineservice::Frame& binding) override;

 private:
  authority::Authority* authority_;
};

}  // namespace kiv::host::broker
