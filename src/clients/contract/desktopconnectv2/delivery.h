// Signed deliveries: the bytes the core signs for a page (a reply to a command, or an event on a
// subscribed topic), the route rules a delivery must meet before it is signed, and the form check
// of a received carrier. The client-connect v3 family frames its message the same way with
// version 3.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::desktopconnectv2 {

const Error& ErrMissingSignedIdentity();  // "missing signed identity"
const Error& ErrInvalidEventRoute();      // "invalid event route"
const Error& ErrInvalidReplyRoute();      // "invalid reply route"
const Error& ErrInvalidDirection();       // "invalid direction"
const Error& ErrInvalidPayload();         // "invalid payload"
const Error& ErrInvalidSignedField();     // "invalid signed field"
const Error& ErrInvalidPayloadCarrier();  // "invalid payload carrier"
const Error& ErrPayloadDigestMismatch();  // "payload digest mismatch"
const Error& ErrInvalidSignatureCarrier();  // "invalid signature carrier"

inline constexpr std::string_view kDirectionReply = "host-to-web-reply";
inline constexpr std::string_view kDirectionEvent = "host-to-web-event";
inline constexpr std::string_view kReplyEndpoint = "reply";
inline constexpr std::size_t kReplyPayloadLimit = 262144;
inline constexpr std::size_t kEventPayloadLimit = 65536;

// The signed identity of one delivery, as its JSON members are named.
struct DesktopDeliveryFields {
  std::string Direction;
  std::string ContextID;
  std::uint64_t ProcessGeneration = 0;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::string Endpoint;
  std::string Topic;
  std::uint64_t TopicSequence = 0;
  std::string DeliveryID;
  std::string Command;
  std::string Method;
  std::string RequestNonce;
  std::string ReadNonce;
  bool operator==(const DesktopDeliveryFields&) const = default;
};

// A delivery as its JSON carrier holds it: the fields, then the payload and signature.
struct DesktopSignedDelivery : DesktopDeliveryFields {
  std::int64_t PayloadLength = 0;
  std::string PayloadSHA256;
  std::string PayloadBase64;
  std::string SignatureBase64;
  // The carrier's JSON members: the 13 fields, "payloadLength", "payloadSha256",
  // "payloadBase64", "signatureBase64".
  static const json::Table<DesktopSignedDelivery>& JsonTable();
};

// The payload limit of a direction: 262,144 bytes for replies, 65,536 for anything else.
std::size_t PayloadLimit(std::string_view direction);

using RouteCheck = std::function<Status(const DesktopDeliveryFields&)>;

// The default route check: an event's endpoint must map to its topic, and a reply's command must
// be in the RDP and VNC domain catalogue under the method name it gives, its nonces equal.
Status validateDeliveryRoute(const DesktopDeliveryFields& fields);

// The catalogue route check: a reply whose command stands exactly once in `catalog`, under a
// non-zero id and the non-empty name the fields give. Events are refused.
Status ValidateReplyRouteForCatalog(std::span<const Method> catalog, const DesktopDeliveryFields& fields);

// The shared builder: identity, then the route check, then the payload, then the message
// ("KIV-C3-SIGNED", a zero byte, the 16-bit big-endian version, the 14 length-prefixed fields, the
// 64-bit big-endian payload length and the payload).
Result<Bytes> encodeSigningMessage(ByteView payload, const RouteCheck& route,
                                   const DesktopDeliveryFields& fields, std::uint16_t version = 2);

// The framing alone, with no precondition: the label, the version, the 14 fields and the payload.
// A field that is not valid UTF-8 or longer than 4 GiB - 1 bytes refuses with `field_error`.
// `payload_digest`, when given, receives the payload's digest field (lower-case hex SHA-256).
Result<Bytes> FrameSigningMessage(ByteView payload, const DesktopDeliveryFields& fields, std::uint16_t version,
                                  const Error& field_error, std::string* payload_digest = nullptr);

// The version 2 message under the default route check.
Result<Bytes> EncodeSigningMessage(ByteView payload, const DesktopDeliveryFields& fields);

// The version 2 message of a reply under the catalogue route check with `catalog`.
Result<Bytes> EncodeReplySigningMessageForCatalog(ByteView payload, std::span<const Method> catalog,
                                                  const DesktopDeliveryFields& fields);

// The form check of a received carrier: route, payload carrier, payload digest, signature carrier.
// It does not verify the signature.
Status validateCarrier(const DesktopSignedDelivery& delivery);

}  // namespace kiv::clients::contract::desktopconnectv2
