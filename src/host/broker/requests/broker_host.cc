#include "host/broker/requests/broker_host.h"

#include <mutex>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

namespace kiv::host::broker {

BrokerRequestHost::BrokerRequestHost(broker& b, BrokerRequestMachine machine) : b_(b), machine_(std::move(machine)) {}

std::optional<TicketFields> BrokerRequestHost::TicketStorage() {
  return TicketFields{&b_.ticket, &b_.receipt, &b_.pairAuthorization, &b_.importPipe, &b_.managementRetirement};
}

std::optional<PollFields> BrokerRequestHost::CounterStorage() {
  return PollFields{&b_.noticeGeneration, &b_.noticeTotal, &b_.noticeSeen, &b_.connections,
                    &b_.pairCount,        &b_.summary,     &b_.updateWorkAt};
}

void BrokerRequestHost::ReportIPCFailure(machineservice::Endpoint endpoint, const Error& err) {
  b_.system().ReportIPCFailure(kBrokerSource, static_cast<int>(endpoint), err);
}

void BrokerRequestHost::ReportOFFLevel(bool information, const authority::OFFCause& cause) {
  b_.system().ReportOFFLevel(kBrokerSource, information, cause);
}

bool BrokerRequestHost::currentOperator(std::string_view sid) {
  return machine_.currentOperator && machine_.currentOperator(sid);
}

Result<machineservice::ConsoleFacts> BrokerRequestHost::requestConsoleStateObserved(
    machineservice::Endpoint endpoint, machineservice::Operation op, const machineservice::StepCallback& step) {
  return b_.lanes().requestConsoleStateObserved(endpoint, op, step);
}

Result<machineservice::ConsoleFacts> BrokerRequestHost::consoleStateObserved() {
  return b_.lanes().consoleStateObserved();
}

Result<machineservice::ConsoleFacts> BrokerRequestHost::StreamConsoleCurrent(Time now) {
  return b_.observer().StreamConsoleCurrent(now);
}

bool BrokerRequestHost::NativeRDPPreference() { return b_.store && b_.system().NativeRDPPreference(*b_.store); }

Status BrokerRequestHost::SetNativeRDPPreference(bool on) {
  if (!b_.store) return Fail(machineservice::ErrAuthorityRefused());
  return b_.store->SetNativeRDPPreference(on);
}

Result<std::string> BrokerRequestHost::MaintenancePhase() {
  if (!b_.store) return Fail(machineservice::ErrAuthorityRefused());
  Result<custody::MaintenanceState> state = b_.store->Maintenance();
  if (!state) return Fail(state.error());
  return state->Phase;
}

RuntimePrepared BrokerRequestHost::prepareRuntime() {
  RecoveryStep step = b_.prepareRuntime();
  return RuntimePrepared{step.pending, step.err};
}

std::optional<machineservice::Peer> BrokerRequestHost::RuntimeLocked() {
  if (!b_.runtimeHandle) return std::nullopt;
  return b_.runtime;
}

Result<machineservice::Peer> BrokerRequestHost::AttachRuntimeProcess(uint32_t pid) {
  if (!b_.pkg || !machine_.tokens || !machine_.hold_runtime) return Fail(machineservice::ErrAuthorityRefused());
  Result<machineservice::Instance> proved =
      b_.system().ProveServiceProcess(*b_.pkg, machineservice::kRuntimeServiceName, pid);
  if (!proved) return Fail(proved.error());
  auto opened = machineservice::processPeer(*machine_.tokens, pid,
                                            machineservice::kProcessTerminate | machineservice::kProcessSetQuota,
                                            false);
  if (!opened) return Fail(opened.error());
  if (!(opened->peer.Instance == *proved)) return Fail(machineservice::IPCError("runtime-instance"));
  Result<RuntimeHold> hold = machine_.hold_runtime(pid);
  if (!hold) return Fail(hold.error());
  proved_ = opened->peer;
  hold_ = std::move(*hold);
  return opened->peer;
}

void BrokerRequestHost::KeepRuntimeLocked(bool keep) {
  if (keep && proved_) {
    b_.runtime = *proved_;
    b_.runtimeHandle = std::move(hold_.process);
    b_.runtimeJob = std::move(hold_.job);
  }
  proved_.reset();
  hold_ = {};
}

bool BrokerRequestHost::TakeBootAttemptLocked() { return !std::exchange(b_.bootAttempted, true); }

void BrokerRequestHost::Go(std::function<void()> fn) {
  if (!b_.workers.Go([fn](Context) { fn(); })) fn();
}

std::optional<machineservice::Instance> BrokerRequestHost::BadgeInstanceLocked() {
  if (!b_.helper) return std::nullopt;
  return b_.helper->Peer().Instance;
}

Status BrokerRequestHost::ListenerObserved(machineservice::Mode mode,
                                           const std::function<void(std::string_view)>& step) {
  if (!machine_.listener) return Fail(machineservice::ErrAuthorityRefused());
  return machine_.listener(mode, step);
}

BrokerRequestParts::BrokerRequestParts(broker& b, RequestCycle& cycle) : cycle_(cycle) {
  // The broker's gate fields name the cycle's gates, which live as long as the cycle.
  b.managementAuth = std::shared_ptr<managementRequestGate>(std::shared_ptr<void>(), &cycle.managementAuth());
  b.streamLeaseEffects = std::shared_ptr<managementRequestGate>(std::shared_ptr<void>(), &cycle.streamLeaseEffects());
}

void BrokerRequestParts::tryPeriodicCleanup(const std::function<void()>& step) {
  cycle_.managementAuth().tryPeriodicCleanup(step);
}

void BrokerRequestParts::WithManagementGate(const std::function<void()>& step) {
  std::lock_guard gate(cycle_.managementAuth());
  step();
}

void BrokerRequestParts::retireManagementTicketLocked() { cycle_.tickets().retireManagementTicketLocked(); }

void BrokerRequestParts::retireStaleTicketLocked(const machineservice::ConsoleFacts&) {
  cycle_.tickets().retireStaleTicketLocked();
}

void BrokerRequestParts::releaseExitedManagement() {
  cycle_.tickets().releaseExitedManagement(cycle_.managementAuth());
}

void BrokerRequestParts::ServePipe(const Context& ctx, machineservice::ServerPipe& pipe,
                                   machineservice::Endpoint endpoint, bool management) {
  cycle_.serve(ctx, pipe, endpoint, management);
}

void BrokerRequestParts::ServeSessionPipe(const Context& ctx, machineservice::ServerPipe& pipe) {
  cycle_.serve(ctx, pipe, machineservice::Endpoint::Session, false);
}

}  // namespace kiv::host::broker
