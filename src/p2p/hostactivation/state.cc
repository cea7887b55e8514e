#include "p2p/hostactivation/state.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/tokenizer.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/ruzozaractivationv1/transitions.h"

namespace kiv::p2p::hostactivation {

namespace {

using av::HighWater;
using av::HighWaterAnchor;
using av::Value;

// Nested documents are far shallower; the bound only keeps a hostile file from choosing the depth.
const json::Limits kStateLimits(kMaxStateBytes, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
const json::Limits kNestedLimits(av::kMaxExchangeBytes, 64,
                                 {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});

const json::WriteOptions kStateWrite{.short_escapes = true, .escape_html = true, .escape_line_separators = false};

// ---- encoding -----------------------------------------------------------------------------------

void Str(std::string& out, std::string_view name, std::string_view text) {
  json::AppendString(out, name, kStateWrite);
  out += ':';
  json::AppendString(out, text, kStateWrite);
}
void OptStr(std::string& out, std::string_view name, const std::optional<std::string>& text) {
  if (text) return Str(out, name, *text);
  json::AppendString(out, name, kStateWrite);
  out += ":null";
}
void Num(std::string& out, std::string_view name, std::uint64_t n) {
  json::AppendString(out, name, kStateWrite);
  out += ':';
  out += std::to_string(n);
}
void Bool(std::string& out, std::string_view name, bool b) {
  json::AppendString(out, name, kStateWrite);
  out += b ? ":true" : ":false";
}

void EncodeMark(std::string& out, const HighWater& m) {
  out += '{';
  Str(out, "side", m.Side), out += ',';
  Str(out, "source", m.Source), out += ',';
  Str(out, "status", m.Status), out += ',';
  Str(out, "digest", m.Digest), out += ',';
  Str(out, "host", m.Host), out += ',';
  Str(out, "keyDigest", m.KeyDigest), out += ',';
  Str(out, "deployment", m.Deployment), out += ',';
  Str(out, "installation", m.Installation), out += ',';
  Str(out, "serverDigest", m.ServerDigest), out += ',';
  Num(out, "revision", m.Revision), out += ',';
  Num(out, "recordRevision", m.RecordRevision), out += ',';
  Num(out, "serverRevision", m.ServerRevision), out += ',';
  Num(out, "fence", m.Fence), out += ',';
  Num(out, "writer", m.Writer), out += ',';
  Num(out, "accepted", m.Accepted), out += ',';
  Num(out, "retired", m.Retired), out += ',';
  Num(out, "observed", m.Observed), out += ',';
  Bool(out, "everPending", m.EverPending), out += ',';
  Bool(out, "everActivated", m.EverActivated);
  out += '}';
}

void EncodeAnchor(std::string& out, const HighWaterAnchor& a) {
  out += '{';
  Str(out, "source", a.Source), out += ',';
  Str(out, "digest", a.Digest), out += ',';
  Num(out, "revision", a.Revision);
  out += '}';
}

// ---- the strict scan ----------------------------------------------------------------------------

Error TokenFault(const json::Tokenizer& t) {
  return Error::New(fmt::format("{} at byte {}", json::TokenErrorName(t.failure().error), t.failure().offset));
}

// Duplicate names at any depth and a second value after the document; the tokenizer's own faults
// pass with its wording.
Status rejectDuplicateJSONKeys(std::string_view text) {
  json::Tokenizer t(text);
  std::vector<std::set<std::string>> names;
  for (;;) {
    const json::Token& tok = t.Next();
    switch (tok.kind) {
      case json::TokenKind::kBeginObject: names.emplace_back(); break;
      case json::TokenKind::kEndObject: names.pop_back(); break;
      case json::TokenKind::kName: {
        std::string name;
        json::Tokenizer::AppendUnescaped(tok.text, name);
        if (!names.back().insert(name).second) {
          std::string quoted;
          json::AppendString(quoted, name, json::WriteOptions{});
          return Fail(Error::New("duplicate key " + quoted));
        }
        break;
      }
      case json::TokenKind::kEnd: return Ok();
      case json::TokenKind::kError: {
        if (t.failure().error != json::TokenError::kTrailingData) return Fail(TokenFault(t));
        // Something follows the document: a further complete value, or a fault of its own.
        json::Tokenizer rest(text.substr(t.failure().offset));
        for (;;) {
          const json::Token& r = rest.Next();
          if (r.kind == json::TokenKind::kEnd) return Fail(Error::New("trailing JSON value"));
          if (r.kind == json::TokenKind::kError) {
            if (rest.failure().error == json::TokenError::kTrailingData) return Fail(Error::New("trailing JSON value"));
            return Fail(TokenFault(rest));
          }
        }
      }
      default: break;
    }
  }
}

// ---- closed member sets -------------------------------------------------------------------------

bool HasExactly(const json::Value& v, const std::vector<std::string_view>& members) {
  const json::Object* o = v.if_object();
  if (o == nullptr || o->size() != members.size()) return false;
  for (std::string_view m : members) {
    if (v.Find(m) == nullptr) return false;
  }
  return true;
}

const std::vector<std::string_view> kMarkMembers = {
    "side",           "source", "status", "digest",   "host",     "keyDigest",   "deployment",
    "installation",   "serverDigest",     "revision", "recordRevision", "serverRevision", "fence",
    "writer",         "accepted",         "retired",  "observed", "everPending", "everActivated"};
const std::vector<std::string_view> kAnchorMembers = {"source", "digest", "revision"};

Status validateStateFieldSets(const json::Value& doc) {
  if (!HasExactly(doc, {"v", "installation", "history", "highWater", "anchor", "exchange", "originalRequestDigest",
                        "server", "repair"})) {
    return Fail(Error::New("state object fields"));
  }
  const json::Value& repair = *doc.Find("repair");
  if (!repair.is_null() && !HasExactly(repair, {"cause", "transactionId", "localDigest"})) {
    return Fail(Error::New("repair fields"));
  }
  const json::Value& server = *doc.Find("server");
  if (!server.is_null() && !HasExactly(server, {"highWater", "anchor", "record", "quarantineCause"})) {
    return Fail(Error::New("server mirror fields"));
  }
  struct Named {
    std::string_view name;
    const json::Value* v;
    std::vector<std::string_view> members;
  };
  std::vector<Named> objects = {{"installation", doc.Find("installation"),
                                 {"installationId", "hostId", "connectorKeyDigestBase64"}},
                                {"highWater", doc.Find("highWater"), kMarkMembers},
                                {"anchor", doc.Find("anchor"), kAnchorMembers}};
  if (!server.is_null()) {
    objects.push_back({"serverHighWater", server.Find("highWater"), kMarkMembers});
    objects.push_back({"serverAnchor", server.Find("anchor"), kAnchorMembers});
  }
  for (const Named& n : objects) {
    if (!HasExactly(*n.v, n.members)) return Fail(Error::New(fmt::format("{} fields", n.name)));
  }
  return Ok();
}

// ---- typed decoding -----------------------------------------------------------------------------

// A member decoder: null leaves the field as it is; any other wrong type is a refusal naming it.
struct Decoder {
  std::optional<std::string> fault;

  void Bad(std::string_view where, std::string_view want) {
    if (!fault) fault = fmt::format("{}: want {}", where, want);
  }
  void Text(const json::Value& v, std::string_view where, std::string& out) {
    if (v.is_null()) return;
    if (const std::string* s = v.if_string()) {
      out = *s;
      return;
    }
    Bad(where, "string");
  }
  void OptText(const json::Value& v, std::string_view where, std::optional<std::string>& out) {
    if (v.is_null()) return;
    out.emplace();
    Text(v, where, *out);
  }
  void U64(const json::Value& v, std::string_view where, std::uint64_t& out) {
    if (v.is_null()) return;
    json::NumberView n = v.if_number();
    std::uint64_t parsed = 0;
    if (n) {
      const char* end = n->data() + n->size();
      auto [p, ec] = std::from_chars(n->data(), end, parsed);
      if (ec == std::errc() && p == end) {
        out = parsed;
        return;
      }
    }
    Bad(where, "unsigned integer");
  }
  void Flag(const json::Value& v, std::string_view where, bool& out) {
    if (v.is_null()) return;
    if (const bool* b = v.if_bool()) {
      out = *b;
      return;
    }
    Bad(where, "boolean");
  }
  void Mark(const json::Value& v, std::string_view where, HighWater& m) {
    const std::string w(where);
    Text(*v.Find("side"), w + ".side", m.Side);
    Text(*v.Find("source"), w + ".source", m.Source);
    Text(*v.Find("status"), w + ".status", m.Status);
    Text(*v.Find("digest"), w + ".digest", m.Digest);
    Text(*v.Find("host"), w + ".host", m.Host);
    Text(*v.Find("keyDigest"), w + ".keyDigest", m.KeyDigest);
    Text(*v.Find("deployment"), w + ".deployment", m.Deployment);
    Text(*v.Find("installation"), w + ".installation", m.Installation);
    Text(*v.Find("serverDigest"), w + ".serverDigest", m.ServerDigest);
    U64(*v.Find("revision"), w + ".revision", m.Revision);
    U64(*v.Find("recordRevision"), w + ".recordRevision", m.RecordRevision);
    U64(*v.Find("serverRevision"), w + ".serverRevision", m.ServerRevision);
    U64(*v.Find("fence"), w + ".fence", m.Fence);
    U64(*v.Find("writer"), w + ".writer", m.Writer);
    U64(*v.Find("accepted"), w + ".accepted", m.Accepted);
    U64(*v.Find("retired"), w + ".retired", m.Retired);
    U64(*v.Find("observed"), w + ".observed", m.Observed);
    Flag(*v.Find("everPending"), w + ".everPending", m.EverPending);
    Flag(*v.Find("everActivated"), w + ".everActivated", m.EverActivated);
  }
  void Anchor(const json::Value& v, std::string_view where, HighWaterAnchor& a) {
    const std::string w(where);
    Text(*v.Find("source"), w + ".source", a.Source);
    Text(*v.Find("digest"), w + ".digest", a.Digest);
    U64(*v.Find("revision"), w + ".revision", a.Revision);
  }
};

// The member sets are known to be closed (validateStateFieldSets).
Result<stateObject> DecodeState(const json::Value& doc) {
  stateObject s;
  s.V = 0;
  Decoder d;
  if (const json::Value& r = *doc.Find("repair"); !r.is_null()) {
    s.Repair.emplace();
    d.Text(*r.Find("cause"), "repair.cause", s.Repair->Cause);
    d.Text(*r.Find("transactionId"), "repair.transactionId", s.Repair->TransactionId);
    d.Text(*r.Find("localDigest"), "repair.localDigest", s.Repair->LocalDigest);
  }
  if (const json::Value& m = *doc.Find("server"); !m.is_null()) {
    s.Server.emplace();
    d.OptText(*m.Find("quarantineCause"), "server.quarantineCause", s.Server->QuarantineCause);
    d.Mark(*m.Find("highWater"), "server.highWater", s.Server->HighWater);
    d.Anchor(*m.Find("anchor"), "server.anchor", s.Server->Anchor);
    d.Text(*m.Find("record"), "server.record", s.Server->Record);
  }
  d.U64(*doc.Find("v"), "v", s.V);
  const json::Value& inst = *doc.Find("installation");
  d.Text(*inst.Find("installationId"), "installation.installationId", s.Installation.InstallationId);
  d.Text(*inst.Find("hostId"), "installation.hostId", s.Installation.HostId);
  d.Text(*inst.Find("connectorKeyDigestBase64"), "installation.connectorKeyDigestBase64",
         s.Installation.ConnectorKeyDigestBase64);
  if (const json::Value& h = *doc.Find("history"); !h.is_null()) {
    if (const json::Array* a = h.if_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        s.History.emplace_back();
        d.Text((*a)[i], fmt::format("history[{}]", i), s.History.back());
      }
    } else {
      d.Bad("history", "array");
    }
  }
  d.Mark(*doc.Find("highWater"), "highWater", s.HighWater);
  d.Anchor(*doc.Find("anchor"), "anchor", s.Anchor);
  d.OptText(*doc.Find("exchange"), "exchange", s.Exchange);
  d.OptText(*doc.Find("originalRequestDigest"), "originalRequestDigest", s.OriginalRequestDigest);
  if (d.fault) return Fail(Error::New(*d.fault));
  return s;
}

// ---- views --------------------------------------------------------------------------------------

const json::Value* Member(const json::Object* o, std::string_view name) {
  if (o == nullptr) return nullptr;
  for (const json::Member& m : *o) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}
std::string TextMember(const json::Object* o, std::string_view name) {
  const json::Value* v = Member(o, name);
  return v && v->if_string() ? *v->if_string() : std::string();
}
std::optional<std::string> OptTextMember(const json::Object* o, std::string_view name) {
  const json::Value* v = Member(o, name);
  if (v == nullptr || !v->if_string()) return std::nullopt;
  return *v->if_string();
}
std::optional<std::uint64_t> OptNumMember(const json::Object* o, std::string_view name) {
  const json::Value* v = Member(o, name);
  json::NumberView n = v ? v->if_number() : json::NumberView();
  std::uint64_t out = 0;
  if (!n) return std::nullopt;
  auto [p, ec] = std::from_chars(n->data(), n->data() + n->size(), out);
  if (ec != std::errc() || p != n->data() + n->size()) return std::nullopt;
  return out;
}
std::uint64_t NumMember(const json::Object* o, std::string_view name) { return OptNumMember(o, name).value_or(0); }

localRecordView RecordView(const Value& record) {
  const json::Object* o = record.Fields();
  localRecordView v;
  v.HostId = TextMember(o, "hostId");
  v.ConnectorKeyDigestBase64 = TextMember(o, "connectorKeyDigestBase64");
  v.InstallationId = TextMember(o, "installationId");
  v.Revision = NumMember(o, "revision");
  v.State = TextMember(o, "state");
  v.TransactionId = OptTextMember(o, "transactionId");
  v.DeploymentId = TextMember(o, "deploymentId");
  v.ServerRevision = OptNumMember(o, "serverRevision");
  v.ServerRecordDigestBase64 = OptTextMember(o, "serverRecordDigestBase64");
  v.AssociationGeneration = OptNumMember(o, "associationGeneration");
  v.PolicyRevision = OptNumMember(o, "policyRevision");
  v.PolicyStateDigestBase64 = OptTextMember(o, "policyStateDigestBase64");
  return v;
}

Status Conflict() { return Fail(ErrActivationStateConflict()); }

template <class T>
bool Eq(const std::optional<T>& a, const T& b) {
  return a.has_value() && *a == b;
}

}  // namespace

// ---- public operations ---------------------------------------------------------------------------

Result<std::string> encodeState(const stateObject& s) {
  std::string out;
  out.reserve(4096);
  out += '{';
  json::AppendString(out, "repair", kStateWrite);
  if (s.Repair) {
    out += ":{";
    Str(out, "cause", s.Repair->Cause), out += ',';
    Str(out, "transactionId", s.Repair->TransactionId), out += ',';
    Str(out, "localDigest", s.Repair->LocalDigest);
    out += "},";
  } else {
    out += ":null,";
  }
  json::AppendString(out, "server", kStateWrite);
  if (s.Server) {
    out += ":{";
    OptStr(out, "quarantineCause", s.Server->QuarantineCause), out += ",\"highWater\":";
    EncodeMark(out, s.Server->HighWater), out += ",\"anchor\":";
    EncodeAnchor(out, s.Server->Anchor), out += ',';
    Str(out, "record", s.Server->Record);
    out += "},";
  } else {
    out += ":null,";
  }
  Num(out, "v", s.V), out += ",\"installation\":{";
  Str(out, "installationId", s.Installation.InstallationId), out += ',';
  Str(out, "hostId", s.Installation.HostId), out += ',';
  Str(out, "connectorKeyDigestBase64", s.Installation.ConnectorKeyDigestBase64);
  out += "},\"history\":[";
  for (std::size_t i = 0; i < s.History.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, s.History[i], kStateWrite);
  }
  out += "],\"highWater\":";
  EncodeMark(out, s.HighWater), out += ",\"anchor\":";
  EncodeAnchor(out, s.Anchor), out += ',';
  OptStr(out, "exchange", s.Exchange), out += ',';
  OptStr(out, "originalRequestDigest", s.OriginalRequestDigest);
  out += '}';
  if (out.size() > kMaxStateBytes) return Fail(Error::New("hostactivation: state exceeds 64 KiB"));
  return out;
}

