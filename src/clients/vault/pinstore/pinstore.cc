#include "clients/vault/pinstore/pinstore.h"

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"

namespace kiv::clients::vault::pinstore {

using certtrust::PinScope;

namespace {

using certtrust::ErrTrustUnavailable;

constexpr std::string_view kPinPrefix = "trust/certificate/v1/";
constexpr std::string_view kIndexPrefix = "trust/certificate-index/v1/";
constexpr std::string_view kFencePrefix = "trust/certificate-deleted/v1/";
constexpr std::string_view kPinSchema = "certificate-pin-v1";
constexpr std::string_view kIndexSchema = "certificate-pin-index-v1";
constexpr std::string_view kFence = "deleted";

const json::WriteOptions kWriter{.short_escapes = true, .escape_html = true, .escape_line_separators = true};

std::string Hex(std::string_view text) { return encoding::HexEncode(crypto::Sha256(AsBytes(text))); }

std::string Record(std::string_view schema, const PinScope& scope, const std::string& leaf) {
  std::string out = "{\"schema\":";
  json::AppendString(out, schema, kWriter);
  out += ",\"scope\":" + ScopeJSON(scope) + ",\"leafSha256\":";
  json::AppendString(out, leaf, kWriter);
  return out + "}";
}

// A member by name without regard to ASCII case; unknown members are ignored.
const json::Value* Member(const json::Value& object, std::string_view name) {
  const json::Object* members = object.if_object();
  if (members == nullptr) return nullptr;
  for (const json::Member& m : *members) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char a = m.name[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &m.value;
  }
  return nullptr;
}

std::optional<std::string> Text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->if_string();
}

std::optional<PinScope> DecodeScope(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  PinScope scope;
  if (const json::Value* logical = Member(*v, "logical"); logical != nullptr && !logical->is_null()) {
    std::optional<std::string> ns = Text(Member(*logical, "Namespace")), host = Text(Member(*logical, "HostID")),
                               connector = Text(Member(*logical, "ConnectorSHA256")),
                               tag = Text(Member(*logical, "Tag"));
    if (!ns || !host || !connector || !tag) return std::nullopt;
    scope.Logical = certtrust::LogicalPeer{*ns, *host, *connector, *tag};
  }
  std::optional<std::string> protocol = Text(Member(*v, "Protocol")), host = Text(Member(*v, "Host")),
                             profile = Text(Member(*v, "LogicalProfileID"));
  const json::Value* port = Member(*v, "Port");
  if (!protocol || !host || !profile || port == nullptr) return std::nullopt;
  kiv::Result<std::uint64_t> n = port->ToUint64();
  if (!n || *n > 65535) return std::nullopt;
  scope.Protocol = *protocol;
  scope.Host = *host;
  scope.Port = static_cast<std::uint16_t>(*n);
  scope.LogicalProfileID = *profile;
  return scope;
}

struct Decoded {
  std::string schema;
  PinScope scope;
  std::string leaf;
};
// A pin or index record; nullopt for anything that does not decode.
std::optional<Decoded> DecodeRecord(ByteView bytes) {
  json::Limits limits(64 * 1024, 3, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  limits.duplicates = json::Limits::Duplicates::kAsciiCaseFolded;
  kiv::Result<json::Value> value = json::DecodeStrict(AsText(bytes), limits);
  if (!value || !value->is_object()) return std::nullopt;
  std::optional<std::string> schema = Text(Member(*value, "schema")), leaf = Text(Member(*value, "leafSha256"));
  std::optional<PinScope> scope = DecodeScope(Member(*value, "scope"));
  if (!schema || !leaf || !scope) return std::nullopt;
  return Decoded{*schema, *scope, *leaf};
}

bool ValidFor(const std::optional<Decoded>& record, std::string_view schema, const PinScope& scope) {
  return record && record->schema == schema && record->scope == scope && record->leaf.size() == 64;
}

// The value of a record read in a transaction, decoded, its bytes wiped.
std::optional<Decoded> GetRecord(Tx& tx, const std::string& key, bool* present) {
  std::optional<RecordValue> value = tx.Get(key);
  *present = value.has_value();
  if (!value) return std::nullopt;
  std::optional<Decoded> decoded = DecodeRecord(value->bytes.View());
  value->bytes.Wipe();
  return decoded;
}

}  // namespace

std::string ScopeJSON(const PinScope& scope) {
  std::string out = "{";
  if (!scope.Logical.IsZero()) {
    out += "\"logical\":{\"Namespace\":";
    json::AppendString(out, scope.Logical.Namespace, kWriter);
    out += ",\"HostID\":";
    json::AppendString(out, scope.Logical.HostID, kWriter);
    out += ",\"ConnectorSHA256\":";
    json::AppendString(out, scope.Logical.ConnectorSHA256, kWriter);
    out += ",\"Tag\":";
    json::AppendString(out, scope.Logical.Tag, kWriter);
    out += "},";
  }
  out += "\"Protocol\":";
  json::AppendString(out, scope.Protocol, kWriter);
  out += ",\"Host\":";
  json::AppendString(out, scope.Host, kWriter);
  out += ",\"Port\":" + std::to_string(scope.Port) + ",\"LogicalProfileID\":";
  json::AppendString(out, scope.LogicalProfileID, kWriter);
  return out + "}";
}

std::string CertificatePinKey(const std::string& leaf_sha256, const PinScope& scope) {
  std::string object = "{\"scope\":" + ScopeJSON(scope) + ",\"leafSha256\":";
  json::AppendString(object, leaf_sha256, kWriter);
  object += "}";
  return std::string(kPinPrefix) + Hex(object);
}

std::string CertificatePinIndexKey(const PinScope& scope) { return std::string(kIndexPrefix) + Hex(ScopeJSON(scope)); }

std::string CertificateDeleteFenceKey(const PinScope& scope) {
  return std::string(kFencePrefix) + CertificatePinIndexKey(scope);
}

kiv::Result<certtrust::PinStore::Found> JSONPinStore::Lookup(const PinScope& scope) {
  std::optional<Decoded> pin;
  bool found = false;
  bool invalid = false;
  Status read = vault_->Read(epoch_, [&](Store& store) -> Status {
    std::optional<Decoded> index;
    Status viewed = store.View(CertificatePinIndexKey(scope), [&](ByteView v) {
      index = DecodeRecord(v);
      return Ok();
    });
    if (!viewed) {
      if (Is(viewed.error(), ErrRecordMissing())) return Ok();
      invalid = true;
      return Ok();
    }
    if (!ValidFor(index, kIndexSchema, scope)) {
      invalid = true;
      return Ok();
    }
    found = true;
    return store.View(CertificatePinKey(index->leaf, scope), [&](ByteView v) {
      pin = DecodeRecord(v);
      return Ok();
    });
  });
  if (!read) return Fail(read.error());
  if (invalid) return Fail(ErrTrustUnavailable());
  if (!found) return Found{};
  if (!ValidFor(pin, kPinSchema, scope)) return Fail(ErrTrustUnavailable());
  return Found{pin->leaf, true};
}

Status JSONPinStore::Commit(const PinScope& scope, const std::string& leaf_sha256, const std::string& previous_sha256,
                            const certtrust::CurrentFunction& current) {
  if (!current || !current() || leaf_sha256.size() != 64) return Fail(ErrTrustUnavailable());
  std::string pin_key = CertificatePinKey(leaf_sha256, scope);
  std::string index_key = CertificatePinIndexKey(scope);
  std::string pin = Record(kPinSchema, scope, leaf_sha256);
  std::string index = Record(kIndexSchema, scope, leaf_sha256);
  Status result = vault_->Update(epoch_, [&](Tx& tx) -> Status {
    if (std::optional<RecordValue> fence = tx.Get(CertificateDeleteFenceKey(scope))) {
      fence->bytes.Wipe();
      return Fail(ErrTrustUnavailable());
    }
    if (!current()) return Fail(ErrTrustUnavailable());
    bool present = false;
    std::optional<Decoded> stored = GetRecord(tx, index_key, &present);
    if (present && !ValidFor(stored, kIndexSchema, scope)) return Fail(ErrTrustUnavailable());
    std::string stored_leaf = present ? stored->leaf : "";
    if (stored_leaf != previous_sha256) return Fail(ErrTrustUnavailable());
    if (Status s = tx.Put(pin_key, AsBytes(pin)); !s) return s;
    return tx.Put(index_key, AsBytes(index));
  });
  Wipe(pin);
  Wipe(index);
  return result;
}

Status JSONPinStore::Clear(const PinScope& scope) {
  return vault_->Update(epoch_, [&](Tx& tx) { return ClearInTransaction(tx, scope); });
}

Status ClearInTransaction(Tx& tx, const PinScope& scope) {
  kiv::Result<std::vector<std::string>> keys = tx.RecordKeys(kPinPrefix);
  if (!keys) return Fail(keys.error());
  for (const std::string& key : *keys) {
    bool present = false;
    std::optional<Decoded> record = GetRecord(tx, key, &present);
    if (!record || record->schema != kPinSchema || record->leaf.size() != 64 ||
        key != CertificatePinKey(record->leaf, record->scope)) {
      return Fail(ErrTrustUnavailable());
    }
    if (record->scope == scope) tx.Delete(key);
  }
  bool present = false;
  std::optional<Decoded> index = GetRecord(tx, CertificatePinIndexKey(scope), &present);
  if (present) {
    if (!ValidFor(index, kIndexSchema, scope)) return Fail(ErrTrustUnavailable());
    tx.Delete(CertificatePinIndexKey(scope));
  }
  return Ok();
}

Status RetireInTransaction(Tx& tx, const PinScope& scope) {
  if (!scope.Logical.Valid()) return Fail(ErrTrustUnavailable());
  return tx.Put(CertificateDeleteFenceKey(scope), AsBytes(kFence));
}

Status FinishDeletionInTransaction(Tx& tx, const PinScope& scope) {
  std::optional<RecordValue> fence = tx.Get(CertificateDeleteFenceKey(scope));
  if (!fence) return Ok();
  fence->bytes.Wipe();
  if (Status s = ClearInTransaction(tx, scope); !s) return s;
  tx.Delete(CertificateDeleteFenceKey(scope));
  return Ok();
}

}  // namespace kiv::clients::vault::pinstore
