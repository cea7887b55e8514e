#include "host/broker/program/updates.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "host/broker/requests/gates.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using authority::UpdateSettings;

namespace {

using machineservice::ErrAuthorityRefused;

UpdateControlDeps OnBroker(UpdateControlDeps deps, broker& b, UpdateBroker* side) {
  deps.package = b.pkg.get();
  deps.authority = b.authority.get();
  deps.broker = side;
  deps.fenced = &b.updateFenced;
  return deps;
}

}  // namespace

BrokerUpdates::BrokerUpdates(broker& b, UpdateControlDeps deps) : b_(b), control_(OnBroker(std::move(deps), b, this)) {}

BrokerUpdates::~BrokerUpdates() { control_.Shut(); }

UpdateBroker::RuntimeReport BrokerUpdates::Runtime() {
  std::lock_guard lock(b_.mu);
  RuntimeReport report;
  if (!b_.updateWorkAt.IsZero()) report.work_at = b_.updateWorkAt;
  report.connections = b_.connections;
  report.attached = b_.runtimeHandle != nullptr;
  return report;
}

Status BrokerUpdates::WithSuspensionGates(const std::function<Status()>& fn) {
  std::shared_ptr<managementRequestGate> lease = b_.streamLeaseEffects;
  std::shared_ptr<managementRequestGate> management = b_.managementAuth;
  if (!lease || !management) return Fail(ErrAuthorityRefused());
  std::lock_guard lease_held(*lease);
  std::lock_guard management_held(*management);
  return fn();
}

Status BrokerUpdates::StreamWorkerHealthy(const Context&) { return Fail(ErrAuthorityRefused()); }

Result<machineservice::ConsoleFacts> BrokerUpdates::ObserveConsole() { return b_.lanes().consoleStateObserved(); }

void BrokerUpdates::StartSchedule() {
  UpdateControl* control = &control_;
  if (!b_.workers.Go([control](Context ctx) {
        control->scheduleUpdates(ctx.StopToken());
        control->Shut();
      })) {
    control_.Shut();
  }
}

Status BrokerUpdates::UpdateCommand(const Context& ctx, std::string_view action,
                                    const machineservice::PublicDetail& body, const machineservice::Peer& peer) {
  std::string candidate;
  std::optional<UpdateSettings> settings;
  if (action == "settings" || action == "install" || action == "install-now") {
    Result<authority::UpdateRequest> request = json::FromValue<authority::UpdateRequest>(body.Updates);
    if (!request || request->Action != action) return Fail(ErrAuthorityRefused());
    candidate = std::move(request->CandidateID);
    settings = std::move(request->Settings);
  }
  return control_.updateCommand(ctx, action, candidate, settings, peer);
}

Status BrokerUpdates::UpdateMaintenanceCommand(const Context& ctx, machineservice::Operation op,
                                               const machineservice::Peer& peer) {
  return control_.updateMaintenanceCommand(ctx, op, peer);
}

json::Value BrokerUpdates::UpdateStatus() {
  std::optional<authority::UpdateStatus> status = control_.updateStatus();
  if (!status) return json::Value();
  return json::EncodeWithTable(authority::UpdateStatus::JsonTable(), *status);
}

machineservice::PublicDetail BrokerUpdates::UpdateMaintenanceDetail(machineservice::Operation op,
                                                                    const machineservice::Peer& peer) {
  return control_.updateMaintenanceDetail(op, peer);
}

}  // namespace kiv::host::broker