ServerCheckpoint serverCheckpoint(const HighWater& mark, const HighWaterAnchor& anchor, Value record) {
  ServerCheckpoint c;
  c.HighWater = mark;
  c.Anchor = anchor;
  c.Head = av::Observation{mark.Status == "current" ? "available" : "untrusted", mark.Source, mark.Digest, mark.Observed,
                           mark.RecordRevision};
  c.Record = std::move(record);
  return c;
}

Error invalid(validationClass c, std::string cause) {
  return Error::New("hostactivation: " + cause).WithPayload(stateValidationError{c, std::move(cause)});
}

const stateValidationError* AsValidationError(const Error& err) { return As<stateValidationError>(err); }

Result<Bytes> decodeStoredBytes(std::string_view text) {
  auto bytes = encoding::Base64UrlDecode(text);
  if (!bytes || encoding::Base64UrlEncode(*bytes) != text) return Fail(Error::New("noncanonical base64url"));
  return std::move(*bytes);
}

Result<DecodedRecord> decodeLocalRecordCanonical(std::string_view bytes) {
  auto record = av::DecodeEntry("local-record", bytes);
  if (!record) return Fail(record.error());
  if (record->Encode() != bytes) return Fail(Error::New("noncanonical local record"));
  localRecordView view = RecordView(*record);
  return DecodedRecord{std::move(*record), std::move(view)};
}

