// Desktop-connect v3 entry selection (which trusted entry a command and its reply are checked at)
// and the transport discriminator (version, message type and route of a generic v3 message).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/reply_selection.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "contract/validation/registry.h"

namespace kiv::clients::contract::desktopconnectv3 {

// "desktop-connect v3 entry selection rejected": joined with the inspection error.
const Error& ErrEntrySelectionRejected();

// The entry ids, each the contract base followed by its path.
const std::string& CommandEntryID();
const std::string& ReplyEntryID();
const std::string& AICommandEntryID();
const std::string& AIReplyEntryID();
const std::string& TavrinCommandEntryID();
const std::string& TavrinReplyEntryID();

using desktopconnectv2::CommandEntrySelection;
using desktopconnectv2::EntryClass;
using desktopconnectv2::ReplyPolicy;

// The selection of a raw command under `operation`; `ai` holding exactly one true selects the AI
// entries, more than one element is refused. Refusals are boundary errors at stage
// "semantic-before-commit".
Result<CommandEntrySelection> SelectCommandEntry(std::string_view raw, std::string_view operation,
                                                 std::span<const bool> ai);

// The reply entry for a raw reply under a selection.
Result<std::string> SelectReplyEntry(std::string_view raw_reply, const CommandEntrySelection& selection);

// The generic v3 message.
struct TransportMessage {
  std::int64_t V = 0;
  std::string MessageType;
  std::string Command;
  std::string Reply;
  std::string Method;
  std::string Topic;
  std::string Event;
  json::Value Request;  // null when absent
  static const json::Table<TransportMessage>& JsonTable();
};

// Version, then the route of the message type: accepted, or a "C303_*" refusal code.
kiv::contract::validation::Result validateTransportDiscriminator(std::string_view operation, bool tavrin,
                                                                 const TransportMessage& message);

}  // namespace kiv::clients::contract::desktopconnectv3
