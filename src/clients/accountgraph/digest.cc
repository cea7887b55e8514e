#include "clients/accountgraph/digest.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/canonical_value.h"
#include "base/json/json.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/records.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrMigrationUnavailable, "managed migration unavailable")

// The store's one canonical encoding, under this domain's refusal.
Result<std::string> encodeMigrationCanonicalValue(const json::Value& value) {
  Result<std::string> out = json::EncodeCanonicalValue(value);
  if (!out) return Fail(ErrMigrationUnavailable());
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
