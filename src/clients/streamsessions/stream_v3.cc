#include "clients/streamsessions/stream_v3.h"

#include <algorithm>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "clients/streamsessions/ruzozar_factor.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::clients::streamsessions {
namespace {

namespace sc = p2p::streamcredentialv1;

template <std::size_t N>
bool AllZero(const std::array<std::byte, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

bool Set(Time t) { return !t.IsZero(); }

}  // namespace

bool streamV3Authority::Accepts(const admission::Binding& b) const {
  return b == binding_ || reconcileRuzOzarCapture(binding_, b);
}

Status streamV3Authority::CommitIfCurrent(const Context& ctx, const admission::Binding& b,
                                          const std::function<Status()>& step) {
  if (!Accepts(b)) return Fail(sc::CodeError(sc::Code::kGenerationChanged));
  if (!step || !device_ || !host_) return Fail(sc::CodeError(sc::Code::kDenied));
  const std::function<Status()> custody_layer = [&]() -> Status {
    return custody_ ? custody_->CommitIfCurrent(ctx, b, step) : step();
  };
  const std::function<Status()> host_layer = [&]() -> Status {
    return host_->CommitIfCurrent(ctx, b, custody_layer);
  };
  return device_->Commit(ctx, host_layer);
}

std::function<void()> streamV3Authority::OnRetired(const admission::Binding& b, std::function<void()> callback) {
  if (!callback) return [] {};
  if (!Accepts(b)) {
    callback();
    return [] {};
  }
  // The callback may be reached by several sources; it acts once (the credential attempt's
  // retirement does).
  std::function<void()> from_device = device_ ? device_->OnRetired(callback) : nullptr;
  std::function<void()> from_host = host_ ? host_->OnRetired(b, callback) : nullptr;
  std::function<void()> from_custody = custody_ ? custody_->OnRetired(b, callback) : nullptr;
  if (!from_device || !from_host || (custody_ && !from_custody)) callback();
  return [from_device, from_host, from_custody] {
    if (from_custody) from_custody();
    if (from_host) from_host();
    if (from_device) from_device();
  };
}

Status CheckResolvedStreamBinding(const admission::Binding& b, bool has_host_fence,
                                  const StreamSessionExpectation& expected) {
  const bool ok = has_host_fence &&                                                          //
                  b.Target == "stream" && b.Pinned &&                                        //
                  b.Principal == expected.principal &&                                       //
                  b.HostID == expected.hostID &&                                             //
                  b.Document == expected.document && b.DocumentEpoch == expected.documentEpoch &&  //
                  b.Operation == expected.operation &&                                       //
                  b.AuthEpoch != 0 && b.PinRevision != 0 && b.PolicyRevision != 0 && b.Association != 0 &&
                  !b.Locator.empty() && !b.LocatorRevision.empty() && !b.Fingerprint.empty() &&  //
                  !AllZero(b.ConnectorKey) &&                                                //
                  b.SID.empty() && AllZero(b.Attempt) &&                                     //
                  Set(b.SetupDeadline) && Set(b.LeaseDeadline) &&                            //
                  (b.Mode == admission::Mode::kHostCode || b.Mode == admission::Mode::kUnattendedPassword);
  if (!ok) return Fail(sc::CodeError(sc::Code::kDenied));
  return Ok();
}

Result<p2p::ruriclient::ClientAdmissionConfigV3> StreamV3AdmissionConfig(
    const p2p::ruriclient::ClientAdmissionConfigV3& installed, StreamV3ConfigParts parts) {
  const admission::Binding& b = parts.binding;
  const ByteView key(b.ConnectorKey.data(), b.ConnectorKey.size());
  const Bytes& granted = parts.device.Grant.ConnectorPub;
  if (granted.size() != b.ConnectorKey.size() || !crypto::ConstantTimeEqual(ByteView(granted.data(), granted.size()), key)) {
    return Fail(sc::CodeError(sc::Code::kDenied));
  }
  p2p::ruriclient::ClientAdmissionConfigV3 cfg = installed;
  if (parts.relay_only) cfg.Transport.ICETransportPolicy = 1;
  cfg.StreamControlVersion = 2;
  cfg.StreamControl = std::move(parts.streamControl);
  cfg.StreamTransportLost = std::move(parts.transportLost);
  cfg.Token = parts.bearer;
  cfg.ConnectorKey = Bytes(b.ConnectorKey.begin(), b.ConnectorKey.end());
  p2p::session::AuthorizationExpectation& want = cfg.Authorization;
  want = p2p::session::AuthorizationExpectation{};
  want.Principal = b.Principal;
  want.HostID = b.HostID;
  want.Target = "stream";
  want.AssociationGeneration = b.Association;
  want.PolicyRevision = b.PolicyRevision;
  if (b.Mode == admission::Mode::kUnattendedPassword) {
    want.SecondFactor = "unattended-password";
    want.PasswordGeneration = b.PasswordGeneration;
    want.KDFSaltBase64 = encoding::Base64UrlEncode(ByteView(b.Salt.data(), b.Salt.size()));
  } else {
    want.SecondFactor = "host-code";
    want.TwoFactorRequired = b.Mode == admission::Mode::kHostCode;
  }
  cfg.Device = std::move(parts.device);
  cfg.StreamPrelude = std::move(parts.prelude);
  cfg.SetupDeadline = b.SetupDeadline;
  cfg.OwnerDeadline = b.LeaseDeadline;
  cfg.Current = std::move(parts.current);
  cfg.OnRetired = std::move(parts.onRetired);
  return cfg;
}

}  // namespace kiv::clients::streamsessions
