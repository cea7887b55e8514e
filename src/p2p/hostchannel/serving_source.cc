#include "p2p/hostchannel/serving_source.h"

#include <mutex>
#include <utility>

#include "p2p/hostchannel/continuation.h"

namespace kiv::p2p::hostchannel {

namespace {

ruri::HostLeaseV3 HostLeaseOf(const session::VerifiedLeaseContextV3& lease) {
  const session::LeaseClaimsV3 c = lease.Claims();
  return {c.Epoch, c.Iat, c.Exp, c.AuthorizationDigestBase64};
}

class ServingContinuation final : public ruri::HostSessionContinuationV3 {
 public:
  explicit ServingContinuation(std::shared_ptr<hostchannel::HostSessionContinuationV3> inner)
      : inner_(std::move(inner)), captured_(inner_->CapturedActivation()) {}
  void Close() override { inner_->Close(); }
  const sync::Signal& Done() const override { return inner_->Done(); }
  Status GuardBridgeStart(const std::function<Status()>& check) override {
    if (!check) return Fail(ruri::ErrAdmissionRefused());
    return inner_->GuardBridgeStart([&](const HostActivationReadV3& current) -> Status {
      if (!(current.Local == captured_.Local) || !(current.Server == captured_.Server)) {
        return Fail(ruri::ErrAdmissionRefused());
      }
      return check();
    });
  }
  Status Start() override { return inner_->Start(); }

 private:
  const std::shared_ptr<hostchannel::HostSessionContinuationV3> inner_;
  const HostActivationReadV3 captured_;
};

// The session's whole current lease, which its record keeps only in summary.
struct CurrentLease {
  std::mutex mu;
  session::VerifiedLeaseContextV3 lease;
};

}  // namespace

Result<std::shared_ptr<ruri::PreparedAuthorizedSession>> ServingAuthorizationSource::PrepareAuthorizedSession(
    std::string_view lease_jws, Time now) {
  if (!source_) return Fail(ruri::ErrAdmissionRefused());
  return source_->PrepareAuthorizedSession(lease_jws, now);
}

Result<std::shared_ptr<ruri::HostSessionContinuationV3>> ServingAuthorizationSource::AttachHostContinuationV3(
    const std::shared_ptr<ruri::PreparedAuthorizedSession>& prepared, ruri::HostContinuationAttachmentV3 attachment) {
  if (!source_ || !prepared || !attachment.Snapshot || !attachment.Install) return Fail(ruri::ErrAdmissionRefused());
  auto current = std::make_shared<CurrentLease>();
  current->lease = prepared->Verified();
  HostContinuationAttachmentV3 a;
  a.Every = attachment.Every;
  a.Snapshot = [current, snapshot = std::move(attachment.Snapshot)] {
    const ruri::HostContinuationLiveV3 live = snapshot();
    HostContinuationLiveV3 out;
    {
      std::lock_guard lock(current->mu);
      out.Lease = current->lease;
    }
    // A record that no longer holds this lease is not live for it.
    const bool same = live.Lease == HostLeaseOf(out.Lease);
    out.Deadline = live.Deadline;
    out.LastTime = live.LastTime;
    out.Active = live.Active && same;
    out.Terminal = live.Terminal || !same;
    return out;
  };
  a.Install = [current, install = std::move(attachment.Install)](
                  const session::VerifiedLeaseContextV3& previous, const session::VerifiedLeaseContextV3& renewed,
                  const bridge::VerifiedLeaseContext& transport, Time sent, Time accepted) -> Status {
    std::lock_guard lock(current->mu);
    if (Status s = install(HostLeaseOf(previous), HostLeaseOf(renewed), transport, sent, accepted); !s) return s;
    current->lease = renewed;
    return Ok();
  };
  Result<std::shared_ptr<HostSessionContinuationV3>> attached = source_->AttachHostContinuationV3(prepared, std::move(a));
  if (!attached) return Fail(attached.error());
  if (!*attached) return Fail(ruri::ErrAdmissionRefused());
  return std::shared_ptr<ruri::HostSessionContinuationV3>(std::make_shared<ServingContinuation>(*attached));
}

}  // namespace kiv::p2p::hostchannel
