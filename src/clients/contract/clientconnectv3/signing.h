// The client-connect v3 form of the signed-delivery message, and the Ed25519 signature over it.
// DeliveryFields is the v2 record, so argument lookup also finds the v2 EncodeSigningMessage:
// callers name this one with its namespace.
#pragma once

#include <string>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "clients/contract/desktopconnectv2/delivery.h"

namespace kiv::clients::contract::clientconnectv3 {

const Error& ErrInvalidV3SignedDelivery();  // "invalid v3 signed delivery"
const Error& ErrInvalidV3SignedField();     // "invalid v3 signed field"
const Error& ErrInvalidPrivateKey();        // "invalid private key"

using DeliveryFields = desktopconnectv2::DesktopDeliveryFields;

inline constexpr std::size_t kPayloadLimit = 262144;

// The version 3 message: the context id, endpoint, delivery id and read nonce set, the three
// generations non-zero, and a payload of at most 262,144 valid UTF-8 bytes whatever the direction
// ("invalid v3 signed delivery"). No route check. `payload_digest`, when given, receives the
// digest the message carries (lower-case hex SHA-256 of the payload), for the carrier.
Result<Bytes> EncodeSigningMessage(ByteView payload, const DeliveryFields& fields,
                                   std::string* payload_digest = nullptr);

// The pure Ed25519 signature of that message with a 64-byte private key (seed and public key);
// any other key length is refused first ("invalid private key").
Result<crypto::Ed25519Signature> Sign(const Secret& private_key, ByteView payload, const DeliveryFields& fields);

}  // namespace kiv::clients::contract::clientconnectv3
