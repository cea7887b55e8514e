#include "clients/ruzozaradmission/clientv3.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kiv::clients::ruzozaradmission {

namespace {

template <std::size_t N>
bool AllZero(const std::array<std::byte, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::byte x) { return x == std::byte{0}; });
}

bool SameBytes(const std::array<std::byte, 32>& a, ByteView b) {
  return b.size() == a.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Status CheckUnboundBinding(const p2p::ruriclient::ClientAdmissionConfigV3& cfg, const Binding& b) {
  const auto& e = cfg.Authorization;
  const bool unbound = b.SID.empty() && AllZero(b.Attempt) && AllZero(b.TransportKey) && AllZero(b.AuthorizationDigest);
  bool mode = false;
  if (b.Mode == Mode::kHostCode) {
    mode = e.TwoFactorRequired && b.PasswordGeneration == 0 && AllZero(b.Salt);
  } else if (b.Mode == Mode::kUnattendedPassword) {
    mode = !e.TwoFactorRequired && e.PasswordGeneration == b.PasswordGeneration;
  }
  const bool same_host = b.Target == e.Target && b.Principal == e.Principal && b.HostID == e.HostID;
  const bool same_key = SameBytes(b.ConnectorKey, ByteView(cfg.ConnectorKey));
  const bool same_policy = b.PolicyRevision == e.PolicyRevision && b.Association == e.AssociationGeneration;
  // A Time is one instant on one scale, so identical means equal to the nanosecond.
  const bool same_times = b.SetupDeadline == cfg.SetupDeadline && b.LeaseDeadline == cfg.OwnerDeadline;
  if (!(unbound && mode && same_host && same_key && same_policy && same_times)) return Fail(ErrAdmissionUnavailable());
  return Ok();
}

Binding CompleteBinding(const Binding& b, const p2p::ruriclient::ClientAdmissionCaptureV3& capture) {
  Binding out = b;
  out.SID = capture.Authorization.SID;
  out.Attempt = capture.Attempt;
  out.ConnectorKey = capture.ConnectorKey;
  out.TransportKey = capture.TransportKey;
  out.AuthorizationDigest = capture.AuthorizationDigest;
  out.TargetSnapshot = capture.Factor.TargetSnapshotVersion;
  out.HostGeneration = capture.Factor.HostSessionGeneration;
  out.IssuedAt = capture.IssuedAt;
  out.FactorDeadline = capture.FactorDeadline;
  out.SetupDeadline = capture.SetupDeadline;
  out.LeaseDeadline = capture.LeaseDeadline;
  return out;
}

Result<std::shared_ptr<ClientV3>> OpenClientV3(const Context& ctx, p2p::ruriclient::ClientAdmissionConfigV3 cfg,
                                               const Binding& b) {
  if (Status s = CheckUnboundBinding(cfg, b); !s) return Fail(s.error());
  auto started = p2p::ruriclient::StartClientAdmissionV3(ctx, std::move(cfg));
  if (!started) return Fail(started.error());
  std::shared_ptr<p2p::ruriclient::ClientAdmissionV3> owner = std::move(*started);
  p2p::ruriclient::ClientAdmissionCaptureV3 capture = owner->Capture();
  Binding completed = CompleteBinding(b, capture);
  return std::make_shared<ClientV3>(std::move(owner), std::move(capture), std::move(completed));
}

Status ClientV3::gate(const ruzozaradmission::Binding& b) const {
  if (!(b == binding_)) return Fail(ErrAdmissionUnavailable());
  return Ok();
}

Status ClientV3::Check(const Context& ctx, const ruzozaradmission::Binding& b) {
  if (Status s = gate(b); !s) return s;
  return owner_->Check(ctx, capture_);
}

Status ClientV3::Run(const Context& ctx, const ruzozaradmission::Binding& b, const Secret& factor,
                     const std::function<Status()>& current) {
  if (Status s = gate(b); !s) return s;
  // The copy wipes itself when it goes out of scope, whatever the admission did with it.
  Secret copy = factor.Clone();
  return owner_->RunFactor(ctx, copy.Mutable(), current, capture_);
}

Status ClientV3::Prepare(const Context& ctx, const ruzozaradmission::Binding& b) {
  if (Status s = gate(b); !s) return s;
  return owner_->Prepare(ctx, capture_);
}

Status ClientV3::Publish(const ruzozaradmission::Binding& b) {
  if (Status s = gate(b); !s) return s;
  return owner_->Publish(capture_);
}

void ClientV3::Close() {
  owner_->Retire();
  (void)owner_->Done().Wait(Context::Background());
}

}  // namespace kiv::clients::ruzozaradmission
