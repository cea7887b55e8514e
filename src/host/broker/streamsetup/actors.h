// The stream modules joined for the set-up: the agent's console over the broker's console
// tracker, the endpoint's view of the agent over the running agent, and the set-up's components
// over the worker pin, the agent and the endpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/authority/authority.h"
#include "host/broker/streamagent/agent.h"
#include "host/broker/streamagent/launch.h"
#include "host/broker/streamconsole/tracker.h"
#include "host/broker/streamendpoint/endpoint.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/broker/streamgrants/agentbinding.h"
#include "host/broker/streamsetup/setup.h"

namespace kiv::host::broker {

// What a stream agent asks of the console: the broker's tracker's serving snapshots, whose desktop
// classes the broker's stream desktop observer senses. The agent keeps the observer with the
// tracker for its life; without either, a launch is refused at its first step and every answer
// here is a refusal.
class TrackerAgentConsole final : public StreamAgentConsole {
 public:
  TrackerAgentConsole(std::shared_ptr<StreamConsoleTracker> tracker, StreamDesktopObserver observer)
      : tracker_(std::move(tracker)), observer_(std::move(observer)) {}
  Result<streamtypes::StreamConsoleSnapshot> LatestServing() override;
  Result<streamtypes::StreamConsoleSnapshot> currentServingSelectionWithin(
      Duration window, const streamtypes::StreamConsoleSnapshot& selection) override;
  bool matchesWithin(Duration window, const streamtypes::StreamConsoleSnapshot& snapshot) override;
  bool HasTrackerAndObserver() const override { return tracker_ && observer_; }

 private:
  const std::shared_ptr<StreamConsoleTracker> tracker_;
  const StreamDesktopObserver observer_;
};

// The endpoint's view of the session's running agent: every relay goes through the agent's port.
class AgentEndpointView final : public streamEndpointAgent {
 public:
  explicit AgentEndpointView(std::shared_ptr<StreamAgentPort> port) : port_(std::move(port)) {}
  bool SecurityFailed() const override;
  void Fence() override { port_->Fence(); }
  Result<streamtypes::StreamConsoleSnapshot> checkWorkerPixelsObservation(const machineservice::Frame& base) override;
  Result<streamtypes::StreamConsoleSnapshot> viewConnectionWithBindingObservation(
      const machineservice::Frame& base, const machineservice::Nonce& connection) override;
  Status InputConnection(const Context& ctx, const machineservice::Nonce& connection, uint32_t kind,
                         const std::array<uint32_t, 3>& args) override;
  Status RetireConnection(const Context& ctx, const machineservice::Nonce& connection) override;
  Status retirementBinding(const machineservice::Frame& base) override;
  // Within the caller's context and the retirement's own 3 s limit, counted from the call.
  Status retireSessionPeers(const Context& ctx, const machineservice::Frame& base) override;
  Result<streamWorkerPixels> workerPixels(StreamWorker& worker, const machineservice::Frame& binding) override;

 private:
  std::shared_ptr<StreamAgentPort> port_;
};

// The set-up's components over the stream modules' objects.
class PinnedSetupWorker final : public streamSetupWorker {
 public:
  explicit PinnedSetupWorker(std::shared_ptr<StreamWorker> w) : w_(std::move(w)) {}
  machineservice::Instance instance() override { return w_->Instance(); }
  Status Check() override { return w_->Check(); }
  Status Stop(const Context& ctx) override { return w_->Stop(ctx); }
  Status HardKill() override { return w_->HardKill(); }
  const std::shared_ptr<StreamWorker>& worker() const { return w_; }

 private:
  std::shared_ptr<StreamWorker> w_;
};

class RunningSetupAgent final : public streamSetupAgent {
 public:
  explicit RunningSetupAgent(std::shared_ptr<StreamAgentPort> port) : port_(std::move(port)) {}
  machineservice::Instance instance() override { return port_->agent().instance(); }
  Status Check() override { return port_->agent().Check(); }
  void Fence() override { port_->agent().Fence(); }
  bool GeometryReady() override { return port_->agent().GeometryReady(); }
  bool Reconcile(const streamtypes::StreamConsoleSnapshot& snapshot) override {
    return port_->agent().Reconcile(snapshot);
  }
  Status HardKill() override { return port_->agent().HardKill(); }
  Status Stop(const Context& ctx) override { return port_->agent().Stop(ctx); }
  const std::shared_ptr<StreamAgentPort>& port() const { return port_; }

 private:
  std::shared_ptr<StreamAgentPort> port_;
};

class ServingSetupEndpoint final : public streamSetupEndpoint {
 public:
  explicit ServingSetupEndpoint(std::shared_ptr<StreamEndpoint> e) : e_(std::move(e)) {}
  bool SessionEnded() override { return e_->SessionEnded(); }
  bool SecurityFailed() override { return e_->SecurityFailed(); }
  bool RetirementFailed() override { return e_->RetirementFailed(); }
  Status Close(const Context& ctx) override { return e_->Close(ctx); }
  Status RetireSession(const Context& ctx) override { return e_->RetireSession(ctx); }
  void RetireEffects() override { e_->RetireEffects(); }
  const std::shared_ptr<StreamEndpoint>& endpoint() const { return e_; }

 private:
  std::shared_ptr<StreamEndpoint> e_;
};

// What the broker's components need of the machine, given by the program.
struct brokerStreamMachine {
  streamWorkerSystem* workers = nullptr;
  StreamAgentLaunchEnvironment launch;
  std::shared_ptr<StreamAgentConsole> console;
  std::function<Status()> verifyServiceToken;  // the broker's own token, strictly
  std::function<Result<StreamStandbyID>()> random;
  std::string package;  // the installed package's directory
  streamEndpointMachine endpoint;
};

// The set-up's components: the worker service control, the agent launch, the standby grant
// through the authority's leases, and the endpoint. Their waits run on their callers' contexts,
// and so on those contexts' clocks.
class BrokerStreamActors final : public StreamSetupActors {
 public:
  BrokerStreamActors(brokerStreamMachine machine, authority::Authority& authority)
      : m_(std::move(machine)), grants_(authority) {}
  streamSetupWorkerStart StartWorker(const Context& ctx) override;
  streamSetupAgentLaunch LaunchAgent(const Context& ctx, const streamSetupLaunch& launch) override;
  Result<StreamStandbyID> RandomStandbyID() override { return m_.random(); }
  Status GrantStandby(streamSetupAgent& agent, const Context& ctx, const machineservice::Instance& runtime,
                      const machineservice::Frame& binding, const StreamStandbyID& connection) override;
  streamSetupEndpointMade NewEndpoint(const Context& ctx, const std::shared_ptr<streamSetupWorker>& worker,
                                      const std::shared_ptr<streamSetupAgent>& agent,
                                      WithStreamEndpointLease lease) override;

 private:
  brokerStreamMachine m_;
  AuthorityGrants grants_;
};

}  // namespace kiv::host::broker
