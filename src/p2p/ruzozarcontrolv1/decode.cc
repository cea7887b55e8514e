// Strict decoding of a control document: the raw scan, the channel, the payload bound, the
// contract schema and the semantic rules the schema cannot say (lifetimes, the metadata's
// binding to its payload, host names).
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/json/tokenizer.h"
#include "contract/validation/jsonschema.h"
#include "p2p/ruzozarcontrolv1/internal.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

namespace validation = ::kiv::contract::validation;

#include "p2p/ruzozarcontrolv1/schema.inc"

constexpr std::string_view kSchemaID = "urn:ruzozar:host-control";

// The compiled schema: its root and every definition, built once for the process. A build
// failure is kept and never retried.
struct CompiledContract {
  std::shared_ptr<const validation::CompiledSchema> root;
  std::map<std::string, std::shared_ptr<const validation::CompiledSchema>, std::less<>> defs;
};

Result<CompiledContract> BuildContract() {
  auto doc = json::DecodeStrict(kHostControlSchema, json::Limits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                                              json::DepthRule::Root::kLevel0}));
  if (!doc) return Fail(doc.error());
  std::vector<std::string> names;
  if (const json::Value* defs = doc->Find("$defs"); defs != nullptr && defs->if_object() != nullptr) {
    for (const json::Member& m : *defs->if_object()) names.push_back(m.name);
  }
  validation::SchemaCompiler compiler(validation::DenyLoader());
  if (Status s = compiler.AddResource(kSchemaID, std::move(*doc)); !s) return Fail(s.error());
  CompiledContract out;
  auto root = compiler.Compile(kSchemaID);
  if (!root) return Fail(root.error());
  out.root = *root;
  for (const std::string& name : names) {
    auto def = compiler.Compile(std::string(kSchemaID) + "#/$defs/" + name);
    if (!def) return Fail(def.error());
    out.defs.emplace(name, *def);
  }
  return out;
}

const Result<CompiledContract>& Contract() {
  static const Result<CompiledContract> built = BuildContract();
  return built;
}

// The raw text of the member at body.value.hostPayload, when the document has one.
std::optional<std::string_view> HostPayloadText(std::string_view data) {
  static constexpr std::string_view kPath[] = {"body", "value", "hostPayload"};
  json::Tokenizer tokens(data);
  struct Level {
    bool object;
    std::string name;
  };
  std::vector<Level> open;
  std::size_t begin = 0;
  bool inside = false;
  auto at_path = [&] {
    if (open.size() != std::size(kPath)) return false;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (!open[i].object || open[i].name != kPath[i]) return false;
    }
    return true;
  };
  for (;;) {
    const json::Token& t = tokens.Next();
    switch (t.kind) {
      case json::TokenKind::kName:
        open.back().name.clear();
        json::Tokenizer::AppendUnescaped(t.text, open.back().name);
        break;
      case json::TokenKind::kBeginObject:
      case json::TokenKind::kBeginArray:
        if (!inside && at_path()) {
          inside = true;
          begin = t.begin;
        }
        open.push_back({t.kind == json::TokenKind::kBeginObject, {}});
        break;
      case json::TokenKind::kEndObject:
      case json::TokenKind::kEndArray:
        open.pop_back();
        if (inside && open.size() == std::size(kPath)) return data.substr(begin, t.end - begin);
        break;
      case json::TokenKind::kEnd:
      case json::TokenKind::kError:
        return std::nullopt;
      default:
        if (!inside && at_path()) return data.substr(t.begin, t.end - t.begin);
        break;
    }
  }
}

bool IsNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  std::u16string wide(text.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  const UBool normal = unorm2_isNormalized(nfc, wide.data(), wide_len, &status);
  return U_SUCCESS(status) && normal;
}

