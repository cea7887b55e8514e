// Operator repair: proves the operator saw the state still stored (the confirmation token), takes
// a fresh look at the service, and runs one begin or supersede that rebinds the host's record to
// the current policy under a new transaction, stored before it is sent; the driver then commits
// and acknowledges.
#include <cstring>

#include "base/encoding/encoding.h"

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"

namespace kiv::p2p::hostadapter {

namespace av = ruzozaractivationv1;

namespace {

using Outcome = std::pair<ActivationResult, Status>;

Outcome Zero(const Error& e) { return {ActivationResult{}, Fail(e)}; }

Outcome Refuse(std::string_view reason, const SupervisorConfig& c, const LocalSnapshot& q) {
  auto [result, err] = repair(reason, c, q);
  return {std::move(result), Fail(std::move(err))};
}

std::optional<crypto::Sha256Digest> TokenBytes(std::string_view token) {
  if (!hostactivation::rawBase64Length(token, 32)) return std::nullopt;
  auto bytes = encoding::Base64UrlDecode(token);
  crypto::Sha256Digest out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

}  // namespace

Outcome Repair(const Context& ctx, hostactivation::RuntimeLease* lease, std::string_view token,
               const SupervisorConfig& input) {
  if (lease == nullptr || !lease->Held(input.Activation.get())) return Zero(hostactivation::ErrRuntimeLockHeld());
  auto release = lease->Enter();
  if (!release) return Zero(hostactivation::ErrRuntimeLockHeld());
  struct Leave {
    hostactivation::ReleaseFunc& fn;
    ~Leave() { fn(); }
  } leave{*release};

  auto normalized = normalize(input);
  if (!normalized) return Zero(normalized.error());
  const SupervisorConfig& c = *normalized;
  const std::optional<crypto::Sha256Digest> confirm = TokenBytes(token);
  if (!confirm) return Zero(hostactivation::ErrRepairEvidenceChanged());

  auto [before, before_status] = ActivationStatus(c);
  const bool pending = !before_status && Is(before_status.error(), hostactivation::ErrActivationRepairPending()) &&
                       before.Disposition.empty();
  if (!pending) return {before, before_status ? Fail(hostactivation::ErrRepairEvidenceChanged()) : before_status};
  SentReceipt read = freshRead(ctx, c);
  auto p = c.Activation->Snapshot();
  if (!p) return Zero(p.error());
  if (p->Server && p->Server->HighWater.Status == "quarantined") return Refuse("server-observation-regressed", c, *p);
  if (foreignTransaction(*p)) return Refuse("server-advanced-elsewhere", c, *p);
  if (!read.status && !Is(read.status.error(), hostactivation::ErrRepairLatched())) {
    return {status("repair-pending", before.Reason, c, *p), read.status};
  }
  if (read.receipt.Outcome != "observed" || !p->Server) return Zero(ErrServerAgreementRequired());

  std::string cause = repairCause(before.Reason);
  if (p->Repair) cause = p->Repair->Cause;
  if (Status latched = c.Activation->LatchRepair(cause); !latched) return Zero(latched.error());
  auto q = c.Activation->Snapshot();
  if (!q) return Zero(q.error());
  const std::string reason = repairReason(cause);
  auto t = policyTuple(c);
  if (!t) return {status("repair-pending", reason, c, *q), Fail(t.error())};
  auto expected = c.Activation->RepairConfirmToken(cause, t->AssociationGeneration, t->PolicyRevision,
                                                   t->PolicyStateDigestBase64);
  if (!expected || *expected != *confirm) {
    return {status("repair-pending", reason, c, *q), Fail(hostactivation::ErrRepairEvidenceChanged())};
  }
  auto id = randomID();
  if (!id) return Zero(id.error());
  const ServerCheckpoint& mirror = *q->Server;
  auto next = localForServer(q->LastRecord, "pending", mirror.Record, *id, t->AssociationGeneration,
                             t->PolicyRevision, t->PolicyStateDigestBase64);
  if (!next) return Zero(next.error());
  const std::string operation = view(mirror.Record).State == "never" ? "begin" : "supersede";
  auto next_digest = av::LocalRecordDigest(*next);
  if (!next_digest) return Zero(next_digest.error());
  json::Object fields{{"transactionId", json::Value(*id)},
                      {"expectedRevision", json::Value(mirror.HighWater.RecordRevision)},
                      {"expectedRecordDigestBase64", json::Value(mirror.HighWater.Digest)},
                      {"localRecordDigestBase64", json::Value(av::B64(*next_digest))},
                      {"associationGeneration", json::Value(t->AssociationGeneration)},
                      {"policyRevision", json::Value(t->PolicyRevision)},
                      {"policyStateDigestBase64", json::Value(t->PolicyStateDigestBase64)}};

  auto channel = openManagement(ctx, c);
  if (!channel) return Zero(channel.error());
  management& m = **channel;
  struct Cut {
    management& m;
    ~Cut() { m.Close(); }
  } cut{m};
  auto request = m.request(operation, std::move(fields));
  if (!request) return Zero(request.error());
  auto unanswered = exchange(*id, operation, nullptr, request->request);
  if (!unanswered) return Zero(unanswered.error());
  // The policy is read again before the request is stored, before it is sent and before the
  // answer is stored: a change meanwhile aborts the repair instead of being bound into it.
  auto recheck = [&]() -> std::optional<Outcome> {
    auto again = policyTuple(c);
    if (!again) return Outcome{status("repair-pending", reason, c, *q), Fail(again.error())};
    if (*again != *t) {
      auto fresh = c.Activation->Snapshot();
      if (!fresh) return Zero(fresh.error());
      return Refuse("required-policy-changed", c, *fresh);
    }
    return std::nullopt;
  };
  if (auto out = recheck()) return *out;
  if (!lease->Held(c.Activation.get())) return Zero(hostactivation::ErrRuntimeLockHeld());
  if (Status stored = c.Activation->BeginRepair(q->LastRecord, *next, *unanswered, t->AssociationGeneration,
                                                t->PolicyRevision, t->PolicyStateDigestBase64, *confirm);
      !stored) {
    return {status("repair-pending", reason, c, *q), stored};
  }
  if (auto out = recheck()) return *out;
  if (!lease->Held(c.Activation.get())) return Zero(hostactivation::ErrRuntimeLockHeld());
  SentReceipt sent = m.send(ctx, request->request, request->snapshot, true);
  m.Close();
  if (!sent.status) {
    auto after = c.Activation->Snapshot();
    if (!after || (!after->Repair && !after->QuarantineCause)) {
      return {status("retrying", "receipt-unavailable", c, *q), sent.status};
    }
    return Refuse(repairPendingReason(c, *after), c, *after);
  }
  auto r = c.Activation->Snapshot();
  if (!r) return Zero(r.error());
  if (sent.receipt.Outcome == "conflict") return Refuse("server-advanced-elsewhere", c, *r);
  if (sent.receipt.Outcome != "pending" || !sent.receipt.Server) return Zero(ErrServerAgreementRequired());
  if (auto out = recheck()) return *out;
  auto answered_record = localForServer(r->LastRecord, "pending", sent.receipt.Server->Record, *id,
                                        t->AssociationGeneration, t->PolicyRevision, t->PolicyStateDigestBase64);
  if (!answered_record) return Zero(answered_record.error());
  auto answered = exchange(*id, operation, &sent.receipt.Receipt, request->request);
  if (!answered) return Zero(answered.error());
  if (Status advanced = c.Activation->Advance(r->LastRecord, *answered_record, *answered); !advanced) {
    return {status("retrying", "local-persist", c, *r), advanced};
  }
  return rollForward(ctx, lease, false, c);
}

}  // namespace kiv::p2p::hostadapter
