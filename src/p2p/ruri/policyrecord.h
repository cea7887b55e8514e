// The durable access-policy record, "policy-state.v1" in the link state directory: the last
// accepted server-signed policy, the phase of a change to OFF, the host's signed acknowledgement
// of it and the counters that guard against rollback and replay; how it is read, written, and
// judged when read back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruzozarcontrolv1/contract.h"

namespace kiv::p2p::ruri {

inline constexpr std::string_view kPolicyStateFile = "policy-state.v1";
// A policy file is at most this long; one byte more is a corrupt file.
inline constexpr std::size_t kMaxPolicyRecordBytes = 1 << 20;

// "ruri: corrupt policy state": the file is not one record of the known members.
const Error& ErrCorruptPolicyState();
// "ruri: policy relaxation expired": the record's change to OFF can no longer be honoured.
const Error& ErrPolicyRelaxationExpired();

struct DurableOffCommit {
  int64_t V = 0;
  std::string ConnectorSigBase64;
  static const json::Table<DurableOffCommit>& JsonTable();
  bool operator==(const DurableOffCommit&) const = default;
};

struct DurableOffConfirmation {
  std::string ObservationRequestID;
  ruzozarcontrolv1::SignedHostPasswordObservation Observation;
  ruzozarcontrolv1::SignedHostControlResult Result;
  static const json::Table<DurableOffConfirmation>& JsonTable();
  bool operator==(const DurableOffConfirmation&) const = default;
};

struct DurablePolicyRecord {
  std::optional<DurableOffCommit> OffCommit;
  std::optional<DurableOffConfirmation> OffConfirmation;
  int64_t V = 0;
  std::string Phase;  // "required", "prepared-off", "effective-off", "confirming-off", "confirmed-off", "expired"
  SignedPolicyStateSnapshot Snapshot;
  std::optional<HostPolicyAck> PreparedAck;
  uint64_t HighWaterRevision = 0;
  uint64_t ObservationGeneration = 0;
  uint64_t RelaxationCeiling = 0;
  std::string UnattendedSecretToken;
  uint64_t RetiredPasswordGeneration = 0;
  // Null when empty, as written; null and an empty list read alike.
  std::optional<std::vector<std::string>> ExpiredTransactions;
  static const json::Table<DurablePolicyRecord>& JsonTable();
  bool operator==(const DurablePolicyRecord&) const = default;
};

// The record's file text: compact JSON, no line break at the end.
std::string EncodePolicyRecord(const DurablePolicyRecord& record);

// The record of a file's text: ErrCorruptPolicyState for anything but one record of the known
// members, or a text longer than kMaxPolicyRecordBytes.
Result<DurablePolicyRecord> DecodePolicyRecord(std::string_view text);

// Reads the record: the read error unchanged (not-found included), or ErrCorruptPolicyState for
// anything but one record of the known members (or more than kMaxPolicyRecordBytes).
Result<DurablePolicyRecord> readPolicyRecord(const std::string& path);

// Writes the record through a fresh ".ruzozar-policy-*" file in the target's folder, moved over
// the target by `replace`; on failure the temporary file is removed and the target unchanged.
using ReplaceFunc = std::function<Status(const std::string& from, const std::string& to)>;
Status writePolicyRecordReplacing(const std::string& path, const ReplaceFunc& replace,
                                  const DurablePolicyRecord& record);

// Removes the temporary files a write cut short left in the target's folder (a crash between
// the temporary's creation and its move): every ".ruzozar-policy-" name with its six-character
// suffix that is not a folder. Only the folder's one writer may call it, before it writes (the
// store does at open). A name that cannot be removed is left; nothing reads it.
void RemovePolicyRecordTemporaries(const std::string& path);

// Checks the service's signature on a snapshot.
class PolicySnapshotVerifier {
 public:
  virtual ~PolicySnapshotVerifier() = default;
  virtual Status VerifyPolicySnapshot(const SignedPolicyStateSnapshot& snapshot) = 0;
};

// Checks a record's confirmation of OFF.
class OffConfirmationVerifier {
 public:
  virtual ~OffConfirmationVerifier() = default;
  virtual bool validate(ByteView connector_public_key, const DurablePolicyRecord& record) = 0;
};

// Nothing for a valid record, ErrPolicyRelaxationExpired for a well-formed one whose OFF can no
// longer be honoured, ErrPolicyUnavailable for a malformed, foreign or unverifiable one.
Status validateDurablePolicyRecord(PolicySnapshotVerifier* verifier, pairing::UnattendedSecretProvider* secrets,
                                   ByteView connector_public_key, const DurablePolicyRecord& record,
                                   OffConfirmationVerifier* off_verifier = nullptr);

// Whether the record's acknowledgement belongs to its value and is signed by the connector key.
bool validPreparedAckForRecord(bool prepared, ByteView connector_public_key, const DurablePolicyRecord& record);

}  // namespace kiv::p2p::ruri
