#include "p2p/hostadapter/management.h"

#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/ruri/accesspolicy.h"

namespace kiv::p2p::hostadapter {

namespace av = ruzozaractivationv1;

namespace {

// Activation documents are small; the reader's own bound is the exchange bound, and the codec
// applies the exact bound of each entry.
json::Limits ObjectLimits() {
  return json::Limits(av::kMaxExchangeBytes, 16, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0});
}

json::Value* FindMember(json::Object& o, std::string_view name) {
  for (json::Member& m : o) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}
const json::Value* FindMember(const json::Object& o, std::string_view name) {
  for (const json::Member& m : o) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

void SetMember(json::Object& o, std::string_view name, json::Value v) {
  if (json::Value* slot = FindMember(o, name)) {
    *slot = std::move(v);
  } else {
    o.push_back({std::string(name), std::move(v)});
  }
}

std::string TextMember(const json::Object& o, std::string_view name) {
  const json::Value* v = FindMember(o, name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

std::uint64_t NumberMember(const json::Object& o, std::string_view name) {
  const json::Value* v = FindMember(o, name);
  if (v == nullptr || !v->is_number()) return 0;
  auto n = v->ToUint64();
  return n ? *n : 0;
}

std::string Write(const json::Value& v) { return json::Encode(v, json::WriteOptions{}); }

record RecordOf(const json::Object& o) {
  record r;
  r.HostID = TextMember(o, "hostId");
  r.DeploymentID = TextMember(o, "deploymentId");
  r.State = TextMember(o, "state");
  r.Revision = NumberMember(o, "revision");
  r.TransactionID = TextMember(o, "transactionId");
  r.AssociationGeneration = NumberMember(o, "associationGeneration");
  r.PolicyRevision = NumberMember(o, "policyRevision");
  r.PolicyStateDigestBase64 = TextMember(o, "policyStateDigestBase64");
  r.ServerRevision = NumberMember(o, "serverRevision");
  r.ServerRecordDigestBase64 = TextMember(o, "serverRecordDigestBase64");
  if (const json::Value* ack = FindMember(o, "hostAckDigestBase64"); ack != nullptr && ack->if_string() != nullptr) {
    r.HostAckDigestBase64 = *ack->if_string();
  }
  r.LegacyRetireAfter = NumberMember(o, "legacyRetireAfter");
  return r;
}

auto Unagreed() { return Fail(ErrServerAgreementRequired()); }

}  // namespace

std::string b64(ByteView bytes) { return encoding::Base64UrlEncode(bytes); }

RequiredTuple tuple(const record& r) {
  return RequiredTuple{r.AssociationGeneration, r.PolicyRevision, r.PolicyStateDigestBase64};
}

Result<json::Object> object(std::string_view bytes) {
  auto v = json::DecodeStrict(bytes, ObjectLimits());
  if (!v) return Fail(v.error());
  json::Object* o = v->if_object();
  if (o == nullptr) return Fail(Error::New("hostadapter: not a JSON object"));
  return std::move(*o);
}

Result<av::Value> message(const json::Object& members) { return av::DecodeEntry("message", Write(json::Value(members))); }

record view(const av::Value& v) {
  auto o = object(v.Encode());
  return o ? RecordOf(*o) : record{};
}

Result<std::string> randomID() {
  Bytes id = crypto::RandomBytes(16);
  return b64(id);
}

Result<RequiredTuple> policyTuple(const SupervisorConfig& config) {
  if (!config.Policy) return Fail(ruri::ErrPolicyUnavailable());
  const ruri::PolicyAvailability a = config.Policy->Availability();
  if (a.Status != ruri::PolicyStatus::kReadyRequired || !a.Snapshot || a.Snapshot->Value.HostID != config.HostID ||
      a.StateDigest.empty()) {
    return Fail(ruri::ErrPolicyUnavailable());
  }
  return RequiredTuple{a.Snapshot->Value.AssociationGeneration, a.Snapshot->Value.PolicyRevision, a.StateDigest};
}

management::management(std::unique_ptr<outbound::WebSocket> ws, av::Value challenge, av::ChallengeSnapshot proof,
                       SupervisorConfig c)
    : ws_(std::move(ws)), challenge_(std::move(challenge)), proof_(std::move(proof)), c_(std::move(c)) {}

management::~management() { Close(); }

void management::Close() {
  // Destroying the connection cuts it: no close frame is sent and nothing is awaited.
  ws_.reset();
}

Result<std::string> management::ReadText(const Context& ctx) {
  if (!ws_) return Fail(ErrServerAgreementRequired());
  auto m = ws_->Read(ctx);
  if (!m) return Fail(m.error());
  if (m->type != outbound::MessageType::kText) return Fail(ErrServerAgreementRequired());
  return std::string(m->data.view());
}

Result<std::unique_ptr<management>> openManagement(const Context& ctx, const SupervisorConfig& config) {
  if (!config.OutboundPolicy) return Fail(ErrServerAgreementRequired());
  auto dial = outbound::DialWebSocket(ctx, config.SignalURL, config.HTTPClient, *config.OutboundPolicy);
  if (!dial) return Fail(dial.error());
  // Every failure from here on drops the connection at once (its destructor cuts it).
  std::unique_ptr<outbound::WebSocket> ws = std::move(dial->conn);
  ws->SetReadLimit(kManagementReadLimit);
  if (config.HostPriv.size() != crypto::kEd25519SecretKeySize) return Fail(ErrServerAgreementRequired());
  const ByteView pub = config.HostPriv.View().subspan(crypto::kEd25519SeedSize);
  json::Object hello{{"v", json::Value(1)},
                     {"type", json::Value("activation-hello-v1")},
                     {"hostId", json::Value(config.HostID)},
                     {"connectorPubBase64", json::Value(b64(pub))}};
  auto hello_value = message(hello);
  if (!hello_value) return Fail(hello_value.error());
  if (Status s = ws->Write(ctx, outbound::MessageType::kText, hello_value->Encode()); !s) return Fail(s.error());
  auto m = ws->Read(ctx);
  if (!m) return Fail(m.error());
  if (m->type != outbound::MessageType::kText) return Fail(ErrServerAgreementRequired());
  auto challenge = av::DecodeEntry("message", m->data.view());
  if (!challenge) return Fail(challenge.error());
  auto now = config.unix();
  if (!now) return Fail(now.error());
  auto proof = av::CaptureVerifiedChallenge(*challenge, *now, 1, config.ActivationPins);
  if (!proof) return Fail(proof.error());
  return std::make_unique<management>(std::move(ws), std::move(*challenge), std::move(*proof), config);
}

Result<BuiltRequest> management::request(std::string_view operation, std::optional<json::Object> fields) {
  auto challenge = object(challenge_.Encode());
  if (!challenge) return Fail(ErrServerAgreementRequired());
  const json::Value* inner = FindMember(*challenge, "value");
  const json::Object* inner_object = inner ? inner->if_object() : nullptr;
  if (inner_object == nullptr || TextMember(*inner_object, "hostId") != c_.HostID) return Unagreed();
  auto digest = av::ChallengeDigest(challenge_);
  if (!digest) return Fail(digest.error());
  auto request_id = randomID();
  if (!request_id) return Fail(request_id.error());
  json::Object map;
  if (fields) {
    map = std::move(*fields);
  } else {
    for (const char* name : {"transactionId", "expectedRevision", "expectedRecordDigestBase64", "localRecordDigestBase64",
                             "associationGeneration", "policyRevision", "policyStateDigestBase64"}) {
      map.push_back({name, json::Value()});
    }
  }
  const json::Value* channel = FindMember(*inner_object, "channelId");
  SetMember(map, "v", json::Value(1));
  SetMember(map, "type", json::Value("activation-request-v1"));
  SetMember(map, "operation", json::Value(operation));
  SetMember(map, "hostId", json::Value(c_.HostID));
  SetMember(map, "channelId", channel ? *channel : json::Value());
  SetMember(map, "challengeDigestBase64", json::Value(av::B64(*digest)));
  SetMember(map, "requestId", json::Value(*request_id));
  json::Object wrapper{{"value", json::Value(std::move(map))},
                       {"connectorSigBase64", json::Value(b64(Bytes(crypto::kEd25519SignatureSize)))}};
  auto placeholder = message(wrapper);
  if (!placeholder) return Fail(placeholder.error());
  auto signer = av::NewConnectorSigner(c_.HostPriv.View().first(crypto::kEd25519SeedSize));
  if (!signer) return Fail(signer.error());
  auto sig = av::SignRequest(*placeholder, *signer);
  if (!sig) return Fail(sig.error());
  SetMember(wrapper, "connectorSigBase64", json::Value(b64(ByteView(*sig))));
  auto signed_request = message(wrapper);
  if (!signed_request) return Fail(signed_request.error());
  auto evidence = av::NewConnectorEvidence(c_.HostPriv.View().subspan(crypto::kEd25519SeedSize), c_.HostID);
  if (!evidence) return Fail(evidence.error());
  auto now = c_.unix();
  if (!now) return Fail(now.error());
  auto snapshot = av::CaptureVerifiedRequest(*signed_request, *now, *evidence, proof_);
  if (!snapshot) return Fail(snapshot.error());
  return BuiltRequest{std::move(*signed_request), std::move(*snapshot)};
}

SentReceipt management::send(const Context& ctx, const av::Value& request, const av::RequestSnapshot& snapshot,
                             bool bound) {
  SentReceipt out;
  auto fail = [&out](Error e) {
    out.receipt = verifiedReceipt{};
    out.status = Fail(std::move(e));
    return std::move(out);
  };
  if (!ws_) return fail(ErrServerAgreementRequired());
  std::string bytes;
  if (bound) {
    if (c_.Activation == nullptr) return fail(ErrServerAgreementRequired());
    const json::Value* tx = request.Signed("transactionId");
    const std::string* tx_text = tx ? tx->if_string() : nullptr;
    auto completion = c_.Activation->BindArchivedRequest(tx_text ? *tx_text : std::string(), request.Encode());
    if (!completion) return fail(completion.error());
    if (!completion->bound || completion->request.empty()) {
      return fail(av::MakeContractError(av::kStageOrder, "BOUND_REQUEST"));
    }
    bytes = completion->request;
  } else {
    bytes = request.Encode();
  }
  if (Status s = ws_->Write(ctx, outbound::MessageType::kText, bytes); !s) return fail(s.error());
  auto text = ReadText(ctx);
  if (!text) return fail(text.error());
  auto receipt = av::DecodeEntry("message", *text);
  if (!receipt) return fail(receipt.error());
  auto now = c_.unix();
  if (!now) return fail(now.error());
  auto evidence = av::CaptureVerifiedReceipt(*receipt, *now, c_.ActivationPins, snapshot);
  if (!evidence) return fail(evidence.error());
  const json::Value* outcome = receipt->Signed("outcome");
  const json::Value* rec = receipt->Signed("record");
  out.receipt.Outcome = outcome && outcome->if_string() ? *outcome->if_string() : std::string();
  out.receipt.ExpiresAt = av::mustNumFromValue(*receipt, "expiresAt");
  out.receipt.Evidence = std::move(*evidence);
  out.receipt.Receipt = std::move(*receipt);
  if (rec != nullptr && !rec->is_null()) {
    if (c_.Activation == nullptr) return fail(ErrServerAgreementRequired());
    auto observed = c_.Activation->ObserveServerReceipt(out.receipt.Receipt, out.receipt.Evidence);
    if (!observed) {
      out.status = Fail(observed.error());
    } else {
      // A latch or quarantine stored on this very receipt comes back beside its checkpoint.
      out.receipt.Server = std::move(observed->checkpoint);
      if (observed->observation) out.status = Fail(std::move(*observed->observation));
    }
  }
  return out;
}

SentReceipt freshRead(const Context& ctx, const SupervisorConfig& config) {
  auto channel = openManagement(ctx, config);
  if (!channel) return SentReceipt{{}, Fail(channel.error())};
  auto built = (*channel)->request("read", std::nullopt);
  if (!built) {
    (*channel)->Close();
    return SentReceipt{{}, Fail(built.error())};
  }
  SentReceipt sent = (*channel)->send(ctx, built->request, built->snapshot, false);
  (*channel)->Close();
  if (sent.status && sent.receipt.Outcome != "observed") sent.status = Unagreed();
  return sent;
}

Result<av::Value> localForServer(const av::Value& current, std::string_view state, const av::Value& server,
                                 std::string_view transaction_id, std::uint64_t association_generation,
                                 std::uint64_t policy_revision, std::string_view policy_state_digest) {
  auto map = object(current.Encode());
  if (!map) return Fail(map.error());
  const record cur = RecordOf(*map);
  if (cur.Revision >= av::kMaxSafeInteger) return Unagreed();
  auto digest = av::ServerRecordDigest(server);
  if (!digest) return Fail(digest.error());
  const record srv = view(server);
  SetMember(*map, "revision", json::Value(cur.Revision + 1));
  SetMember(*map, "state", json::Value(state));
  SetMember(*map, "transactionId", json::Value(transaction_id));
  SetMember(*map, "serverRevision", json::Value(srv.Revision));
  SetMember(*map, "serverRecordDigestBase64", json::Value(av::B64(*digest)));
  SetMember(*map, "associationGeneration", json::Value(association_generation));
  SetMember(*map, "policyRevision", json::Value(policy_revision));
  SetMember(*map, "policyStateDigestBase64", json::Value(policy_state_digest));
  return av::DecodeEntry("local-record", Write(json::Value(std::move(*map))));
}

Result<av::Value> exchange(std::string_view transaction_id, std::string_view operation, const av::Value* receipt,
                           const av::Value& request) {
  auto embedded = [](const av::Value& v) -> Result<json::Value> {
    auto o = object(v.Encode());
    if (!o) return Fail(o.error());
    return json::Value(std::move(*o));
  };
  auto req = embedded(request);
  if (!req) return Fail(req.error());
  json::Value rec;
  if (receipt != nullptr) {
    auto r = embedded(*receipt);
    if (!r) return Fail(r.error());
    rec = std::move(*r);
  }
  json::Object map{{"v", json::Value(1)},
                   {"transactionId", json::Value(transaction_id)},
                   {"operation", json::Value(operation)},
                   {"request", std::move(*req)},
                   {"receipt", std::move(rec)}};
  return av::DecodeLocalExchangeProfiled(Write(json::Value(std::move(map))));
}

Result<archivedExchange> archived(const std::optional<av::Value>& stored) {
  if (!stored) return archivedExchange{};
  const std::string text = stored->Encode();
  auto map = object(text);
  if (!map) return Fail(map.error());
  auto spans = av::exchangeChildSpans(text);
  if (!spans) return Fail(spans.error());
  archivedExchange out;
  out.TransactionID = TextMember(*map, "transactionId");
  out.Operation = TextMember(*map, "operation");
  auto request = av::DecodeEntry("message", spans->request.value_or(std::string_view()));
  if (!request) return Fail(request.error());
  out.Request = std::move(*request);
  if (spans->receipt && *spans->receipt != "null") {
    auto receipt = av::DecodeEntry("message", *spans->receipt);
    if (!receipt) return Fail(receipt.error());
    out.Receipt = std::move(*receipt);
  }
  return out;
}

}  // namespace kiv::p2p::hostadapter
