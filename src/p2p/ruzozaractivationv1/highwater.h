// High-water marks: the host's memory of the newest record it accepted on one side ("local" or
// "server"), folded forward by observations so that a rolled-back file, a replayed or older
// observation, a record going backwards or jumping, two records under one revision or a foreign
// source retires or quarantines the mark. The server side's receipt observations and record
// edges are here too. Pure functions: marks go in and come out by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::ruzozaractivationv1 {

// The largest mark revision: the validity check and every change share this one bound, so a
// valid mark never changes into an invalid one (2^53 - 2).
inline constexpr std::uint64_t kMaxHighWaterRevision = 9007199254740990ULL;

// One mark; the order of the fields is the order of the checkpoint digest.
struct HighWater {
  std::string Side;
  std::string Source;
  std::string Status;
  std::string Digest;
  std::string Host;
  std::string KeyDigest;
  std::string Deployment;
  std::string Installation;
  std::string ServerDigest;
  std::uint64_t Revision = 0;
  std::uint64_t RecordRevision = 0;
  std::uint64_t ServerRevision = 0;
  std::uint64_t Fence = 0;
  std::uint64_t Writer = 0;
  std::uint64_t Accepted = 0;
  std::uint64_t Retired = 0;
  std::uint64_t Observed = 0;
  bool EverPending = false;
  bool EverActivated = false;
  bool operator==(const HighWater&) const = default;
};

// Pins a mark: its source, its checkpoint digest and its revision.
struct HighWaterAnchor {
  std::string Source;
  std::string Digest;
  std::uint64_t Revision = 0;
  bool operator==(const HighWaterAnchor&) const = default;
};

// One sighting of a record: Kind "available", "unavailable" or "untrusted".
struct Observation {
  std::string Kind;
  std::string Source;
  std::string Digest;
  std::uint64_t Generation = 0;
  std::uint64_t RecordRevision = 0;
  bool operator==(const Observation&) const = default;
};

// What an advance gives: the next mark (the given one on error), "CandidateCurrent" or
// "NotCurrent", and the error.
struct HighWaterAdvance {
  HighWater mark;
  std::string result;
  Status status;
};
// A quarantine: the next mark (the given one on error) and the error.
struct HighWaterChange {
  HighWater mark;
  Status status;
};
// A readback: "CurrentEvidence" or "RetiredEvidence" (empty when the marks or anchor fail).
struct HighWaterEvidence {
  std::string evidence;
  Status status;
};

// The unpadded base64url SHA-256 of the mark's compact JSON form.
std::string HighWaterCheckpointDigest(const HighWater& m);
// The fresh anchor of a mark.
HighWaterAnchor AnchorOf(const HighWater& m);
bool validHighWaterState(const HighWater& m);
HighWaterAdvance AdvanceHighWater(const Observation& o, const HighWater& m);
HighWaterChange QuarantineHighWater(const Observation& o, const HighWater& m);
Status ValidateHighWaterAgainstAnchor(const HighWaterAnchor& a, const HighWater& m);
// The mark unchanged when it is a fresh first mark of the record; an all-empty mark with the error.
HighWaterChange ProvisionHighWaterFromRecord(const Value& record, const HighWater& m, const HighWaterAnchor& a,
                                             const Observation& head);
HighWaterEvidence ValidateHighWaterReadback(const HighWaterAnchor& a, const HighWater& written,
                                            const HighWater& read, const Observation& head);

// ---- The server side ----------------------------------------------------------------------------

// The observation a verified receipt proves, and the server record it carries.
struct ReceiptObservation {
  Observation observation;
  Value record;
};
Result<ReceiptObservation> ReceiptServerObservation(const Value& receipt, const ReceiptSnapshot& s);

// The first server mark and its anchor (both empty on error).
struct ServerHighWater {
  HighWater mark;
  HighWaterAnchor anchor;
  std::string result;  // the advances' result; empty for a provisioning
  Status status;
};
ServerHighWater ProvisionHostServerHighWater(const Observation& o, const Value& record);
// Folds the receipt's observation and its record (next) into the mark that names previous.
ServerHighWater AdvanceHostServerHighWater(const HighWaterAnchor& a, const HighWater& m, const Value& previous,
                                           const Observation& o, const Value& next, const Value* ack_request);
// The same for the acknowledgment edge alone, without the acknowledgment request.
ServerHighWater AdvanceHostServerHighWaterRecordsOnly(const HighWaterAnchor& a, const HighWater& m,
                                                      const Value& previous, const Observation& o,
                                                      const Value& next);

}  // namespace kiv::p2p::ruzozaractivationv1
