// The pair claim's bytes and the check of a finished access-device authorization: the request
// with the device's and the host's signatures over it, and the device's claim and the host's
// acceptance from the pair-claim exchange. Pure functions.
#pragma once

#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "p2p/pairing/accessrecords.h"

namespace kiv::p2p::pairing {

inline constexpr std::string_view kClaimClientDomain = "kiv-claim-client-v1";
inline constexpr std::string_view kClaimConnectorDomain = "kiv-claim-connector-v1";
inline constexpr std::string_view kAccessDeviceCapability = "host-access-device-v1";

// "p2p/pairing: pairing failed": every failed pairing step, whatever the cause.
const Error& ErrPairingFailed();

// The domain's bytes (no length, no terminator), then rendezvous, principal, host id, connector
// key and device key as length-framed fields.
Bytes ClaimBytes(std::string_view domain, std::string_view rendezvous, std::string_view principal,
                 std::string_view host_id, ByteView connector_pub, ByteView device_pub);
Status VerifyClaim(ByteView public_key, std::string_view domain, ByteView signature, std::string_view rendezvous,
                   std::string_view principal, std::string_view host_id, ByteView connector_pub,
                   ByteView device_pub);

// The label "ruzozar/access-device-request/v1", then the eleven members as length-framed fields
// (expiry and expected revision as 8 bytes big-endian).
Bytes AccessDeviceRequestBytes(const AccessDeviceRequest& request);
// The name of one enrolment request for the owner's local approval: SHA-256 of the raw label
// "ruzozar/local-enrollment-approval/v2" and the request's canonical bytes as one length-framed
// field.
crypto::Sha256Digest AccessDeviceRequestDigest(const AccessDeviceRequest& request);
// Every member within its rules; the label is one a device may pair with (ValidDeviceLabel), the
// same rule the window applies to the label it takes, so a label taken at pairing can be offered.
bool ValidAccessDeviceRequest(const AccessDeviceRequest& request);
bool VerifyAccessDeviceAuthorization(const AccessDeviceAuthorization& authorization);

}  // namespace kiv::p2p::pairing
