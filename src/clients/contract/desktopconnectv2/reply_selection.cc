#include "clients/contract/desktopconnectv2/reply_selection.h"

#include "contract/boundary/inbound_error.h"

namespace kiv::clients::contract::desktopconnectv2 {
namespace {

Error Refusal(std::string code) {
  return kiv::contract::boundary::MakeInboundError(std::move(code), kiv::contract::boundary::kStageSemantic);
}

// A domain failure holds exactly "class", "code" and "retryable".
bool IsDomainFailure(const json::Value& result) {
  const json::Object* o = result.if_object();
  return o != nullptr && o->size() == 3 && result.Find("class") && result.Find("code") && result.Find("retryable");
}

}  // namespace

std::string MemberText(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

bool CommandEntrySelection::Made() const {
  return !v_.entry_uri.empty() && v_.entry_class != EntryClass::kNone && v_.reply_policy != ReplyPolicy::kNone;
}

Result<std::string> SelectReplyEntryWith(std::string_view raw, const CommandEntrySelection& s,
                                         const ReplySelectionRules& rules) {
  if (!s.Made()) return Fail(Refusal("ENTRY_SELECTION_REJECTED"));
  auto object = rules.inspect(raw);
  if (!object) return Fail(object.error());
  const std::string command = MemberText(*object, "command");
  const std::string nonce = MemberText(*object, "requestNonce");
  const auto method = rules.lookup(command);
  if (MemberText(*object, "messageType") != "reply" || command != s.Command() ||
      MemberText(*object, "method") != s.Method() || MemberText(*object, "reply") != command + ".reply" ||
      nonce.empty() || nonce != s.RequestNonce() || !method || method->Name != s.Method()) {
    return Fail(Refusal("ENTRY_SELECTION_REPLY_MISMATCH"));
  }
  const json::Value* ok_value = object->Find("ok");
  const json::Value* result = object->Find("result");
  if (ok_value == nullptr || !ok_value->if_bool() || result == nullptr || !result->is_object()) {
    return Fail(Refusal("ENTRY_SELECTION_REPLY_SHAPE"));
  }
  const bool ok = *ok_value->if_bool();
  if (ok == IsDomainFailure(*result)) return Fail(Refusal("ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH"));

  std::string_view chosen = rules.candidate;
  switch (s.ReplyPolicy()) {
    case ReplyPolicy::kBase:
      break;
    case ReplyPolicy::kPrepare:
      if (ok && s.Class() == EntryClass::kPrepare &&
          (s.RequestedCommand().empty() || MemberText(*result, "requestedCommand") != s.RequestedCommand())) {
        return Fail(Refusal("ENTRY_SELECTION_PREPARE_REPLY_MISMATCH"));
      }
      chosen = rules.qualification;
      break;
    case ReplyPolicy::kQualification:
      chosen = rules.qualification;
      break;
    case ReplyPolicy::kDeliveryRead: {
      if (!ok) break;
      const json::Value* deliveries = result->Find("deliveries");
      if (deliveries == nullptr || !deliveries->if_array()) return Fail(Refusal("ENTRY_SELECTION_READ_REPLY_SHAPE"));
      for (const json::Value& d : *deliveries->if_array()) {
        if (d.is_object() && MemberText(d, "endpoint") == "desktopWorkspaceAcceptance") chosen = rules.qualification;
      }
      break;
    }
    default:
      return Fail(Refusal("ENTRY_SELECTION_REPLY_POLICY"));
  }
  if (chosen == rules.qualification) return Fail(Refusal("ENTRY_SELECTION_PROFILE_DISABLED"));
  return std::string(chosen);
}

}  // namespace kiv::clients::contract::desktopconnectv2
