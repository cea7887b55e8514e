// The stream device revoke and the local admission of stream credential exchanges.
#include <algorithm>
#include <utility>
#include <vector>

#include "p2p/registry/ledger.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/accessdevice_internal.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {

namespace {

bool AllZero(const PresenceID& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

const Error& Denied() { return streamcredentialv1::CodeError(streamcredentialv1::Code::kDenied); }

}  // namespace

StreamDeviceRevoke::StreamDeviceRevoke(AccessDeviceManager* manager, std::string p, std::string d, std::string e)
    : principal(std::move(p)), device(std::move(d)), enrollment(std::move(e)), manager_(manager) {}

StreamDeviceRevokeStart AccessDeviceManager::BeginStreamDeviceRevoke(const std::optional<Context>& ctx,
                                                                     const std::string& principal,
                                                                     const std::string& device_id,
                                                                     const std::string& enrollment_id) {
  if (!ctx || ctx->Done()) return {nullptr, Fail(ErrStorageDisabled())};
  std::vector<std::shared_ptr<AccessSession>> streams;
  {
    std::lock_guard lock(mu_);
    if (!attached_ || !enabled_ || managing_) return {nullptr, Fail(ErrManagementBlocked())};
    Result<PairedStore> paired = LoadPairedStore(store_.Path);
    if (!paired) return {nullptr, Fail(paired.error())};
    std::optional<registry::DeviceEnrollment> active =
        paired->LookupActiveDevice(principal, HostIDLocked(), device_id);
    if (!active || active->Grant.EnrollmentID != enrollment_id) {
      return {nullptr, Fail(registry::ErrInvalidAuthority())};
    }
    for (const auto& [sid, session] : authorities_) {
      if (session->proto != "stream") return {nullptr, Fail(ErrManagementBlocked())};
      streams.push_back(session);
    }
    managing_ = true;
    CloseV3AdmissionsLocked();
  }
  auto handle = std::make_shared<StreamDeviceRevoke>(this, principal, device_id, enrollment_id);
  std::vector<Error> errors;
  for (const std::shared_ptr<AccessSession>& session : streams) {
    if (session->stop) session->stop();
    if (session->streamRetireErr) {
      if (std::optional<Error> err = session->streamRetireErr()) errors.push_back(std::move(*err));
    }
  }
  if (std::optional<Error> ended = ctx->Err()) errors.push_back(std::move(*ended));
  if (errors.empty()) return {handle, Ok()};
  return {handle, Fail(errors.size() == 1 ? std::move(errors.front()) : Error::Join(std::move(errors)))};
}

Status AccessDeviceManager::InstallStreamDelivery(std::shared_ptr<HostStreamCredentials> credentials,
                                                  std::function<Status(const Context&)> secret_policy_ready) {
  namespace sc = streamcredentialv1;
  if (!credentials || !secret_policy_ready) return Fail(sc::CodeError(sc::Code::kCustody));
  std::lock_guard lock(mu_);
  if (!attached_ || !sessions_.empty() || !authorities_.empty() || stream_delivery_) {
    return Fail(sc::CodeError(sc::Code::kDenied));
  }
  stream_delivery_ = std::move(credentials);
  stream_secret_policy_ready_ = std::move(secret_policy_ready);
  return Ok();
}

std::shared_ptr<HostStreamCredentials> AccessDeviceManager::StreamCredentials() const {
  std::lock_guard lock(mu_);
  return stream_delivery_;
}

std::function<Status(const Context&)> AccessDeviceManager::StreamSecretPolicyReady() const {
  std::lock_guard lock(mu_);
  return stream_secret_policy_ready_;
}

Status AccessDeviceManager::WithStreamAuthority(const Context& ctx, const streamcredentialv1::Setup& setup,
                                                const std::function<Status()>& effect) {
  namespace sc = streamcredentialv1;
  if (!effect) return Fail(sc::CodeError(sc::Code::kDenied));
  std::shared_ptr<AccessSession> session;
  {
    std::lock_guard lock(mu_);
    auto found = authorities_.find(setup.SID);
    if (found != authorities_.end()) session = found->second;
  }
  if (!session || session->proto != "stream" || !session->stream_publication) {
    return Fail(sc::CodeError(sc::Code::kDenied));
  }
  return session->stream_publication(ctx, setup, effect);
}

Status AccessDeviceManager::QuiesceStreamForPresence(const Context& ctx, const PresenceID& presence) {
  std::shared_ptr<StreamPresenceQuiescer> quiescer;
  bool held = false;
  {
    std::lock_guard lock(mu_);
    quiescer = cfg_.StreamCredentials ? cfg_.StreamCredentials
                                      : std::dynamic_pointer_cast<StreamPresenceQuiescer>(stream_delivery_);
    held = attached_ && managing_;
  }
  if (!quiescer || !held || AllZero(presence)) return Fail(ErrManagementBlocked());
  auto [limited, cancel] = WithTimeout(ctx, kPresenceQuiesceTimeout);
  return quiescer->QuiesceForPresence(limited, presence);
}

RevocationResult StreamDeviceRevoke::Commit(const std::optional<Context>& ctx,
                                            const std::function<Status()>& final_step) {
  if (!manager_ || !ctx || !final_step) return {std::nullopt, Fail(ErrStorageDisabled())};
  std::lock_guard lock(manager_->mu_);
  if (closed_ || committed_ || !manager_->attached_ || !manager_->managing_ || ctx->Done()) {
    return {std::nullopt, Fail(ErrManagementBlocked())};
  }
  if (Status step = final_step(); !step) return {std::nullopt, step};
  committed_ = true;
  return manager_->revokeLocked(principal, device, enrollment);
}

void StreamDeviceRevoke::Close() {
  if (!manager_) return;
  std::lock_guard lock(manager_->mu_);
  if (closed_) return;
  closed_ = true;
  manager_->managing_ = false;
}

Result<std::vector<AccessDeviceView>> AccessDeviceManager::ListStreamAccessDevices() {
  std::lock_guard lock(mu_);
  if (!attached_ || !enabled_ || managing_) return Fail(ErrManagementBlocked());
  return ListingLocked();
}

StreamLocalAdmissionResult AccessDeviceManager::StreamLocalAdmission(const Context& ctx,
                                                                     const streamcredentialv1::Setup& setup) {
  std::shared_ptr<AccessSession> session;
  {
    std::lock_guard lock(mu_);
    auto found = authorities_.find(setup.SID);
    if (found != authorities_.end()) session = found->second;
  }
  if (!session || session->proto != "stream" || ctx.Done()) return {{}, {}, Fail(Denied())};
  StreamLocalAdmissionResult out;
  // The device checks of the session's authority first; only then its lease.
  Status held = sessionAuthority(session, [&]() -> Status {
    AccessSession::LocalAdmissionState state;
    if (session->localAdmission) state = session->localAdmission();
    const std::shared_ptr<LocalAdmissionLease>& lease = state.lease;
    if (!lease || lease->closed() || lease->target.target != "stream" || lease->target.device != setup.DeviceID ||
        lease->target.enrollment != setup.EnrollmentID) {
      return Fail(Denied());
    }
    out.target = lease->target;
    const Time now = NowLocked();
    out.remaining = std::min(state.deadline - now, setup.Deadline - now);
    if (out.remaining < kStreamCredentialMinimum) {
      return Fail(streamcredentialv1::CodeError(streamcredentialv1::Code::kExpired));
    }
    return Ok();
  });
  if (!held) {
    const bool stream_code = Is(held.error(), Denied()) ||
                             Is(held.error(), streamcredentialv1::CodeError(streamcredentialv1::Code::kExpired));
    out.status = Fail(stream_code ? held.error() : Denied());
  }
  return out;
}

}  // namespace kiv::p2p::ruri
