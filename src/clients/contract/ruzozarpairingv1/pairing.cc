#include "clients/contract/ruzozarpairingv1/pairing.h"

#include "base/encoding/utf8.h"

namespace kiv::clients::contract::ruzozarpairingv1 {
namespace {

namespace validation = kiv::contract::validation;

constexpr std::size_t kCodeBytes = 4096;

Result<Command> Decode(std::string_view raw) { return DecodeLinkCommand<Command>(raw); }

// The host code: read straight into its secret text, written (for tests) as a text.
json::FieldSpec<Request> CodeMember() {
  json::FieldSpec<Request> spec;
  spec.name = "code";
  spec.omit_empty = true;
  spec.decode = [](const json::Value& in, Request& out, const json::Path& at) -> Status {
    const std::string* text = in.if_string();
    if (!text) return Fail(json::ErrorAtPath(json::ErrWrongType(), at));
    out.Code = SecretText(std::string_view(*text));
    return Ok();
  };
  spec.encode = [](const Request& in) { return json::Value(in.Code.view()); };
  spec.is_empty = [](const Request& in) { return in.Code.empty(); };
  return spec;
}

}  // namespace

std::vector<Method> Methods() {
  return {
      {0xC3070001, "BeginRuzOzarPairing", "ruzozar.pairing.begin", "ipc.ruzozar-pairing.begin"},
      {0xC3070002, "CancelRuzOzarPairing", "ruzozar.pairing.cancel", "ipc.ruzozar-pairing.cancel"},
      {0xC3070003, "RuzOzarPairingStatus", "ruzozar.pairing.status", "ipc.ruzozar-pairing.status"},
      {0xC3070004, "ResyncRuzOzarPairing", "desktop.resync", "ipc.ruzozar-pairing.resync"},
      {0xC3070005, "SetRuzOzarPairingCredential", "ruzozar.pairing.credential", "ipc.ruzozar-pairing.credential"},
  };
}

const json::Table<Request>& Request::JsonTable() {
  using M = Request;
  static const json::Table<M> table{{json::Optional("contextGeneration", &M::ContextGeneration),
                                     json::Optional("requestNonce", &M::RequestNonce),
                                     json::Optional("operation", &M::Operation, json::kOmitEmpty),
                                     json::Optional("kind", &M::Kind, json::kOmitEmpty),
                                     CodeMember(),
                                     json::Optional("computerId", &M::ComputerID, json::kOmitEmpty),
                                     json::Optional("credentialId", &M::CredentialID, json::kOmitEmpty),
                                     json::Optional("expectedLibraryRevision", &M::ExpectedLibraryRevision,
                                                    json::kOmitEmpty)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<StatusRecord>& StatusRecord::JsonTable() {
  using M = StatusRecord;
  static const json::Table<M> table{{json::Optional("target", &M::Target, json::kOmitEmpty),
                                     json::Optional("mode", &M::Mode, json::kOmitEmpty),
                                     json::Optional("ruriRef", &M::RuriRef, json::kOmitEmpty),
                                     json::Optional("operation", &M::Operation), json::Optional("state", &M::State),
                                     json::Optional("reason", &M::Reason),
                                     json::Optional("computerId", &M::ComputerID, json::kOmitEmpty),
                                     json::Optional("hostName", &M::HostName, json::kOmitEmpty)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<Snapshot>& Snapshot::JsonTable() {
  using M = Snapshot;
  static const json::Table<M> table{{json::Optional("protectionMechanism", &M::ProtectionMechanism, json::kOmitEmpty),
                                     json::Optional("watermark", &M::Watermark),
                                     json::Optional("subscriptionGeneration", &M::SubscriptionGeneration),
                                     json::Optional("record", &M::Record)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

validation::Result CheckCommand(std::string_view raw, std::string_view operation) {
  auto command = Decode(raw);
  if (!command) return validation::Invalid("PAIRING_COMMAND");
  const std::string_view code = command->Request.Code.view();
  if (code.size() > kCodeBytes || !encoding::IsValidUtf8(code)) return validation::Invalid("PAIRING_COMMAND");
  if (!RoutedIn(Methods(), command->Command, operation)) return validation::Invalid("PAIRING_ROUTE");
  return validation::Valid();
}

Result<Command> ValidateCommand(ByteView raw, std::string_view operation, const Context& authenticated,
                                const Context& expected) {
  const std::string op(operation);
  return RunLinkCheck<Command>(
      raw, kCommandEntry, operation, kCommandDepth, {{"/request/code", "user-authored"}}, authenticated, expected,
      [op](std::string_view bytes) { return CheckCommand(bytes, op); }, Decode);
}

Result<Bytes> ValidateSafe(ByteView raw, std::string_view entry, const Context& authenticated, const Context& expected) {
  return ValidateSafeAt(raw, entry, kReplyEntry, "ipc.ruzozar-pairing.reply", kStatusEntry,
                        "ipc.ruzozar-pairing.snapshot", authenticated, expected);
}

}  // namespace kiv::clients::contract::ruzozarpairingv1