Result<DecodedExchange> decodeExchangeCanonical(std::string_view bytes) {
  auto exchange = av::DecodeLocalExchangeProfiled(bytes);
  if (!exchange) return Fail(exchange.error());
  if (exchange->Encode() != bytes) return Fail(Error::New("noncanonical exchange"));
  auto spans = av::exchangeChildSpans(bytes);
  if (!spans) return Fail(spans.error());
  exchangeView view;
  view.TransactionId = TextMember(exchange->Fields(), "transactionId");
  view.Operation = TextMember(exchange->Fields(), "operation");
  if (spans->request) view.Request = std::string(*spans->request);
  if (spans->receipt) view.Receipt = std::string(*spans->receipt);
  return DecodedExchange{std::move(*exchange), std::move(view)};
}

Result<std::string> localDigestText(const Value& record) {
  auto d = av::LocalRecordDigest(record);
  if (!d) return Fail(d.error());
  return av::B64(*d);
}

bool receiptIsNull(const exchangeView& v) {
  std::string_view r = v.Receipt;
  while (!r.empty() && (r.front() == ' ' || r.front() == '\t' || r.front() == '\n' || r.front() == '\r')) r.remove_prefix(1);
  while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\n' || r.back() == '\r')) r.remove_suffix(1);
  return r.empty() || r == "null";
}

