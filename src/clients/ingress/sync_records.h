// The sync landing family: the six commands through which the sign-in window reads and steers
// library sync, their records and JSON forms, and every rule applied to them. All of it is pure:
// each refusal is the one error "signed sync landing unavailable" unless a rule names another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/uiprocessor/signin.h"

namespace kiv::clients::ingress {

using uiprocessor::ErrSignedSyncLandingUnavailable;  // "signed sync landing unavailable"
using uiprocessor::SyncV3Status;

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::uint64_t kMaxSyncCount = 2147483647ULL;          // 2^31 - 1
inline constexpr std::size_t kMaxSyncCommandBytes = 16384;
inline constexpr std::size_t kMaxSyncReplyBytes = 32768;

// One row of the command table.
struct SyncV3CommandRow {
  std::string_view Command;
  std::string_view Operation;
  std::uint32_t MethodID;
  std::string_view MethodName;
};
const std::vector<SyncV3CommandRow>& SyncV3CommandTable();
std::optional<SyncV3CommandRow> SyncV3CommandFor(std::string_view command);

// Value rules.
bool validSyncV3Text(std::string_view text, std::size_t n);
bool validSyncV3Label(std::string_view text);
using uiprocessor::FormatSyncV3Timestamp;
using uiprocessor::ParseSyncV3Timestamp;
using uiprocessor::validSyncV3Timestamp;
bool canonicalSyncV3ID(std::string_view text);
bool ValidSyncV3Digest(std::string_view text);
using uiprocessor::ValidSyncV3FailureCode;
bool syncV3AuthoritySafe(const json::Value& value);

struct SyncV3CloneCounts {
  std::uint64_t Profile = 0, Folder = 0, Tag = 0, Favorite = 0, Template = 0, Broker = 0, CredentialMetadata = 0,
                ProviderFolderOverlay = 0;
};
struct SyncV3CloneRoot {
  std::string Kind;
  std::string ID;
};
struct SyncV3CloneSelection {
  std::string Mode;
  std::vector<SyncV3CloneRoot> Roots;
};
struct SyncV3PendingSummary {
  std::string ID, RecordType, Operation, UpdatedAt;
};
struct SyncV3MappingTarget {
  std::string ID, Label;
};
struct SyncV3ConflictSummary {
  std::string review_kind;
  std::vector<SyncV3MappingTarget> mapping_targets;
  std::string ID, Kind, CreatedAt;
  std::optional<std::string> RecordType;
  std::optional<std::string> DisplayName;
  std::vector<std::string> AllowedActions;
};
struct SyncV3Page {
  std::string Kind;
  std::vector<SyncV3PendingSummary> Pending;
  std::vector<SyncV3ConflictSummary> Conflicts;
  std::optional<std::string> NextCursor;
  std::uint64_t Count = 0;
  std::uint64_t SnapshotGeneration = 0;
};
struct SyncV3PreparedIntent {
  std::string IntentID, Action, ExpiresAt, Summary, SelectionMode;
  std::uint64_t RootCount = 0;
  std::optional<SyncV3CloneCounts> ClosureCounts;
  std::string ClosureDigest;
  std::uint64_t SourceGeneration = 0, DestinationGeneration = 0;
  std::string SourceLabel, DestinationLabel;
  std::uint64_t ReusedTagCount = 0;
  std::vector<SyncV3CloneRoot> FirstRoots;
  std::optional<std::string> NextCursor;
};
struct SyncV3SettleOutcome {
  std::string Action;
  bool Cancelled = false;
  std::uint64_t DestinationGeneration = 0;
  std::optional<SyncV3CloneCounts> CreatedCounts;
  std::uint64_t ReusedTagCount = 0;
};
struct SyncV3DeletionStatus {
  std::string State, job_id, completed_at;
  bool Complete() const;
};
struct SyncV3LocalSecretOutcome {
  bool prompted = false;
  bool linked = false;
};

// Decoded requests handed to the sync owner.
struct SyncV3PageRequest {
  std::string Kind;
  std::string Cursor;
  std::uint64_t SnapshotGeneration = 0;
};
struct SyncV3PrepareRequest {
  std::string Action;
  std::vector<std::string> SelectionIDs;
  std::optional<SyncV3CloneSelection> Selection;
};
struct SyncV3SettleRequest {
  std::string IntentID, Action, Decision;
};

// The command envelope, its request members held as raw values.
struct syncV3Command {
  std::uint64_t V = 0;
  std::string MessageType, OpID, Command;
  json::Object Request;
};

Status ValidateSyncV3LandingCommand(std::string_view bytes, std::string_view operation);
Status ValidateSyncV3LandingReply(std::string_view bytes, std::string_view operation);

// Strict decoding of the envelope: exactly one value, no duplicate or undeclared member.
Result<syncV3Command> DecodeSyncV3Command(std::string_view bytes);
Status rejectSyncV3DuplicateJSON(std::string_view bytes);

Result<SyncV3PageRequest> decodeSyncV3PageRequest(const json::Object& request);
Result<SyncV3PrepareRequest> decodeSyncV3PrepareRequest(const json::Object& request);

using uiprocessor::validateSyncV3Status;
Status validateSyncV3Page(const SyncV3Page& page);
Status validateSyncV3SettleOutcome(const SyncV3SettleOutcome& outcome);
Status validateSyncV3Deletion(const SyncV3DeletionStatus& status);
// The parsed expiry and the verdict; a zero `now` means no time check.
struct SyncV3PreparedVerdict {
  Time expires;
  bool ok = false;
};
SyncV3PreparedVerdict validateSyncV3Prepared(std::string_view expected_action, Time now,
                                             const SyncV3PreparedIntent& intent);

// Strict decoders of the result records (refusing any member the record does not declare).
Result<SyncV3Status> DecodeSyncV3Status(const json::Value& value);
Result<SyncV3Page> DecodeSyncV3Page(const json::Value& value);
Result<SyncV3PreparedIntent> DecodeSyncV3PreparedIntent(const json::Value& value);
Result<SyncV3SettleOutcome> DecodeSyncV3SettleOutcome(const json::Value& value);
Result<SyncV3DeletionStatus> DecodeSyncV3DeletionStatus(const json::Value& value);

// The written forms.
json::Value MarshalJSON(const SyncV3Status& status);
json::Value MarshalJSON(const SyncV3Page& page);
json::Value MarshalJSON(const SyncV3CloneCounts& counts);
json::Value MarshalJSON(const SyncV3PreparedIntent& intent);
json::Value MarshalJSON(const SyncV3SettleOutcome& outcome);
json::Value MarshalJSON(const SyncV3DeletionStatus& status);

}  // namespace kiv::clients::ingress
