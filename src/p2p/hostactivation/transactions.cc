// The transaction steps of the activation exchange: begin, put, replace, advance and the bound
// request check.
#include <utility>

#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_internal.h"
#include "p2p/ruzozaractivationv1/transitions.h"

namespace kiv::p2p::hostactivation {

Status CommonChecks(const validatedState* st) {
  if (st == nullptr) return Fail(ErrActivationStateConflict());
  if (st->object.Repair) return Fail(ErrRepairLatched());
  if (st->server && st->server->HighWater.Status != "current") return Fail(ErrServerMirrorQuarantined());
  return Ok();
}

std::string StoredText(std::string_view canonical) { return encoding::Base64UrlEncode(AsBytes(canonical)); }

Result<Appended> AppendRecord(const validatedState& st, const av::Value& next, const localRecordView& next_view,
                              bool mapping_error_as_conflict) {
  std::vector<av::Value> records = st.records;
  std::vector<localRecordView> views = st.recordViews;
  std::vector<std::string> history = st.object.History;
  records.push_back(next);
  views.push_back(next_view);
  history.push_back(StoredText(next.Encode()));
  while (records.size() > kMaxHistory) {
    records.erase(records.begin());
    views.erase(views.begin());
  }
  while (history.size() > kMaxHistory) history.erase(history.begin());
  auto digest = localDigestText(next);
  if (!digest) return Fail(ErrActivationStateConflict());
  const av::HighWater& stored = st.object.HighWater;
  if (stored.Observed >= av::kMaxSafeInteger) return Fail(ErrActivationStateConflict());
  const av::Observation o{"available", stored.Source, *digest, stored.Observed + 1, next_view.Revision};
  av::HighWaterAdvance advanced = av::AdvanceHighWater(o, stored);
  if (!advanced.status || advanced.result != "CandidateCurrent") return Fail(ErrActivationStateConflict());
  av::HighWater m = std::move(advanced.mark);
  m.Fence = m.Writer = m.ServerRevision = 0;
  m.ServerDigest.clear();
  for (const localRecordView& v : views) {
    if (v.State == "pending") m.EverPending = true;
    if (v.State == "activated") m.EverPending = m.EverActivated = true;
    if (v.ServerRevision && *v.ServerRevision >= m.ServerRevision) {
      m.ServerRevision = *v.ServerRevision;
      if (v.ServerRecordDigestBase64) m.ServerDigest = *v.ServerRecordDigestBase64;
    }
  }
  if (Status s = validateLocalHighWaterMapping(records, views, m); !s) {
    if (mapping_error_as_conflict) return Fail(ErrActivationStateConflict());
    return Fail(s.error());
  }
  av::HighWaterAnchor anchor{m.Source, av::HighWaterCheckpointDigest(m), m.Revision};
  return Appended{std::move(history), std::move(m), std::move(anchor)};
}

namespace {

Status Conflict() { return Fail(ErrActivationStateConflict()); }
Error Invalid(std::string_view what, const Error& cause) { return Error::Wrap(what, cause); }

bool SameIdentity(const localRecordView& v, const Store& store) {
  return v.HostId == store.hostID() && v.ConnectorKeyDigestBase64 == store.connectorKeyDigest();
}

// The stored history ends with the two records (by their canonical text).
bool EndsWith(const stateObject& s, const std::string& expected_text, const std::string& next_text) {
  const std::size_t n = s.History.size();
  return n >= 2 && s.History[n - 1] == StoredText(next_text) && s.History[n - 2] == StoredText(expected_text);
}

Result<BuildResult> Encode(stateObject next) {
  auto bytes = encodeState(next);
  if (!bytes) return Fail(bytes.error());
  return BuildResult{std::move(*bytes)};
}

bool IsRow(std::string_view head_state, std::string_view operation) {
  return (head_state == "pending" && (operation == "begin" || operation == "supersede" || operation == "commit")) ||
         (head_state == "activated" && operation == "ack");
}

}  // namespace

Status Store::BeginPending(const av::Value& expected, const av::Value& next, const av::Value& exchange) {
  const std::string e_text = expected.Encode(), n_text = next.Encode(), x_text = exchange.Encode();
  auto e = decodeLocalRecordCanonical(e_text);
  if (!e) return Fail(Invalid("hostactivation: invalid expected record: ", ErrActivationStateConflict()));
  auto n = decodeLocalRecordCanonical(n_text);
  if (!n) return Fail(Invalid("hostactivation: invalid next record: ", ErrActivationStateConflict()));
  auto x = decodeExchangeCanonical(x_text);
  if (!x || !receiptIsNull(x->view) || x->view.Operation != "begin") {
    return Fail(Invalid("hostactivation: invalid begin exchange: ", ErrActivationStateConflict()));
  }
  auto details = requestDetails(x->view);
  if (!details) return Conflict();
  if (e->view.State != "never" || n->view.State != "pending" || !SameIdentity(e->view, *this) ||
      !SameIdentity(n->view, *this) || n->view.TransactionId != std::optional<std::string>(x->view.TransactionId) ||
      !av::ValidateLocalTransition(e->record, n->record) ||
      !validateBeginRequestBinding(n->record, host_id_, x->view, n->view)) {
    return Conflict();
  }
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (Status s = CommonChecks(st); !s) return Fail(s.error());
    if (!st->server || serverStateOf(st->server->Record) != "never" ||
        details->view.ExpectedRecordDigestBase64 != st->server->HighWater.Digest) {
      return Fail(ErrActivationStateConflict());
    }
    if (EndsWith(st->object, e_text, n_text) && st->object.Exchange == StoredText(x_text)) {
      return BuildResult::Unchanged();
    }
    if (st->object.History.back() != StoredText(e_text) || st->object.Exchange) {
      return Fail(ErrActivationStateConflict());
    }
    auto appended = AppendRecord(*st, n->record, n->view, true);
    if (!appended) return Fail(appended.error());
    stateObject doc = st->object;
    doc.History = std::move(appended->history);
    doc.HighWater = std::move(appended->mark);
    doc.Anchor = std::move(appended->anchor);
    doc.Exchange = StoredText(x_text);
    doc.OriginalRequestDigest = details->digest;
    return Encode(std::move(doc));
  });
}

