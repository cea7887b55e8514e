// Two completion proofs resting on a readback check (a record must be the very record a
// high-water mark describes): that an archived request may be sent again, and that a verified
// receipt completes a transaction. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::ruzozaractivationv1 {

// What a bound request is checked against.
struct BoundRequestState {
  Value record;         // the local head record
  std::string exchange;  // the archived exchange as stored (its encoded form)
  HighWater highWater;   // the local mark
  HighWaterAnchor anchor;
  Observation head;  // the local head observation
};

struct BoundRequestCompletion {
  std::string request;  // a copy of the archived exchange's request bytes
  crypto::Sha256Digest requestDigest{};
  crypto::Sha256Digest localRecordDigest{};
  bool bound = false;
};

struct ReceiptCompletion {
  crypto::Sha256Digest receiptDigest{};
  crypto::Sha256Digest rawDigest{};
  crypto::Sha256Digest recordDigest{};
  crypto::Sha256Digest checkpointDigest{};  // SHA-256 of the mark's checkpoint digest text
  std::string operation;
  HighWaterAnchor anchor;
  bool valid = false;
};

// The record is the one the mark and its head observation describe, on the side ("local" or
// "server"): order READBACK_KIND, READBACK_CURRENT, READBACK_ASSOC or READBACK_DIGEST.
Status recordReadbackMatches(std::string_view side, const Value& record, const HighWater& mark,
                             const HighWaterAnchor& anchor, const Observation& head);

// The request bytes are exactly the archived open exchange's request and belong to the local
// head record in a state that admits its operation.
Result<BoundRequestCompletion> ValidateBoundRequestCompletion(std::string_view request,
                                                              const BoundRequestState& state);

// The receipt, its snapshot, its record, the server mark, its anchor and the head observation
// all describe one server record.
Result<ReceiptCompletion> ValidateReceiptCompletion(const Value& receipt, const ReceiptSnapshot& snapshot,
                                                    const Value& record, const HighWater& mark,
                                                    const HighWaterAnchor& anchor, const Observation& head);

}  // namespace kiv::p2p::ruzozaractivationv1