Result<RequestDetails> requestDetails(const exchangeView& v) {
  auto request = av::DecodeEntry("message", v.Request);
  if (!request || request->Encode() != v.Request) return Fail(ErrActivationStateConflict());
  const json::Value* inner = Member(request->Fields(), "value");
  const json::Object* o = inner ? inner->if_object() : nullptr;
  RequestDetails out;
  out.view.Operation = TextMember(o, "operation");
  out.view.HostId = TextMember(o, "hostId");
  out.view.RequestId = TextMember(o, "requestId");
  out.view.TransactionId = TextMember(o, "transactionId");
  out.view.ExpectedRevision = NumMember(o, "expectedRevision");
  out.view.ExpectedRecordDigestBase64 = TextMember(o, "expectedRecordDigestBase64");
  out.view.local_record_digest = TextMember(o, "localRecordDigestBase64");
  out.view.AssociationGeneration = NumMember(o, "associationGeneration");
  out.view.PolicyRevision = NumMember(o, "policyRevision");
  out.view.PolicyStateDigestBase64 = TextMember(o, "policyStateDigestBase64");
  if (out.view.RequestId.empty()) return Fail(ErrActivationStateConflict());
  auto digest = av::RequestDigest(*request);
  if (!digest) return Fail(ErrActivationStateConflict());
  out.request_id = out.view.RequestId;
  out.digest = av::B64(*digest);
  return out;
}

