// What an enrolled access device and its host sign to each other: the three admissions of a V3
// session (the host's challenge, the device's proof, the host's authorization binding that proof)
// and the access-management request, challenge and proof with the digest of a listed page's rows.
// Pure functions over records; the checks answer true or false and never say why.
//
// Admissions are signed in the kind-tagged layout (base/canonical/ruzozar_fields.h): "ruzozar/",
// the admission's type, "/v1", a zero byte, then nineteen members as 32-bit-framed fields, the
// base64 members as the texts they are, integers in decimal. Management records are signed in the
// labeled layout (base/canonical/labeled_fields.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::pairing {

inline constexpr std::string_view kAccessDeviceChallengeType = "access-device-challenge-v3";
inline constexpr std::string_view kAccessDeviceProofType = "access-device-proof-v3";
inline constexpr std::string_view kAccessDeviceAuthorizedType = "access-device-authorized-v3";
inline constexpr std::string_view kAccessManagementCapability = "host-access-device-management-v1";
// The most an admission's expiry may lie after the time it is checked at.
inline constexpr Duration kMaxAdmissionLifetime = std::chrono::seconds(60);

// The signing bytes: every member but the version and the signature. Fails only for a member of
// more than 2^32 - 1 bytes, which its length cannot frame (ErrFieldTooLong, base/canonical).
Result<Bytes> AccessDeviceAdmissionBytes(const ruzozarwirev3::AccessDeviceAdmission& admission);
// The admission with SigBase64 set to the Ed25519 signature of its signing bytes under the 64-byte
// key, as unpadded base64url; the SigBase64 it had plays no part.
Result<ruzozarwirev3::AccessDeviceAdmission> SignAccessDeviceAdmission(const Secret& private_key,
                                                                       ruzozarwirev3::AccessDeviceAdmission admission);
// A well-formed access-device message (ruzozarwirev3::NewAccessDevice), a 32-byte key, issued no
// later than now, not yet expired and expiring at most 60 s after now (in whole Unix seconds), and
// its signature made by the key. The host's key for challenges and authorizations, the device's
// for proofs.
bool VerifyAccessDeviceAdmission(ByteView public_key, Time now, const ruzozarwirev3::AccessDeviceAdmission& admission);
// Unpadded base64url of SHA-256 over the signing bytes followed directly by the SigBase64 text.
Result<std::string> AccessDeviceProofHash(const ruzozarwirev3::AccessDeviceAdmission& admission);
// The host's authorization of a proof: the proof as received with its type replaced, its proof
// hash set, and signed by the host; every other member is the proof's.
Result<ruzozarwirev3::AccessDeviceAdmission> AccessDeviceAuthorizationFor(const Secret& host_private_key,
                                                           const ruzozarwirev3::AccessDeviceAdmission& proof);
// The authorization verifies under the host's key now, is of the authorized type, and equals, member
// for member, the authorization this proof gives (with the authorization's own signature).
bool MatchesAccessDeviceAuthorization(ByteView host_public_key, Time now,
                                      const ruzozarwirev3::AccessDeviceAdmission& authorization,
                                      const ruzozarwirev3::AccessDeviceAdmission& proof);

bool ValidAccessManagementRequest(const AccessManagementRequest& request);
// "ruzozar/access-management-request/v1", then the nine members (the expiry as 8 bytes big-endian).
Bytes AccessManagementRequestBytes(const AccessManagementRequest& request);
// "ruzozar/access-management-challenge/v1", then the request's bytes and the nonce.
Bytes AccessManagementChallengeBytes(const AccessManagementChallenge& challenge);
// "ruzozar/access-management/<operation>-proof/v1", then the challenge's bytes and its signature:
// what the device signs.
Bytes AccessManagementProofBytes(const AccessManagementChallenge& challenge);
// A valid request, a 32-byte nonce, and the host's signature over the challenge's bytes.
bool VerifyAccessManagementChallenge(ByteView host_public_key, const AccessManagementChallenge& challenge);
// SHA-256 of "ruzozar/access-management-snapshot-digest/v1" followed by each row as a framed field.
crypto::Sha256Digest AccessManagementDigest(const std::vector<Bytes>& rows);

}  // namespace kiv::p2p::pairing
