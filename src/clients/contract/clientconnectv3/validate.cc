#include "clients/contract/clientconnectv3/validate.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/clientconnectv3/selection.h"
#include "contract/boundary/inbound.h"
#include "contract/boundary/raw_limits.h"
#include "contract/contractset/files.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;
namespace validation = kiv::contract::validation;

constexpr std::string_view kFullVariant = "desktop-rdp-vnc-v3";
constexpr std::string_view kPrepareOperation = "ipc.client-connect-v3.intent-prepare";
constexpr std::string_view kCertificateOperation = "ipc.client-connect-v3.certificate-response";
constexpr std::string_view kReplyOperation = "ipc.client-connect-v3.reply";

const json::Limits& ReadLimits() {
  static const json::Limits limits(262144, 64,
                                   json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  return limits;
}

const std::string& Entry(std::string_view path) {
  static const std::string command = kiv::contract::contractset::ContractId("/contracts/client/" + std::string(kCommandEntry));
  static const std::string reply = kiv::contract::contractset::ContractId("/contracts/client/" + std::string(kReplyEntry));
  return path == kCommandEntry ? command : reply;
}

template <class T>
Result<T> Run(ByteView raw, std::string_view entry, std::string_view operation, const Context& authenticated,
              const Context& expected, std::function<validation::Result(std::string_view)> check,
              std::function<Result<T>(std::string_view)> decode) {
  boundary::InboundOptions<T> options;
  options.Operation = std::string(operation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  options.SemanticChecks = [check = std::move(check)](Bytes& bytes) { return check(AsText(bytes)); };
  options.Decode = [decode = std::move(decode)](Bytes& bytes) { return decode(AsText(bytes)); };
  return boundary::ValidateInboundBeforeDecode(raw, Entry(entry), options);
}

std::string TextMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Find(name);
  const std::string* s = m ? m->if_string() : nullptr;
  return s ? *s : std::string();
}

bool ActionBound(const CertificateResponseAction& a) {
  return !a.PromptID.empty() && !a.SessionID.empty() && !a.AttemptID.empty() && a.Generation != 0;
}

template <class T>
json::Table<T> Lenient(std::vector<json::FieldSpec<T>> fields) {
  return json::Table<T>{std::move(fields), json::UnknownMembers::kIgnore, json::NameMatch::kAsciiCaseInsensitive};
}

validation::Result CheckDecodedCommand(const Result<desktopconnectv2::DesktopConnectCommand>& command,
                                       std::string_view operation, std::string_view variant) {
  if (!command || command->V != 3 || command->RequestNonce().empty()) {
    return validation::Invalid("CLIENT_CONNECT_V3_COMMAND_DECODE");
  }
  const auto method = MethodForCommand(variant, command->Command);
  if (!method || method->Operation != operation || command->Command == "prompt.certificate.respond") {
    return validation::Invalid("CLIENT_CONNECT_V3_COMMAND_ROUTE");
  }
  return validation::Valid();
}

// The generic command check with the command decoded once: the semantic check keeps what it
// decoded from the boundary's private copy and the decode step hands that on. `parsed_seen`, when
// set, is shown the raw stage's parse before the semantic check.
Result<desktopconnectv2::DesktopConnectCommand> ValidateCommandOnce(
    ByteView raw, std::string_view operation, std::string_view variant, const Context& authenticated,
    const Context& expected, const std::function<void(const json::Value&)>& parsed_seen) {
  using Command = desktopconnectv2::DesktopConnectCommand;
  std::optional<Result<Command>> decoded;
  const auto check = [&](Bytes& bytes) {
    decoded.emplace(desktopconnectv2::DecodeDesktopConnectCommand(AsText(bytes)));
    return CheckDecodedCommand(*decoded, operation, variant);
  };
  boundary::InboundOptions<Command> options;
  options.Operation = std::string(operation);
  options.Authenticated = authenticated;
  options.ExpectedAuthenticated = expected;
  if (parsed_seen) {
    options.semantic_checks_parsed = [&](Bytes& bytes, const json::Value& parsed) {
      parsed_seen(parsed);
      return check(bytes);
    };
  } else {
    options.SemanticChecks = check;
  }
  options.Decode = [&decoded](Bytes&) -> Result<Command> { return std::move(*decoded); };
  return boundary::ValidateInboundBeforeDecode(raw, Entry(kCommandEntry), options);
}

}  // namespace

