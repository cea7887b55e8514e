// Update control in the service, over the broker object: the update schedule as one of the
// broker's tasks, the update requests of the pipes (operations 46-50) and the update helper's
// operations (51-54), and what update control reads of the broker (the link runtime's last
// report, the suspension's gates, the console).
#pragma once

#include <functional>

#include "host/broker/core/broker.h"
#include "host/broker/maintenance/updates.h"
#include "host/broker/requests/host.h"

namespace kiv::host::broker {

class BrokerUpdates final : public UpdateBroker, public UpdateRequests {
 public:
  // deps: the update state store, the host manager's launch, the version text and the test seams;
  // the package, the authority, the broker side and the fence flag are the broker's own. Made once
  // the broker's start-up has run (its package and authority exist).
  BrokerUpdates(broker& b, UpdateControlDeps deps);
  ~BrokerUpdates() override;
  BrokerUpdates(const BrokerUpdates&) = delete;
  BrokerUpdates& operator=(const BrokerUpdates&) = delete;

  RuntimeReport Runtime() override;
  // The stream lease gate, then the management gate; refused before the request side shares them.
  Status WithSuspensionGates(const std::function<Status()>& fn) override;
  // No stream worker is supervised by this program: a Stream package's probe is refused.
  Status StreamWorkerHealthy(const Context& ctx) override;
  Result<machineservice::ConsoleFacts> ObserveConsole() override;

  // Starts the schedule as a broker task, counted in its workers: it ends with the broker's stop,
  // and then the control's own tasks are joined.
  void StartSchedule();
  // ---- The request side's update operations ----
  // Operations 46-50: settings and installs carry their request in the body's Updates member;
  // status, check and download none.
  Status UpdateCommand(const Context& ctx, std::string_view action, const machineservice::PublicDetail& body,
                       const machineservice::Peer& peer) override;
  Status UpdateMaintenanceCommand(const Context& ctx, machineservice::Operation op,
                                  const machineservice::Peer& peer) override;
  // The update status of replies; null when the control has none.
  json::Value UpdateStatus() override;
  machineservice::PublicDetail UpdateMaintenanceDetail(machineservice::Operation op,
                                                       const machineservice::Peer& peer) override;

  UpdateControl& control() { return control_; }

 private:
  broker& b_;
  UpdateControl control_;
};

}  // namespace kiv::host::broker