Status validateRequestForHead(const Value& head, std::string_view host_id, const exchangeView& exchange,
                              const requestWrapperView& request, const localRecordView& hv) {
  if (request.Operation != exchange.Operation || request.TransactionId != exchange.TransactionId) return Conflict();
  if (request.HostId != host_id) return Conflict();
  if (!Eq(hv.TransactionId, exchange.TransactionId)) return Conflict();
  if (!Eq(hv.ServerRevision, request.ExpectedRevision)) return Conflict();
  if (!Eq(hv.ServerRecordDigestBase64, request.ExpectedRecordDigestBase64)) return Conflict();
  if (!Eq(hv.AssociationGeneration, request.AssociationGeneration) || !Eq(hv.PolicyRevision, request.PolicyRevision)) {
    return Conflict();
  }
  if (!Eq(hv.PolicyStateDigestBase64, request.PolicyStateDigestBase64)) return Conflict();
  auto digest = localDigestText(head);
  if (!digest || *digest != request.local_record_digest) return Conflict();
  return Ok();
}

Status validateBeginRequestBinding(const Value& head, std::string_view host_id, const exchangeView& exchange,
                                   const localRecordView& hv) {
  auto details = requestDetails(exchange);
  if (!details) return Conflict();
  return validateRequestForHead(head, host_id, exchange, details->view, hv);
}

bool sameLogicalRequest(std::string_view host_id, const exchangeView& a, const requestWrapperView& ra,
                        const exchangeView& b, const requestWrapperView& rb) {
  auto own = [&](const exchangeView& e, const requestWrapperView& r) {
    return r.Operation == e.Operation && r.TransactionId == e.TransactionId && r.HostId == host_id;
  };
  return a.TransactionId == b.TransactionId && a.Operation == b.Operation && own(a, ra) && own(b, rb) &&
         ra.ExpectedRevision == rb.ExpectedRevision && ra.ExpectedRecordDigestBase64 == rb.ExpectedRecordDigestBase64 &&
         ra.local_record_digest == rb.local_record_digest &&
         ra.AssociationGeneration == rb.AssociationGeneration && ra.PolicyRevision == rb.PolicyRevision &&
         ra.PolicyStateDigestBase64 == rb.PolicyStateDigestBase64;
}

