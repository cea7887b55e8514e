#include "clients/contract/clientconnectv3/selection.h"

#include "base/json/value.h"
#include "clients/contract/clientconnectv3/catalog.h"
#include "contract/boundary/inbound_error.h"
#include "contract/boundary/raw_check.h"
#include "contract/boundary/rules.h"

namespace kiv::clients::contract::clientconnectv3 {
namespace {

namespace boundary = kiv::contract::boundary;

Error Refusal(std::string code) { return boundary::MakeInboundError(std::move(code), boundary::kStageSemantic); }

// A member's text, empty when it is absent or not a text.
std::string TextOf(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

Result<json::Value> Inspect(std::string_view raw, std::string_view operation) {
  auto object = boundary::InspectInboundObject(raw, operation);
  if (!object) return Fail(Error::Join({ErrEntrySelectionRejected(), object.error()}));
  return object;
}

bool IsDomainFailure(const json::Value& result) {
  const json::Object* o = result.if_object();
  if (o == nullptr || o->size() != 3) return false;
  return result.Find("class") && result.Find("code") && result.Find("retryable");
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
  const std::string command = TextOf(*object, "command");
  const auto method = command.empty() ? std::nullopt : WorkspaceMethodForCommand(variant, command);
  if (!method) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  const json::Value* message_type = object->Find("messageType");
  if (message_type == nullptr || !message_type->if_string() || *message_type->if_string() != "command") {
    return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  }
  if (method->Operation != operation) {
    return Fail(Refusal(boundary::IsKnownInboundOperation(operation) ? "IPC_OPERATION_ARM_MISMATCH"
                                                                    : "UNKNOWN_BOUNDARY_OPERATION"));
  }
  const json::Value* request = object->Find("request");
  const std::string nonce = request && request->is_object() ? TextOf(*request, "requestNonce") : std::string();
  if (nonce.empty()) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  return CommandEntrySelection(CommandEntrySelection::Values{std::string(kCommandEntry), EntryClass::kCommand,
                                                             ReplyPolicy::kBase, command, method->Name, nonce, "",
                                                             std::string(variant)});
}

Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& s) {
  if (s.EntryURI().empty() || s.Class() == EntryClass::kNone || s.ReplyPolicy() == ReplyPolicy::kNone) {
    return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  }
  auto object = Inspect(raw_reply, "ipc.client-connect-v3.reply");
  if (!object) return Fail(object.error());
  const std::string command = TextOf(*object, "command");
  const std::string nonce = TextOf(*object, "requestNonce");
  const auto method = WorkspaceMethodForCommand(s.Variant(), command);
  if (TextOf(*object, "messageType") != "reply" || command != s.Command() || TextOf(*object, "method") != s.Method() ||
      TextOf(*object, "reply") != command + ".reply" || nonce.empty() || nonce != s.RequestNonce() || !method ||
      method->Name != s.Method()) {
    return Fail(Refusal("ENTRY_SELECTION_REPLY_MISMATCH"));
  }
  const json::Value* ok_value = object->Find("ok");
  const json::Value* result = object->Find("result");
  if (ok_value == nullptr || !ok_value->if_bool() || result == nullptr || !result->is_object()) {
    return Fail(Refusal("ENTRY_SELECTION_REPLY_SHAPE"));
  }
  const bool ok = *ok_value->if_bool();
  if (ok == IsDomainFailure(*result)) return Fail(Refusal("ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH"));

  std::string_view chosen;
  switch (s.ReplyPolicy()) {
    case ReplyPolicy::kBase:
      chosen = kReplyEntry;
      break;
    case ReplyPolicy::kPrepare:
      if (ok && s.Class() == EntryClass::kPrepare &&
          (s.RequestedCommand().empty() || TextOf(*result, "requestedCommand") != s.RequestedCommand())) {
        return Fail(Refusal("ENTRY_SELECTION_PREPARE_REPLY_MISMATCH"));
      }
      chosen = kQualificationReplyEntry;
      break;
    case ReplyPolicy::kQualification:
      chosen = kQualificationReplyEntry;
      break;
    case ReplyPolicy::kDeliveryRead: {
      chosen = kReplyEntry;
      if (!ok) break;
      const json::Value* deliveries = result->Find("deliveries");
      if (deliveries == nullptr || !deliveries->if_array()) return Fail(Refusal("ENTRY_SELECTION_READ_REPLY_SHAPE"));
      for (const json::Value& d : *deliveries->if_array()) {
        if (d.is_object() && TextOf(d, "endpoint") == "desktopWorkspaceAcceptance") {
          chosen = kQualificationReplyEntry;
        }
      }
      break;
    }
    default:
      return Fail(Refusal("ENTRY_SELECTION_REPLY_POLICY"));
  }
  if (chosen == kQualificationReplyEntry) return Fail(Refusal("ENTRY_SELECTION_PROFILE_DISABLED"));
  return std::string(chosen);
}

}  // namespace kiv::clients::contract::clientconnectv3
