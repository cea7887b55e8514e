// The repair latch, the quarantine of the server mirror and the repair confirmation token.
#include <cstring>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_internal.h"
#include "p2p/ruzozaractivationv1/transitions.h"

namespace kiv::p2p::hostactivation {

namespace {

bool validRepairCause(std::string_view c) {
  return c == "policy-changed" || c == "lineage-mismatch" || c == "ack-unverifiable";
}
bool validQuarantineCause(std::string_view c) { return c == "server-contradiction" || c == "foreign-transaction"; }

Result<BuildResult> Encode(const stateObject& doc) {
  auto bytes = encodeState(doc);
  if (!bytes) return Fail(bytes.error());
  return BuildResult{std::move(*bytes)};
}

void Field(Bytes& out, std::string_view text) {
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(std::byte((n >> (8 * i)) & 0xff));
  const ByteView b = AsBytes(text);
  out.insert(out.end(), b.begin(), b.end());
}

Result<crypto::Sha256Digest> repairConfirmToken(const validatedState* st, std::string_view cause,
                                                std::uint64_t association_generation, std::uint64_t policy_revision,
                                                std::string_view policy_state_digest) {
  if (st == nullptr || !st->server || st->server->HighWater.Status != "current" || !validRepairCause(cause) ||
      association_generation == 0 || association_generation > av::kMaxSafeInteger || policy_revision == 0 ||
      policy_revision > av::kMaxSafeInteger || !rawBase64Length(policy_state_digest, 32) ||
      st->recordViews.back().State == "never") {
    return Fail(ErrActivationStateConflict());
  }
  if (st->object.Repair && st->object.Repair->Cause != cause) return Fail(ErrRepairEvidenceChanged());
  auto head_digest = localDigestText(st->records.back());
  if (!head_digest) return Fail(ErrActivationStateConflict());
  std::string request_digest;
  if (st->exchange) {
    auto details = requestDetails(*st->exchangeView);
    if (!details) return Fail(ErrActivationStateConflict());
    request_digest = details->digest;
  }
  Bytes input(AsBytes(kRepairConfirmLabel).begin(), AsBytes(kRepairConfirmLabel).end());
  Field(input, cause);
  Field(input, *head_digest);
  Field(input, request_digest);
  Field(input, st->server->HighWater.Digest);
  Field(input, std::to_string(association_generation));
  Field(input, std::to_string(policy_revision));
  Field(input, policy_state_digest);
  return crypto::Sha256(input);
}

}  // namespace

Status Store::LatchRepair(std::string_view cause) {
  if (!validRepairCause(cause)) return Fail(ErrActivationStateConflict());
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (st == nullptr || !st->server) return Fail(ErrActivationStateConflict());
    if (st->server->HighWater.Status != "current") return Fail(ErrServerMirrorQuarantined());
    const localRecordView& head = st->recordViews.back();
    if (head.State == "never" || !head.TransactionId) return Fail(ErrActivationStateConflict());
    if (st->object.Repair) return BuildResult::Unchanged();
    auto digest = localDigestText(st->records.back());
    if (!digest) return Fail(digest.error());
    stateObject doc = st->object;
    doc.Repair = persistedRepairLatch{std::string(cause), *head.TransactionId, *digest};
    return Encode(doc);
  });
}

Status Store::QuarantineServer(std::string_view cause) {
  if (!validQuarantineCause(cause)) return Fail(ErrActivationStateConflict());
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (st == nullptr || !st->server) return Fail(ErrActivationStateConflict());
    if (st->server->HighWater.Status == "quarantined") return BuildResult::Unchanged();
    av::HighWaterChange q = av::QuarantineHighWater(st->server->Head, st->server->HighWater);
    if (!q.status) return Fail(q.status.error());
    stateObject doc = st->object;
    doc.Server->HighWater = q.mark;
    doc.Server->Anchor = av::HighWaterAnchor{q.mark.Source, av::HighWaterCheckpointDigest(q.mark), q.mark.Revision};
    doc.Server->Record = StoredText(st->server->Record.Encode());
    doc.Server->QuarantineCause = std::string(cause);
    doc.Repair.reset();
    return Encode(doc);
  });
}

