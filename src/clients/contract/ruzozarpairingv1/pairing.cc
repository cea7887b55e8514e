#include "clients/contract/ruzozarpairingv1/pairing.h"

#include "base/encoding/utf8.h"

namespace kiv::clients::contract::ruzozarpairingv1 {
namespace {

namespace validation = kiv::contract::validation;

constexpr std::size_t kCodeBytes = 4096;

const json::Limits& ReadLimits() {
  static const json::Limits limits(kMaxBytes, 16,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

Result<Command> Decode(std::string_view raw) { return json::DecodeRecord<Command>(raw, ReadLimits()); }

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
                                     json::Optional("code", &M::Code, json::kOmitEmpty),
                                     json::Optional("computerId", &M::ComputerID, json::kOmitEmpty),
                                     json::Optional("credentialId", &M::CredentialID, json::kOmitEmpty),
                                     json::Optional("expectedLibraryRevision", &M::ExpectedLibraryRevision,
                                                    json::kOmitEmpty)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<struct Command>& Command::JsonTable() {
  using M = struct Command;
  static const json::Table<M> table{{json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType),
                                     json::Optional("opId", &M::OpID), json::Optional("command", &M::Command),
                                     json::Optional("request", &M::Request)},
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

const json::Table<Reply>& Reply::JsonTable() {
  using M = Reply;
  static const json::Table<M> table{{json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType),
                                     json::Optional("method", &M::Method), json::Optional("opId", &M::OpID),
                                     json::Optional("command", &M::Command),
                                     json::Optional("requestNonce", &M::RequestNonce),
                                     json::Optional("contextGeneration", &M::ContextGeneration),
                                     json::Optional("status", &M::Status),
                                     json::Optional("result", &M::Result, json::kOmitEmpty),
                                     json::Optional("failure", &M::Failure, json::kOmitEmpty)},
                                    json::UnknownMembers::kIgnore,
                                    json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

validation::Result CheckCommand(std::string_view raw, std::string_view operation) {
  auto command = Decode(raw);
  if (!command) return validation::Invalid("PAIRING_COMMAND");
  const std::string& code = command->Request.Code;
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
