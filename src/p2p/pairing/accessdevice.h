// The access-device offer on the pairing channel: the host's request, written as canonical JSON
// and sealed host to device under message counter 1 (counter 0 carried the two payloads), and the
// device's refusal, the fixed text "pairing-protocol-unsupported" sealed device to host under the
// same counter. The window seals the offer and handles the refusal; the client opens the offer and
// seals the refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/pairing/accessrecords.h"

namespace kiv::p2p::pairing {

inline constexpr std::uint64_t kAccessDeviceCounter = 1;
inline constexpr std::string_view kProtocolRefusal = "pairing-protocol-unsupported";
// More than any valid request's canonical JSON can take (its label is at most 128 bytes, at most
// six characters each when escaped).
inline constexpr std::size_t kMaxAccessDeviceOfferBytes = 4096;

// "pairing-protocol-unsupported: This device needs an updated KIV Connect.": the device refused
// the offer; the ceremony ends and shows this text.
const Error& ErrProtocolUnsupported();

// The request's canonical JSON: compact, members in declaration order, none left out, byte
// strings in standard padded base64.
Result<std::string> EncodeAccessDeviceRequest(const AccessDeviceRequest& request);

// The device's reading of an opened offer: at most kMaxAccessDeviceOfferBytes of JSON that writes
// back to the same bytes (so no white space, no member renamed, reordered, repeated or added) and
// holds a valid request. Every refusal is ErrPairingFailed.
Result<AccessDeviceRequest> ReadAccessDeviceRequest(std::string_view document);

}  // namespace kiv::p2p::pairing
