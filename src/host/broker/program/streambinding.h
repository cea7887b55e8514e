// The Stream parts of the running broker: the set-up, supervision, transitions and secure notice
// (streamsetup's StreamParts) over the machine's stream worker service, the stream agent's
// launch, the endpoint's peers and the secure notice's launches, all made once the broker's
// start-up has opened the installed package. They are bound once as the broker's stream actors;
// the request side reaches operations 30 and 31 through them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/broker/console/observation.h"
#include "host/broker/core/broker.h"
#include "host/broker/core/parts.h"
#include "host/broker/requests/host.h"
#include "host/broker/streamconsole/tracker.h"
#include "host/broker/streamendpoint/peersystem.h"
#include "host/broker/streamendpoint/workersystem.h"
#include "host/broker/streamnotice/noticesystem.h"
#include "host/broker/streamrequests/broker_requests.h"
#include "host/broker/streamsetup/actors.h"
#include "host/broker/streamsetup/streamparts.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/console/console.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

// The serving observation as the secure attention sequence's effect check takes it: one refresh
// of the broker's stream console tracker with the stream desktop sensor.
std::function<Result<streamtypes::StreamConsoleSnapshot>()> ServingRefresh(
    std::shared_ptr<StreamConsoleTracker> tracker, StreamDesktopObserver sensor);

// The endpoint's OFF report: a worker it cannot authenticate, or a close on a refusal, leaves the
// first lease waiting for a stream generation, so the broker writes an error-level phase wait
// ("notification-blocked", awaiting "stream-generation") carrying the error, not an IPC refusal.
void ReportEndpointOFF(BrokerReports& reports, const Error& err);

// The endpoint's input trace line of a worker's input request: its stage, the binding's generation,
// the request's input kind and whether the step was accepted, for the connection it names.
void TraceEndpointInput(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted,
                        const machineservice::Nonce& connection);

// What the Stream parts take of this machine. The objects named must outlive the binding.
struct StreamBindingFacts {
  const platform::ServiceManager* services = nullptr;   // the services' records
  const machineservice::TokenSource* tokens = nullptr;  // the processes' tokens
  const platform::ConsoleSource* console = nullptr;     // the sessions' users and cgroups
  const platform::EventLog* log = nullptr;              // the token check's reports; may be null
  std::string control_path;                             // the service manager's control channel
  std::shared_ptr<StreamConsoleTracker> tracker;        // the broker's stream console tracker
  StreamDesktopObserver sensor;                         // the broker's stream desktop sensor
  // The process's service secret check, which every set-up pass runs first. Its work runs once
  // per process: the program ran it at its start, before any thread, so a pass's call returns
  // at once (a scrub of the environment beside other threads is not safe).
  std::function<void()> check_secret_policy;
};

class BrokerStreamBinding {
 public:
  // Everything made over the broker's package, authority and system and the facts; refused
  // (nothing made) when the broker's start-up has not opened its package and authority, or a
  // fact is missing. `observer`: the stream observer whose observations the parts read and wake.
  static Result<std::unique_ptr<BrokerStreamBinding>> Make(broker& b, StreamObservation& observer,
                                                           StreamBindingFacts facts);
  ~BrokerStreamBinding();

  // Binds the Stream parts once as the broker's stream actors (this binding keeps them, and must
  // outlive the broker). A refused binding (the broker has stream actors already) destroys the
  // parts, so no operation can reach them; a second call is refused.
  Status BindInto(broker& b);
  // The set-up's retirements (operations 30 and 31) once the broker took the parts; null before
  // that and once refused.
  StreamRetirements* retirements() { return bound_ ? parts_.get() : nullptr; }

  BrokerSecureNotices& notices() { return *notices_; }

 private:
  BrokerStreamBinding() = default;

  StreamBindingFacts facts_;
  std::unique_ptr<machineservice::TokenPipeIdentity> pipe_identity_;
  std::unique_ptr<BrokerStreamWorkers> workers_;
  std::unique_ptr<BrokerStreamPeers> peers_;
  std::unique_ptr<BrokerSecureNotices> notices_;
  std::unique_ptr<BrokerStreamActors> actors_;
  std::unique_ptr<StreamParts> parts_;  // null once a broker refused them
  bool bound_ = false;
};

}  // namespace kiv::host::broker