Status Store::PutExchange(const av::Value& exchange) {
  const std::string x_text = exchange.Encode();
  auto x = decodeExchangeCanonical(x_text);
  if (!x) return Fail(Invalid("hostactivation: invalid request exchange: ", x.error()));
  if (!receiptIsNull(x->view)) {
    return Fail(Invalid("hostactivation: invalid request exchange: ", ErrActivationStateConflict()));
  }
  auto details = requestDetails(x->view);
  if (!details) return Fail(Invalid("hostactivation: invalid request exchange: ", ErrActivationStateConflict()));
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (Status s = CommonChecks(st); !s) return Fail(s.error());
    const localRecordView& head = st->recordViews.back();
    if (head.TransactionId != std::optional<std::string>(x->view.TransactionId)) return Fail(ErrActivationStateConflict());
    if (!IsRow(head.State, x->view.Operation)) return Fail(ErrActivationStateConflict());
    auto write = [&]() -> Result<BuildResult> {
      stateObject doc = st->object;
      doc.Exchange = StoredText(x_text);
      doc.OriginalRequestDigest = details->digest;
      return Encode(std::move(doc));
    };
    if (!st->exchange) return write();
    const exchangeView& stored = *st->exchangeView;
    if (stored.TransactionId != x->view.TransactionId) return Fail(ErrActivationStateConflict());
    if (st->object.Exchange == StoredText(x_text)) return BuildResult::Unchanged();
    if (receiptIsNull(stored)) return Fail(ErrActivationStateConflict());
    const bool follows = ((stored.Operation == "begin" || stored.Operation == "supersede") &&
                          (x->view.Operation == "begin" || x->view.Operation == "commit")) ||
                         (stored.Operation == "commit" && x->view.Operation == "ack");
    auto stored_details = requestDetails(stored);
    if (!follows || !stored_details ||
        (stored_details->request_id == details->request_id && stored_details->digest == details->digest)) {
      return Fail(ErrActivationStateConflict());
    }
    return write();
  });
}

Status Store::ReplaceUnansweredRequest(const av::Value& previous, const av::Value& replacement) {
  const std::string p_text = previous.Encode(), r_text = replacement.Encode();
  auto p = decodeExchangeCanonical(p_text);
  if (!p || !receiptIsNull(p->view)) {
    return Fail(Invalid("hostactivation: invalid previous request: ", ErrActivationStateConflict()));
  }
  auto r = decodeExchangeCanonical(r_text);
  if (!r || !receiptIsNull(r->view)) {
    return Fail(Invalid("hostactivation: invalid replacement request: ", ErrActivationStateConflict()));
  }
  auto pd = requestDetails(p->view);
  auto rd = requestDetails(r->view);
  if (!pd || !rd || !sameLogicalRequest(host_id_, p->view, pd->view, r->view, rd->view) ||
      pd->request_id == rd->request_id || pd->digest == rd->digest) {
    return Conflict();
  }
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (Status s = CommonChecks(st); !s) return Fail(s.error());
    if (!st->exchange) return Fail(ErrActivationStateConflict());
    if (!validateRequestForHead(st->records.back(), host_id_, r->view, rd->view, st->recordViews.back())) {
      return Fail(ErrActivationStateConflict());
    }
    if (st->object.Exchange == StoredText(r_text)) return BuildResult::Unchanged();
    if (st->object.Exchange != StoredText(p_text) || !receiptIsNull(*st->exchangeView)) {
      return Fail(ErrActivationStateConflict());
    }
    stateObject doc = st->object;
    doc.Exchange = StoredText(r_text);
    return Encode(std::move(doc));
  });
}

