#include "clients/nativeconnect/route.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/raw.h"
#include "contract/boundary/bounded_scan.h"

namespace kiv::clients::nativeconnect {
namespace {

namespace boundary = kiv::contract::boundary;

Error Refusal(std::string text) { return Error::New(std::move(text)); }

const json::Limits& ReadLimits() {
  static const json::Limits limits(65536, 8,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

// The members of the object `text` when they are exactly `names` (in any order).
template <std::size_t N>
std::optional<std::vector<json::RawMember>> ExactMembers(std::string_view text,
                                                         const std::array<std::string_view, N>& names) {
  auto members = json::RawMembers(text);
  if (!members || members->size() != N) return std::nullopt;
  for (std::string_view name : names) {
    if (!json::RawMemberValue(*members, name)) return std::nullopt;
  }
  return std::move(*members);
}

std::optional<std::string> DecodeText(std::string_view raw) {
  auto value = json::DecodeStrict(raw, ReadLimits());
  if (!value || !value->if_string()) return std::nullopt;
  return *value->if_string();
}

Bytes Copy(std::string_view text) {
  ByteView b = AsBytes(text);
  return Bytes(b.begin(), b.end());
}

Result<Bytes> WireBytes(const std::string& wire, bool ai) {
  if (!ai) return boundary::DecodeM1Wire(wire);
  if (wire.size() > kAIWireLimit) return Fail(Refusal("AI wire size"));
  auto bytes = encoding::Base64Decode(wire);
  if (!bytes) return Fail(bytes.error());
  if (encoding::Base64Encode(*bytes) != wire) return Fail(Refusal("AI wire canonical"));
  if (Status s = boundary::ScanBoundedJSON(AsText(*bytes), boundary::BoundedLimits{32768, 24, 256, 256, 8192}); !s) {
    return Fail(s.error());
  }
  return bytes;
}

}  // namespace

const std::vector<Method>& fixedMethods() {
  static const std::vector<Method> methods{
      {0xC3000001, "Bootstrap", "shell.bootstrap", "ipc.shell-bootstrap"},
      {0xC3000002, "Snapshot", "shell.snapshot", "ipc.shell-read"},
      {0xC3000003, "Subscribe", "shell.subscribe", "ipc.shell-subscription"},
      {0xC3000004, "Resync", "shell.resync", "ipc.shell-subscription"},
      {0xC3000005, "Unsubscribe", "shell.unsubscribe", "ipc.shell-subscription"},
      {0xC3000006, "SetShellView", "shell.view.set", "ipc.shell-view"},
      {0xC3000007, "PrepareIntent", "ipc.intent.prepare", "ipc.intent-prepare"},
      {0xC3000008, "ReadDeliveries", "ipc.delivery.read", "ipc.delivery-read"},
      {0xC3000009, "ExecuteTask", "tasks.execute", "ipc.command"},
      {0xC300000A, "RespondCredentialAuthorization", "prompt.credentialAuthorization.respond", "ipc.command"},
  };
  return methods;
}

std::optional<Method> methodByID(std::uint32_t id) {
  for (const Method& m : fixedMethods()) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

Result<Route> scanRoute(std::string_view message, const KnownMethod& known, bool ai) {
  const std::size_t limit = ai ? kAIWireLimit : kWireLimit;
  const boundary::BoundedLimits outer{65536, 8, 6, 1, static_cast<std::int64_t>(limit)};
  if (Status s = boundary::ScanBoundedJSON(message, outer); !s) {
    return Fail(Refusal("outer scan: " + s.error().Text()));
  }
  constexpr std::array<std::string_view, 3> kOuter{"object", "method", "args"};
  auto members = ExactMembers(message, kOuter);
  if (!members) return Fail(Refusal("outer shape"));
  if (json::RawMemberValue(*members, "object") != "0" || json::RawMemberValue(*members, "method") != "0") {
    return Fail(Refusal("outer route"));
  }
  const std::string_view args_text = *json::RawMemberValue(*members, "args");
  constexpr std::array<std::string_view, 3> kArgs{"call-id", "methodID", "args"};
  auto args = ExactMembers(args_text, kArgs);
  if (!args) return Fail(Refusal("outer args shape"));
  const auto call_id = DecodeText(*json::RawMemberValue(*args, "call-id"));
  if (!call_id || call_id->empty() || call_id->size() > 128) return Fail(Refusal("call id"));
  const auto id = boundary::ParseCanonicalUint(*json::RawMemberValue(*args, "methodID"), 32);
  if (!id) return Fail(Refusal("method id"));
  const auto method_id = static_cast<std::uint32_t>(*id);
  if (!known || !known(method_id)) return Fail(Refusal("unbound method"));
  auto inner = json::DecodeStrict(*json::RawMemberValue(*args, "args"), ReadLimits());
  const json::Array* list = inner ? inner->if_array() : nullptr;
  if (!list || list->size() != 1) return Fail(Refusal("argument count"));
  const std::string* wire = (*list)[0].if_string();
  if (!wire) return Fail(Refusal("argument type"));
  if (wire->size() > limit) return Fail(Refusal("encoded argument size"));
  Route route;
  route.CallID = *call_id;
  route.MethodID = method_id;
  route.WireBase64 = *wire;
  route.RuntimeArgs = Copy(args_text);
  return route;
}

Result<Route> ScanRoute(std::string_view message) {
  return scanRoute(message, [](std::uint32_t id) { return methodByID(id).has_value(); }, false);
}

Result<Route> validateRouteCommand(std::uint64_t version, const MethodCommand& method_command, bool ai, Route route) {
  auto bytes = WireBytes(route.WireBase64, ai);
  if (!bytes) return Fail(bytes.error());
  const std::string_view text = AsText(*bytes);
  constexpr std::array<std::string_view, 5> kEnvelope{"command", "messageType", "opId", "request", "v"};
  auto members = ExactMembers(text, kEnvelope);
  if (!members) return Fail(Refusal("command shape"));
  const auto message_type = DecodeText(*json::RawMemberValue(*members, "messageType"));
  const auto op_id = DecodeText(*json::RawMemberValue(*members, "opId"));
  const auto command = DecodeText(*json::RawMemberValue(*members, "command"));
  if (!message_type || !op_id || !command) return Fail(Refusal("command envelope"));
  const auto v = boundary::ParseCanonicalUint(*json::RawMemberValue(*members, "v"), 16);
  if (!v || *v != version || *message_type != "command" || op_id->empty() || command->empty()) {
    return Fail(Refusal("command envelope"));
  }
  const std::string_view request_text = *json::RawMemberValue(*members, "request");
  if (request_text == "null") return Fail(Refusal("command envelope"));
  if (!method_command || !method_command(route.MethodID, *command)) return Fail(Refusal("method command mismatch"));
  auto request = json::RawMembers(request_text);
  if (!request) return Fail(Refusal("command request"));
  std::string nonce;
  if (const auto raw_nonce = json::RawMemberValue(*request, "requestNonce")) {
    const auto text_nonce = DecodeText(*raw_nonce);
    if (!text_nonce || text_nonce->empty() || text_nonce->size() > 255) return Fail(Refusal("command request nonce"));
    nonce = *text_nonce;
  } else if (version == 2) {
    return Fail(Refusal("command request nonce"));
  }
  route.CommandBytes = std::move(*bytes);
  route.Command = *command;
  route.OpID = *op_id;
  route.RequestNonce = std::move(nonce);
  return route;
}

Result<Route> ValidateRouteCommand(Route route) {
  return validateRouteCommand(
      1,
      [](std::uint32_t id, std::string_view command) {
        const auto m = methodByID(id);
        return m && m->Command == command;
      },
      false, std::move(route));
}

}  // namespace kiv::clients::nativeconnect
