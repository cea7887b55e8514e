// The request side on the broker object: the host of the request cycle over the broker's fields
// and machine, and the broker parts the request side serves (the management gate and tickets,
// the fixed pipes and the badge's Session pipe), handing every other part on to the parts of
// the other modules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/broker/core/broker.h"
#include "host/broker/requests/cycle.h"
#include "host/broker/requests/host.h"

namespace kiv::host::broker {

// The runtime's process and the kill-on-close job it was placed in.
struct RuntimeHold {
  std::shared_ptr<ProcessHandle> process;
  std::shared_ptr<JobHandle> job;
};

// What the request side needs of the machine beyond the broker's system.
struct BrokerRequestMachine {
  const machineservice::TokenSource* tokens = nullptr;
  // Opens the process and places it in a new kill-on-close job, confirming the membership;
  // the checks "runtime-job-create", "runtime-job-assign" and "runtime-job-membership".
  std::function<Result<RuntimeHold>(uint32_t pid)> hold_runtime;
  // The operator-group test of a SID.
  std::function<bool(std::string_view)> currentOperator;
  // The listener proof of a mode (1 native RDP, 3 VNC).
  std::function<Status(machineservice::Mode, const std::function<void(std::string_view)>&)> listener;
  // Where request watchdogs report; none: no watchdog.
  authority::TaskRunner* runner = nullptr;
};

class BrokerRequestHost final : public RequestHost {
 public:
  BrokerRequestHost(broker& b, BrokerRequestMachine machine);

  Clock& clock() override { return b_.clock(); }
  authority::Authority& authority() override { return *b_.authority; }
  const authority::Policy& policy() override { return b_.policy; }
  sync::RankedMutex& mu() override { return b_.mu; }
  std::optional<TicketFields> TicketStorage() override;
  std::optional<PollFields> CounterStorage() override;
  const machineservice::TokenSource& tokens() override { return *machine_.tokens; }
  Status Random(std::span<uint8_t> out) override { return b_.system().Random(out); }
  void ReportIPCFailure(machineservice::Endpoint endpoint, const Error& err) override;
  void ReportOFFLevel(bool information, const authority::OFFCause& cause) override;
  authority::TaskRunner* runner() override { return machine_.runner; }
  bool currentOperator(std::string_view sid) override;
  Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint endpoint,
                                                                   machineservice::Operation op,
                                                                   const machineservice::StepCallback& step) override;
  Result<machineservice::ConsoleFacts> consoleStateObserved() override;
  Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time now) override;
  bool NativeRDPPreference() override;
  Status SetNativeRDPPreference(bool on) override;
  Result<std::string> MaintenancePhase() override;
  RuntimePrepared prepareRuntime() override;
  void stopAuthority(bool hard, const authority::OFFCause& cause) override { b_.stopAuthority(hard, cause); }
  Status stopLocalAuthority(machineservice::Endpoint endpoint, const std::function<void()>& retire) override {
    return b_.stopLocalAuthority(*b_.authority, endpoint, retire);
  }
  std::optional<machineservice::Peer> RuntimeLocked() override;
  Result<machineservice::Peer> AttachRuntimeProcess(uint32_t pid) override;
  void KeepRuntimeLocked(bool keep) override;
  bool TakeBootAttemptLocked() override;
  bool updateFenced() override { return b_.updateFenced.load(); }
  void Go(std::function<void()> fn) override;
  std::optional<machineservice::Instance> BadgeInstanceLocked() override;
  Status ListenerObserved(machineservice::Mode mode, const std::function<void(std::string_view)>& step) override;
  bool StreamEndpointExists() override { return b_.streamEndpoint.load() != nullptr; }
  void ReportBadgeStartup(authority::BadgeStartupStage stage, Duration remaining,
                          const std::optional<Error>& err) override {
    b_.system().ReportBadgeStartup(stage, 0, remaining, err);
  }

 private:
  broker& b_;
  BrokerRequestMachine machine_;
  // Between AttachRuntimeProcess and KeepRuntimeLocked (under the broker's mu).
  std::optional<machineservice::Peer> proved_;
  RuntimeHold hold_;
};

// The request side's parts of the broker: the cycle's management gate and tickets, and its serving
// of the broker's pipes. Made once the cycle exists, it shares the cycle's gates with the
// broker's fields; the cycle outlives it.
class BrokerRequestParts final : public ManagementGate, public PipeServing {
 public:
  BrokerRequestParts(broker& b, RequestCycle& cycle);
  // This as the broker's management gate and pipe serving.
  BrokerParts Parts() { return {.management = this, .serving = this}; }

  void tryPeriodicCleanup(const std::function<void()>& step) override;
  void WithManagementGate(const std::function<void()>& step) override;
  void retireManagementTicketLocked() override;
  void retireStaleTicketLocked(const machineservice::ConsoleFacts& facts) override;
  void releaseExitedManagement() override;
  void ServePipe(const Context& ctx, machineservice::ServerPipe& pipe, machineservice::Endpoint endpoint,
                 bool management) override;
  void ServeSessionPipe(const Context& ctx, machineservice::ServerPipe& pipe) override;

 private:
  RequestCycle& cycle_;
};

}  // namespace kiv::host::broker