Status validateReceiptBinding(std::string_view host_id, std::string_view key_digest, const exchangeView& exchange,
                              const localRecordView& hv) {
  if (receiptIsNull(exchange)) return Conflict();
  if (!Eq(hv.TransactionId, exchange.TransactionId)) return Conflict();
  auto receipt = json::DecodeStrict(exchange.Receipt, kNestedLimits);
  const json::Value* inner = receipt ? receipt->Find("value") : nullptr;
  const json::Object* ro = inner ? inner->if_object() : nullptr;
  const json::Value* raw_record = Member(ro, "record");
  if (ro == nullptr || raw_record == nullptr) return Conflict();
  const std::string record_text = json::Encode(*raw_record, json::WriteOptions{});
  auto record = av::DecodeEntry("server-record", record_text);
  if (!record || record->Encode() != record_text) return Conflict();
  const json::Object* rec = record->Fields();
  auto digest = av::ServerRecordDigest(*record);
  const std::string record_digest = TextMember(ro, "recordDigestBase64");
  if (!digest || av::B64(*digest) != record_digest) return Conflict();
  if (TextMember(ro, "hostId") != host_id || TextMember(rec, "hostId") != host_id ||
      TextMember(rec, "connectorKeyDigestBase64") != key_digest) {
    return Conflict();
  }
  if (TextMember(ro, "deploymentId") != hv.DeploymentId || TextMember(rec, "deploymentId") != hv.DeploymentId) {
    return Conflict();
  }
  if (!Eq(hv.ServerRevision, NumMember(rec, "revision"))) return Conflict();
  if (!Eq(hv.ServerRecordDigestBase64, record_digest)) return Conflict();
  if (TextMember(rec, "transactionId") != exchange.TransactionId) return Conflict();
  if (TextMember(rec, "state") != hv.State) return Conflict();
  const std::string outcome = TextMember(ro, "outcome");
  if (outcome != hv.State && !(hv.State == "activated" && outcome == "acknowledged")) return Conflict();
  return Ok();
}

Result<std::string> ReceiptRecordDigest(const exchangeView& exchange) {
  if (receiptIsNull(exchange)) return Fail(ErrActivationStateConflict());
  auto receipt = json::DecodeStrict(exchange.Receipt, kNestedLimits);
  const json::Value* inner = receipt ? receipt->Find("value") : nullptr;
  const json::Value* digest = inner ? inner->Find("recordDigestBase64") : nullptr;
  if (digest == nullptr || !digest->if_string()) return Fail(ErrActivationStateConflict());
  return *digest->if_string();
}

Status validateLocalHighWaterMapping(const std::vector<Value>& records, const std::vector<localRecordView>& views,
                                     const HighWater& m) {
  if (records.empty() || records.size() != views.size()) return Fail(Error::New("empty history"));
  auto head_digest = localDigestText(records.back());
  if (!head_digest) return Fail(head_digest.error());
  bool ever_pending = false, ever_activated = false;
  std::uint64_t max_revision = 0;
  std::string max_digest;
  for (const localRecordView& v : views) {
    if (v.State == "pending") ever_pending = true;
    if (v.State == "activated") ever_pending = ever_activated = true;
    if (v.ServerRevision && *v.ServerRevision >= max_revision) {
      max_revision = *v.ServerRevision;
      if (v.ServerRecordDigestBase64) max_digest = *v.ServerRecordDigestBase64;
    }
  }
  const localRecordView& head = views.back();
  if (m.Side != "local" || m.Host != head.HostId || m.KeyDigest != head.ConnectorKeyDigestBase64 ||
      m.Deployment != head.DeploymentId || m.Installation != head.InstallationId || m.Digest != *head_digest ||
      m.RecordRevision != head.Revision) {
    return Fail(Error::New("current record mapping mismatch"));
  }
  if (m.ServerRevision != max_revision || m.ServerDigest != max_digest || m.Fence != 0 || m.Writer != 0) {
    return Fail(Error::New("history maxima mismatch"));
  }
  if ((ever_pending && !m.EverPending) || (ever_activated && !m.EverActivated) ||
      (m.EverPending && head.State == "never") ||
      (m.EverActivated && head.State != "activated" && !retainedSupersedeIntoHead(records, views))) {
    return Fail(Error::New("history flags mismatch"));
  }
  return Ok();
}

bool retainedSupersedeIntoHead(const std::vector<Value>& records, const std::vector<localRecordView>& views) {
  if (records.size() < 2 || records.size() != views.size()) return false;
  const localRecordView& head = views.back();
  if (head.State != "pending" || !head.TransactionId) return false;
  const std::string& t = *head.TransactionId;
  for (std::size_t r = views.size() - 1; r > 0; --r) {
    if (!views[r].TransactionId || !views[r - 1].TransactionId) return false;
    if (*views[r].TransactionId != t) return false;
    if (*views[r - 1].TransactionId == t) continue;
    // views[r] is the first record of the head's transaction; its neighbour belongs to another.
    return views[r].State == "pending" && views[r - 1].State != "never" &&
           av::ValidateLocalTransition(records[r - 1], records[r]).has_value();
  }
  return false;
}

Status validateInitialHighWater(const HighWaterAnchor& anchor, const HighWater& m, const Value& record,
                                const localRecordView& view) {
  const av::Observation head{"available", m.Source, m.Digest, m.Observed, m.RecordRevision};
  if (auto checked = av::ProvisionHighWaterFromRecord(record, m, anchor, head); !checked.status) {
    return Fail(checked.status.error());
  }
  if (m.ServerRevision != 0 || !m.ServerDigest.empty() || m.Fence != 0 || m.Writer != 0 || m.EverPending ||
      m.EverActivated || view.ServerRevision || view.ServerRecordDigestBase64) {
    return Fail(Error::New("never record populated local maxima"));
  }
  return Ok();
}

