// Decoding an entry, the canonical JSON text and the canonical signing bytes.
#include <array>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using std::string_view_literals::operator""sv;

const json::Object* MapOf(const Payload& p) {
  return std::visit([](const auto& v) -> const json::Object* { return &v.fields; }, p.p);
}

Payload MakePayload(std::string_view kind, json::Object fields) {
  if (kind == kKindHello) return {HelloPayload{std::move(fields)}};
  if (kind == kKindChallenge) return {ChallengePayload{std::move(fields)}};
  if (kind == kKindRequest) return {RequestPayload{std::move(fields)}};
  if (kind == kKindReceipt) return {ReceiptPayload{std::move(fields)}};
  if (kind == kKindServerRecord) return {ServerRecordPayload{std::move(fields)}};
  if (kind == kKindLocalRecord) return {LocalRecordPayload{std::move(fields)}};
  if (kind == kKindExchange) return {ExchangePayload{std::move(fields)}};
  if (kind == kKindServerHighWater) return {ServerHighWaterPayload{std::move(fields)}};
  return {LocalHighWaterPayload{std::move(fields)}};
}

// The kind a payload variant stands for.
std::string_view KindOfPayload(const Payload& p) {
  static constexpr std::array kKinds = {kKindHello,        kKindChallenge,       kKindRequest,
                                        kKindReceipt,      kKindServerRecord,    kKindLocalRecord,
                                        kKindExchange,     kKindServerHighWater, kKindLocalHighWater};
  return kKinds[p.p.index()];
}

constexpr std::array kServerWrapper = {"value"sv, "kid"sv, "sigBase64"sv};
constexpr std::array kRequestWrapper = {"value"sv, "connectorSigBase64"sv};

Status EncodeValue(std::string& out, const json::Value& v);

Status EncodeNested(std::string& out, const json::Object& map) {
  if (Find(map, "value") != nullptr) {
    return EncodeMembers(out, map, Find(map, "connectorSigBase64") != nullptr
                                       ? std::span<const std::string_view>(kRequestWrapper)
                                       : std::span<const std::string_view>(kServerWrapper));
  }
  std::string kind;
  if (const json::Value* type = Find(map, "type"); type != nullptr && type->is_string()) {
    kind = *type->if_string();
  } else if (const json::Value* side = Find(map, "side"); side != nullptr && side->is_string()) {
    kind = *side->if_string() + "-high-water-v1";
  } else if (Find(map, "installationId") != nullptr) {
    kind = kKindLocalRecord;
  } else {
    kind = kKindServerRecord;
  }
  std::span<const std::string_view> table = FieldTable(kind);
  if (table.empty()) return Refuse(kStageSchema, "KIND");
  return EncodeMembers(out, map, table);
}

Status EncodeValue(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: out += "null"; return {};
    case json::Kind::kBool: out += *v.if_bool() ? "true" : "false"; return {};
    case json::Kind::kNumber: out += *v.if_number(); return {};
    case json::Kind::kString: json::AppendString(out, *v.if_string(), json::WriteOptions{}); return {};
    case json::Kind::kObject: return EncodeNested(out, *v.if_object());
    case json::Kind::kArray: break;
  }
  return Refuse(kStageSchema, "ENCODE_TYPE");
}

void PutLength(Bytes& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>((n >> (8 * i)) & 0xff));
}

void PutElement(Bytes& out, const Bytes& element) {
  PutLength(out, element.size());
  out.insert(out.end(), element.begin(), element.end());
}

void PutText(Bytes& out, std::string_view text) {
  ByteView b = AsBytes(text);
  out.insert(out.end(), b.begin(), b.end());
}

