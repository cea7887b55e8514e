// The service's serving runs on this machine: once start-up has opened the installed package,
// the broker loop starts a serving run at every grant of the lease through a RunStarter whose
// parts are this process's own (the package's profiles and state folder, the serving loop, the
// RUZOzar events, fresh Admission-pipe clients) and, for Stream leases, the service delivery's
// package, whose ingress opener is the ingress client on the broker's Stream.Endpoint and
// Stream.Ingress pipes.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/brokerloop.h"
#include "host/linkruntime/importslot.h"
#include "host/linkruntime/runstart.h"
#include "host/linkruntime/servicechecks.h"
#include "host/linkpipes/streamingress.h"
#include "p2p/streamhost/delivery.h"

namespace kiv::host::linkruntime {

struct machineRuntime;

// The ingress client's package on this machine: the pipe namespace of the process roots, pipes
// served by SYSTEM whose access list grants exactly the RUZOzar service, the service manager's
// proofs of the broker and the worker started from the package's folder, the process token.
class ServiceIngressPackage final : public linkpipes::StreamIngressPackage {
 public:
  ServiceIngressPackage(std::shared_ptr<const ServiceSystem> system, std::string package_dir);

  Clock& clock() override { return system_->clock(); }
  Status VerifyServiceToken() override;
  Result<std::unique_ptr<platform::PipeHandle>> OpenClient(const Context& ctx, std::string_view name) override;
  Status VerifyPipeSecurity(std::string_view name) override;
  Result<linkpipes::StreamServerProcess> ServicePeer(std::string_view service, uint32_t pid) override;
  Result<host::machineservice::Nonce> Random() override;

 private:
  std::shared_ptr<const ServiceSystem> system_;
  std::string package_dir_;
};

// The delivery's ingress opener over an ingress package: the ingress client opened with the
// request the bring-up names (operation 1, mode 2, the lease's epoch, revision and generation,
// the boot id as its request id), handed over as the channel, the worker peer, the generation
// the endpoint binding carries, its commit and its loss signal.
std::function<Result<p2p::streamhost::StreamIngressOpen>(const Context&, const p2p::streamhost::LeaseFrame&,
                                                    const p2p::streamhost::ID16&)>
IngressOpener(std::shared_ptr<linkpipes::StreamIngressPackage> pkg);

// The worker connection's Admission-pipe clients over a client opener.
std::function<Result<std::unique_ptr<p2p::streamhost::AdmissionClient>>(const Context&)> AdmissionClients(
    std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> open);

// The service delivery's package for the opened host package: its data root, the RUZOzar and
// KIVHostStreamWorker accounts, the retained identity, the real ingress client, the worker
// port's listener table, the Admission pipe and event 604 for the worker's failed checks.
std::shared_ptr<p2p::streamhost::DeliveryHost> ServiceDeliveryHost(std::shared_ptr<const ServiceSystem> system,
                                                              std::shared_ptr<const OpenedServicePackage> pkg);

// Records the opened package in the runtime: its folder, scope, state folder and custody.
Status AdoptServicePackage(machineRuntime& rt, const ServiceSystem& system, const OpenedServicePackage& pkg);

// The phase observer the loop and the runs report to: a PhaseWatch whose reports run on tasks
// of their own (joined when it is destroyed) and write each OFF cause under RUZOzar.
class ServicePhases {
 public:
  ServicePhases(Clock& clock, std::function<void(const host::authority::OFFCause&)> report);
  ~ServicePhases();
  ServicePhases(const ServicePhases&) = delete;
  ServicePhases& operator=(const ServicePhases&) = delete;

  // A phase and an awaited step by their texts; texts that name none are dropped.
  void Observe(std::string_view phase, std::string_view awaited, const std::optional<Error>& err);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Clock& clock_;
  std::mutex mu_;
  std::vector<Task> tasks_;
  std::unique_ptr<host::authority::PhaseWatch> watch_;
};

// This process's parts of a serving run, for the package the runtime adopted.
RunStartParts ServiceRunStartParts(std::shared_ptr<const ServiceSystem> system,
                                   std::shared_ptr<const OpenedServicePackage> pkg,
                                   std::shared_ptr<ServicePhases> phases);

// The Import slot of this process for the opened package: Import pipes made in the process's
// pipe namespace for "NT SERVICE\RUZOzar", their sources admitted by the process's token
// source, management clients on the broker's Ruri.Management.v1 pipe (the broker of the
// package's folder proved on every request), pairings run with `ceremony` and device commands
// on the state folder; migrations write under the package's data root.
Result<ImportParts> ServiceImportParts(machineRuntime& rt, std::shared_ptr<const ServiceSystem> system,
                                       std::shared_ptr<const OpenedServicePackage> pkg, PairCeremony ceremony);

// The broker loop with serving runs: for each handler run, `prepare` makes the run parts (after
// start-up, with the runtime's package held), a RunStarter becomes the loop's `start`, and the
// starter, with every serving task, ends before the loop's continuation returns. With `import`,
// the loop's ticket hooks serve an Import slot made of its parts (after `prepare`); the slot's
// pipe is closed and its worker awaited before the starter ends. Parts that cannot be made
// leave the hooks unset: tickets are then not served.
BrokerLoopFn ServingBrokerLoop(std::function<Result<RunStartParts>(machineRuntime& rt)> prepare,
                               BrokerLoopParts parts,
                               std::function<Result<ImportParts>(machineRuntime& rt)> import = nullptr);

// The broker loop of the `service` command over the process's system; machine pairings run
// `ceremony`.
BrokerLoopFn ServiceBrokerLoop(std::shared_ptr<const ServiceSystem> system, BrokerLoopParts parts,
                               PairCeremony ceremony = nullptr);

}  // namespace kiv::host::linkruntime
