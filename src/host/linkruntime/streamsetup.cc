#include "host/linkruntime/streamsetup.h"

#include <cstring>
#include <utility>

#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "p2p/ruri/streamdelivery.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

uint64_t LittleEndian(const p2p::streamhost::ID16& id, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{std::to_integer<uint8_t>(id[at + i])} << (8 * i);
  return v;
}

bool SameTuple(const hm::Frame& a, const hm::Frame& b) {
  return a.Epoch == b.Epoch && a.Revision == b.Revision && a.Generation == b.Generation;
}

// Mode 0, as the broker admits both retirements on Admission.v1 only with Mode and Flags 0: the
// lease they belong to is the frame the client's hello carries.
Status Send(const Context& ctx, hm::Client& client, hm::Operation op, const RetirementWords& w) {
  Result<hm::Frame> r = client.DoContext(ctx, nullptr, op, 0, w.Sequence, w.Value, w.Window, 0);
  if (!r) return Fail(r.error());
  return Ok();
}

bool Refused(const Status& s) { return !s && Is(s.error(), hm::ErrAuthorityRefused()); }

}  // namespace

RetirementWords WorkerRetirement(uint32_t pid, uint64_t created) { return {0, pid, created}; }

RetirementWords ConnectionRetirement(const p2p::streamhost::ID16& connection) {
  return {LittleEndian(connection, 0), LittleEndian(connection, 8), 0};
}

Status retireStreamActor(const Context& ctx, hm::Client& client, hm::Operation op, const RetirementWords& words,
                         const hm::Frame& lease) {
  if (SameTuple(client.hello(), lease)) {
    Status sent = Send(ctx, client, op, words);
    if (sent || !Refused(sent)) return sent;
  }
  // The refused reply, if any, is the latest frame now.
  const hm::Frame latest = client.hello();
  if (latest.Epoch == lease.Epoch && latest.Revision == lease.Revision && latest.Generation == lease.Generation + 1 &&
      latest.Value == kStreamTransitionValue) {
    return awaitStreamRetirement(ctx, client, op, words);
  }
  return Fail(hm::ErrAuthorityRefused());
}

Status awaitStreamRetirement(const Context& ctx, hm::Client& client, hm::Operation op, const RetirementWords& words) {
  const hm::Frame noted = client.hello();
  while (!ctx.Done()) {
    const hm::Frame latest = client.hello();
    if (!SameTuple(latest, noted) || latest.Value != kStreamTransitionValue) return Fail(hm::ErrAuthorityRefused());
    Status sent = Send(ctx, client, op, words);
    if (sent || !Refused(sent)) return sent;
    if (Status slept = ctx.Sleep(kRetirementRetry); !slept) return slept;
  }
  return Fail(*ctx.Err());
}

Result<p2p::streamhost::StreamAdmissionTarget> ManagerStreamAdmission::StreamLocalAdmission(const Context& ctx, bool,
                                                                                       const p2p::streamhost::Setup& setup) {
  p2p::ruri::StreamLocalAdmissionResult r = manager_->StreamLocalAdmission(ctx, setup);
  if (!r.status) return Fail(r.status.error());
  p2p::streamhost::StreamAdmissionTarget t;
  static_assert(sizeof(t.connection) == sizeof(r.target.connection));
  std::memcpy(t.connection.data(), r.target.connection.data(), t.connection.size());
  t.target = r.target.target;
  t.endpoint = r.target.endpoint;
  t.device = r.target.device;
  t.enrollment = r.target.enrollment;
  return t;
}

Status ManagerStreamAdmission::WithStreamAuthority(const Context& ctx, const p2p::streamhost::Setup& setup,
                                                   const p2p::streamhost::Step& step) {
  return manager_->WithStreamAuthority(ctx, setup, step);
}

StartupObserver StreamStartupObserver(std::shared_ptr<serviceRuriEvents> events, PhaseObserver progress) {
  return [events = std::move(events), progress = std::move(progress)](std::string_view stage,
                                                                       const std::optional<Error>& err) {
    if (events) events->Startup(stage, err);
    if (stage == "signaling-retry" && progress) {
      progress(host::authority::Phase::kRegistering, host::authority::Awaited::kSignalRegistration, err);
    }
  };
}

