#include "p2p/ruzozaractivationv1/completion.h"

#include <string>

#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

tl::unexpected<Error> Order(std::string_view code) { return Refuse(kStageOrder, code); }

}  // namespace

Status recordReadbackMatches(std::string_view side, const Value& record, const HighWater& mark,
                             const HighWaterAnchor& anchor, const Observation& head) {
  if ((side != "local" && side != "server") || record.Kind() != std::string(side) + "-record-v1") {
    return Order("READBACK_KIND");
  }
  if (!ValidateHighWaterReadback(anchor, mark, mark, head).status) return Order("READBACK_CURRENT");
  const json::Object* r = record.Fields();
  if (r == nullptr || mark.Side != side || NumOf(*r, "revision") != mark.RecordRevision ||
      TextOf(*r, "hostId") != mark.Host || TextOf(*r, "connectorKeyDigestBase64") != mark.KeyDigest ||
      TextOf(*r, "deploymentId") != mark.Deployment) {
    return Order("READBACK_ASSOC");
  }
  Result<crypto::Sha256Digest> digest;
  if (side == "server") {
    digest = ServerRecordDigest(record);
  } else {
    if (TextOf(*r, "state") == "never" || TextOf(*r, "installationId") != mark.Installation) {
      return Order("READBACK_ASSOC");
    }
    digest = LocalRecordDigest(record);
  }
  if (!digest) return Order("READBACK_DIGEST");
  const std::string text = B64(*digest);
  if (text != mark.Digest || text != head.Digest) return Order("READBACK_DIGEST");
  return {};
}

Result<BoundRequestCompletion> ValidateBoundRequestCompletion(std::string_view request,
                                                              const BoundRequestState& state) {
  auto value = DecodeEntry("message", request);
  if (!value || value->Kind() != kKindRequest || value->Encode() != request) return Order("REQ_BYTES");
  auto q = signedValueMap(*value, kKindRequest);
  if (!q) return Order("REQ_BYTES");
  const json::Object& req = **q;
  const std::string_view operation = TextOf(req, "operation");
  if (operation != "begin" && operation != "commit" && operation != "ack" && operation != "supersede") {
    return Order("REQ_BYTES");
  }
  if (!recordReadbackMatches("local", state.record, state.highWater, state.anchor, state.head)) {
    return Order("LOCAL_READBACK");
  }
  auto exchange = DecodeLocalExchangeProfiled(state.exchange);
  if (!exchange || exchange->Encode() != state.exchange) return Order("ARCHIVE");
  const json::Object& ex = *exchange->Fields();
  if (!Absent(ex, "receipt") || !SameMember(ex, req, "transactionId") || !SameMember(ex, req, "operation")) {
    return Order("ARCHIVE");
  }
  auto spans = exchangeChildSpans(state.exchange);
  if (!spans || !spans->request || *spans->request != request) return Order("ARCHIVE_EXACT");
  const json::Object& head = *state.record.Fields();
  auto head_digest = LocalRecordDigest(state.record);
  if (!SameMembers(head, req, {"hostId", "transactionId", "associationGeneration", "policyRevision",
                        "policyStateDigestBase64"}) ||
      !head_digest || TextOf(req, "localRecordDigestBase64") != B64(*head_digest)) {
    return Order("REQ_ASSOC");
  }
  const std::string_view state_word = TextOf(head, "state");
  const bool admitted = (state_word == "pending" && (operation == "begin" || operation == "supersede" ||
                                                     operation == "commit")) ||
                        (state_word == "activated" && operation == "ack");
  if (!admitted) return Order("OP_AT_HEAD");
  auto request_digest = RequestDigest(*value);
  if (!request_digest) return Order("REQ_BYTES");
  return BoundRequestCompletion{std::string(*spans->request), *request_digest, *head_digest, true};
}

Result<ReceiptCompletion> ValidateReceiptCompletion(const Value& receipt, const ReceiptSnapshot& snapshot,
                                                    const Value& record, const HighWater& mark,
                                                    const HighWaterAnchor& anchor, const Observation& head) {
  if (receipt.Kind() != kKindReceipt || record.Kind() != kKindServerRecord) return Order("COMPLETION_KIND");
  if (HighWaterEvidence e = ValidateHighWaterReadback(anchor, mark, mark, head); !e.status) {
    return Fail(e.status.error());
  }
  auto observed = ReceiptServerObservation(receipt, snapshot);
  if (!observed || !(observed->observation == head)) return Order("COMPLETION_OBSERVATION");
  auto map = signedValueMap(receipt, kKindReceipt);
  auto bytes = ReceiptBytes(receipt);
  if (!map || !bytes) return Order("COMPLETION_RECEIPT");
  const json::Object& m = **map;
  const crypto::Sha256Digest receipt_digest = crypto::Sha256(*bytes);
  const crypto::Sha256Digest raw_digest = crypto::Sha256(AsBytes(receipt.Encode()));
  if (Find(m, "record") == nullptr || B64(receipt_digest) != snapshot.digest ||
      B64(raw_digest) != snapshot.rawDigest || TextOf(m, "recordDigestBase64") != snapshot.recordDigest) {
    return Order("COMPLETION_RECEIPT");
  }
  auto record_digest = ServerRecordDigest(record);
  if (!record_digest) return Order("COMPLETION_READBACK");
  const std::string text = B64(*record_digest);
  if (text != TextOf(m, "recordDigestBase64") || text != head.Digest || text != mark.Digest ||
      mustNumFromValue(record, "revision") != mark.RecordRevision) {
    return Order("COMPLETION_READBACK");
  }
  return ReceiptCompletion{receipt_digest,
                           raw_digest,
                           *record_digest,
                           crypto::Sha256(AsBytes(HighWaterCheckpointDigest(mark))),
                           snapshot.operation,
                           anchor,
                           true};
}

}  // namespace kiv::p2p::ruzozaractivationv1