const json::Table<CertificateResponseAction>& CertificateResponseAction::JsonTable() {
  using M = CertificateResponseAction;
  static const auto table = Lenient<M>({json::Optional("promptId", &M::PromptID), json::Optional("sessionId", &M::SessionID),
                                        json::Optional("generation", &M::Generation),
                                        json::Optional("attemptId", &M::AttemptID),
                                        json::Optional("protocol", &M::Protocol), json::Optional("decision", &M::Decision)});
  return table;
}

const json::Table<CertificateResponseRequest>& CertificateResponseRequest::JsonTable() {
  using M = CertificateResponseRequest;
  static const auto table = Lenient<M>({json::Optional("contextGeneration", &M::ContextGeneration),
                                        json::Optional("intentRef", &M::IntentRef), json::Optional("action", &M::Action),
                                        json::Optional("requestNonce", &M::RequestNonce)});
  return table;
}

const json::Table<CertificateResponseCommand>& CertificateResponseCommand::JsonTable() {
  using M = CertificateResponseCommand;
  static const auto table = Lenient<M>({json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType),
                                        json::Optional("opId", &M::OpID), json::Optional("command", &M::Command),
                                        json::Optional("request", &M::Request)});
  return table;
}

const json::Table<PrepareCertificateResponseRequest>& PrepareCertificateResponseRequest::JsonTable() {
  using M = PrepareCertificateResponseRequest;
  static const auto table = Lenient<M>({json::Optional("contextGeneration", &M::ContextGeneration),
                                        json::Optional("requestedCommand", &M::RequestedCommand),
                                        json::Optional("action", &M::Action),
                                        json::Optional("requestNonce", &M::RequestNonce)});
  return table;
}

const json::Table<PrepareCertificateResponseCommand>& PrepareCertificateResponseCommand::JsonTable() {
  using M = PrepareCertificateResponseCommand;
  static const auto table = Lenient<M>({json::Optional("v", &M::V), json::Optional("messageType", &M::MessageType),
                                        json::Optional("opId", &M::OpID), json::Optional("command", &M::Command),
                                        json::Optional("request", &M::Request)});
  return table;
}

validation::Result CheckCommand(std::string_view raw, std::string_view operation, std::string_view variant) {
  return CheckDecodedCommand(desktopconnectv2::DecodeDesktopConnectCommand(raw), operation, variant);
}

validation::Result CheckPrepareCertificateResponse(std::string_view raw) {
  auto c = json::DecodeRecord<PrepareCertificateResponseCommand>(raw, ReadLimits());
  if (c && c->V == 3 && c->Command == "desktop.intent.prepare" &&
      c->Request.RequestedCommand == "prompt.certificate.respond" && c->Request.ContextGeneration != 0 &&
      !c->Request.RequestNonce.empty() && ActionBound(c->Request.Action)) {
    return validation::Valid();
  }
  return validation::Invalid("CERTIFICATE_INTENT_BINDING");
}

validation::Result CheckCertificateResponse(std::string_view raw) {
  auto c = json::DecodeRecord<CertificateResponseCommand>(raw, ReadLimits());
  if (c && c->V == 3 && c->Command == "prompt.certificate.respond" && c->Request.ContextGeneration != 0 &&
      ActionBound(c->Request.Action)) {
    return validation::Valid();
  }
  return validation::Invalid("CERTIFICATE_RESPONSE_BINDING");
}

validation::Result CheckReplyValue(const json::Value& value) {
  const auto refuse = validation::Invalid("CLIENT_CONNECT_V3_REPLY_ROUTE");
  if (!value.is_object()) return refuse;
  const json::Value* v = value.Find("v");
  const bool three = v && v->ToInt64() && *v->ToInt64() == 3;
  const std::string command = TextMember(value, "command");
  if (!three || TextMember(value, "messageType") != "reply" ||
      TextMember(value, "requestNonce").empty() || TextMember(value, "reply") != command + ".reply") {
    return refuse;
  }
  const auto method = MethodForCommand(kFullVariant, command);
  if (!method || method->Name != TextMember(value, "method")) return refuse;
  return validation::Valid();
}

