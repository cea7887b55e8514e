#include "p2p/pairing/authorization.h"

#include "base/canonical/labeled_fields.h"
#include "base/crypto/crypto.h"
#include "p2p/hostid/hostid.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/names.h"

namespace kiv::p2p::pairing {

namespace {
constexpr std::uint64_t kMaxSafe = 9007199254740991ull;  // 2^53 - 1
}

const Error& ErrPairingFailed() {
  static const Error e = Error::New("p2p/pairing: pairing failed");
  return e;
}

Bytes ClaimBytes(std::string_view domain, std::string_view rendezvous, std::string_view principal,
                 std::string_view host_id, ByteView connector_pub, ByteView device_pub) {
  return canonical::LabeledFields(domain)
      .Text(rendezvous)
      .Text(principal)
      .Text(host_id)
      .Field(connector_pub)
      .Field(device_pub)
      .Take();
}

Status VerifyClaim(ByteView public_key, std::string_view domain, ByteView signature, std::string_view rendezvous,
                   std::string_view principal, std::string_view host_id, ByteView connector_pub,
                   ByteView device_pub) {
  if (!crypto::Ed25519Verify(public_key, ClaimBytes(domain, rendezvous, principal, host_id, connector_pub, device_pub),
                             signature)) {
    return Fail(ErrPairingFailed());
  }
  return Ok();
}

Bytes AccessDeviceRequestBytes(const AccessDeviceRequest& r) {
  return canonical::LabeledFields("ruzozar/access-device-request/v1")
      .Text(r.Capability)
      .Text(r.TransactionID)
      .Text(r.Rendezvous)
      .Uint64(static_cast<std::uint64_t>(r.ExpiresAt))
      .Uint64(r.ExpectedRevision)
      .Field(r.ExpectedHead)
      .Text(r.Principal)
      .Text(r.HostID)
      .Field(r.ConnectorPub)
      .Field(r.DevicePub)
      .Text(r.Label)
      .Take();
}

crypto::Sha256Digest AccessDeviceRequestDigest(const AccessDeviceRequest& request) {
  const Bytes bytes =
      canonical::LabeledFields("ruzozar/local-enrollment-approval/v2").Field(AccessDeviceRequestBytes(request)).Take();
  return crypto::Sha256(bytes);
}

bool ValidAccessDeviceRequest(const AccessDeviceRequest& r) {
  return r.Capability == kAccessDeviceCapability && ValidIdentifier(r.TransactionID) && r.Rendezvous.size() == 4 &&
         r.ExpiresAt >= 1 && static_cast<std::uint64_t>(r.ExpiresAt) <= kMaxSafe && r.ExpectedRevision < kMaxSafe &&
         r.ExpectedHead.size() == crypto::kSha256Size && ValidPrincipal(r.Principal) &&
         r.ConnectorPub.size() == crypto::kEd25519PublicKeySize && hostid::deriveHostID(r.ConnectorPub) == r.HostID &&
         r.DevicePub.size() == crypto::kEd25519PublicKeySize && ValidDeviceLabel(r.Label);
}

bool VerifyAccessDeviceAuthorization(const AccessDeviceAuthorization& a) {
  const AccessDeviceRequest& r = a.Request;
  if (!ValidAccessDeviceRequest(r)) return false;
  const Bytes bytes = AccessDeviceRequestBytes(r);
  if (!crypto::Ed25519Verify(r.DevicePub, bytes, a.DeviceSignature)) return false;
  if (!crypto::Ed25519Verify(r.ConnectorPub, bytes, a.HostSignature)) return false;
  if (!VerifyClaim(r.DevicePub, kClaimClientDomain, a.ClaimSignature, r.Rendezvous, r.Principal, r.HostID,
                   r.ConnectorPub, r.DevicePub)) {
    return false;
  }
  return VerifyClaim(r.ConnectorPub, kClaimConnectorDomain, a.AcceptSignature, r.Rendezvous, r.Principal, r.HostID,
                     r.ConnectorPub, r.DevicePub)
      .has_value();
}

}  // namespace kiv::p2p::pairing
