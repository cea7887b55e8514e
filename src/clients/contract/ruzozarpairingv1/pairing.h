// Link pairing v1: pair this client with a host by its code, cancel, watch the status, resync,
// attach a credential to the paired computer. The five methods, the command, reply and status
// records, the command check and the check of what the core sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/secret/redacted.h"
#include "base/secret/secret_text.h"
#include "clients/contract/ruzozarpairingv1/link_check.h"
#include "clients/contract/ruzozarpairingv1/link_records.h"

namespace kiv::clients::contract::ruzozarpairingv1 {

inline constexpr std::string_view kCommandEntry = "entries/ruzozar-pairing/v1/command";
inline constexpr std::string_view kReplyEntry = "entries/ruzozar-pairing/v1/reply";
inline constexpr std::string_view kStatusEntry = "entries/ruzozar-pairing/v1/status";

std::vector<Method> Methods();

// Holds the pairing code a person typed: its text forms never show a member, and the code's room
// is wiped when it goes.
struct Request {
  KIV_REDACTED_AS(Request, "RuzOzarPairingRequest")

  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  std::string Operation;
  std::string Kind;
  SecretText Code;
  std::string ComputerID;
  std::string CredentialID;
  std::optional<std::uint64_t> ExpectedLibraryRevision;
  static const json::Table<Request>& JsonTable();
};

using Command = LinkCommand<Request>;

struct StatusRecord {
  std::string Target;
  std::string Mode;
  std::string RuriRef;
  std::string Operation;
  std::string State;
  std::string Reason;
  std::string ComputerID;
  std::string HostName;
  static const json::Table<StatusRecord>& JsonTable();
};

struct Snapshot {
  std::string ProtectionMechanism;
  std::uint64_t Watermark = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::optional<StatusRecord> Record;  // written as null when absent
  static const json::Table<Snapshot>& JsonTable();
};

using Reply = LinkReply<Snapshot>;

// The semantic check alone: the command decodes ("PAIRING_COMMAND"), its code is valid UTF-8 of
// at most 4,096 bytes ("PAIRING_COMMAND"), and it is routed under `operation` ("PAIRING_ROUTE").
kiv::contract::validation::Result CheckCommand(std::string_view raw, std::string_view operation);

// entries/ruzozar-pairing/v1/command under `operation`, the code marked as typed by a person.
Result<Command> ValidateCommand(ByteView raw, std::string_view operation, const Context& authenticated,
                                const Context& expected);

// A reply or status snapshot about to leave, at the family's reply or status entry.
Result<Bytes> ValidateSafe(ByteView raw, std::string_view entry, const Context& authenticated, const Context& expected);

}  // namespace kiv::clients::contract::ruzozarpairingv1
