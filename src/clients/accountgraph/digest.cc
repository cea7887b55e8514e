#include "clients/accountgraph/digest.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrMigrationUnavailable, "managed migration unavailable")

namespace {

// The value with every object's members sorted by name bytes, checked for the numbers the
// canonical form allows.
Result<json::Value> Canonical(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
    case json::Kind::kString:
      return v;
    case json::Kind::kNumber: {
      std::string_view text = *v.if_number();
      if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return Fail(ErrMigrationUnavailable());
      }
      Result<std::uint64_t> n = json::ParseUint64(text);
      if (!n || *n > kMaxJsonInteger) return Fail(ErrMigrationUnavailable());
      return v;
    }
    case json::Kind::kArray: {
      json::Array out;
      for (const json::Value& e : *v.if_array()) {
        Result<json::Value> c = Canonical(e);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return json::Value(std::move(out));
    }
    case json::Kind::kObject: {
      json::Object out;
      for (const json::Member& m : *v.if_object()) {
        Result<json::Value> c = Canonical(m.value);
        if (!c) return c;
        out.push_back({m.name, std::move(*c)});
      }
      std::stable_sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
      return json::Value(std::move(out));
    }
  }
  return Fail(ErrMigrationUnavailable());
}

}  // namespace

Result<std::string> encodeMigrationCanonicalValue(const json::Value& value) {
  Result<json::Value> canonical = Canonical(value);
  if (!canonical) return Fail(ErrMigrationUnavailable());
  std::string out = json::Encode(*canonical, kRecordWrite);
  json::WipeTexts(*canonical);
  return out;
}

Result<std::string> MigrationDigestOfJson(std::string_view domain, std::string& compact_json) {
  if (domain.empty() || domain.find('\0') != std::string_view::npos) {
    std::fill(compact_json.begin(), compact_json.end(), '\0');
    return Fail(ErrMigrationUnavailable());
  }
  Result<json::Value> value = contract::validation::DecodeJSONValue(compact_json);
  std::fill(compact_json.begin(), compact_json.end(), '\0');
  if (!value) return Fail(ErrMigrationUnavailable());
  Result<std::string> canonical = encodeMigrationCanonicalValue(*value);
  json::WipeTexts(*value);
  if (!canonical) return Fail(canonical.error());
  std::string input(domain);
  input += '\0';
  input += *canonical;
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size()));
  std::fill(input.begin(), input.end(), '\0');
  std::fill(canonical->begin(), canonical->end(), '\0');
  return encoding::HexEncode(ByteView(d));
}

Result<std::string> managedMigrationDomainDigest(std::string_view domain, const json::Value& value) {
  std::string compact = json::Encode(value, kRecordWrite);
  return MigrationDigestOfJson(domain, compact);
}

}  // namespace kiv::clients::accountgraph