validation::Result CheckReply(std::string_view raw) {
  auto value = json::DecodeStrict(raw, ReadLimits());
  if (!value) return validation::Invalid("CLIENT_CONNECT_V3_REPLY_ROUTE");
  return CheckReplyValue(*value);
}

Result<desktopconnectv2::DesktopConnectCommand> ValidateCommand(ByteView raw, std::string_view operation,
                                                                std::string_view variant, const Context& authenticated,
                                                                const Context& expected) {
  return ValidateCommandOnce(raw, operation, variant, authenticated, expected, nullptr);
}

SelectedCommand SelectAndValidateCommand(ByteView raw, std::string_view operation, std::string_view variant,
                                         const Context& authenticated, const Context& expected) {
  // The selection's inspection is the raw stage's parse when both bound the bytes alike: the same
  // size test and the same parse at the same depth.
  const boundary::RawLimits inspected = boundary::BoundedRawLimits(operation, 0, 0);
  const boundary::RawLimits staged = boundary::EntryRawLimits(Entry(kCommandEntry), operation, 0, 0);
  const bool same_parse = inspected.bytes > 0 && inspected.depth > 0 && staged.bytes == inspected.bytes &&
                          staged.depth == inspected.depth;
  std::optional<Result<CommandEntrySelection>> selection;
  auto command = ValidateCommandOnce(raw, operation, variant, authenticated, expected, [&](const json::Value& parsed) {
    if (same_parse && parsed.is_object()) selection.emplace(SelectCommandEntryFromObject(parsed, operation, variant));
  });
  // A command refused before its semantic check is selected from its bytes, so the selection's own
  // refusal is the one reported.
  if (!selection) selection.emplace(SelectCommandEntry(AsText(raw), operation, variant));
  return {std::move(*selection), std::move(command)};
}

Result<PrepareCertificateResponseCommand> ValidatePrepareCertificateResponse(ByteView raw, const Context& authenticated,
                                                                             const Context& expected) {
  return Run<PrepareCertificateResponseCommand>(
      raw, kCommandEntry, kPrepareOperation, authenticated, expected, CheckPrepareCertificateResponse,
      [](std::string_view bytes) { return json::DecodeRecord<PrepareCertificateResponseCommand>(bytes, ReadLimits()); });
}

Result<CertificateResponseCommand> ValidateCertificateResponse(ByteView raw, const Context& authenticated,
                                                               const Context& expected) {
  return Run<CertificateResponseCommand>(
      raw, kCommandEntry, kCertificateOperation, authenticated, expected, CheckCertificateResponse,
      [](std::string_view bytes) { return json::DecodeRecord<CertificateResponseCommand>(bytes, ReadLimits()); });
}

Status CheckReplyDocument(ByteView raw, const Context& authenticated, const Context& expected) {
  // The semantic check reads the boundary's own parse of the reply: the reply operation's raw
  // limits (16 KiB, depth 24) lie inside ReadLimits, so a reply that passed them parses the same
  // under CheckReply's decode, and a second decode could change no verdict. Nothing reads the
  // bytes after the stages, so they are not copied.
  static const boundary::OriginMap kNoOrigins;
  const boundary::InboundRequest request{AsText(raw),
                                         Entry(kReplyEntry),
                                         kReplyOperation,
                                         &kNoOrigins,
                                         authenticated ? &*authenticated : nullptr,
                                         expected ? &*expected : nullptr,
                                         0,
                                         0};
  json::Value parsed;
  if (Status s = boundary::RunInboundStages(request, boundary::ProcessContracts(), &parsed); !s) return s;
  const validation::Result semantic = CheckReplyValue(parsed);
  if (!semantic.OK) {
    return Fail(boundary::MakeInboundError(semantic.Code, boundary::kStageSemantic, semantic.Pointer));
  }
  return Ok();
}

Result<Bytes> ValidateReply(ByteView raw, const Context& authenticated, const Context& expected) {
  if (Status s = CheckReplyDocument(raw, authenticated, expected); !s) return Fail(s.error());
  return Bytes(raw.begin(), raw.end());
}

}  // namespace kiv::clients::contract::clientconnectv3
