#include "p2p/clientpairing/enrollment.h"

#include "base/crypto/crypto.h"
#include "p2p/clientpairing/failure.h"
#include "p2p/pairing/authorization.h"
#include "p2p/registry/canonical.h"
#include "p2p/registry/ledger.h"
#include "p2p/ruriclient/binding.h"

namespace kiv::p2p::clientpairing {

namespace {

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && crypto::ConstantTimeEqual(a, b); }

Status Refused() { return Fail(FailureError(FailureClass::kIdentityRefused)); }

}  // namespace

bool validOffer(std::string_view device_label, std::string_view rendezvous, Time now,
                const pairing::AccessDeviceRequest& request, const PinCandidate& candidate) {
  if (!pairing::ValidAccessDeviceRequest(request)) return false;
  if (request.Principal != candidate.Principal || request.HostID != candidate.HostID ||
      !SameBytes(request.ConnectorPub, candidate.ConnectorPub) || !SameBytes(request.DevicePub, candidate.DevicePub)) {
    return false;
  }
  if (request.Rendezvous != rendezvous || request.Label != device_label) return false;
  // The ceremony runs until the expiry, so it must be a time the clock can reach.
  if (!Time::FromUnixSecondsChecked(request.ExpiresAt)) return false;
  const std::int64_t seconds = now.UnixSeconds();
  // A valid request expires within 1 .. 2^53 - 1, so neither side can overflow.
  return seconds < request.ExpiresAt && request.ExpiresAt - seconds <= kMaxOfferLifetimeSeconds;
}

Status verifyEnrollment(ByteView receipt_key, const pairing::AccessDeviceRequest& request,
                        const pairing::AccessDeviceAuthorization& authorization,
                        const signal::AccessDeviceBundle& bundle) {
  if (!pairing::VerifyAccessDeviceAuthorization(authorization)) return Refused();
  if (!(authorization.Request == request)) return Refused();
  return verifyBundleRequest(receipt_key, request, bundle);
}

Status verifyBundleRequest(ByteView receipt_key, const pairing::AccessDeviceRequest& request,
                           const signal::AccessDeviceBundle& bundle) {
  ruriclient::AccessDeviceBundleCheck check{bundle, request.DevicePub, Bytes(receipt_key.begin(), receipt_key.end())};
  if (!ruriclient::ValidateAccessDeviceBundle(request.Principal, request.HostID, request.ConnectorPub,
                                              request.TransactionID, check)) {
    return Refused();
  }
  // The ledger's own event check behind the bundle check already holds an enroll event to these
  // rules; they are checked again here so that the device's acceptance does not rest on it.
  const registry::HostAccessEvent& event = bundle.Event;
  if (event.Operation != "enroll" || !event.Grant || event.Grant->Rights != "connect") return Refused();
  if (event.DeviceID != registry::DeviceID(request.DevicePub)) return Refused();
  if (event.EnrollmentID != request.TransactionID) return Refused();
  if (!enrollmentRequestMatchesEvent(request, event)) return Refused();
  if (event.Grant->Revision != event.Revision) return Refused();
  return Ok();
}

bool enrollmentRequestMatchesEvent(const pairing::AccessDeviceRequest& request,
                                   const registry::HostAccessEvent& event) {
  const std::uint64_t r = event.Revision;
  const std::uint64_t e = request.ExpectedRevision;
  if (r < e) return true;
  if (r == e) {
    const crypto::Sha256Digest hash = registry::HostEventHash(event);
    return SameBytes(hash, request.ExpectedHead);
  }
  // r > e here, so r - e cannot wrap.
  if (r - e == 1) return SameBytes(event.PreviousHead, request.ExpectedHead);
  return false;
}

}  // namespace kiv::p2p::clientpairing
