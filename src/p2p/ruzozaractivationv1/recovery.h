// The two decisions that rest on a whole stored history, made after a fresh signed read of the
// service's record: how to resume an interrupted transaction, and whether the host may serve as
// activated. Both never fail: every unmet condition gives the refusing answer. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/ruzozaractivationv1/completion.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::ruzozaractivationv1 {

// What serving checks before it serves: the stored marks and histories and a fresh read.
struct ValidatedActivation {
  HighWater ServerHighWater;
  HighWater LocalHighWater;
  HighWaterAnchor ServerAnchor;
  HighWaterAnchor LocalAnchor;
  Observation ServerHead;
  Observation LocalHead;
  Value ReadReceipt;
  const ReceiptSnapshot* ReadSnapshot = nullptr;  // required
  std::vector<Value> ServerRecords;               // oldest first
  std::vector<Value> LocalRecords;                // oldest first
  const Value* AckRequest = nullptr;              // the archived ack request, when there is one
  std::uint64_t Now = 0;                          // Unix seconds
};

// "RetryBegin", "ContinueCommit", "PersistLocalActivatedThenAck", "RetryAck",
// "RevalidateStartup" or "RefuseProtectedRepair".
std::string_view ClassifyRecoveryFromHistory(std::span<const Value> local, std::span<const Value> server,
                                             const Value* ack_request, const ReceiptCompletion& read,
                                             const HighWaterAnchor& expected_anchor);

// "ActivatedConsistent", "FencedPending", "NeverProvisioned" or "UnknownRefuse".
std::string_view ProjectValidatedActivation(const ValidatedActivation& v);

// The longest suffix whose records all carry the last one's transactionId.
std::vector<Value> currentTransactionSegment(std::span<const Value> records);

}  // namespace kiv::p2p::ruzozaractivationv1
