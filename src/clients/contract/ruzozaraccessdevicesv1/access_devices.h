// Link access devices v1: list the devices enrolled with a paired host, refresh, revoke this
// device, watch the status, cancel. The five methods, the command, reply and status records, the
// command check and the check of what the core sends back.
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
#include "clients/contract/ruzozarpairingv1/link_check.h"
#include "clients/contract/ruzozarpairingv1/link_records.h"

namespace kiv::clients::contract::ruzozaraccessdevicesv1 {

using ruzozarpairingv1::Context;
using ruzozarpairingv1::Method;

inline constexpr std::string_view kCommandEntry = "entries/ruzozar-access-devices/v1/command";
inline constexpr std::string_view kReplyEntry = "entries/ruzozar-access-devices/v1/reply";
inline constexpr std::string_view kStatusEntry = "entries/ruzozar-access-devices/v1/status";

std::vector<Method> Methods();

struct Request {
  KIV_REDACTED_AS(Request, "RuzOzarAccessDevicesRequest")

  std::uint64_t ContextGeneration = 0;
  std::string RequestNonce;
  std::string Operation;
  std::string ComputerID;
  std::string RuriRef;
  std::uint64_t Page = 0;
  static const json::Table<Request>& JsonTable();
};

using Command = ruzozarpairingv1::LinkCommand<Request>;

struct Row {
  std::string DeviceID;
  std::string EnrollmentID;
  std::string Fingerprint;
  std::string Label;
  std::optional<std::string> EnrolledAt;  // null when absent
  std::string State;
  bool CurrentDevice = false;
  bool PendingSync = false;
  static const json::Table<Row>& JsonTable();
};

struct StatusRecord {
  std::string ProtectionMechanism;
  std::string Operation;
  std::string RuriRef;
  std::string State;
  std::string HostName;
  std::string Fingerprint;
  bool CanRevoke = false;
  std::vector<Row> Rows;
  std::uint64_t Page = 0;
  std::uint64_t Total = 0;
  bool PendingSync = false;
  static const json::Table<StatusRecord>& JsonTable();
};

struct Snapshot {
  std::uint64_t Watermark = 0;
  std::uint64_t SubscriptionGeneration = 0;
  std::optional<StatusRecord> Record;  // written as null when absent
  static const json::Table<Snapshot>& JsonTable();
};

using Reply = ruzozarpairingv1::LinkReply<Snapshot>;

// The semantic check alone: "PAIRING_COMMAND" when the command does not decode, "PAIRING_ROUTE"
// when it is not routed under `operation`.
kiv::contract::validation::Result CheckCommand(std::string_view raw, std::string_view operation);

// entries/ruzozar-access-devices/v1/command under `operation`.
Result<Command> ValidateCommand(ByteView raw, std::string_view operation, const Context& authenticated,
                                const Context& expected);

// A reply or status snapshot about to leave, at the family's reply or status entry.
Result<Bytes> ValidateSafe(ByteView raw, std::string_view entry, const Context& authenticated, const Context& expected);

}  // namespace kiv::clients::contract::ruzozaraccessdevicesv1