std::string serverStateOf(const Value& record) { return TextMember(record.Fields(), "state"); }

// ---- validation ---------------------------------------------------------------------------------

namespace {

Error Invalid(validationClass c, std::string_view format_text) { return invalid(c, std::string(format_text)); }
Error Invalid(validationClass c, std::string_view what, const Error& nested) {
  return invalid(c, std::string(what) + nested.Text());
}

bool IsDigest32(std::string_view text) {
  auto b = decodeStoredBytes(text);
  return b && b->size() == 32;
}

}  // namespace

Status validateServerMirror(validatedState& st, const ProcessIdentity& id) {
  const stateObject& s = st.object;
  const localRecordView& head = st.recordViews.back();
  if (!s.Server) {
    if (s.Repair) return Fail(Invalid(validationSemantic, "repair without mirror"));
    if (head.State != "never" || s.Exchange) return Fail(Invalid(validationSemantic, "missing server mirror"));
    st.server.reset();
    return Ok();
  }
  const persistedServerMirror& mirror = *s.Server;
  const HighWater& m = mirror.HighWater;
  auto bytes = decodeStoredBytes(mirror.Record);
  if (!bytes) return Fail(Invalid(validationMalformed, "server record encoding"));
  const std::string text(AsText(*bytes));
  auto record = av::DecodeEntry("server-record", text);
  if (!record || record->Encode() != text) return Fail(Invalid(validationMalformed, "server record decode"));
  const json::Object* rec = record->Fields();
  if (rec == nullptr) return Fail(Invalid(validationMalformed, "server record view"));
  if (Status a = av::ValidateHighWaterAgainstAnchor(mirror.Anchor, m); !a) {
    return Fail(Invalid(validationSemantic, "server anchor: ", a.error()));
  }
  auto digest = av::ServerRecordDigest(*record);
  const std::string rec_host = TextMember(rec, "hostId"), rec_key = TextMember(rec, "connectorKeyDigestBase64"),
                    rec_deployment = TextMember(rec, "deploymentId");
  if (m.Side != "server" || !m.Installation.empty() || !m.ServerDigest.empty() || m.ServerRevision != 0 || !digest ||
      m.Digest != av::B64(*digest) || m.RecordRevision != NumMember(rec, "revision") || m.Host != rec_host ||
      m.KeyDigest != rec_key || m.Deployment != rec_deployment || rec_host != id.HostID ||
      rec_key != id.ConnectorKeyDigest || rec_deployment != head.DeploymentId) {
    return Fail(Invalid(validationSemantic, "server mirror mapping"));
  }
  if (head.State != "never") {
    const bool behind = head.ServerRevision && *head.ServerRevision <= m.RecordRevision &&
                        (*head.ServerRevision != m.RecordRevision || Eq(head.ServerRecordDigestBase64, m.Digest));
    if (!behind) return Fail(Invalid(validationSemantic, "local head exceeds server mirror"));
  }
  const bool quarantined = m.Status == "quarantined";
  if (quarantined != mirror.QuarantineCause.has_value() ||
      (mirror.QuarantineCause && *mirror.QuarantineCause != "server-contradiction" &&
       *mirror.QuarantineCause != "foreign-transaction")) {
    return Fail(Invalid(validationSemantic, "quarantine cause"));
  }
  if (s.Repair) {
    const persistedRepairLatch& latch = *s.Repair;
    auto head_digest = localDigestText(st.records.back());
    const bool cause = latch.Cause == "policy-changed" || latch.Cause == "lineage-mismatch" ||
                       latch.Cause == "ack-unverifiable";
    if (!cause || head.State == "never" || m.Status != "current" || !Eq(head.TransactionId, latch.TransactionId) ||
        !head_digest || *head_digest != latch.LocalDigest) {
      return Fail(Invalid(validationSemantic, "repair latch mapping"));
    }
  }
  st.server = serverCheckpoint(m, mirror.Anchor, std::move(*record));
  return Ok();
}

