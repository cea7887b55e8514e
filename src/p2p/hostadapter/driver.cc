// The activation driver: one loop that re-reads the store, reads the service's record, decides the
// single next exchange (begin, commit, ack or a resend), stores the request, sends it, and stores
// the receipt with the next local record. Anything it cannot explain goes to `repair`.
#include <algorithm>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"

namespace kiv::p2p::hostadapter {

namespace av = ruzozaractivationv1;
using namespace std::chrono_literals;

namespace {

using Outcome = std::pair<ActivationResult, Status>;

bool Quarantined(const LocalSnapshot& p) { return p.Server && p.Server->HighWater.Status == "quarantined"; }
bool LatchedOrQuarantined(const LocalSnapshot& p) { return p.Repair.has_value() || Quarantined(p); }

Outcome Refuse(std::string_view reason, const SupervisorConfig& c, const LocalSnapshot& q) {
  auto [result, err] = repair(reason, c, q);
  return {std::move(result), Fail(std::move(err))};
}

Outcome Zero(const Error& e) { return {ActivationResult{}, Fail(e)}; }

// The receipt outcome an operation must carry and the state of the next local record.
struct Expected {
  std::string_view outcome;
  std::string_view next_state;
};
std::optional<Expected> ExpectedFor(std::string_view operation) {
  if (operation == "begin" || operation == "supersede") return Expected{"pending", "pending"};
  if (operation == "commit") return Expected{"activated", "activated"};
  if (operation == "ack") return Expected{"acknowledged", "activated"};
  return std::nullopt;
}

// The stored request's "value" member as a member map.
Result<json::Object> StoredFields(const av::Value& request) {
  const json::Object* wrapper = request.Fields();
  if (wrapper != nullptr) {
    for (const json::Member& m : *wrapper) {
      if (m.name == "value" && m.value.if_object() != nullptr) return *m.value.if_object();
    }
  }
  return Fail(ErrServerAgreementRequired());
}

json::Object NewFields(std::string_view transaction_id, const record& s, const av::Value& x,
                       const av::Value& leads_to, const RequiredTuple& t, Status& err) {
  auto x_digest = av::ServerRecordDigest(x);
  auto l_digest = av::LocalRecordDigest(leads_to);
  if (!x_digest || !l_digest) {
    err = Fail(!x_digest ? x_digest.error() : l_digest.error());
    return {};
  }
  return json::Object{{"transactionId", json::Value(transaction_id)},
                      {"expectedRevision", json::Value(s.Revision)},
                      {"expectedRecordDigestBase64", json::Value(av::B64(*x_digest))},
                      {"localRecordDigestBase64", json::Value(av::B64(*l_digest))},
                      {"associationGeneration", json::Value(t.AssociationGeneration)},
                      {"policyRevision", json::Value(t.PolicyRevision)},
                      {"policyStateDigestBase64", json::Value(t.PolicyStateDigestBase64)}};
}

bool HasHorizon(const av::Value& x) {
  const json::Value* h = x.Signed("legacyRetireAfter");
  return h != nullptr && h->is_number();
}

}  // namespace

Status retryWait(const Context& ctx, std::string_view reason, Duration& delay, const SupervisorConfig& config,
                 const LocalSnapshot& snapshot) {
  if (config.OnStatus) config.OnStatus(status("retrying", reason, config, snapshot));
  const Duration w = std::min(delay, kMaxBackoff);
  Status s = config.Wait ? config.Wait(ctx, w) : waitContext(ctx, w);
  if (!s) return s;
  delay = w == kMaxBackoff ? w : std::min(2 * w, kMaxBackoff);
  return Ok();
}

Outcome rollForward(const Context& ctx, const hostactivation::RuntimeLease* lease, bool operator_run,
                    const SupervisorConfig& c) {
  if (!c.Activation) return Zero(ErrServerAgreementRequired());
  Duration delay = 1s;
  auto back_off = [&](std::string_view reason, const LocalSnapshot& q) -> std::optional<Outcome> {
    if (Status w = retryWait(ctx, reason, delay, c, q); !w) return Outcome{status("retrying", reason, c, q), w};
    return std::nullopt;
  };
  for (;;) {
    // Reading the state.
    if (auto done = ctx.Err()) {
      ActivationResult r;
      r.State = "retrying";
      return {std::move(r), Fail(*done)};
    }
    auto p1 = c.Activation->Snapshot();
    if (!p1) return Zero(p1.error());
    const record h1 = view(p1->LastRecord);
    if (LatchedOrQuarantined(*p1)) return Refuse(repairPendingReason(c, *p1), c, *p1);
    SentReceipt read = freshRead(ctx, c);
    if (!read.status || !read.receipt.Server) {
      if (auto p2 = c.Activation->Snapshot(); p2 && LatchedOrQuarantined(*p2)) {
        return Refuse(repairPendingReason(c, *p2), c, *p2);
      }
      if (!operator_run && h1.State == "never") {
        return {status("never", "server-agreement-required", c, *p1), Fail(ErrServerAgreementRequired())};
      }
      if (auto out = back_off("receipt-unavailable", *p1)) return *out;
      continue;
    }
    auto p = c.Activation->Snapshot();
    if (!p) return Zero(p.error());
    const record h = view(p->LastRecord);
    const ServerCheckpoint& server = *read.receipt.Server;
    const av::Value& x = server.Record;
    const record s = view(x);
    const av::HighWater& w = server.HighWater;

    // Checks on what was read.
    if (foreignTransaction(*p) || h.HostID != s.HostID || h.DeploymentID != s.DeploymentID) {
      return Refuse("server-advanced-elsewhere", c, *p);
    }
    auto t = policyTuple(c);
    if (!t) {
      if (auto out = back_off("required-policy-unavailable", *p)) return *out;
      continue;
    }
    if (h.State != "never" && *t != tuple(h)) return Refuse("required-policy-changed", c, *p);
    auto a = archived(p->Exchange);
    if (!a) return Zero(a.error());
    if (h.State == "activated" && s.State == "activated" && s.HostAckDigestBase64 && h.ServerRevision == s.Revision &&
        h.ServerRecordDigestBase64 == w.Digest) {
      auto now = c.unix();
      std::optional<av::Value> ack;
      if (now) {
        auto projection = projectionFromRead(read.receipt.Receipt, *now, *p, server, read.receipt.Evidence, ack);
        if (projection && av::ProjectValidatedActivation(*projection) == "ActivatedConsistent") {
          return {status("activated", "", c, *p), Ok()};
        }
      }
      return {status("retrying", "server-agreement-required", c, *p), Fail(ErrServerAgreementRequired())};
    }
    if (h.State == "never" && !operator_run) {
      return {status("never", "operator-activation-required", c, *p), Fail(ErrServerAgreementRequired())};
    }

    // Choosing the exchange.
    bool resend = false, applied = false;
    std::string operation, transaction_id;
    json::Object fields;
    std::optional<av::Value> pending_record;  // the new pending record of a begin
    if (a->Request && !a->Receipt) {
      const std::string cls = retryClass(x, *p, *a);
      if (cls == "repair") return Refuse("server-advanced-elsewhere", c, *p);
      resend = true;
      applied = cls == "b";
      operation = a->Operation;
      transaction_id = a->TransactionID;
      auto stored = StoredFields(*a->Request);
      if (!stored) return Zero(stored.error());
      fields = std::move(*stored);
    } else {
      if (h.State != "never") {
        auto completion =
            av::ValidateReceiptCompletion(read.receipt.Receipt, read.receipt.Evidence, x, w, server.Anchor, server.Head);
        if (!completion) return Zero(completion.error());
        const std::vector<av::Value> records{x};
        const std::string_view cls =
            av::ClassifyRecoveryFromHistory(p->History, records, nullptr, *completion, server.Anchor);
        if (!((h.State == "pending" && cls == "ContinueCommit") || (h.State == "activated" && cls == "RetryAck"))) {
          return Refuse("server-advanced-elsewhere", c, *p);
        }
      }
      const bool refers = s.TransactionID == h.TransactionID && *t == tuple(s) && h.ServerRevision == s.Revision &&
                          h.ServerRecordDigestBase64 == w.Digest;
      Status built;
      if (h.State == "never") {
        if (s.State != "never") return Refuse("server-advanced-elsewhere", c, *p);
        auto id = randomID();
        if (!id) return Zero(id.error());
        transaction_id = *id;
        auto next = localForServer(p->LastRecord, "pending", x, transaction_id, t->AssociationGeneration,
                                   t->PolicyRevision, t->PolicyStateDigestBase64);
        if (!next) return Zero(next.error());
        pending_record = std::move(*next);
        operation = "begin";
        fields = NewFields(transaction_id, s, x, *pending_record, *t, built);
      } else if (h.State == "pending") {
        if (s.State != "pending" || !refers) return Refuse("server-advanced-elsewhere", c, *p);
        auto now = c.unix();
        if (!now) return Zero(now.error());
        if (!HasHorizon(x)) {
          // Without a horizon the service would refuse the commit: wait and read again.
          if (auto out = back_off("horizon", *p)) return *out;
          continue;
        }
        if (*now <= s.LegacyRetireAfter) {
          const Duration until = std::chrono::seconds(s.LegacyRetireAfter - *now + 1);
          if (Status waited = c.Wait(ctx, std::min(until, kMaxHorizonWait)); !waited) {
            return {status("retrying", "horizon", c, *p), waited};
          }
          continue;
        }
        transaction_id = h.TransactionID;
        operation = "commit";
        fields = NewFields(transaction_id, s, x, p->LastRecord, *t, built);
      } else if (h.State == "activated") {
        if (s.State != "activated" || s.HostAckDigestBase64 || !refers) {
          return Refuse("server-advanced-elsewhere", c, *p);
        }
        transaction_id = h.TransactionID;
        operation = "ack";
        fields = NewFields(transaction_id, s, x, p->LastRecord, *t, built);
      } else {
        return Refuse("server-advanced-elsewhere", c, *p);
      }
      if (!built) return Zero(built.error());
    }

    // The exchange.
    auto channel = openManagement(ctx, c);
    if (!channel) {
      if (auto out = back_off("receipt-unavailable", *p)) return *out;
      continue;
    }
    management& m = **channel;
    auto request = m.request(operation, std::move(fields));
    if (!request) {
      m.Close();
      return Zero(request.error());
    }
    auto unanswered = exchange(transaction_id, operation, nullptr, request->request);
    if (!unanswered) {
      m.Close();
      return Zero(unanswered.error());
    }
    // The policy is read again before the request is stored and before it is sent.
    auto recheck = [&](const LocalSnapshot& q) -> std::optional<Outcome> {
      auto again = policyTuple(c);
      if (!again) return Outcome{status("retrying", "required-policy-unavailable", c, q), Fail(again.error())};
      if (*again != *t) return Refuse("required-policy-changed", c, q);
      return std::nullopt;
    };
    if (auto out = recheck(*p)) {
      m.Close();
      return *out;
    }
    const bool begin = operation == "begin" && !resend;
    Status stored;
    if (begin) {
      if (lease == nullptr || !lease->Held(c.Activation.get())) {
        m.Close();
        return Zero(hostactivation::ErrRuntimeLockHeld());
      }
      stored = c.Activation->BeginPending(p->LastRecord, *pending_record, *unanswered);
    } else if (resend) {
      stored = c.Activation->ReplaceUnansweredRequest(*p->Exchange, *unanswered);
    } else {
      stored = c.Activation->PutExchange(*unanswered);
    }
    if (!stored) {
      m.Close();
      return {status("retrying", "local-persist", c, *p), stored};
    }
    if (operation == "begin" && operator_run && (lease == nullptr || !lease->Held(c.Activation.get()))) {
      m.Close();
      return Zero(hostactivation::ErrRuntimeLockHeld());
    }
    if (auto out = recheck(*p)) {
      m.Close();
      return *out;
    }
    SentReceipt q = m.send(ctx, request->request, request->snapshot, true);
    m.Close();
    if (!q.status || q.receipt.Outcome == "unavailable") {
      if (auto p3 = c.Activation->Snapshot(); p3 && LatchedOrQuarantined(*p3)) {
        return Refuse(repairPendingReason(c, *p3), c, *p3);
      }
      if (auto out = back_off("receipt-unavailable", *p)) return *out;
      continue;
    }
    if (q.receipt.Outcome == "conflict") {
      auto fresh = c.Activation->Snapshot();
      if (!fresh) return Zero(fresh.error());
      return Refuse("server-advanced-elsewhere", c, *fresh);
    }
    const std::optional<Expected> expected = ExpectedFor(operation);
    if (!expected || q.receipt.Outcome != expected->outcome || !q.receipt.Server ||
        (applied && q.receipt.Server->Record.Encode() != x.Encode())) {
      return Refuse("server-advanced-elsewhere", c, *p);
    }
    auto p4 = c.Activation->Snapshot();
    if (!p4) return Zero(p4.error());
    if (auto out = recheck(*p4)) return *out;
    auto next = localForServer(p4->LastRecord, expected->next_state, q.receipt.Server->Record, transaction_id,
                               t->AssociationGeneration, t->PolicyRevision, t->PolicyStateDigestBase64);
    if (!next) return Zero(next.error());
    auto answered = exchange(transaction_id, operation, &q.receipt.Receipt, request->request);
    if (!answered) return Zero(answered.error());
    if (Status advanced = c.Activation->Advance(p4->LastRecord, *next, *answered); !advanced) {
      return {status("retrying", "local-persist", c, *p4), advanced};
    }
    delay = 1s;
    if (c.OnStatus) {
      auto after = c.Activation->Snapshot();
      if (!after) return Zero(after.error());
      c.OnStatus(status(expected->next_state, "", c, *after));
    }
  }
}

std::pair<ActivationResult, Status> Activate(const Context& ctx, hostactivation::RuntimeLease* lease,
                                             const SupervisorConfig& config) {
  if (lease == nullptr || !lease->Held(config.Activation.get())) return Zero(hostactivation::ErrRuntimeLockHeld());
  auto release = lease->Enter();
  if (!release) return Zero(hostactivation::ErrRuntimeLockHeld());
  auto normalized = normalize(config);
  if (!normalized) {
    (*release)();
    return Zero(normalized.error());
  }
  Outcome out = rollForward(ctx, lease, true, *normalized);
  (*release)();
  return out;
}

}  // namespace kiv::p2p::hostadapter
