#include "p2p/ruri/hostaccessdevices.h"

#include <utility>

#include "base/diag/sink.h"
#include "p2p/ruri/streamauthority.h"

namespace kiv::p2p::ruri {

namespace {

std::string BaselineText(ServingBaseline b) {
  switch (b) {
    case ServingBaseline::kLegacyM1C:
      return std::string(kBaselineLegacy);
    case ServingBaseline::kV3:
      return std::string(kBaselineV3);
    default:
      return {};
  }
}

void ProcessLog(std::string_view line) {
  static diag::StderrSink sink;
  sink.WriteLine(line);
}

}  // namespace

AccessDeviceConfig AccessDeviceConfigOf(const HostConfig& c, Clock& clock) {
  AccessDeviceConfig a;
  a.HostPriv = c.HostPriv;
  a.PairedPath = c.PairedPath;
  a.ServingBaseline = BaselineText(c.ServingBaseline);
  a.DisableAccessDevices = c.DisableAccessDevices;
  a.LegacyDevMode = c.LegacyDevMode;
  a.Lease.Pub = c.Lease.Pub;
  a.SignalURL = c.SignalURL;
  a.OutboundPolicy = c.OutboundPolicy;
  a.ApprovalPolicy = c.ApprovalPolicy;
  a.clock = &clock;
  a.AccessDeviceMutationFence = c.AccessDeviceMutationFence;
  a.ObserveEnrollmentStage = c.ObserveEnrollmentStage;
  a.EnrollmentDeadline = c.EnrollmentDeadline;
  a.EnrollmentCommitFence = c.EnrollmentCommitFence;
  if (std::shared_ptr<SessionAuthorizationAdmissionSource> source = c.SessionAuthorizationSource) {
    a.ConfigureAccessDevicesV3 = [source](AccessDeviceManager& m) { return source->ConfigureAccessDevicesV3(m); };
  }
  a.log = ProcessLog;
  a.Root = Context::Background(clock);
  a.Paired = c.Paired;
  return a;
}

Status ConfigureHostAccessDevices(HostConfig& c, const pairing::HostInfo& info, Clock& clock) {
  if (c.DisableAccessDevices || c.AccessDevices) return Ok();
  AccessDeviceConfig a = AccessDeviceConfigOf(c, clock);
  Status made = ConfigureHostAccessDevices(a, info);
  // The migrated store stands even when the v3 source refused the manager.
  c.Paired = a.Paired;
  if (!made) return made;
  if (!a.AccessDevices) return Ok();
  auto devices = std::make_shared<ManagedAccessDevices>(a.AccessDevices, clock);
  c.AccessDevices = devices;
  std::shared_ptr<AccessDeviceManager> manager = a.AccessDevices;
  auto setup = a.AccessDeviceSetup;
  c.AccessDeviceSetup = [manager, setup](const Context& ctx, ServingAccessDevices&) -> Status {
    return setup ? setup(ctx, *manager) : Ok();
  };
  return Ok();
}

Status ManagedAccessDevices::attach() {
  std::optional<AccessDeviceConfig> cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  if (!cfg) return Fail(ErrStorageDisabled());
  return manager_->attach(*cfg);
}

Status ManagedAccessDevices::AttachFor(const HostConfig& c) {
  AccessDeviceConfig cfg = AccessDeviceConfigOf(c, clock_);
  auto stream = std::make_shared<HostConfig>();
  stream->EnabledTargets = c.EnabledTargets;
  stream->LocalAdmission = c.LocalAdmission;
  stream->Now = c.Now;
  stream->PairedPath = c.PairedPath;
  stream->StreamCredentials = c.StreamCredentials;
  stream->StreamSecretPolicyReady = c.StreamSecretPolicyReady;
  {
    std::lock_guard lock(mu_);
    cfg_ = cfg;
    stream_cfg_ = std::move(stream);
  }
  return manager_->attach(cfg);
}

Status ManagedAccessDevices::WithSessionAuthority(const hSession& hs, const std::function<Status()>& op) {
  std::shared_ptr<AccessSession> access;
  {
    std::lock_guard lock(hs.mu);
    access = hs.access_session;
  }
  if (!access) return Fail(ErrAdmissionRefused());
  return manager_->sessionAuthority(access, op);
}

bool ManagedAccessDevices::bindSession(const std::shared_ptr<hSession>& hs) {
  if (!hs) return false;
  auto access = std::make_shared<AccessSession>();
  access->sid = hs->sid;
  access->principal = hs->principal;
  access->deviceID = hs->deviceID;
  access->enrollmentID = hs->enrollmentID;
  access->proto = hs->proto;
  access->devicePub = hs->devicePub;
  if (hs->family == kFamilyV3) {
    access->v3 = true;
    access->deviceAdmission = hs->admission ? hs->admission->Device() : nullptr;
  }
  std::weak_ptr<hSession> weak = hs;
  access->stop = [weak] {
    if (auto s = weak.lock()) s->stop();
  };
  access->streamRetireErr = [weak]() -> std::optional<Error> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::lock_guard lock(s->mu);
    return s->streamRetireErr;
  };
  access->localAdmission = [weak]() -> AccessSession::LocalAdmissionState {
    auto s = weak.lock();
    if (!s) return {};
    std::lock_guard lock(s->mu);
    return {s->localAdmission, s->deadline};
  };
  std::weak_ptr<ManagedAccessDevices> devices = weak_from_this();
  access->stream_publication = [weak, devices](const Context& ctx, const streamcredentialv1::Setup& setup,
                                              const std::function<Status()>& effect) -> Status {
    std::shared_ptr<hSession> s = weak.lock();
    std::shared_ptr<ManagedAccessDevices> self = devices.lock();
    if (!s || !self) return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kDenied));
    HostConfig c;
    {
      std::lock_guard lock(self->mu_);
      if (self->stream_cfg_) c = *self->stream_cfg_;
    }
    c.AccessDevices = self;
    if (!c.StreamCredentials) c.StreamCredentials = self->manager_->StreamCredentials();
    if (!c.StreamSecretPolicyReady) c.StreamSecretPolicyReady = self->manager_->StreamSecretPolicyReady();
    const bool committed = s->admission && s->admission->BytesAuthorizedState();
    return hostStreamPublication(ctx, c, *s, committed, effect, setup);
  };
  if (!manager_->bindSession(access)) return false;
  // Binding may complete the device and enrolment from the paired store; the record is not yet
  // in the session table, so nothing else reads these.
  hs->deviceID = access->deviceID;
  hs->enrollmentID = access->enrollmentID;
  std::lock_guard lock(hs->mu);
  hs->access_session = std::move(access);
  return true;
}

}  // namespace kiv::p2p::ruri
