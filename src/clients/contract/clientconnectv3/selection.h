// Client-connect v3 entry selection: from a raw command, the record naming its schema entry and
// reply rules; from the raw reply and that record, the entry the reply is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::contract::clientconnectv3 {

// "client-connect v3 entry selection rejected": joined with the inspection error when the raw
// document cannot be inspected as an object.
const Error& ErrEntrySelectionRejected();

inline constexpr std::string_view kCommandEntry = "entries/client-connect/v3/command";
inline constexpr std::string_view kReplyEntry = "entries/client-connect/v3/reply";
inline constexpr std::string_view kQualificationReplyEntry = "entries/client-connect/v3/tavrin-b1/reply";

enum class EntryClass : std::uint8_t { kNone = 0, kCommand = 1, kPrepare = 3 };
enum class ReplyPolicy : std::uint8_t { kNone = 0, kBase = 1, kPrepare = 2, kQualification = 3, kDeliveryRead = 4 };

// The selection made for one command; a zero class or policy marks one never made.
class CommandEntrySelection {
 public:
  struct Values {
    std::string entry_uri;
    EntryClass entry_class = EntryClass::kNone;
    ReplyPolicy reply_policy = ReplyPolicy::kNone;
    std::string command;
    std::string method;
    std::string request_nonce;
    std::string requested_command;
    std::string variant;
  };

  CommandEntrySelection() = default;
  explicit CommandEntrySelection(Values values) : v_(std::move(values)) {}

  const std::string& EntryURI() const { return v_.entry_uri; }
  EntryClass Class() const { return v_.entry_class; }
  enum ReplyPolicy ReplyPolicy() const { return v_.reply_policy; }
  const std::string& Command() const { return v_.command; }
  const std::string& Method() const { return v_.method; }
  const std::string& RequestNonce() const { return v_.request_nonce; }
  const std::string& RequestedCommand() const { return v_.requested_command; }
  const std::string& Variant() const { return v_.variant; }

 private:
  Values v_;
};

// Refusals are boundary errors at stage "semantic-before-commit": "ENTRY_SELECTION_REJECTED",
// "IPC_OPERATION_ARM_MISMATCH" (a known boundary operation other than the command's) or
// "UNKNOWN_BOUNDARY_OPERATION".
Result<CommandEntrySelection> SelectCommandEntry(std::string_view raw, std::string_view operation,
                                                 std::string_view variant);

// The reply entry for `raw_reply` under `selection`, or a boundary error ("ENTRY_SELECTION_*").
// The qualification profile is disabled: choosing its entry refuses.
Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& selection);

}  // namespace kiv::clients::contract::clientconnectv3