namespace {

// One retirement on a broker client of its own, closed when it returns.
Status RetireOnFreshClient(const StreamServingParts& parts, const Context& ctx, hm::Operation op,
                           const RetirementWords& words) {
  if (!parts.open_admission) return Fail(hm::ErrAuthorityRefused());
  Result<std::unique_ptr<hm::Client>> client = parts.open_admission(ctx);
  if (!client) return Fail(client.error());
  Status retired = retireStreamActor(ctx, **client, op, words, parts.lease);
  (*client)->Close();
  return retired;
}

}  // namespace

std::function<Status(const Context&, p2p::ruri::ServingAccessDevices&)> StreamAccessDeviceSetup(
    std::shared_ptr<const StreamServingParts> parts,
    std::function<Status(const Context&, p2p::ruri::ServingAccessDevices&)> installed, StartupObserver observe,
    std::function<Status(const Context&)> secret_policy, std::shared_ptr<const void> keep) {
  return [parts = std::move(parts), installed = std::move(installed), observe = std::move(observe),
          secret_policy = std::move(secret_policy),
          keep = std::move(keep)](const Context& ctx, p2p::ruri::ServingAccessDevices& devices) -> Status {
    auto note = [&](std::string_view stage, const std::optional<Error>& err) {
      if (observe) observe(stage, err);
    };
    note("retained-reconciliation", std::nullopt);
    if (installed) {
      if (Status s = installed(ctx, devices); !s) {
        note("retained-reconciliation", s.error());
        return s;
      }
    }
    note("retained-ready", std::nullopt);
    p2p::ruri::AccessDeviceManager* manager = devices.manager();
    if (!manager || !parts || !parts->gate) return Fail(hm::ErrAuthorityRefused());

    std::shared_ptr<serviceTargets> gate = parts->gate;
    auto admission = std::make_shared<ManagerStreamAdmission>(manager, keep, gate);
    auto current = [gate] { return gate->valid(); };
    auto commit = [gate](const Context& c, const p2p::streamhost::Step& step) { return gate->withPublication(c, step); };
    auto reap = [parts](const Context& c, uint32_t pid, uint64_t instance) -> Status {
      return RetireOnFreshClient(*parts, c, hm::kOpStreamWorkerRetirement, WorkerRetirement(pid, instance));
    };
    auto drained = [parts](const Context& c, const p2p::streamhost::ID16& id) -> Status {
      return RetireOnFreshClient(*parts, c, hm::kOpStreamConnectionRetirement, ConnectionRetirement(id));
    };
    p2p::streamhost::LeaseFrame lease;
    static_assert(sizeof(lease.Epoch) == sizeof(parts->lease.Epoch));
    std::memcpy(lease.Epoch.data(), parts->lease.Epoch.data(), lease.Epoch.size());
    lease.Revision = parts->lease.Revision;
    lease.Generation = parts->lease.Generation;
    lease.Mode = parts->lease.Mode;
    std::vector<p2p::streamhost::StageObserver> observers;
    if (observe) observers.push_back(observe);
    Result<std::shared_ptr<p2p::streamhost::ServiceDelivery>> delivery = p2p::streamhost::OpenServiceDelivery(
        ctx, parts->package, admission, current, commit, reap, drained, lease, std::move(observers));
    if (!delivery) return Fail(delivery.error());
    return manager->InstallStreamDelivery(std::make_shared<p2p::ruri::ServiceStreamCredentials>(*delivery), secret_policy);
  };
}

void ComposeStreamEvents(p2p::ruri::HostConfig& cfg, hm::Mode mode, std::function<void(std::string_view)> emit,
                         PhaseObserver progress) {
  if (mode != hm::kModeStream) return;
  auto events = std::make_shared<serviceRuriEvents>(std::move(emit));
  cfg.Events = events;
  cfg.StartupObservation = StreamStartupObserver(events, std::move(progress));
}

void ComposeStreamHooks(p2p::ruri::HostConfig& cfg, hm::Mode mode, std::shared_ptr<const StreamServingParts> parts,
                        std::function<Status(const Context&)> secret_policy) {
  if (mode != hm::kModeStream) return;
  cfg.StreamSecretPolicyReady = secret_policy;
  cfg.AccessDeviceSetup = StreamAccessDeviceSetup(std::move(parts), cfg.AccessDeviceSetup, cfg.StartupObservation,
                                                  std::move(secret_policy), cfg.AccessDevices);
}

}  // namespace kiv::host::linkruntime