// One member's encoding in the signing bytes (without its length).
Result<Bytes> MemberBytes(std::string_view name, const json::Value* v) {
  Bytes out;
  if (v == nullptr || v->is_null()) {
    out.push_back(std::byte{0});
    return out;
  }
  if (IsNullable(name)) out.push_back(std::byte{1});
  switch (v->kind()) {
    case json::Kind::kBool:
      out.push_back(std::byte{*v->if_bool() ? std::uint8_t{1} : std::uint8_t{0}});
      return out;
    case json::Kind::kNumber: {
      std::string_view text = *v->if_number();
      if (text.empty() || text.size() > 16) return Refuse(kStageSchema, "NUMBER");
      std::uint64_t n = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return Refuse(kStageSchema, "NUMBER");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (n > kMaxSafeInteger) return Refuse(kStageSchema, "NUMBER");
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>((n >> (8 * i)) & 0xff));
      return out;
    }
    case json::Kind::kString: {
      const std::string& text = *v->if_string();
      if (std::size_t n = FixedLength(name); n != 0) {
        if (!IsCanonicalB64(text, n)) return Refuse(kStageSchema, "BASE64");
        auto bytes = encoding::Base64UrlDecode(text);
        out.insert(out.end(), bytes->begin(), bytes->end());
      } else {
        PutText(out, text);
      }
      return out;
    }
    case json::Kind::kObject: {
      auto nested = canonicalRecordMap(*v->if_object());
      if (!nested) return nested;
      out.insert(out.end(), nested->begin(), nested->end());
      return out;
    }
    default:
      return Refuse(kStageSchema, "CANONICAL_TYPE");
  }
}

// The rules of an entry; the kind of the value they admit.
Result<std::string> RunEntryRules(std::string_view entry, const json::Object& map) {
  if (entry == "message") return validateMessage(map);
  struct Rule {
    std::string_view entry;
    std::string_view kind;
    Status (*check)(const json::Object&);
  };
  static constexpr Rule kRules[] = {
      {"local-record", kKindLocalRecord, validateLocalRecord},
      {"server-record", kKindServerRecord, validateServerRecord},
      {"local-exchange", kKindExchange, validateExchange},
      {"local-high-water", kKindLocalHighWater, [](const json::Object& m) { return validateHighWater(m, "local"); }},
      {"server-high-water", kKindServerHighWater, [](const json::Object& m) { return validateHighWater(m, "server"); }},
  };
  for (const Rule& rule : kRules) {
    if (rule.entry != entry) continue;
    if (Status s = rule.check(map); !s) return Fail(s.error());
    return std::string(rule.kind);
  }
  return Refuse(kStageSchema, "UNKNOWN_ENTRY");
}

}  // namespace

Value::Value(std::string entry, std::string kind, std::shared_ptr<const Payload> p)
    : entry_(std::move(entry)), kind_(std::move(kind)), p_(std::move(p)) {}

bool Value::Genuine() const { return p_ != nullptr && KindOfPayload(*p_) == kind_; }

const json::Object* Value::Fields() const { return Genuine() ? MapOf(*p_) : nullptr; }

const json::Value* Value::Signed(std::string_view name) const {
  auto map = signedValueMap(*this, kind_);
  return map ? Find(**map, name) : nullptr;
}

Result<std::string> Value::EncodeChecked() const {
  const json::Object* map = Fields();
  if (map == nullptr) return Refuse(kStageSchema, "FORGED_VALUE");
  std::span<const std::string_view> names;
  if (entry_ == "message" && kind_ != kKindHello) {
    names = kind_ == kKindRequest ? std::span<const std::string_view>(kRequestWrapper)
                                  : std::span<const std::string_view>(kServerWrapper);
  } else {
    names = FieldTable(kind_);
    if (names.empty()) return Refuse(kStageSchema, "KIND");
  }
  std::string out;
  if (Status s = EncodeMembers(out, *map, names); !s) return Fail(s.error());
  return out;
}

std::string Value::Encode() const {
  auto text = EncodeChecked();
  return text ? std::move(*text) : std::string();
}

Status EncodeMembers(std::string& out, const json::Object& map, std::span<const std::string_view> names) {
  out.push_back('{');
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, name, json::WriteOptions{});
    out.push_back(':');
    if (const json::Value* v = Find(map, name)) {
      if (Status s = EncodeValue(out, *v); !s) return s;
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return {};
}