bool ValidHostName(std::string_view name) {
  if (name.size() > 512 || !IsNFC(name)) return false;
  if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < name.size()) {
    UChar32 c = 0;
    U8_NEXT(name.data(), i, name.size(), c);
    if (c < 0) return false;
    switch (u_charType(c)) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return false;
      case U_SPACE_SEPARATOR:
        if (c != 0x20) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// expiresAt after issuedAt by at most 60 seconds.
bool ValidLifetime(const json::Value* v) {
  const std::uint64_t issued = NumOf(v, "issuedAt");
  const std::uint64_t expires = NumOf(v, "expiresAt");
  return expires > issued && expires - issued <= kMaxLifetimeSeconds;
}

Status validateSemantics(std::string_view kind, const json::Value& tree) {
  const json::Value* body = Member(&tree, "body");
  const json::Value* value = Member(body, "value");
  std::vector<const json::Value*> lifetimes;
  if (kind == kKindMetadata || kind == kKindPasswordObservation || kind == kKindChallenge ||
      kind == kKindReauthStart || kind == kKindReauthReady) {
    lifetimes.push_back(value);
  } else if (kind == kKindTighten) {
    lifetimes.push_back(Member(body, "request"));
    lifetimes.push_back(Member(Member(body, "observation"), "value"));
  }
  for (const json::Value* v : lifetimes) {
    if (!ValidLifetime(v)) return Refuse(kStageSchema, "TTL");
  }
  if (kind != kKindMetadata) return {};
  const json::Value* payload = Member(value, "hostPayload");
  const json::Value* policy = Member(payload, "accessPolicy");
  if (TextOf(value, "hostId") != TextOf(payload, "hostId") ||
      NumOf(value, "associationGeneration") != NumOf(policy, "associationGeneration") ||
      NumOf(value, "policyRevision") != NumOf(policy, "policyRevision")) {
    return Refuse(kStageSchema, "METADATA_BINDING");
  }
  if (!ValidHostName(TextOf(payload, "hostName"))) return Refuse(kStageSchema, "HOST_NAME");
  return {};
}

json::Value SortedCopy(const json::Value& v) {
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const json::Value& e : *a) out.push_back(SortedCopy(e));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    out.reserve(o->size());
    for (const json::Member& m : *o) out.push_back(json::Member{m.name, SortedCopy(m.value)});
    std::sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace

Error MakeContractError(std::string_view stage, std::string_view code) {
  ContractError c{std::string(stage), std::string(code)};
  return Error::New(c.Text()).WithPayload(c);
}

const ContractError* AsContractError(const Error& err) { return As<ContractError>(err); }

tl::unexpected<Error> Refuse(std::string_view stage, std::string_view code) {
  return Fail(MakeContractError(stage, code));
}

const json::Value* Member(const json::Value* v, std::string_view name) {
  return v == nullptr ? nullptr : v->Find(name);
}

std::string_view TextOf(const json::Value* v, std::string_view name) {
  const json::Value* m = Member(v, name);
  const std::string* s = m == nullptr ? nullptr : m->if_string();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

std::uint64_t NumOf(const json::Value* v, std::string_view name) {
  const json::Value* m = Member(v, name);
  if (m == nullptr || !m->is_number()) return 0;
  auto n = m->ToUint64();
  return n ? *n : 0;
}

const json::Value* ValueObject(const json::Value* body) {
  const json::Value* value = Member(body, "value");
  return value != nullptr && value->is_object() ? value : body;
}

bool IsCanonicalB64(std::string_view text, std::size_t n) {
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == n && encoding::Base64UrlEncode(*bytes) == text;
}

std::string_view DirectionWord(Direction d) {
  switch (d) {
    case Direction::kHostToServer: return "host-to-server";
    case Direction::kServerToHost: return "server-to-host";
    default: return "";
  }
}

Direction DirectionOf(std::string_view kind) {
  for (std::string_view k : {kKindMetadata, kKindPasswordObservation, kKindTighten, kKindChallengeRequest, kKindSet,
                             kKindAck}) {
    if (kind == k) return Direction::kHostToServer;
  }
  for (std::string_view k : {kKindChallenge, kKindReauthStart, kKindReauthReady, kKindState, kKindResult}) {
    if (kind == k) return Direction::kServerToHost;
  }
  return Direction::kUnset;
}

Status ValidateRoot(const json::Value& tree) {
  const auto& contract = Contract();
  if (!contract) return Refuse(kStageSchema, "SCHEMA_UNAVAILABLE");
  if (!contract->root->Validate(tree)) return Refuse(kStageSchema, "SHAPE");
  return {};
}

Status validateDefinition(std::string_view definition, const json::Value& tree) {
  const auto& contract = Contract();
  if (!contract) return Refuse(kStageSchema, "SCHEMA_UNAVAILABLE");
  auto it = contract->defs.find(definition);
  if (it == contract->defs.end()) return Refuse(kStageSchema, "SCHEMA_UNAVAILABLE");
  if (!it->second->Validate(tree)) return Refuse(kStageSchema, "SHAPE");
  return {};
}

std::string Value::Encode() const {
  if (members_ == nullptr) return {};
  json::WriteOptions options;
  options.escape_html = true;
  options.escape_line_separators = true;
  return json::Encode(SortedCopy(*members_), options);
}

Result<Value> DecodeFor(std::string_view data, std::string_view host_channel_id) {
  if (!IsCanonicalB64(host_channel_id, 16)) return Refuse(kStageContext, "CHANNEL");
  if (Status s = scanRaw(data, kMaxDocumentBytes, kMaxDocumentDepth); !s) return Fail(s.error());
  // The scan admits only what the strict reader reads; its limits are the scan's own.
  auto tree = json::DecodeStrict(data, json::Limits(kMaxDocumentBytes, kMaxDocumentDepth,
                                                    {json::DepthRule::Scalars::kDoNotCount,
                                                     json::DepthRule::Root::kLevel0}));
  if (!tree || !tree->is_object()) return Refuse(kStageRaw, "JSON");
  if (TextOf(&*tree, "hostChannelId") != host_channel_id) return Refuse(kStageContext, "CHANNEL");
  const std::string kind(TextOf(&*tree, "type"));
  if (kind == kKindMetadata) {
    const json::Value* value = Member(Member(&*tree, "body"), "value");
    if (value != nullptr && value->is_object()) {
      std::optional<std::string_view> payload = HostPayloadText(data);
      if (payload && payload->size() > kMaxHostPayloadBytes) return Refuse(kStageSchema, "METADATA_SIZE");
    }
  }
  if (Status s = ValidateRoot(*tree); !s) return Fail(s.error());
  if (Status s = validateSemantics(kind, *tree); !s) return Fail(s.error());
  return ValueAccess::Make(kind, std::make_shared<const json::Value>(std::move(*tree)), std::string(data));
}

// ---- Typed records ----

const json::Table<HostPasswordObservation>& HostPasswordObservation::JsonTable() {
  static const json::Table<HostPasswordObservation> table{{
      json::Required("v", &HostPasswordObservation::V),
      json::Required("hostId", &HostPasswordObservation::HostID),
      json::Required("associationGeneration", &HostPasswordObservation::AssociationGeneration),
      json::Required("policyRevision", &HostPasswordObservation::PolicyRevision),
      json::Required("hostChannelId", &HostPasswordObservation::HostChannelID),
      json::Required("nonce", &HostPasswordObservation::Nonce),
      json::Required("state", &HostPasswordObservation::State),
      json::Required("passwordGeneration", &HostPasswordObservation::PasswordGeneration),
      json::Optional("kdfSaltBase64", &HostPasswordObservation::KdfSaltBase64),
      json::Required("issuedAt", &HostPasswordObservation::IssuedAt),
      json::Required("expiresAt", &HostPasswordObservation::ExpiresAt),
  }};
  return table;
}

const json::Table<HostMetadataObservation>& HostMetadataObservation::JsonTable() {
  static const json::Table<HostMetadataObservation> table{{
      json::Required("v", &HostMetadataObservation::V),
      json::Required("hostId", &HostMetadataObservation::HostID),
      json::Required("associationGeneration", &HostMetadataObservation::AssociationGeneration),
      json::Required("policyRevision", &HostMetadataObservation::PolicyRevision),
      json::Required("hostChannelId", &HostMetadataObservation::HostChannelID),
      json::Required("nonce", &HostMetadataObservation::Nonce),
      json::Required("hostPayload", &HostMetadataObservation::HostPayload),
      json::Required("issuedAt", &HostMetadataObservation::IssuedAt),
      json::Required("expiresAt", &HostMetadataObservation::ExpiresAt),
  }};
  return table;
}

const json::Table<HostControlResult>& HostControlResult::JsonTable() {
  static const json::Table<HostControlResult> table{{
      json::Required("v", &HostControlResult::V),
      json::Required("requestId", &HostControlResult::RequestID),
      json::Required("hostChannelId", &HostControlResult::HostChannelID),
      json::Optional("observationDigestBase64", &HostControlResult::ObservationDigestBase64),
      json::Required("outcome", &HostControlResult::Outcome),
      json::Required("associationGeneration", &HostControlResult::AssociationGeneration),
      json::Required("policyRevision", &HostControlResult::PolicyRevision),
      json::Required("issuedAt", &HostControlResult::IssuedAt),
      json::Required("expiresAt", &HostControlResult::ExpiresAt),
  }};
  return table;
}

const json::Table<SignedHostPasswordObservation>& SignedHostPasswordObservation::JsonTable() {
  static const json::Table<SignedHostPasswordObservation> table{{
      json::Required("value", &SignedHostPasswordObservation::Value),
      json::Required("connectorSigBase64", &SignedHostPasswordObservation::ConnectorSigBase64),
  }};
  return table;
}

const json::Table<SignedHostControlResult>& SignedHostControlResult::JsonTable() {
  static const json::Table<SignedHostControlResult> table{{
      json::Required("value", &SignedHostControlResult::Value),
      json::Required("kid", &SignedHostControlResult::Kid),
      json::Required("sigBase64", &SignedHostControlResult::SigBase64),
  }};
  return table;
}

}  // namespace kiv::p2p::ruzozarcontrolv1
