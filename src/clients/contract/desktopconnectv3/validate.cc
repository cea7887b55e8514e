#include "clients/contract/desktopconnectv3/validate.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "contract/boundary/inbound.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace boundary = kiv::contract::boundary;

Result<TransportMessage> DecodeTransportMessage(std::string_view raw) {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return json::DecodeRecord<TransportMessage>(raw, limits);
}

Status ValidateTransportWith(ByteView document, std::string_view entry, std::string_view operation,
                             const std::optional<boundary::AuthenticatedInputContext>& authenticated,
                             const std::optional<boundary::AuthenticatedInputContext>& expected,
                             std::function<kiv::contract::validation::Result(std::string_view raw)> check,
                             TransportMessage& out) {
  out = TransportMessage{};
  boundary::InboundOptions<TransportMessage> options;
  options.Operation = std::string(operation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  options.SemanticChecks = [check = std::move(check)](Bytes& raw) { return check(AsText(raw)); };
  options.Decode = [](Bytes& raw) { return DecodeTransportMessage(AsText(raw)); };
  auto decoded = boundary::ValidateInboundBeforeDecode(document, entry, options);
  if (!decoded) return Fail(decoded.error());
  out = std::move(*decoded);
  return Ok();
}

Status validate(ByteView document, std::string_view entry, std::string_view operation,
                const std::optional<boundary::AuthenticatedInputContext>& authenticated,
                const std::optional<boundary::AuthenticatedInputContext>& expected, TransportMessage& out) {
  const bool tavrin = entry == TavrinCommandEntryID() || entry == TavrinReplyEntryID();
  const std::string op(operation);
  return ValidateTransportWith(
      document, entry, operation, authenticated, expected,
      [op, tavrin](std::string_view raw) {
        auto message = DecodeTransportMessage(raw);
        if (!message) return kiv::contract::validation::Invalid("C303_DECODE", "");
        return validateTransportDiscriminator(op, tavrin, *message);
      },
      out);
}

}  // namespace kiv::clients::contract::desktopconnectv3
