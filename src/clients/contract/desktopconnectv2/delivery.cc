#include "clients/contract/desktopconnectv2/delivery.h"

#include <array>
#include <limits>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "clients/contract/desktopconnectv2/catalog.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

constexpr std::string_view kSigningLabel = "KIV-C3-SIGNED";

// The only event routes: each endpoint and the one topic it carries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEventRoutes{{
    {"desktopCapabilities", "desktop.capabilities"},
    {"desktopLibrary", "desktop.library"},
    {"desktopCredentials", "desktop.credentials"},
    {"desktopVault", "desktop.vault"},
    {"desktopSessions", "desktop.sessions"},
    {"desktopHostKeyPrompt", "desktop.prompts"},
}};

bool IsEventRoute(std::string_view endpoint, std::string_view topic) {
  for (const auto& [e, t] : kEventRoutes) {
    if (e == endpoint) return t == topic;
  }
  return false;
}

// The reply half both route checks share: the reply endpoint, no topic, and a request nonce that
// is the read nonce.
bool IsReplyShape(const DesktopDeliveryFields& f) {
  return f.Endpoint == kReplyEndpoint && f.Topic.empty() && f.TopicSequence == 0 && !f.RequestNonce.empty() &&
         f.RequestNonce == f.ReadNonce;
}

std::string PayloadDigest(ByteView payload) { return encoding::HexEncode(crypto::Sha256(payload)); }

void AppendBigEndian(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::byte((v >> (8 * i)) & 0xFF));
}

// Strict padded base64 that also re-encodes to the same text.
std::optional<Bytes> DecodeCanonicalBase64(std::string_view text) {
  auto decoded = encoding::Base64Decode(text);
  if (!decoded || encoding::Base64Encode(*decoded) != text) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

const Error& ErrMissingSignedIdentity() {
  static const Error err = Error::New("missing signed identity");
  return err;
}
const Error& ErrInvalidEventRoute() {
  static const Error err = Error::New("invalid event route");
  return err;
}
const Error& ErrInvalidReplyRoute() {
  static const Error err = Error::New("invalid reply route");
  return err;
}
const Error& ErrInvalidDirection() {
  static const Error err = Error::New("invalid direction");
  return err;
}
const Error& ErrInvalidPayload() {
  static const Error err = Error::New("invalid payload");
  return err;
}
const Error& ErrInvalidSignedField() {
  static const Error err = Error::New("invalid signed field");
  return err;
}
const Error& ErrInvalidPayloadCarrier() {
  static const Error err = Error::New("invalid payload carrier");
  return err;
}
const Error& ErrPayloadDigestMismatch() {
  static const Error err = Error::New("payload digest mismatch");
  return err;
}
const Error& ErrInvalidSignatureCarrier() {
  static const Error err = Error::New("invalid signature carrier");
  return err;
}

std::size_t PayloadLimit(std::string_view direction) {
  return direction == kDirectionReply ? kReplyPayloadLimit : kEventPayloadLimit;
}

Status validateDeliveryRoute(const DesktopDeliveryFields& f) {
  if (f.Direction == kDirectionEvent) {
    bool ok = !f.Topic.empty() && f.TopicSequence != 0 && f.Command.empty() && f.Method.empty() &&
              f.RequestNonce.empty() && IsEventRoute(f.Endpoint, f.Topic);
    if (!ok) return Fail(ErrInvalidEventRoute());
    return Ok();
  }
  if (f.Direction == kDirectionReply) {
    auto method = RDPVNCDomainMethodForCommand(f.Command);
    if (!method || !IsReplyShape(f) || f.Method != method->Name) return Fail(ErrInvalidReplyRoute());
    return Ok();
  }
  return Fail(ErrInvalidDirection());
}

Status ValidateReplyRouteForCatalog(std::span<const Method> catalog, const DesktopDeliveryFields& f) {
  if (f.Direction != kDirectionReply || !IsReplyShape(f)) return Fail(ErrInvalidReplyRoute());
  const Method* found = nullptr;
  int matches = 0;
  for (const Method& m : catalog) {
    if (m.Command == f.Command) {
      ++matches;
      found = &m;
    }
  }
  if (matches != 1 || found->ID == 0 || found->Name.empty() || found->Name != f.Method) {
    return Fail(ErrInvalidReplyRoute());
  }
  return Ok();
}

Result<Bytes> encodeSigningMessage(ByteView payload, const RouteCheck& route, const DesktopDeliveryFields& f,
                                   std::uint16_t version) {
  if (f.ContextID.empty() || f.ProcessGeneration == 0 || f.ContextGeneration == 0 ||
      f.SubscriptionGeneration == 0 || f.Endpoint.empty() || f.DeliveryID.empty() || f.ReadNonce.empty()) {
    return Fail(ErrMissingSignedIdentity());
  }
  if (auto routed = route(f); !routed) return Fail(routed.error());
  if (payload.size() > PayloadLimit(f.Direction) || !encoding::IsValidUtf8(AsText(payload))) {
    return Fail(ErrInvalidPayload());
  }
  return FrameSigningMessage(payload, f, version, ErrInvalidSignedField());
}

Result<Bytes> FrameSigningMessage(ByteView payload, const DesktopDeliveryFields& f, std::uint16_t version,
                                  const Error& field_error, std::string* payload_digest) {
  const std::string process = std::to_string(f.ProcessGeneration);
  const std::string context = std::to_string(f.ContextGeneration);
  const std::string subscription = std::to_string(f.SubscriptionGeneration);
  const std::string sequence = std::to_string(f.TopicSequence);
  const std::string digest = PayloadDigest(payload);
  const std::array<std::string_view, 14> signed_fields{
      f.Direction, f.ContextID, process,         context,        subscription, f.Endpoint,  f.Topic,
      sequence,    f.DeliveryID, f.Command, f.Method, f.RequestNonce, f.ReadNonce, digest};

  std::size_t size = kSigningLabel.size() + 1 + 2 + 8 + payload.size();
  for (std::string_view field : signed_fields) size += 4 + field.size();
  Bytes out;
  out.reserve(size);
  ByteView label = AsBytes(kSigningLabel);
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(std::byte{0});
  AppendBigEndian(out, version, 2);
  for (std::string_view field : signed_fields) {
    if (field.size() > std::numeric_limits<std::uint32_t>::max() || !encoding::IsValidUtf8(field)) {
      return Fail(field_error);
    }
    AppendBigEndian(out, field.size(), 4);
    ByteView b = AsBytes(field);
    out.insert(out.end(), b.begin(), b.end());
  }
  AppendBigEndian(out, payload.size(), 8);
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload_digest != nullptr) *payload_digest = digest;
  return out;
}

