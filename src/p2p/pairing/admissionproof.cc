#include "p2p/pairing/admissionproof.h"

#include "base/canonical/labeled_fields.h"
#include "base/canonical/ruzozar_fields.h"
#include "base/encoding/encoding.h"
#include "p2p/hostid/hostid.h"
#include "p2p/names.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::pairing {

using ruzozarwirev3::AccessDeviceAdmission;

namespace {

constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kDeviceIDSize = 64;
constexpr std::size_t kNonceSize = 32;

AccessDeviceAdmission AuthorizationShape(const AccessDeviceAdmission& proof, std::string proof_hash) {
  AccessDeviceAdmission a = proof;
  a.Type = std::string(kAccessDeviceAuthorizedType);
  a.ProofHashBase64 = std::move(proof_hash);
  return a;
}

}  // namespace

Result<Bytes> AccessDeviceAdmissionBytes(const AccessDeviceAdmission& a) {
  return canonical::RuzozarFields(a.Type)
      .Text(a.Capability)
      .Text(a.Principal)
      .Text(a.HostID)
      .Text(a.DeviceID)
      .Text(a.EnrollmentID)
      .Text(a.SID)
      .Text(a.AttemptIDBase64)
      .Decimal(a.Gen)
      .Text(a.NonceBase64)
      .Text(a.TransportPubBase64)
      .Text(a.Target)
      .Text(a.AuthorizationDigestBase64)
      .Text(a.LeaseDigestBase64)
      .Decimal(a.Revision)
      .Text(a.HeadBase64)
      .Decimal(a.IssuedAt)
      .Decimal(a.ExpiresAt)
      .Text(a.ChallengeSigBase64)
      .Text(a.ProofHashBase64)
      .Take();
}

Result<AccessDeviceAdmission> SignAccessDeviceAdmission(const Secret& private_key, AccessDeviceAdmission admission) {
  Result<Bytes> bytes = AccessDeviceAdmissionBytes(admission);
  if (!bytes) return Fail(bytes.error());
  Result<crypto::Ed25519Signature> sig = crypto::Ed25519Sign(private_key, *bytes);
  if (!sig) return Fail(sig.error());
  admission.SigBase64 = encoding::Base64UrlEncode(*sig);
  return admission;
}

bool VerifyAccessDeviceAdmission(ByteView public_key, Time now, const AccessDeviceAdmission& admission) {
  if (!ruzozarwirev3::NewAccessDevice(admission)) return false;
  if (public_key.size() != crypto::kEd25519PublicKeySize) return false;
  const std::int64_t seconds = now.UnixSeconds();
  if (seconds < 0) return false;
  const auto at = static_cast<std::uint64_t>(seconds);
  const auto latest = static_cast<std::uint64_t>(seconds + kMaxAdmissionLifetime / std::chrono::seconds(1));
  if (admission.IssuedAt > at || !(at < admission.ExpiresAt) || admission.ExpiresAt > latest) return false;
  Result<Bytes> sig = encoding::Base64UrlDecode(admission.SigBase64);
  if (!sig) return false;
  Result<Bytes> bytes = AccessDeviceAdmissionBytes(admission);
  return bytes && crypto::Ed25519Verify(public_key, *bytes, *sig).has_value();
}

Result<std::string> AccessDeviceProofHash(const AccessDeviceAdmission& admission) {
  Result<Bytes> bytes = AccessDeviceAdmissionBytes(admission);
  if (!bytes) return Fail(bytes.error());
  const ByteView sig = AsBytes(admission.SigBase64);
  bytes->insert(bytes->end(), sig.begin(), sig.end());
  return encoding::Base64UrlEncode(crypto::Sha256(*bytes));
}

Result<AccessDeviceAdmission> AccessDeviceAuthorizationFor(const Secret& host_private_key,
                                                           const AccessDeviceAdmission& proof) {
  Result<std::string> hash = AccessDeviceProofHash(proof);
  if (!hash) return Fail(hash.error());
  return SignAccessDeviceAdmission(host_private_key, AuthorizationShape(proof, std::move(*hash)));
}

bool MatchesAccessDeviceAuthorization(ByteView host_public_key, Time now, const AccessDeviceAdmission& authorization,
                                      const AccessDeviceAdmission& proof) {
  if (!VerifyAccessDeviceAdmission(host_public_key, now, authorization)) return false;
  if (authorization.Type != kAccessDeviceAuthorizedType) return false;
  Result<std::string> hash = AccessDeviceProofHash(proof);
  if (!hash) return false;
  AccessDeviceAdmission want = AuthorizationShape(proof, std::move(*hash));
  want.SigBase64 = authorization.SigBase64;
  return want == authorization;
}

bool ValidAccessManagementRequest(const AccessManagementRequest& r) {
  const bool operation = r.Operation == "list" || r.Operation == "self-revoke" || r.Operation == "self-revoke-receipt";
  return r.Capability == kAccessManagementCapability && operation && ValidIdentifier(r.RequestID) &&
         ValidPrincipal(r.Principal) && r.ConnectorPub.size() == crypto::kEd25519PublicKeySize &&
         hostid::deriveHostID(r.ConnectorPub) == r.HostID && r.DeviceID.size() == kDeviceIDSize &&
         ValidIdentifier(r.EnrollmentID) && r.ExpiresAt >= 1 && r.ExpiresAt <= kMaxSafe;
}

Bytes AccessManagementRequestBytes(const AccessManagementRequest& r) {
  return canonical::LabeledFields("ruzozar/access-management-request/v1")
      .Text(r.Capability)
      .Text(r.Operation)
      .Text(r.RequestID)
      .Text(r.Principal)
      .Text(r.HostID)
      .Field(r.ConnectorPub)
      .Text(r.DeviceID)
      .Text(r.EnrollmentID)
      .Uint64(static_cast<std::uint64_t>(r.ExpiresAt))
      .Take();
}

Bytes AccessManagementChallengeBytes(const AccessManagementChallenge& c) {
  return canonical::LabeledFields("ruzozar/access-management-challenge/v1")
      .Field(AccessManagementRequestBytes(c.Request))
      .Field(c.Nonce)
      .Take();
}

Bytes AccessManagementProofBytes(const AccessManagementChallenge& c) {
  const std::string label = "ruzozar/access-management/" + c.Request.Operation + "-proof/v1";
  return canonical::LabeledFields(label).Field(AccessManagementChallengeBytes(c)).Field(c.Signature).Take();
}

bool VerifyAccessManagementChallenge(ByteView host_public_key, const AccessManagementChallenge& c) {
  if (!ValidAccessManagementRequest(c.Request) || c.Nonce.size() != kNonceSize) return false;
  return crypto::Ed25519Verify(host_public_key, AccessManagementChallengeBytes(c), c.Signature).has_value();
}

crypto::Sha256Digest AccessManagementDigest(const std::vector<Bytes>& rows) {
  canonical::LabeledFields input("ruzozar/access-management-snapshot-digest/v1");
  for (const Bytes& row : rows) input.Field(row);
  return crypto::Sha256(input.Take());
}

}  // namespace kiv::p2p::pairing
