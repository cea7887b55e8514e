#include "clients/contract/clientconnectv3/selection.h"

#include "base/json/value.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "clients/contract/desktopconnectv2/reply_selection.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/rules.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;

Error Refusal(std::string code) { return boundary::MakeInboundError(std::move(code), boundary::kStageSemantic); }

using desktopconnectv2::MemberText;

Result<json::Value> Inspect(std::string_view raw, std::string_view operation) {
  auto object = boundary::InspectInboundObject(raw, operation);
  if (!object) return Fail(Error::Join({ErrEntrySelectionRejected(), object.error()}));
  return object;
}

}  // namespace

const Error& ErrEntrySelectionRejected() {
  static const Error err = Error::New("client-connect v3 entry selection rejected");
  return err;
}

Result<CommandEntrySelection> SelectCommandEntry(std::string_view raw, std::string_view operation,
                                                 std::string_view variant) {
  auto object = Inspect(raw, operation);
  if (!object) return Fail(object.error());
  return SelectCommandEntryFromObject(*object, operation, variant);
}

Result<CommandEntrySelection> SelectCommandEntryFromObject(const json::Value& object,
                                                           std::string_view operation, std::string_view variant) {
  const std::string command = MemberText(object, "command");
  const auto method = command.empty() ? std::nullopt : WorkspaceMethodForCommand(variant, command);
  if (!method) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  const json::Value* message_type = object.Find("messageType");
  if (message_type == nullptr || !message_type->if_string() || *message_type->if_string() != "command") {
    return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  }
  if (method->Operation != operation) {
    return Fail(Refusal(boundary::IsKnownInboundOperation(operation) ? "IPC_OPERATION_ARM_MISMATCH"
                                                                    : "UNKNOWN_BOUNDARY_OPERATION"));
  }
  const json::Value* request = object.Find("request");
  const std::string nonce = request && request->is_object() ? MemberText(*request, "requestNonce") : std::string();
  if (nonce.empty()) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  return CommandEntrySelection({.entry_uri = std::string(kCommandEntry),
                                .entry_class = EntryClass::kCommand,
                                .reply_policy = ReplyPolicy::kBase,
                                .command = command,
                                .method = method->Name,
                                .request_nonce = nonce,
                                .variant = std::string(variant)});
}

Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& s) {
  const std::string variant = s.Variant();
  const desktopconnectv2::ReplySelectionRules rules{
      [](std::string_view raw) { return Inspect(raw, "ipc.client-connect-v3.reply"); },
      [&variant](std::string_view command) { return WorkspaceMethodForCommand(variant, command); }, kReplyEntry,
      kQualificationReplyEntry};
  return desktopconnectv2::SelectReplyEntryWith(raw_reply, s, rules);
}

}  // namespace kiv::clients::contract::clientconnectv3
