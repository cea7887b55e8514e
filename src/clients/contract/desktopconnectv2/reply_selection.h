// The reply half of entry selection, shared by the desktop-connect v3 and client-connect v3
// families: the reply must answer the selected command, its "ok" flag must match the shape of its
// result, and the reply policy chooses the entry, the disabled qualification profile refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::desktopconnectv2 {

enum class EntryClass : std::uint8_t { kNone = 0, kCommand = 1, kPrepare = 3 };
enum class ReplyPolicy : std::uint8_t { kNone = 0, kBase = 1, kPrepare = 2, kQualification = 3, kDeliveryRead = 4 };

// The selection made for one command (desktop-connect v3 and client-connect v3 alike); a zero
// class or policy marks one never made.
class CommandEntrySelection {
 public:
  struct Values {
    std::string base_reply_entry;  // desktop-connect v3: the entry its reply is checked at
    std::string entry_uri;
    EntryClass entry_class = EntryClass::kNone;
    ReplyPolicy reply_policy = ReplyPolicy::kNone;
    std::string command;
    std::string method;
    std::string request_nonce;
    std::string requested_command;
    std::string variant;  // client-connect v3: the document's variant
  };

  CommandEntrySelection() = default;
  explicit CommandEntrySelection(Values values) : v_(std::move(values)) {}

  const std::string& BaseReplyEntry() const { return v_.base_reply_entry; }
  const std::string& EntryURI() const { return v_.entry_uri; }
  EntryClass Class() const { return v_.entry_class; }
  enum ReplyPolicy ReplyPolicy() const { return v_.reply_policy; }
  const std::string& Command() const { return v_.command; }
  const std::string& Method() const { return v_.method; }
  const std::string& RequestNonce() const { return v_.request_nonce; }
  const std::string& RequestedCommand() const { return v_.requested_command; }
  const std::string& Variant() const { return v_.variant; }

  // False for a selection never made: no command entry, or a zero class or policy.
  bool Made() const;

 private:
  Values v_;
};

struct ReplySelectionRules {
  // The raw reply as an object, or the error to return as it is.
  std::function<Result<json::Value>(std::string_view raw)> inspect;
  // The family's catalogue lookup for the reply's command.
  std::function<std::optional<Method>(std::string_view command)> lookup;
  std::string_view candidate;      // the entry a base reply is checked at
  std::string_view qualification;  // the disabled qualification profile's reply entry
};

// The chosen reply entry, or a boundary error at stage "semantic-before-commit":
// "ENTRY_SELECTION_REPLY_MISMATCH", "ENTRY_SELECTION_REPLY_SHAPE",
// "ENTRY_SELECTION_REPLY_RESULT_OK_MISMATCH", "ENTRY_SELECTION_PREPARE_REPLY_MISMATCH",
// "ENTRY_SELECTION_READ_REPLY_SHAPE", "ENTRY_SELECTION_REPLY_POLICY",
// "ENTRY_SELECTION_PROFILE_DISABLED"; "ENTRY_SELECTION_REJECTED" for a selection never made.
Result<std::string> SelectReplyEntryWith(std::string_view raw, const CommandEntrySelection& selection,
                                         const ReplySelectionRules& rules);

// A member's text, empty when it is absent or not a text.
std::string MemberText(const json::Value& object, std::string_view name);

}  // namespace kiv::clients::contract::desktopconnectv2