Result<validatedState> ValidateState(std::string_view bytes, const ProcessIdentity& id) {
  if (bytes.empty() || bytes.size() > kMaxStateBytes) return Fail(Invalid(validationMalformed, "state size"));
  if (Status scan = rejectDuplicateJSONKeys(bytes); !scan) {
    return Fail(Invalid(validationMalformed, "closed JSON: ", scan.error()));
  }
  auto doc = json::DecodeStrict(bytes, kStateLimits);
  if (!doc) return Fail(Invalid(validationMalformed, "closed fields: ", doc.error()));
  if (Status fields = validateStateFieldSets(*doc); !fields) {
    return Fail(Invalid(validationMalformed, "closed fields: ", fields.error()));
  }
  auto object = DecodeState(*doc);
  if (!object) return Fail(Invalid(validationMalformed, "state decode: ", object.error()));
  validatedState st;
  st.object = std::move(*object);
  const stateObject& s = st.object;
  if (s.V != 1 || s.History.empty()) return Fail(Invalid(validationMalformed, "state shape"));
  if (s.History.size() > kMaxHistory) return Fail(Invalid(validationSemantic, "history window exceeds bound"));
  if (s.Installation.HostId != id.HostID || s.Installation.ConnectorKeyDigestBase64 != id.ConnectorKeyDigest) {
    return Fail(Invalid(validationIdentity, "process identity mismatch"));
  }
  for (std::size_t i = 0; i < s.History.size(); ++i) {
    auto raw = decodeStoredBytes(s.History[i]);
    if (!raw) return Fail(Invalid(validationMalformed, fmt::format("history[{}] encoding", i)));
    auto decoded = decodeLocalRecordCanonical(AsText(*raw));
    if (!decoded) return Fail(Invalid(validationMalformed, fmt::format("history[{}]: ", i), decoded.error()));
    const localRecordView& v = decoded->view;
    if (v.HostId != id.HostID || v.ConnectorKeyDigestBase64 != id.ConnectorKeyDigest) {
      return Fail(Invalid(validationIdentity, fmt::format("history[{}] identity", i)));
    }
    if (v.InstallationId != s.Installation.InstallationId || v.HostId != s.Installation.HostId ||
        v.ConnectorKeyDigestBase64 != s.Installation.ConnectorKeyDigestBase64) {
      return Fail(Invalid(validationSemantic, "installation mapping"));
    }
    if (i > 0) {
      if (Status t = av::ValidateLocalTransition(st.records.back(), decoded->record); !t) {
        return Fail(Invalid(validationSemantic, fmt::format("history transition {}: ", i), t.error()));
      }
    }
    st.records.push_back(std::move(decoded->record));
    st.recordViews.push_back(std::move(decoded->view));
  }
  if (Status a = av::ValidateHighWaterAgainstAnchor(s.Anchor, s.HighWater); !a) {
    return Fail(Invalid(validationSemantic, "anchor: ", a.error()));
  }
  if (Status m = validateLocalHighWaterMapping(st.records, st.recordViews, s.HighWater); !m) {
    return Fail(Invalid(validationSemantic, "high-water mapping: ", m.error()));
  }
  const av::Observation own{"available", s.HighWater.Source, s.HighWater.Digest, s.HighWater.Observed,
                            s.HighWater.RecordRevision};
  if (auto rb = av::ValidateHighWaterReadback(s.Anchor, s.HighWater, s.HighWater, own); !rb.status) {
    return Fail(Invalid(validationSemantic, "high-water readback: ", rb.status.error()));
  }
  const localRecordView& head = st.recordViews.back();
  bool unanswered = false;
  if (s.Exchange) {
    auto raw = decodeStoredBytes(*s.Exchange);
    if (!raw) return Fail(Invalid(validationMalformed, "exchange encoding"));
    auto decoded = decodeExchangeCanonical(AsText(*raw));
    if (!decoded) return Fail(Invalid(validationMalformed, "exchange: ", decoded.error()));
    const exchangeView& ev = decoded->view;
    if (!Eq(head.TransactionId, ev.TransactionId)) return Fail(Invalid(validationSemantic, "exchange transaction mismatch"));
    unanswered = receiptIsNull(ev);
    if (unanswered) {
      const bool fits = (head.State == "pending" &&
                         (ev.Operation == "begin" || ev.Operation == "supersede" || ev.Operation == "commit")) ||
                        (head.State == "activated" && ev.Operation == "ack");
      if (!fits) return Fail(Invalid(validationSemantic, "request exchange is not valid at local head"));
    } else if (!validateReceiptBinding(id.HostID, id.ConnectorKeyDigest, ev, head)) {
      return Fail(Invalid(validationSemantic, "receipt exchange does not bind local head"));
    }
    st.exchange = std::move(decoded->exchange);
    st.exchangeView = std::move(decoded->view);
  }
  if (Status mirror = validateServerMirror(st, id); !mirror) return Fail(mirror.error());
  if (unanswered) {
    if (!s.OriginalRequestDigest || !IsDigest32(*s.OriginalRequestDigest)) {
      return Fail(Invalid(validationSemantic, "unanswered request lacks original digest"));
    }
  } else if (s.OriginalRequestDigest) {
    return Fail(Invalid(validationSemantic, "original digest without unanswered request"));
  }
  st.raw = std::string(bytes);
  return st;
}

}  // namespace kiv::p2p::hostactivation
