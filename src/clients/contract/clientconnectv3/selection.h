// Client-connect v3 entry selection: from a raw command, the record naming its schema entry and
// reply rules; from the raw reply and that record, the entry the reply is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/contract/desktopconnectv2/reply_selection.h"

namespace kiv::clients::contract::clientconnectv3 {

// "client-connect v3 entry selection rejected": joined with the inspection error when the raw
// document cannot be inspected as an object.
const Error& ErrEntrySelectionRejected();

inline constexpr std::string_view kCommandEntry = "entries/client-connect/v3/command";
inline constexpr std::string_view kReplyEntry = "entries/client-connect/v3/reply";
inline constexpr std::string_view kQualificationReplyEntry = "entries/client-connect/v3/tavrin-b1/reply";

using desktopconnectv2::CommandEntrySelection;
using desktopconnectv2::EntryClass;
using desktopconnectv2::ReplyPolicy;

// Refusals are boundary errors at stage "semantic-before-commit": "ENTRY_SELECTION_REJECTED",
// "IPC_OPERATION_ARM_MISMATCH" (a known boundary operation other than the command's) or
// "UNKNOWN_BOUNDARY_OPERATION".
Result<CommandEntrySelection> SelectCommandEntry(std::string_view raw, std::string_view operation,
                                                 std::string_view variant);

// SelectCommandEntry's checks after its inspection, on the object the inspection gave: for a
// caller that already holds that parse of the same bytes under the same operation's raw limits.
Result<CommandEntrySelection> SelectCommandEntryFromObject(const json::Value& object, std::string_view operation,
                                                           std::string_view variant);

// The reply entry for `raw_reply` under `selection`, or a boundary error ("ENTRY_SELECTION_*").
// The qualification profile is disabled: choosing its entry refuses.
Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& selection);

}  // namespace kiv::clients::contract::clientconnectv3
