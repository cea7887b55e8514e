// The placement mutation ledger: placement ids, the mutation queue and its promotion, effect
// starts, the end of a mutation, withdrawals, acks, and the tests of effects in flight.
#include <array>
#include <vector>

#include "base/crypto/crypto.h"
#include "clients/workspace/placement.h"

namespace kiv::clients::workspace {

namespace {

struct ChangeEnder {
  currentstate::Change change;
  ~ChangeEnder() { change.End(); }
};

// A settled stage has ended unless it started and did not succeed: a failed preparation ends once
// its prepared rows were cancelled (its cleanup); a mapping or reveal that failed ends with its
// settlement, as it leaves nothing native to undo. A stage whose outcome is unknown has not ended.
bool StageEnded(const workspaceExecutionStage& s) {
  if (!s.settled) return false;
  if (!s.started || s.cleanupComplete || s.state == 2 || s.state == 5) return true;
  return s.state == 3 && s.err && (s.kind == kStageMapping || s.kind == kStageReveal);
}

// Every batch effect and native stage of the execution has ended, whatever its outcome.
bool EffectsEnded(const workspaceLayoutExecution& e) {
  for (const auto& [id, b] : e.batchEffects) {
    if (!b.settled) return false;
  }
  for (const auto& [id, s] : e.stages) {
    if (!StageEnded(s)) return false;
  }
  return true;
}

bool TurnsEnded(const workspaceLayoutExecution& e) {
  for (const auto& [id, t] : e.turns) {
    if (!t || !t->done || !t->done->Fired()) return false;
  }
  return true;
}

}  // namespace

Result<std::string> newPlacementID(std::string_view prefix, const std::function<Status(std::span<std::byte>)>& random) {
  std::array<std::byte, 16> bytes{};
  if (random) {
    if (Status s = random(bytes); !s) return Fail(ErrWorkspaceMutationNotAdmitted());
  } else {
    crypto::RandomFill(bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  id += '-';
  for (std::byte b : bytes) {
    auto v = static_cast<unsigned>(b);
    id += kHex[v >> 4];
    id += kHex[v & 0xf];
  }
  return id;
}

namespace {

std::shared_ptr<placementMutation> QueueLocked(placementRecord* record, const std::shared_ptr<placementMutation>& m) {
  if (record->activeMutation || !record->pendingMutations.empty() || record->reservation || record->withdrawal) {
    if (record->pendingMutations.size() >= kMaxPendingMutations) {
      m->finished = true;
      return nullptr;
    }
    record->pendingMutations.push_back(m);
    record->blocked = true;
    AdvanceVersionLocked(*record);
    return nullptr;
  }
  record->activeMutation = m;
  record->blocked = true;
  AdvanceVersionLocked(*record);
  return m;
}

}  // namespace

std::shared_ptr<placementMutation> queueNativeCanvasMutationLocked(const std::shared_ptr<placementRecord>& record,
                                                                   const std::shared_ptr<placementMutation>& m) {
  if (!record || record->exhausted || !m || m->origin != kOriginNativeCanvas || !m->nativeTurn || m->id.empty() || m->finished) return nullptr;
  if (m->nativeTurn->document != record->document || !m->nativeTurn->has_registration || record->gateVersion > kCounterLimit) return nullptr;
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  m->record = record;
  m->gateVersion = record->gateVersion;
  if (m->nativeTurn->mutation && m->nativeTurn->mutation != m.get()) return nullptr;
  m->nativeTurn->mutation = m.get();
  return QueueLocked(record.get(), m);
}

std::shared_ptr<placementMutation> QueuePageCommandMutationLocked(const std::shared_ptr<placementRecord>& record,
                                                                  const std::shared_ptr<placementMutation>& m) {
  if (!record || record->exhausted || !m || m->origin != kOriginPageCommand || !m->continuation || m->finished) return nullptr;
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  m->record = record;
  m->gateVersion = record->gateVersion;
  return QueueLocked(record.get(), m);
}

std::shared_ptr<placementMutation> promoteMutationLocked(placementRecord* record) {
  if (!record || record->activeMutation || record->reservation || record->withdrawal || record->pendingMutations.empty()) return nullptr;
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  while (!record->pendingMutations.empty()) {
    std::shared_ptr<placementMutation> m = std::move(record->pendingMutations.front());
    record->pendingMutations.erase(record->pendingMutations.begin());
    if (!m) continue;
    if (!m->finished && m->gateVersion == record->gateVersion) {
      record->activeMutation = m;
      record->blocked = true;
      return m;
    }
    m->finished = true;
  }
  return nullptr;
}

bool claimEffectStartLocked(placementMutation* m, uint64_t operation) {
  if (!m || operation == 0 || m->finished) return false;
  std::shared_ptr<placementRecord> record = m->record.lock();
  ChangeEnder ender{currentstate::BeginChange(record ? record->currentness : nullptr)};
  if (!m->effectStarts.insert(operation).second) return false;
  m->started = true;
  return true;
}

std::shared_ptr<placementMutation> CompleteStoppedExecutionLocked(placementRecord* record, workspaceLayoutExecution* e, bool* completed) {
  if (completed) *completed = false;
  if (!record || !e || !e->cancelled || !e->producerFinished || !EffectsEnded(*e) || !TurnsEnded(*e)) return nullptr;
  if (!e->completed) {
    ChangeEnder ender{currentstate::BeginChange(record->currentness)};
    std::optional<Error> err = e->resultErr;
    if (!err && !e->resourceErrors.empty()) {
      std::vector<Error> errors;
      for (const auto& [id, x] : e->resourceErrors) errors.push_back(x);
      err = errors.size() == 1 ? errors.front() : Error::Join(std::move(errors));
    }
    if (!e->stagesSettled) {
      e->stagesSettled = true;
      e->stageResultState = 3;
      e->stageResultErr = err;
    }
    if (e->producerResultState == 0 || (e->producerResultState == 2 && !e->resourceErrors.empty())) {
      e->producerResultState = 3;
      e->producerResultErr = err;
    }
    e->effectsJoined = true;
    e->completed = true;
    e->resultState = e->resourceErrors.empty() && e->resultState == 2 ? 2 : 3;
    if (!e->resultErr) e->resultErr = err;
    e->stageDoneClosed = true;
    e->doneClosed = true;
  }
  if (completed) *completed = true;
  placementMutation* m = record->activeMutation.get();
  if (!m || m->execution.get() != e || !m->rpcExited || m->finished) return nullptr;
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  m->finished = true;
  record->activeMutation.reset();
  AdvanceVersionLocked(*record);
  RecomputeBlockedLocked(*record);
  return promoteMutationLocked(record);
}

std::shared_ptr<placementMutation> finishMutationLocked(placementRecord* record, placementMutation* m) {
  if (!record || !m || m->finished) return nullptr;
  if (workspaceLayoutExecution* e = m->execution.get()) {
    if (e->cancelled && !e->completed) {
      // The command has returned, so has its producer: a stopped execution completes now if its
      // turns and effects have ended.
      e->producerFinished = true;
      CompleteStoppedExecutionLocked(record, e, nullptr);
    }
    if (!workspaceExecutionHasNoOutstandingEffects(e)) {
      m->rpcExited = true;
      return nullptr;
    }
  }
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  m->finished = true;
  if (record->activeMutation.get() == m) {
    record->activeMutation.reset();
  } else {
    // A queued mutation finished before it became active (a native turn that ended waiting)
    // leaves the queue now: left there behind an outstanding offer it would stay the first
    // pending one, for which alone a withdrawal is prepared, and hold a place of the queue.
    std::erase_if(record->pendingMutations, [m](const std::shared_ptr<placementMutation>& p) { return p.get() == m; });
  }
  AdvanceVersionLocked(*record);
  RecomputeBlockedLocked(*record);
  return promoteMutationLocked(record);
}

bool installWithdrawalLocked(placementRecord* record, const v3::Withdrawal& w) {
  if (!record || record->withdrawal || !record->reservation || w.WithdrawalID.empty() || w.LaneSequence == 0 || w.LaneSequence > kCounterLimit ||
      w.LaneSequence != record->laneSequence + 1 || w.CoveredOfferWatermark < record->reservation->offer.LaneSequence ||
      w.CoveredOfferWatermark > kCounterLimit) {
    return false;
  }
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  record->laneSequence = w.LaneSequence;
  record->withdrawal = withdrawalPending{w, false};
  record->blocked = true;
  AdvanceVersionLocked(*record);
  return true;
}

std::optional<v3::Withdrawal> prepareMutationWithdrawalLocked(placementRecord* record, const std::string& document_id, uint64_t context_generation,
                                                              const std::string& withdrawal_id) {
  if (!record || !record->reservation || record->laneSequence >= kCounterLimit) return std::nullopt;
  if (record->withdrawal) {
    if (record->withdrawal->attempted) return std::nullopt;
    record->withdrawal->attempted = true;
    return record->withdrawal->value;
  }
  if (withdrawal_id.empty()) return std::nullopt;
  v3::Withdrawal w{withdrawal_id, document_id, context_generation, record->laneSequence + 1, record->reservation->offer.LaneSequence, "mutation"};
  if (!installWithdrawalLocked(record, w)) return std::nullopt;
  record->withdrawal->attempted = true;
  return record->withdrawal->value;
}

namespace {

bool SameAck(const v3::Ack& a, const v3::Ack& b) {
  return a.ProofID == b.ProofID && a.ProtectionCycle == b.ProtectionCycle && a.OwnerEpoch == b.OwnerEpoch && a.GeometryEpoch == b.GeometryEpoch &&
         a.ChromeRevision == b.ChromeRevision && a.Expected == b.Expected && a.ScreenCommitID == b.ScreenCommitID && a.Kind == b.Kind &&
         a.OfferID == b.OfferID && a.WithdrawalID == b.WithdrawalID && a.AppliedSequence == b.AppliedSequence && a.RendererIntent == b.RendererIntent &&
         a.Outcome == b.Outcome;
}

}  // namespace

bool SameWorkspaceAck(const v3::Ack& a, const v3::Ack& b) { return SameAck(a, b); }

bool applyAckLocked(placementRecord* record, const v3::Ack& ack) {
  if (!record || ack.AppliedSequence == 0 || ack.AppliedSequence > kCounterLimit) return false;
  if (record->hasLastAck && SameAck(ack, record->lastAck)) return true;
  ChangeEnder ender{currentstate::BeginChange(record->currentness)};
  if (ack.Kind == "offer") {
    if (!record->reservation || record->withdrawal || ack.OfferID.empty()) return false;
    const v3::Offer& offer = record->reservation->offer;
    if (ack.OfferID != offer.OfferID || !ack.WithdrawalID.empty() || ack.AppliedSequence != offer.LaneSequence ||
        ack.RendererIntent != offer.RendererIntent || (ack.Outcome != "accepted" && ack.Outcome != "rejected")) {
      return false;
    }
    if (ack.Outcome == "accepted") {
      record->reservation->accepted = true;
    } else {
      record->reservation.reset();
    }
  } else if (ack.Kind == "withdrawal") {
    if (!record->withdrawal || ack.WithdrawalID.empty()) return false;
    const v3::Withdrawal& w = record->withdrawal->value;
    if (ack.WithdrawalID != w.WithdrawalID || !ack.OfferID.empty() || ack.RendererIntent != 0 || !ack.Outcome.empty() ||
        ack.AppliedSequence != w.LaneSequence || ack.AppliedSequence > record->laneSequence) {
      return false;
    }
    if (record->reservation && w.CoveredOfferWatermark >= record->reservation->offer.LaneSequence) record->reservation.reset();
    record->withdrawal.reset();
  } else {
    return false;
  }
  AdvanceVersionLocked(*record);
  record->lastAck = ack;
  record->hasLastAck = true;
  return true;
}

Acknowledgement acknowledgeMutationLocked(placementRecord* record, const v3::Ack& ack) {
  if (!applyAckLocked(record, ack)) return {};
  Acknowledgement a;
  a.promoted = promoteMutationLocked(record);
  RecomputeBlockedLocked(*record);
  a.old = std::exchange(record->changed, std::make_shared<sync::Signal>());
  a.applied = true;
  return a;
}

bool workspaceExecutionHasNoOutstandingPhysicalEffects(const workspaceLayoutExecution* e) {
  if (!e) return false;
  for (const auto& [id, b] : e->batchEffects) {
    if (!b.settled) return false;
    bool ok = ((b.state == 2 || b.state == 5) && !b.err) || (b.state == 6 && !b.started);
    if (!ok) return false;
  }
  for (const auto& [id, s] : e->stages) {
    if (!s.settled) return false;
    bool ok = false;
    switch (s.state) {
      case 2: ok = !s.err; break;
      case 5: ok = !s.started && !s.err; break;
      case 3: ok = s.err && s.kind == kStagePrepare && s.started && s.cleanupComplete; break;
      case 4: ok = !s.started; break;
      case 6: ok = !s.started || (s.kind == kStagePrepare && s.cleanupComplete); break;
      default: ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool workspaceExecutionHasNoOutstandingEffects(const workspaceLayoutExecution* e) {
  if (!e) return true;
  if (!e->completed || !e->effectsJoined || !e->producerFinished || !e->stagesSettled || !e->doneClosed || !e->stageDoneClosed) return false;
  if (!TurnsEnded(*e)) return false;
  if (e->resourceErrors.empty() && workspaceExecutionHasNoOutstandingPhysicalEffects(e)) return true;
  // A stopped execution keeps its resource errors and its failed stages; once everything it
  // started has ended, nothing of it is in flight.
  return e->cancelled && EffectsEnded(*e);
}

}  // namespace kiv::clients::workspace
