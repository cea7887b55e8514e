// Where the host stands: the result, its text form, and the decisions that turn an inconsistent
// state into a latched repair or a quarantined mirror.
#include <cstdio>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostadapter/activation.h"

namespace kiv::p2p::hostadapter {

namespace av = ruzozaractivationv1;

namespace {

std::string TupleText(const RequiredTuple& t) {
  return "{AssociationGeneration:" + std::to_string(t.AssociationGeneration) +
         " PolicyRevision:" + std::to_string(t.PolicyRevision) + " PolicyStateDigestBase64:" +
         t.PolicyStateDigestBase64 + "}";
}

bool Quarantined(const LocalSnapshot& p) { return p.Server && p.Server->HighWater.Status == "quarantined"; }

std::uint64_t RequestNumber(const av::Value& request, std::string_view name) {
  const json::Value* v = request.Signed(name);
  if (v == nullptr || !v->is_number()) return 0;
  auto n = v->ToUint64();
  return n ? *n : 0;
}

std::string RequestText(const av::Value& request, std::string_view name) {
  const json::Value* v = request.Signed(name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

std::string ActivationResult::String() const {
  std::string out = State + ": " + (RepairCause.empty() ? Reason : RepairCause) + " transaction=" + TransactionID +
                    " server=" + std::to_string(ServerRevision) + "/" + ServerState + " local=" +
                    TupleText(LocalTuple) + " archived=" + TupleText(ArchivedTuple) + " required=" +
                    (CurrentRequiredTuple ? "&" + TupleText(*CurrentRequiredTuple) : std::string("<nil>"));
  if (!Disposition.empty()) out += " " + Disposition;
  if (ServerHistory) {
    out += "\nserver-history: source=" + ServerHistory->Source + " observed=" + std::to_string(ServerHistory->Observed) +
           " accepted=" + std::to_string(ServerHistory->Accepted) + " retired=" +
           std::to_string(ServerHistory->Retired) + " recordRevision=" + std::to_string(ServerHistory->RecordRevision) +
           " digest=" + ServerHistory->Digest;
  }
  if (!RepairToken.empty()) out += "\nrepair-token: " + RepairToken;
  return out;
}

std::string repairCause(std::string_view reason) {
  if (reason == "required-policy-changed") return "policy-changed";
  if (reason == "server-ack-unverifiable") return "ack-unverifiable";
  if (reason == "server-advanced-elsewhere") return "lineage-mismatch";
  return {};
}

std::string repairReason(std::string_view cause) {
  if (cause == "policy-changed") return "required-policy-changed";
  if (cause == "ack-unverifiable") return "server-ack-unverifiable";
  if (cause == "lineage-mismatch") return "server-advanced-elsewhere";
  return "server-observation-regressed";
}

ActivationResult status(std::string_view state, std::string_view reason, const SupervisorConfig& config,
                        const LocalSnapshot& p) {
  ActivationResult r;
  r.State = std::string(state);
  r.Reason = std::string(reason);
  const record head = view(p.LastRecord);
  r.TransactionID = head.TransactionID;
  r.LocalTuple = tuple(head);
  if (auto current = policyTuple(config)) r.CurrentRequiredTuple = *current;
  if (p.Server) {
    const record server = view(p.Server->Record);
    r.ServerRevision = server.Revision;
    r.ServerState = server.State;
  }
  if (auto a = archived(p.Exchange); a && a->Request) {
    r.ArchivedTuple = RequiredTuple{RequestNumber(*a->Request, "associationGeneration"),
                                    RequestNumber(*a->Request, "policyRevision"),
                                    RequestText(*a->Request, "policyStateDigestBase64")};
  }
  if (p.QuarantineCause) {
    if (p.Server) {
      const av::HighWater& m = p.Server->HighWater;
      r.ServerHistory = ServerHistoryDetails{m.Source, m.Observed, m.Accepted, m.Retired, m.RecordRevision, m.Digest};
    }
    if (*p.QuarantineCause == "foreign-transaction") {
      r.Disposition = "quarantined: foreign-transaction";
      if (foreignTransaction(p) && !p.History.empty() && view(p.History.front()).Revision > 2) {
        r.Disposition += "; lineage not provable locally (bounded history)";
      }
      r.Disposition +=
          "; terminal: this host identity cannot be repaired; report a server-integrity incident and re-provision a "
          "new host identity";
    } else {
      r.Disposition =
          "quarantined: server-contradiction; terminal: insufficient continuity evidence (possibly benign); this host "
          "identity cannot be repaired; report a server-integrity incident and re-provision a new host identity";
    }
  } else if (state == "repair-pending" && r.CurrentRequiredTuple && config.Activation) {
    std::string cause = repairCause(reason);
    if (p.Repair) cause = p.Repair->Cause;
    r.RepairCause = cause;
    const RequiredTuple& t = *r.CurrentRequiredTuple;
    if (auto token =
            config.Activation->RepairConfirmToken(cause, t.AssociationGeneration, t.PolicyRevision, t.PolicyStateDigestBase64)) {
      r.RepairToken = b64(ByteView(*token));
    }
  }
  return r;
}

bool foreignTransaction(const LocalSnapshot& p) {
  if (!p.Server) return false;
  const record server = view(p.Server->Record);
  if (server.State == "never") return false;
  if (view(p.LastRecord).State == "never") return true;
  if (server.TransactionID.empty()) return true;
  for (const av::Value& r : p.History) {
    if (view(r).TransactionID == server.TransactionID) return false;
  }
  auto a = archived(p.Exchange);
  if (!a) return true;
  return a->TransactionID != server.TransactionID;
}

std::string retryClass(const av::Value& x, const LocalSnapshot& p, const archivedExchange& a) {
  if (!a.Request) return "repair";
  const av::Value& req = *a.Request;
  auto local_digest = av::LocalRecordDigest(p.LastRecord);
  if (!local_digest || av::B64(*local_digest) != RequestText(req, "localRecordDigestBase64")) return "repair";
  const record s = view(x);
  const std::uint64_t expected = RequestNumber(req, "expectedRevision");
  auto x_digest = av::ServerRecordDigest(x);
  if (!x_digest) return "repair";
  if (s.Revision == expected && av::B64(*x_digest) == RequestText(req, "expectedRecordDigestBase64")) return "a";
  if (expected < av::kMaxSafeInteger && s.Revision == expected + 1 &&
      s.TransactionID == RequestText(req, "transactionId") &&
      s.AssociationGeneration == RequestNumber(req, "associationGeneration") &&
      s.PolicyRevision == RequestNumber(req, "policyRevision") &&
      s.PolicyStateDigestBase64 == RequestText(req, "policyStateDigestBase64")) {
    const bool acked = s.HostAckDigestBase64.has_value();
    if (a.Operation == "ack") {
      if (s.State != "activated" || !acked || s.HostAckDigestBase64->empty()) return "repair";
      // Applied when the service holds the digest of the step's first request, or when the
      // mirror admitted this acknowledged record: the store admits one only with its ack verified
      // against the stored request, whichever resend carried it.
      if (*s.HostAckDigestBase64 == p.OriginalRequestDigest) return "b";
      if (p.Server && p.Server->HighWater.Status == "current" && !p.Repair && p.Server->Record.Encode() == x.Encode()) {
        return "b";
      }
      return "repair";
    }
    if ((a.Operation == "begin" || a.Operation == "supersede") && s.State == "pending" && !acked) return "b";
    if (a.Operation == "commit" && s.State == "activated" && !acked) return "b";
  }
  return "repair";
}

std::string repairPendingReason(const SupervisorConfig& config, const LocalSnapshot& p) {
  if (p.QuarantineCause) {
    return *p.QuarantineCause == "foreign-transaction" ? "server-advanced-elsewhere" : "server-observation-regressed";
  }
  if (p.Repair) return repairReason(p.Repair->Cause);
  const record head = view(p.LastRecord);
  if (auto current = policyTuple(config); current && head.State != "never" && tuple(head) != *current) {
    return "required-policy-changed";
  }
  if (p.Server) {
    if (auto a = archived(p.Exchange); a && a->Request && retryClass(p.Server->Record, p, *a) == "repair") {
      return "server-advanced-elsewhere";
    }
  }
  return "server-observation-regressed";
}

std::pair<ActivationResult, Error> repair(std::string_view reason, const SupervisorConfig& config,
                                          const LocalSnapshot& p) {
  if (!config.Activation) return {status("repair-pending", reason, config, p), ErrServerAgreementRequired()};
  if (p.Server && !Quarantined(p)) {
    Status s;
    if (foreignTransaction(p)) {
      s = config.Activation->QuarantineServer("foreign-transaction");
    } else if (reason == "server-observation-regressed") {
      s = config.Activation->QuarantineServer("server-contradiction");
    } else {
      s = config.Activation->LatchRepair(repairCause(reason));
    }
    if (!s) return {status("repair-pending", reason, config, p), s.error()};
  }
  auto fresh = config.Activation->Snapshot();
  if (!fresh) return {status("repair-pending", reason, config, p), fresh.error()};
  std::string word(reason);
  if (fresh->QuarantineCause) word = repairPendingReason(config, *fresh);
  ActivationResult result = status("repair-pending", word, config, *fresh);
  if (config.OnStatus) config.OnStatus(result);
  return {std::move(result), Error::Wrap("", hostactivation::ErrActivationRepairPending(), ": " + word)};
}

std::pair<ActivationResult, Status> ActivationStatus(const SupervisorConfig& config) {
  if (!config.Activation) return {ActivationResult{}, Fail(ErrServerAgreementRequired())};
  auto p = config.Activation->Snapshot();
  if (!p) return {ActivationResult{}, Fail(p.error())};
  if (p->Repair || Quarantined(*p)) {
    return {status("repair-pending", repairPendingReason(config, *p), config, *p),
            Fail(hostactivation::ErrActivationRepairPending())};
  }
  const record head = view(p->LastRecord);
  auto current = policyTuple(config);
  if (!current) return {status("retrying", "required-policy-unavailable", config, *p), Fail(current.error())};
  if (head.State != "never" && tuple(head) != *current) {
    return {status("repair-pending", "required-policy-changed", config, *p),
            Fail(hostactivation::ErrActivationRepairPending())};
  }
  return {status(head.State, "", config, *p), Ok()};
}

}  // namespace kiv::p2p::hostadapter
