#include "clients/contract/desktopconnectv3/validate.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "contract/boundary/inbound.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;

Result<TransportMessage> DecodeMessage(const Bytes& raw) {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return json::DecodeRecord<TransportMessage>(AsText(raw), limits);
}

}  // namespace

Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<boundary::AuthenticatedInputContext>& expected, TransportMessage& out) {
  out = TransportMessage{};
  const bool tavrin = entry == TavrinCommandEntryID() || entry == TavrinReplyEntryID();
  boundary::InboundOptions<TransportMessage> options;
  options.Operation = std::string(operation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  const std::string op(operation);
  options.SemanticChecks = [op, tavrin](Bytes& raw) {
    auto message = DecodeMessage(raw);
    if (!message) return kiv::contract::validation::Invalid("C303_DECODE", "");
    return validateTransportDiscriminator(op, tavrin, *message);
  };
  options.Decode = [](Bytes& raw) { return DecodeMessage(raw); };
  auto decoded = boundary::ValidateInboundBeforeDecode(document, entry, options);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

}  // namespace kiv::clients::contract::desktopconnectv3