Result<Value> DecodeEntry(std::string_view entry, std::string_view data) {
  const std::size_t max = entry == "local-exchange" ? kMaxExchangeBytes : kMaxDocumentBytes;
  if (Status s = scanRaw(data, max, kMaxDocumentDepth); !s) return Fail(s.error());
  // The scan bounded the bytes and the depth; the decoder only builds the tree.
  auto decoded = json::DecodeStrict(
      data, json::Limits(max, kMaxDocumentDepth + 1,
                         json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!decoded || !decoded->is_object()) return Refuse(kStageRaw, "JSON");
  std::string_view rules_entry = entry;
  if (entry == "message-host-to-server" || entry == "message-server-to-host") rules_entry = "message";
  json::Object& map = *decoded->if_object();
  auto kind = RunEntryRules(rules_entry, map);
  if (!kind) return Fail(kind.error());
  const bool server_kind = *kind == kKindChallenge || *kind == kKindReceipt;
  if ((entry == "message-host-to-server" && server_kind) || (entry == "message-server-to-host" && !server_kind)) {
    return Refuse(kStageContext, "DIRECTION");
  }
  if (FieldTable(*kind).empty()) return Refuse(kStageSchema, "TYPE");
  auto payload = std::make_shared<const Payload>(MakePayload(*kind, std::move(map)));
  return Value(std::string(rules_entry), std::move(*kind), std::move(payload));
}

Result<const json::Object*> signedValueMap(const Value& v, std::string_view kind) {
  const json::Object* map = v.Fields();
  if (map == nullptr || v.Kind() != kind) return Refuse(kStageSchema, "KIND_DOMAIN");
  if (v.Entry() != "message" || kind == kKindHello) return map;
  const json::Value* inner = Find(*map, "value");
  if (inner == nullptr || !inner->is_object()) return Refuse(kStageSchema, "VALUE");
  return inner->if_object();
}

Result<Bytes> SigningBytes(std::string_view label, std::string_view kind, const json::Object& map) {
  Bytes out;
  PutLength(out, label.size());
  PutText(out, label);
  for (std::string_view name : FieldTable(kind)) {
    auto member = MemberBytes(name, Find(map, name));
    if (!member) return member;
    PutElement(out, *member);
  }
  return out;
}

Result<Bytes> canonicalRecordMap(const json::Object& record) {
  if (Find(record, "installationId") != nullptr) return SigningBytes(kLabelLocalRecord, kKindLocalRecord, record);
  return SigningBytes(kLabelServerRecord, kKindServerRecord, record);
}

namespace {

Result<Bytes> KindBytes(const Value& v, std::string_view kind, std::string_view label) {
  auto map = signedValueMap(v, kind);
  if (!map) return Fail(map.error());
  return SigningBytes(label, kind, **map);
}

Result<crypto::Sha256Digest> DigestOf(Result<Bytes> bytes) {
  if (!bytes) return Fail(bytes.error());
  return crypto::Sha256(*bytes);
}

}  // namespace

Result<Bytes> ChallengeBytes(const Value& v) { return KindBytes(v, kKindChallenge, kLabelChallenge); }
Result<Bytes> RequestBytes(const Value& v) { return KindBytes(v, kKindRequest, kLabelRequest); }
Result<Bytes> ReceiptBytes(const Value& v) { return KindBytes(v, kKindReceipt, kLabelReceipt); }
Result<Bytes> ServerRecordBytes(const Value& v) { return KindBytes(v, kKindServerRecord, kLabelServerRecord); }
Result<Bytes> LocalRecordBytes(const Value& v) { return KindBytes(v, kKindLocalRecord, kLabelLocalRecord); }

Result<crypto::Sha256Digest> ChallengeDigest(const Value& v) { return DigestOf(ChallengeBytes(v)); }
Result<crypto::Sha256Digest> RequestDigest(const Value& v) { return DigestOf(RequestBytes(v)); }
Result<crypto::Sha256Digest> ServerRecordDigest(const Value& v) { return DigestOf(ServerRecordBytes(v)); }
Result<crypto::Sha256Digest> LocalRecordDigest(const Value& v) { return DigestOf(LocalRecordBytes(v)); }

std::uint64_t mustNumFromValue(const Value& v, std::string_view name) { return NumberValue(v.Signed(name)); }

}  // namespace kiv::p2p::ruzozaractivationv1
