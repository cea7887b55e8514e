// The broker's parts in this process: the request side over the broker object, the console
// query lanes over two desktop observers (the background one and the badge proofs' one), and the
// verbs of the other modules, as the program's entry hands them to the core.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/broker/console/desktop.h"
#include "host/broker/console/lanes.h"
#include "host/broker/console/streamobserver.h"
#include "host/broker/core/parts.h"
#include "host/broker/core/programparts.h"
#include "host/broker/maintenance/verbs.h"
#include "host/broker/program/dispatcher.h"
#include "host/broker/program/streambinding.h"
#include "host/broker/program/system.h"
#include "host/broker/program/updates.h"
#include "host/broker/requests/broker_host.h"
#include "host/broker/streamconsole/tracker.h"
#include "host/broker/streamconsole/wts.h"
#include "host/broker/streamrequests/broker_requests.h"
#include "platform/console/console.h"
#include "platform/registry/registry.h"

namespace kiv::host::broker {

// The console lanes of the broker and its stream observer. They need the installed package and
// the authority, which the broker holds once its start-up has run, so they are made at the first
// observation; before Bind, and once closed, an observation is refused. The stream console
// tracker (the broker's streamConsole) is made at Bind over the console's session readings.
class ConsoleParts final : public ConsoleLanes, public StreamObservation, public UpdateSchedule {
 public:
  explicit ConsoleParts(ProcessBrokerSystem& system);
  ~ConsoleParts() override;
  // This as the broker's console lanes, stream observer and update schedule.
  BrokerParts Parts() { return {.console = this, .observation = this, .schedule = this}; }
  // started runs once, when the broker's start-up has succeeded (the first part the service
  // calls then is the update schedule's start), on the handler's task before any pipe is served.
  void Bind(broker& b, std::function<void()> started);

  // The stream observer: its first observation at the service's start, then a task of the
  // broker's every 2 s and when woken.
  void StartStreamObserver() override;
  StreamObservationReading latestStreamObservation() override;
  Result<machineservice::ConsoleFacts> StreamConsoleCurrent(Time now) override;
  void DropStreamObservation() override;
  void WakeStreamObserver() override;
  void InvalidateStreamConsole() override;
  // The stream desktop sensor over the broker's third desktop observer; refused until the lanes
  // exist and once closed.
  StreamDesktopObserver StreamSensor();
  const std::shared_ptr<StreamConsoleTracker>& tracker() const { return tracker_; }

  void StartUpdateSchedule() override;
  Result<machineservice::ConsoleFacts> consoleStateObserved() override;
  Result<machineservice::ConsoleFacts> requestConsoleStateObserved(machineservice::Endpoint endpoint,
                                                                   machineservice::Operation op,
                                                                   const machineservice::StepCallback& step) override;
  void CloseDesktopObservers() override;

  const platform::ConsoleSource& console() const { return console_; }

 private:
  struct Lanes;
  // The lanes, made once the broker's package and authority exist; null before that or once
  // closed.
  Lanes* lanes();

  ProcessBrokerSystem& system_;
  broker* b_ = nullptr;
  std::function<void()> started_;
  platform::LogindConsole console_;
  ConsoleWTSReader wts_;
  platform::Registry registry_;
  std::shared_ptr<StreamConsoleTracker> tracker_;  // made at Bind
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Lanes> lanes_;
};

// Operations 44 and 45 over the broker: the software SAS policy's set-up and undo with the
// broker's policy store and authority and the machine's registry; refused before start-up made
// them.
class BrokerSASPolicy final : public SASPolicyRequests {
 public:
  BrokerSASPolicy(broker& b, const platform::Registry& registry) : b_(b), registry_(registry) {}
  Status ConfigureSASPolicy(bool undo, const machineservice::Peer& peer,
                            const machineservice::PublicDetail& detail) override;

 private:
  broker& b_;
  const platform::Registry& registry_;
};

// Everything the service needs beyond the core: the machine, the dispatcher, and the parts bound
// to the broker once it exists.
class ServiceWiring {
 public:
  explicit ServiceWiring(ProcessSystemConfig config);
  ~ServiceWiring();

  ProcessBrokerSystem& system() { return system_; }
  ServiceDispatcher& dispatcher() { return dispatcher_; }
  // Puts the parts into the options and binds them to the broker once it is made.
  void Options(BrokerOptions& options);

 private:
  void Bind(broker& b);
  // The request side, once the broker's authority and policy exist.
  void BindRequests(broker& b);
  // The Stream parts over the machine, bound once as the broker's stream actors; none when the
  // broker's package gives no launch facts (a Stream operation is then refused as before).
  void BindStream(broker& b);
  // The Stream requests (operations 34, 37 and 38-40) on the broker's current stream agent and
  // endpoint, bound as the broker's device revoke expiry.
  void HookStreamRequests(broker& b);

  ProcessBrokerSystem system_;
  platform::Registry registry_;  // the machine's registry, for the SAS policy value
  PlatformServiceDispatcher dispatcher_;
  ConsoleParts console_;
  std::shared_ptr<platform::EventLog> log_;
  std::unique_ptr<BrokerStreamBinding> stream_;
  std::unique_ptr<authority::TaskRunner> runner_;
  std::unique_ptr<BrokerUpdates> updates_;
  std::unique_ptr<BrokerSASPolicy> sas_policy_;
  std::unique_ptr<BrokerStreamRequests> stream_requests_;
  std::unique_ptr<BrokerRequestHost> host_;
  std::unique_ptr<RequestCycle> cycle_;
  std::unique_ptr<BrokerRequestParts> requests_;  // over cycle_
};

// The Stream requests' machine over the broker: its current stream agent and endpoint read at
// the moment of use, the broker's own token and service start, the machine's registry, the
// system's secure attention sequence, and the serving refresh of the sequence's effect check.
BrokerStreamRequestMachine StreamRequestMachine(
    broker& b, const platform::Registry& registry,
    std::function<Result<streamtypes::StreamConsoleSnapshot>()> refreshServing);

// The body of a maintenance verb ("install-stream-state", "repair-installation",
// "stop-owned-services", "uninstall-state"); any other is refused.
Status RunMaintenanceVerb(std::string_view verb, const VerbDeps& deps);

// The program's parts: the verbs of the console and maintenance modules and the service.
ProgramParts ProcessProgramParts();

}  // namespace kiv::host::broker