Result<Bytes> EncodeSigningMessage(ByteView payload, const DesktopDeliveryFields& fields) {
  return encodeSigningMessage(payload, validateDeliveryRoute, fields);
}

Result<Bytes> EncodeReplySigningMessageForCatalog(ByteView payload, std::span<const Method> catalog,
                                                  const DesktopDeliveryFields& fields) {
  return encodeSigningMessage(
      payload, [catalog](const DesktopDeliveryFields& f) { return ValidateReplyRouteForCatalog(catalog, f); },
      fields);
}

namespace {

// Required over a member the carrier takes from its signed identity.
template <class F, class B>
json::FieldSpec<DesktopSignedDelivery> Req(std::string name, F B::*member) {
  return json::Required<DesktopSignedDelivery, F>(std::move(name), static_cast<F DesktopSignedDelivery::*>(member));
}

}  // namespace

const json::Table<DesktopSignedDelivery>& DesktopSignedDelivery::JsonTable() {
  using D = DesktopSignedDelivery;
  static const json::Table<D> table{{
      Req("direction", &D::Direction), Req("contextId", &D::ContextID),
      Req("processGeneration", &D::ProcessGeneration), Req("contextGeneration", &D::ContextGeneration),
      Req("subscriptionGeneration", &D::SubscriptionGeneration), Req("endpoint", &D::Endpoint),
      Req("topic", &D::Topic), Req("topicSequence", &D::TopicSequence), Req("deliveryId", &D::DeliveryID),
      Req("command", &D::Command), Req("method", &D::Method), Req("requestNonce", &D::RequestNonce),
      Req("readNonce", &D::ReadNonce), Req("payloadLength", &D::PayloadLength),
      Req("payloadSha256", &D::PayloadSHA256), Req("payloadBase64", &D::PayloadBase64),
      Req("signatureBase64", &D::SignatureBase64),
  }};
  return table;
}

Status validateCarrier(const DesktopSignedDelivery& d) {
  if (auto routed = validateDeliveryRoute(d); !routed) return Fail(routed.error());
  auto payload = DecodeCanonicalBase64(d.PayloadBase64);
  if (!payload || d.PayloadLength < 0 || payload->size() != static_cast<std::uint64_t>(d.PayloadLength) ||
      payload->size() > PayloadLimit(d.Direction)) {
    return Fail(ErrInvalidPayloadCarrier());
  }
  if (PayloadDigest(*payload) != d.PayloadSHA256) return Fail(ErrPayloadDigestMismatch());
  auto signature = DecodeCanonicalBase64(d.SignatureBase64);
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return Fail(ErrInvalidSignatureCarrier());
  return Ok();
}

}  // namespace kiv::clients::contract::desktopconnectv2
