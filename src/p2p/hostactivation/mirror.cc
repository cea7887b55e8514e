// Folding the record of a verified receipt into the server mirror.
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_internal.h"

namespace kiv::p2p::hostactivation {

namespace {

bool IsActivatedWithoutAck(const av::Value& r) {
  const json::Value* ack = r.Signed("hostAckDigestBase64");
  return serverStateOf(r) == "activated" && (ack == nullptr || ack->is_null());
}

std::optional<std::string> AckOf(const av::Value& r) {
  const json::Value* ack = r.Signed("hostAckDigestBase64");
  if (ack == nullptr || !ack->if_string()) return std::nullopt;
  return *ack->if_string();
}

Error Observation(std::string_view name, const Error& cause) { return Error::Wrap(std::string(name) + ": ", cause); }

}  // namespace

Result<Store::ObservedReceipt> Store::ObserveServerReceipt(const av::Value& receipt, const av::ReceiptSnapshot& evidence) {
  auto observed = av::ReceiptServerObservation(receipt, evidence);
  if (!observed) return Fail(observed.error());
  const av::Observation& o = observed->observation;
  const av::Value& incoming = observed->record;
  ObservedReceipt out;
  Status s = writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (st == nullptr) return Fail(ErrActivationStateConflict());
    av::ServerHighWater advanced;
    av::Value keep = incoming;
    bool ack_unverifiable = false;
    std::optional<Error> observation;
    if (st->server) {
      const ServerCheckpoint& stored = *st->server;
      if (stored.HighWater.Status == "quarantined") {
        out.checkpoint = stored;
        out.observation = Observation("server-observation-regressed", ErrServerMirrorQuarantined());
        return BuildResult::Unchanged();
      }
      const bool ack_step = IsActivatedWithoutAck(stored.Record) && serverStateOf(incoming) == "activated" &&
                            AckOf(incoming).has_value() &&
                            av::mustNumFromValue(incoming, "revision") == av::mustNumFromValue(stored.Record, "revision") + 1;
      std::optional<av::Value> ack_request;
      if (ack_step && st->exchange &&
          st->recordViews.back().TransactionId == std::optional<std::string>(st->exchangeView->TransactionId)) {
        auto request = av::DecodeEntry("message", st->exchangeView->Request);
        auto digest = request ? av::RequestDigest(*request) : Result<crypto::Sha256Digest>(Fail(request.error()));
        if (digest && av::B64(*digest) == *AckOf(incoming)) ack_request = std::move(*request);
      }
      const bool records_only = ack_step && !ack_request;
      if (records_only) {
        advanced = av::AdvanceHostServerHighWaterRecordsOnly(stored.Anchor, stored.HighWater, stored.Record, o, incoming);
        if (advanced.status && advanced.result == "CandidateCurrent") {
          if (st->recordViews.back().State == "never") {
            av::HighWaterChange q = av::QuarantineHighWater(o, stored.HighWater);
            advanced.mark = q.mark;
            advanced.anchor = av::HighWaterAnchor{q.mark.Source, av::HighWaterCheckpointDigest(q.mark), q.mark.Revision};
            advanced.result = "NotCurrent";
            advanced.status = q.status;
          } else {
            ack_unverifiable = true;
            observation = Observation("server-ack-unverifiable", ErrRepairLatched());
          }
        }
      } else {
        advanced = av::AdvanceHostServerHighWater(stored.Anchor, stored.HighWater, stored.Record, o, incoming,
                                                  ack_request ? &*ack_request : nullptr);
      }
      if (!advanced.status) return Fail(advanced.status.error());
      if (advanced.result != "CandidateCurrent") {
        keep = stored.Record;
        observation = Observation(records_only ? "server-ack-unverifiable" : "server-observation-regressed",
                                  ErrServerMirrorQuarantined());
      }
      out.checkpoint = serverCheckpoint(advanced.mark, advanced.anchor, keep);
      out.observation = observation;
      if (advanced.mark == stored.HighWater && advanced.anchor == stored.Anchor &&
          keep.Encode() == stored.Record.Encode()) {
        return BuildResult::Unchanged();
      }
    } else {
      advanced = av::ProvisionHostServerHighWater(o, incoming);
      if (!advanced.status) return Fail(advanced.status.error());
      out.checkpoint = serverCheckpoint(advanced.mark, advanced.anchor, keep);
    }
    stateObject doc = st->object;
    doc.Server = persistedServerMirror{std::nullopt, advanced.mark, advanced.anchor, StoredText(keep.Encode())};
    if (advanced.mark.Status == "quarantined") {
      doc.Server->QuarantineCause = "server-contradiction";
      doc.Repair.reset();
    } else if (ack_unverifiable && !doc.Repair) {
      const localRecordView& head = st->recordViews.back();
      auto digest = localDigestText(st->records.back());
      if (!digest || !head.TransactionId) return Fail(ErrActivationStateConflict());
      doc.Repair = persistedRepairLatch{"ack-unverifiable", *head.TransactionId, *digest};
    }
    auto bytes = encodeState(doc);
    if (!bytes) return Fail(bytes.error());
    if (auto v = validate(*bytes); !v) return Fail(v.error());
    return BuildResult{std::move(*bytes)};
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace kiv::p2p::hostactivation