Status Store::Advance(const av::Value& expected, const av::Value& next, const av::Value& exchange) {
  const std::string e_text = expected.Encode(), n_text = next.Encode(), x_text = exchange.Encode();
  auto e = decodeLocalRecordCanonical(e_text);
  if (!e) return Fail(Invalid("hostactivation: invalid expected record: ", e.error()));
  auto n = decodeLocalRecordCanonical(n_text);
  if (!n) return Fail(Invalid("hostactivation: invalid next record: ", n.error()));
  auto x = decodeExchangeCanonical(x_text);
  if (!x) return Fail(Invalid("hostactivation: invalid receipt exchange: ", x.error()));
  if (receiptIsNull(x->view)) return Fail(Invalid("hostactivation: invalid receipt exchange: ", ErrActivationStateConflict()));
  if (Status b = validateReceiptBinding(host_id_, connector_key_digest_, x->view, n->view); !b) {
    return Fail(Invalid("hostactivation: receipt binding: ", b.error()));
  }
  return writeTransaction([&](const std::optional<std::string>&, const validatedState* st) -> Result<BuildResult> {
    if (Status s = CommonChecks(st); !s) return Fail(s.error());
    auto receipt = ReceiptRecordDigest(x->view);
    if (!st->server || !receipt || *receipt != st->server->HighWater.Digest) return Fail(ErrActivationStateConflict());
    if (EndsWith(st->object, e_text, n_text) && st->object.Exchange == StoredText(x_text)) {
      return BuildResult::Unchanged();
    }
    const localRecordView &ev = e->view, &nv = n->view;
    if (st->object.History.back() != StoredText(e_text) || !SameIdentity(ev, *this) || !SameIdentity(nv, *this) ||
        !av::ValidateLocalTransition(e->record, n->record)) {
      return Fail(ErrActivationStateConflict());
    }
    if ((ev.TransactionId && nv.TransactionId && *ev.TransactionId != *nv.TransactionId) ||
        nv.TransactionId != std::optional<std::string>(x->view.TransactionId)) {
      return Fail(ErrActivationStateConflict());
    }
    const std::string& op = x->view.Operation;
    const bool row = (ev.State == "never" && nv.State == "pending" && op == "begin") ||
                     (ev.State == "pending" && nv.State == "pending" && (op == "begin" || op == "supersede")) ||
                     (ev.State == "pending" && nv.State == "activated" && op == "commit") ||
                     (ev.State == "activated" && nv.State == "activated" && op == "ack");
    if (!row) return Fail(ErrActivationStateConflict());
    if (st->exchange) {
      const exchangeView& stored = *st->exchangeView;
      if (stored.TransactionId != x->view.TransactionId || !receiptIsNull(stored) || stored.Operation != op ||
          stored.Request != x->view.Request) {
        return Fail(ErrActivationStateConflict());
      }
    } else if (ev.State != "never") {
      return Fail(ErrActivationStateConflict());
    }
    auto appended = AppendRecord(*st, n->record, nv, true);
    if (!appended) return Fail(appended.error());
    stateObject doc = st->object;
    doc.History = std::move(appended->history);
    doc.HighWater = std::move(appended->mark);
    doc.Anchor = std::move(appended->anchor);
    doc.Exchange = StoredText(x_text);
    doc.OriginalRequestDigest.reset();
    return Encode(std::move(doc));
  });
}

Result<av::BoundRequestCompletion> Store::BindArchivedRequest(std::string_view transaction_id, std::string_view request) {
  auto guard = lockServing();
  if (!guard) return Fail(Error::Wrap("hostactivation: lock: ", guard.error()));
  auto loaded = guard->load();
  if (!loaded) return Fail(Error::Wrap("hostactivation: load: ", loaded.error()));
  if (!*loaded) return Fail(ErrActivationStateConflict());
  auto st = guard->validate(AsText(**loaded));
  if (!st) return Fail(st.error());
  if (st->object.Repair) return Fail(ErrRepairLatched());
  if (!st->exchange || st->exchangeView->TransactionId != transaction_id || !receiptIsNull(*st->exchangeView)) {
    return Fail(ErrActivationStateConflict());
  }
  if (st->server && st->server->HighWater.Status != "current") return Fail(ErrServerMirrorQuarantined());
  const av::HighWater& m = st->object.HighWater;
  av::BoundRequestState state{st->records.back(), st->exchange->Encode(), m, st->object.Anchor,
                              av::Observation{"available", m.Source, m.Digest, m.Observed, m.RecordRevision}};
  return av::ValidateBoundRequestCompletion(request, state);
}

}  // namespace kiv::p2p::hostactivation
