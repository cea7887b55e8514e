// The Stream requests on the broker object: the link runtime's grant of a Stream connection to
// the stream agent (operation 34), its desktop signal with the remote secure attention sequence
// (operation 37), and the owner's device revoke (operations 38-40, the end after the reply, the
// expiry by the reconcile pass). The device revoke and the sequence requests are those of
// revokerequests.h and sasrequests.h, with the broker's fields as their host: the clock, the
// authority, the service's stop, the attached runtime (under `mu`) and the held agent
// (`deviceRevokeAgent` under `deviceRevokeMu`).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/core/broker.h"
#include "host/broker/requests/host.h"
#include "host/broker/streamagent/agent.h"
#include "host/broker/streamgrants/agentbinding.h"
#include "host/broker/streamrequests/requestagent.h"
#include "host/broker/streamrequests/revokerequests.h"
#include "host/broker/streamrequests/sasrequests.h"

namespace kiv::host::broker {

inline constexpr Duration kStreamGrantLimit = std::chrono::seconds(2);
inline constexpr Duration kStreamSASLimit = std::chrono::seconds(3);
inline constexpr std::string_view kStreamGrantCheck = "stream-agent-grant";
inline constexpr std::string_view kStopStreamGrantFailed = "stream-grant-failed";

// A running stream agent as the requests hold it: its grants' port, its supervision check, and
// the agent object itself as its identity (every handle on one agent compares equal).
class BrokerRequestAgent final : public RequestAgent {
 public:
  BrokerRequestAgent(std::shared_ptr<StreamAgent> agent, std::function<Status()> verify_service_token)
      : agent_(agent), port_(std::move(agent), std::move(verify_service_token)) {}
  AgentPort& Port() override { return port_; }
  Status Check() override { return agent_->Check(); }
  const void* Identity() const override { return agent_.get(); }

 private:
  std::shared_ptr<StreamAgent> agent_;
  StreamAgentPort port_;
};

// What the Stream requests need of the machine and of the stream set-up, given by the program.
struct BrokerStreamRequestMachine {
  // The broker's current stream agent; none when no agent runs.
  std::function<RequestAgentPtr()> agent;
  // Runs fn inside the current stream endpoint's session (`WithSession`); refused when no
  // endpoint exists.
  std::function<Status(const Context&, const std::function<Status()>&)> withEndpointSession;
  // The secure attention sequence's machine (sasrequests.h).
  std::function<Result<streamtypes::StreamConsoleSnapshot>()> refreshServing;
  std::function<Status()> revertToSelf;
  std::function<Status()> verifyServiceToken;
  std::function<bool()> runningAsService;
  const platform::Registry* registry = nullptr;
  std::function<Result<std::shared_ptr<platform::SecureAttention>>()> loadSecureAttention;
};

class BrokerStreamRequests final : public DeviceRevokeHost,
                                   public StreamSASHost,
                                   public StreamRequests,
                                   public DeviceRevokeExpiry {
 public:
  BrokerStreamRequests(broker& b, BrokerStreamRequestMachine machine);
  // This as the broker's device revoke expiry.
  BrokerParts Parts() { return {.revoke = this}; }

  // Operation 34, admitted: with no stream agent refused; otherwise, within 2 s and inside the
  // endpoint's session, the attended grant of the request's connection. Any error of the grant
  // (the missing endpoint too) is reported as "stream-agent-grant"; an agent that must replace
  // its capture target begins a stream transition for the request, and a grant that failed with
  // the agent fenced and no transition begun stops Stream sharing ("stream-grant-failed").
  Status StreamGrant(const Context& ctx, const machineservice::Peer& peer, const machineservice::Frame& request,
                     const machineservice::StreamGrantRequest& grant) override;
  // Operation 37 with Flags 1, admitted: the sequence for the admitted connection of the
  // request's local id, within 3 s; (false, "denied") when the authority knows no such
  // connection.
  machineservice::SASResult RequestStreamSAS(const Context& ctx, const machineservice::Peer& peer,
                                             const machineservice::Frame& request) override;
  // The body of an admitted operation 37: the client's desktop signal with the support level and
  // the controller's capability, and the sequence's result. Without a signal the body is empty,
  // or only the result when the sequence was asked for.
  machineservice::PublicDetail StreamDesktopDetail(const machineservice::Peer& peer,
                                                   const machineservice::Frame& request,
                                                   const machineservice::SASResult& sas) override;

  // Operations 38, 39 and 40; any other is refused.
  Status DeviceRevokeCommand(machineservice::Operation op, const machineservice::Peer& caller,
                             const machineservice::PublicDetail& body) override;
  void FinishDeviceRevokeReply(const std::optional<authority::DeviceRevokeTicket>& ticket) override {
    revoke_.finishDeviceRevokeReply(ticket);
  }
  // The reconcile pass's expiry of the device revoke (DeviceRevokeRequests::expireDeviceRevoke).
  bool ExpireDeviceRevoke(Time now) override { return revoke_.expireDeviceRevoke(now); }

  DeviceRevokeRequests& revoke() { return revoke_; }
  StreamSASRequests& sas() { return *sas_; }

  // ---- DeviceRevokeHost and StreamSASHost over the broker ----
  Clock& clock() override { return b_.clock(); }
  authority::Authority& authority() override { return *b_.authority; }
  const Context& stop() override { return b_.stop.first; }
  RequestAgentPtr CurrentStreamAgent() override { return m_.agent ? m_.agent() : nullptr; }
  Result<machineservice::ConsoleFacts> consoleStateObserved() override { return b_.lanes().consoleStateObserved(); }
  std::optional<machineservice::Instance> RuntimeInstance() override;
  void RecordHeldAgent(RequestAgentPtr agent) override;
  RequestAgentPtr TakeHeldAgent() override;
  machineservice::SASResult DispatchStreamSAS(Time now, const std::function<Status()>& raise,
                                              const authority::SASRequest& request) override {
    return b_.authority->DispatchStreamSAS(now, raise, request);
  }
  Result<streamtypes::StreamConsoleSnapshot> RefreshServing() override;
  Status RevertToSelf() override;
  Status VerifyServiceToken() override;
  bool RunningAsService() override { return m_.runningAsService && m_.runningAsService(); }
  const platform::Registry& registry() override { return *m_.registry; }
  Result<std::shared_ptr<platform::SecureAttention>> LoadSecureAttention() override;

 private:
  broker& b_;
  BrokerStreamRequestMachine m_;
  DeviceRevokeRequests revoke_;
  std::unique_ptr<StreamSASRequests> sas_;
};

}  // namespace kiv::host::broker