Result<crypto::Sha256Digest> Store::RepairConfirmToken(std::string_view cause, std::uint64_t association_generation,
                                                      std::uint64_t policy_revision,
                                                      std::string_view policy_state_digest) {
  std::optional<Result<crypto::Sha256Digest>> token;
  Status s = writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    token = repairConfirmToken(st, cause, association_generation, policy_revision, policy_state_digest);
    return BuildResult::Unchanged();
  });
  if (!s) return Fail(s.error());
  return std::move(*token);
}

Status Store::BeginRepair(const av::Value& head, const av::Value& next, const av::Value& exchange,
                          std::uint64_t association_generation, std::uint64_t policy_revision,
                          std::string_view policy_state_digest, const crypto::Sha256Digest& token) {
  const std::string h_text = head.Encode(), n_text = next.Encode(), x_text = exchange.Encode();
  auto h = decodeLocalRecordCanonical(h_text);
  auto n = decodeLocalRecordCanonical(n_text);
  auto x = decodeExchangeCanonical(x_text);
  if (!h || !n || !x || !receiptIsNull(x->view)) return Fail(ErrActivationStateConflict());
  auto details = requestDetails(x->view);
  if (!details) return Fail(ErrActivationStateConflict());
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (st == nullptr || !st->server) return Fail(ErrActivationStateConflict());
    if (st->server->HighWater.Status != "current") return Fail(ErrServerMirrorQuarantined());
    if (!st->object.Repair) return Fail(ErrRepairEvidenceChanged());
    auto expected = repairConfirmToken(st, st->object.Repair->Cause, association_generation, policy_revision,
                                       policy_state_digest);
    if (!expected || std::memcmp(expected->data(), token.data(), token.size()) != 0) {
      return Fail(ErrRepairEvidenceChanged());
    }
    const ServerCheckpoint& mirror = *st->server;
    const localRecordView& nv = n->view;
    const requestWrapperView& request = details->view;
    const std::string operation = serverStateOf(mirror.Record) == "never" ? "begin" : "supersede";
    bool reused = false;
    for (const localRecordView& v : st->recordViews) reused = reused || v.TransactionId == nv.TransactionId;
    const bool ok = st->records.back().Encode() == h_text && st->recordViews.back().TransactionId &&
                    av::ValidateLocalSupersede(st->records.back(), n->record, mirror.Record) &&
                    nv.AssociationGeneration == association_generation && nv.PolicyRevision == policy_revision &&
                    nv.PolicyStateDigestBase64 == std::optional<std::string>(policy_state_digest) && nv.TransactionId &&
                    x->view.Operation == operation && x->view.TransactionId == *nv.TransactionId &&
                    request.ExpectedRevision == mirror.HighWater.RecordRevision &&
                    request.ExpectedRecordDigestBase64 == mirror.HighWater.Digest &&
                    validateBeginRequestBinding(n->record, host_id_, x->view, nv) && !reused &&
                    !(st->exchange && st->exchangeView->TransactionId == *nv.TransactionId);
    if (!ok) return Fail(ErrActivationStateConflict());
    auto appended = AppendRecord(*st, n->record, nv, false);
    if (!appended) return Fail(appended.error());
    stateObject doc = st->object;
    doc.History = std::move(appended->history);
    doc.HighWater = std::move(appended->mark);
    doc.Anchor = std::move(appended->anchor);
    doc.Exchange = StoredText(x_text);
    doc.OriginalRequestDigest = details->digest;
    doc.Repair.reset();
    auto bytes = encodeState(doc);
    if (!bytes) return Fail(bytes.error());
    if (auto v = validate(*bytes); !v) return Fail(v.error());
    return BuildResult{std::move(*bytes)};
  });
}

}  // namespace kiv::p2p::hostactivation
