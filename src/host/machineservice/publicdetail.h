// PublicDetail: the strict JSON body that may follow a frame, at most 32 KiB.
//
// Members are written under their own names in this order. A member marked "omitted when
// empty" is left out when false, zero or absent; the others are always written, an absent
// sub-record as null. Byte arrays are arrays of numbers, never strings. Sub-records owned by
// the authority's parts (update, device, stream desktop, console, migration, pairing) are kept
// here as JSON values until their owners type them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json/record.h"
#include "host/machineservice/frame.h"

namespace kiv::host::machineservice {

using Digest = std::array<uint8_t, 32>;
using ID16 = std::array<uint8_t, 16>;

struct NoticeSummary {
  uint64_t Starts = 0;
  uint64_t Connections = 0;
  uint64_t Ends = 0;
  int64_t LastUnix = 0;
  bool Truncated = false;
  bool operator==(const NoticeSummary&) const = default;
  static const json::Table<NoticeSummary>& JsonTable();
};

struct SASResult {
  bool Accepted = false;
  std::string Outcome;
  bool operator==(const SASResult&) const = default;
  static const json::Table<SASResult>& JsonTable();
};

struct AdminProof {
  std::string Verb;
  machineservice::Digest Nonce{};
  machineservice::Digest Digest{};
  std::string ExpiresAt;  // RFC 3339 with fractional seconds
  bool operator==(const AdminProof&) const = default;
  static const json::Table<AdminProof>& JsonTable();
};

struct MigrationReceipt {
  ID16 Ticket{};
  ID16 Installation{};
  std::array<Digest, 2> Digests{};
  bool SourceAcknowledged = false;
  bool operator==(const MigrationReceipt&) const = default;
  static const json::Table<MigrationReceipt>& JsonTable();
};

// The JSON form of the stream grant request: {"Local":[16],"Native":[16],"Enrollment":[32]}.
struct StreamGrantJSON {
  StreamGrantRequest grant;
  bool operator==(const StreamGrantJSON&) const = default;
  static const json::Table<StreamGrantJSON>& JsonTable();
};

struct PublicDetail {
  json::Value Updates;                   // UpdateRequest, omitted when empty
  uint64_t UpdateGeneration = 0;         // omitted when empty
  json::Value UpdateApproval;            // omitted when empty
  json::Value UpdateStatus;              // omitted when empty
  json::Value DeviceCommand;             // omitted when empty
  json::Value DeviceRevoke;              // DeviceRevokeTicket, omitted when empty
  json::Value DeviceResult;              // omitted when empty
  json::Value StreamDesktop;             // StreamDesktopSignal, omitted when empty
  json::Field<SASResult> StreamSAS;      // omitted when empty
  bool SharingResumed = false;           // omitted when empty
  Digest StreamEnrollment{};             // omitted when all zero
  json::Field<StreamGrantJSON> StreamGrant;  // omitted when empty
  uint64_t ReadinessDeadline = 0;        // omitted when empty
  uint64_t FirstProofDeadline = 0;       // omitted when empty
  uint64_t PairCount = 0;
  NoticeSummary Summary;
  uint64_t Connections = 0;
  json::Field<AdminProof> Admin;         // object or null
  json::Value Console;                   // ConsoleFacts
  json::Value PairAuthorization;         // object or null
  json::Value RetiredTicket;             // MigrationTicket or null
  json::Value Ticket;                    // MigrationTicket or null
  json::Field<MigrationReceipt> Receipt;  // object or null
  std::string ImportPipe;
  std::array<Digest, 2> Digests{};
  uint64_t NoticeTotal = 0;
  uint64_t NoticeSeen = 0;

  // Member by member, except that an absent sub-record and a null one are the same: an absent
  // one is written as null, so a detail read back equals the one that was written.
  bool operator==(const PublicDetail& other) const;
  static const json::Table<PublicDetail>& JsonTable();
};

// A link runtime report (operation 5) is refused when PairCount, Summary.Starts,
// Summary.Connections or Summary.Ends exceeds 128.
inline constexpr uint64_t kMaxReportedCount = 128;
bool RuntimeReportWithinBounds(const PublicDetail& report);

// The compact JSON text of a detail.
std::string EncodePublicDetail(const PublicDetail& detail);
// StrictJSON with the pipe body limit; any failure is ErrAuthorityRefused().
Result<PublicDetail> DecodePublicDetail(ByteView bytes);

}  // namespace kiv::host::machineservice
