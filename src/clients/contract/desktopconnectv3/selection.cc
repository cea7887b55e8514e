#include "clients/contract/desktopconnectv3/selection.h"

#include <array>
#include <utility>

#include "clients/contract/desktopconnectv2/reply_selection.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/rules.h"
#include "contract/contractset/files.h"

namespace kiv::clients::contract::desktopconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;
using desktopconnectv2::MemberText;

Error Refusal(std::string code) { return boundary::MakeInboundError(std::move(code), boundary::kStageSemantic); }

using kiv::contract::contractset::ContractId;

Result<json::Value> InspectAt(std::string_view raw, std::string_view operation, const std::string& entry) {
  auto object = boundary::InspectInboundObjectAtEntry(raw, operation, entry);
  if (!object) return Fail(Error::Join({ErrEntrySelectionRejected(), object.error()}));
  return object;
}

// The transport check's event routes: event name and the one topic it travels on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kEventRoutes{{
    {"account.changed", "account"},
    {"sync.changed", "sync"},
    {"desktop.capabilities.changed", "desktop.capabilities"},
    {"library.snapshot", "desktop.library"},
    {"credentials.snapshot", "desktop.credentials"},
    {"vault.status.changed", "desktop.vault"},
    {"sessions.snapshot", "desktop.sessions"},
    {"sessions.session.changed", "desktop.sessions"},
    {"sessions.session.removed", "desktop.sessions"},
    {"prompt.hostKey.closed", "desktop.prompts"},
    {"prompt.closed", "desktop.prompts"},
}};

std::optional<Method> CatalogueLookup(bool tavrin, std::string_view command) {
  return tavrin ? WorkspaceMethodForCommand(command) : MethodForCommand(command);
}

}  // namespace

const Error& ErrEntrySelectionRejected() {
  static const Error err = Error::New("desktop-connect v3 entry selection rejected");
  return err;
}

const std::string& CommandEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect/v3/command");
  return id;
}
const std::string& ReplyEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect/v3/reply");
  return id;
}
const std::string& AICommandEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect-ai/v3/command");
  return id;
}
const std::string& AIReplyEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect-ai/v3/reply");
  return id;
}
const std::string& TavrinCommandEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect/v3/tavrin-b1/command");
  return id;
}
const std::string& TavrinReplyEntryID() {
  static const std::string id = ContractId("/contracts/client/entries/desktop-connect/v3/tavrin-b1/reply");
  return id;
}

Result<CommandEntrySelection> SelectCommandEntry(std::string_view raw, std::string_view operation,
                                                 std::span<const bool> ai) {
  const bool use_ai = ai.size() == 1 && ai[0];
  const std::string& entry = use_ai ? AICommandEntryID() : CommandEntryID();
  auto object = InspectAt(raw, operation, entry);
  if (!object) return Fail(object.error());
  const std::string command = MemberText(*object, "command");
  if (command.empty() || MemberText(*object, "messageType") != "command") {
    return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  }
  const auto method = WorkspaceMethodForCommand(command);
  if (!method) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  if (method->Operation != operation) {
    return Fail(Refusal(boundary::IsKnownInboundOperation(operation) ? "IPC_OPERATION_ARM_MISMATCH"
                                                                    : "UNKNOWN_BOUNDARY_OPERATION"));
  }
  const json::Value* request = object->Find("request");
  const std::string nonce = request && request->is_object() ? MemberText(*request, "requestNonce") : std::string();
  if (nonce.empty() || ai.size() > 1) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  return CommandEntrySelection({use_ai ? AIReplyEntryID() : ReplyEntryID(), entry, EntryClass::kCommand,
                                ReplyPolicy::kBase, command, method->Name, nonce, ""});
}

Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& s) {
  const std::string candidate = s.BaseReplyEntry().empty() ? ReplyEntryID() : s.BaseReplyEntry();
  const std::string_view operation =
      candidate == AIReplyEntryID() ? "ipc.desktop-connect-ai-v3.reply" : "ipc.desktop-connect-v3.reply";
  const desktopconnectv2::ReplySelectionRules rules{
      [&](std::string_view raw) { return InspectAt(raw, operation, candidate); },
      [](std::string_view command) { return WorkspaceMethodForCommand(command); }, candidate, TavrinReplyEntryID()};
  return desktopconnectv2::SelectReplyEntryWith(raw_reply, s, rules);
}

const json::Table<TransportMessage>& TransportMessage::JsonTable() {
  using M = TransportMessage;
  static const json::Table<M> table{{
                                        json::Required("v", &M::V),
                                        json::Required("messageType", &M::MessageType),
                                        json::Optional("command", &M::Command, json::kOmitEmpty),
                                        json::Optional("reply", &M::Reply, json::kOmitEmpty),
                                        json::Optional("method", &M::Method, json::kOmitEmpty),
                                        json::Optional("topic", &M::Topic, json::kOmitEmpty),
                                        json::Optional("event", &M::Event, json::kOmitEmpty),
                                        json::Optional("request", &M::Request, json::kOmitEmpty),
                                    },
                                    json::UnknownMembers::kIgnore};
  return table;
}

kiv::contract::validation::Result validateTransportDiscriminator(std::string_view operation, bool tavrin,
                                                                 const TransportMessage& m) {
  auto refuse = [](const char* code) { return kiv::contract::validation::Result{false, code, ""}; };
  if (m.V != 3) return refuse("C303_VERSION_MISMATCH");
  if (m.MessageType == "event") {
    for (const auto& [event, topic] : kEventRoutes) {
      if (event == m.Event) return topic == m.Topic ? kiv::contract::validation::Valid() : refuse("C303_EVENT_ROUTE_MISMATCH");
    }
    return refuse("C303_EVENT_ROUTE_MISMATCH");
  }
  if (m.MessageType == "reply") {
    auto method = CatalogueLookup(tavrin, m.Command);
    if (!method || method->Name != m.Method || m.Reply != m.Command + ".reply") return refuse("C303_REPLY_ROUTE_MISMATCH");
    return kiv::contract::validation::Valid();
  }
  if (m.MessageType == "prompt") {
    return m.Topic == "desktop.prompts" ? kiv::contract::validation::Valid() : refuse("C303_PROMPT_ROUTE_MISMATCH");
  }
  if (m.MessageType == "command") {
    auto method = CatalogueLookup(tavrin, m.Command);
    if (!method || method->Operation != operation || m.Request.is_null()) return refuse("C303_COMMAND_OPERATION_MISMATCH");
    return kiv::contract::validation::Valid();
  }
  return refuse("C303_MESSAGE_TYPE_MISMATCH");
}

}  // namespace kiv::clients::contract::desktopconnectv3
