#include "host/broker/program/streambinding.h"

#include <span>
#include <utility>
#include <vector>

#include "host/authority/offcause.h"
#include "host/authority/phase.h"
#include "host/broker/streamendpoint/workerpackage.h"
#include "host/broker/streamlaunch/launchfacts.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtrace/inputtrace.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::Nonce;
using streamtypes::StreamConsoleSnapshot;

std::function<Result<StreamConsoleSnapshot>()> ServingRefresh(std::shared_ptr<StreamConsoleTracker> tracker,
                                                              StreamDesktopObserver sensor) {
  return [tracker = std::move(tracker), sensor = std::move(sensor)]() -> Result<StreamConsoleSnapshot> {
    if (!tracker || !sensor) return Fail(ErrAuthorityRefused());
    streamConsoleRefresh r = tracker->RefreshServing(sensor);
    if (r.err) return Fail(*r.err);
    return r.snapshot;
  };
}

void ReportEndpointOFF(BrokerReports& reports, const Error& err) {
  authority::OFFCause cause;
  cause.Path = "phase-wait";
  cause.Phase = std::string(authority::PhaseText(authority::Phase::kNotificationBlocked));
  cause.Awaited = std::string(authority::AwaitedText(authority::Awaited::kStreamGeneration));
  cause.Err = err;
  reports.ReportOFFLevel(kBrokerSource, false, cause);
}

void TraceEndpointInput(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted,
                        const Nonce& connection) {
  streamtrace::traceStreamInputSequence(stage, generation, kind, accepted, 0, connection);
}

BrokerStreamBinding::~BrokerStreamBinding() = default;

Result<std::unique_ptr<BrokerStreamBinding>> BrokerStreamBinding::Make(broker& b, StreamObservation& observer,
                                                                       StreamBindingFacts facts) {
  if (!b.pkg || !b.authority || !facts.services || !facts.tokens || !facts.console || facts.control_path.empty() ||
      !facts.tracker || !facts.sensor || !facts.check_secret_policy) {
    return Fail(ErrAuthorityRefused());
  }
  const custody::Package* package = b.pkg.get();
  const custody::Environment* env = package->environment();
  if (env == nullptr) return Fail(ErrAuthorityRefused());

  std::unique_ptr<BrokerStreamBinding> s(new BrokerStreamBinding());
  s->facts_ = std::move(facts);
  const StreamBindingFacts& f = s->facts_;
  StreamLaunchFacts launch{package, f.services, f.tokens, f.console, f.log, &b.clock()};
  Result<StreamAgentLaunchEnvironment> agent_launch = StreamAgentEnvironment(launch);
  if (!agent_launch) return Fail(agent_launch.error());
  Result<BrokerSecureNotices::Options> notice_options =
      SecureNoticeOptions(launch, [&b](const Error& err) { b.system().ReportIPCFailure(kBrokerSource, 0, err); });
  if (!notice_options) return Fail(notice_options.error());
  s->notices_ = std::make_unique<BrokerSecureNotices>(std::move(*notice_options));

  auto verify_service_token = [&b] { return b.system().VerifyServiceToken(); };
  const platform::ServiceManager* services = f.services;

  BrokerStreamWorkers::Options workers;
  workers.manager = services;
  workers.tokens = f.tokens;
  workers.control_path = f.control_path;
  workers.package_directory = package->Directory();
  workers.verify_service_token = verify_service_token;
  workers.verify_package = [package, services] { return VerifyStreamWorkerPackage(*package, *services); };
  workers.clock = &b.clock();
  workers.trace_stage = [](std::string_view s) { streamtrace::traceStreamInputSequence(s, 0, 0, true, 0, {}); };
  s->workers_ = std::make_unique<BrokerStreamWorkers>(std::move(workers));

  s->pipe_identity_ = std::make_unique<machineservice::TokenPipeIdentity>(env->ids);
  const machineservice::PipeEnvironment pipes =
      machineservice::PipeEnvironment::ForRoots(env->roots, *s->pipe_identity_, b.clock());
  s->peers_ =
      std::make_unique<BrokerStreamPeers>(*services, *f.tokens, pipes, package->Directory(), verify_service_token);

  auto random = [&b]() -> Result<std::array<uint8_t, 16>> {
    std::array<uint8_t, 16> out{};
    if (Status drawn = b.system().Random(std::span<uint8_t>(out)); !drawn) return Fail(drawn.error());
    return out;
  };
  BrokerSecureNotices* notices = s->notices_.get();

  brokerStreamMachine machine;
  machine.workers = s->workers_.get();
  machine.launch = std::move(*agent_launch);
  machine.console = std::make_shared<TrackerAgentConsole>(f.tracker, f.sensor);
  machine.verifyServiceToken = verify_service_token;
  machine.random = random;
  machine.package = package->Directory();
  machine.endpoint.pipes = pipes;
  machine.endpoint.runtime_sid = machineservice::serviceSID(machineservice::kRuntimeServiceName);
  machine.endpoint.worker_sid = machineservice::serviceSID(machineservice::kStreamWorkerServiceName);
  machine.endpoint.peers = s->peers_.get();
  machine.endpoint.verifyServiceToken = verify_service_token;
  machine.endpoint.random = random;
  // The tick the helpers share is the one the secure notice is given.
  machine.endpoint.tick = [notices] { return notices->Tick(); };
  machine.endpoint.reportRefusal = [&b](const Error& err) { b.system().ReportIPCFailure(kBrokerSource, 0, err); };
  machine.endpoint.reportOFF = [&b](const Error& err) { ReportEndpointOFF(b.system(), err); };
  // The process's input trace (written only while its gate is on).
  machine.endpoint.trace = TraceEndpointInput;
  s->actors_ = std::make_unique<BrokerStreamActors>(std::move(machine), *b.authority);

  StreamPartsComponents components;
  components.actors = s->actors_.get();
  std::shared_ptr<StreamConsoleTracker> tracker = f.tracker;
  StreamDesktopObserver sensor = f.sensor;
  machineservice::PipeEnvironment notice_pipes = pipes;
  components.notice = [notices, notice_pipes, tracker, sensor](
                          const Context& ctx, const streamtypes::SecureNoticeBinding& binding,
                          const std::function<bool()>& stillCurrent,
                          const std::function<Status(const streamtypes::SecureNoticeEvidence&)>& visible,
                          const std::function<uint32_t()>& count) -> Error {
    std::vector<std::function<uint32_t()>> counts;
    if (count) counts.push_back(count);
    return RunSecureNotice(ctx, *notices, notice_pipes, tracker.get(), sensor, stillCurrent, visible, binding, counts)
        .err;
  };
  components.check_secret_policy = f.check_secret_policy;
  components.trace = [](std::string_view stage, uint64_t generation, uint32_t kind, bool accepted) {
    streamtrace::traceStreamInputSequence(stage, generation, kind, accepted, 0, {});
  };
  s->parts_ = std::make_unique<StreamParts>(b, observer, std::move(components));
  return s;
}

Status BrokerStreamBinding::BindInto(broker& b) {
  if (!parts_ || bound_) return Fail(ErrAuthorityRefused());
  if (Status bound = b.BindParts(parts_->Parts()); !bound) {
    parts_.reset();
    return bound;
  }
  bound_ = true;
  return Ok();
}

}  // namespace kiv::host::broker
