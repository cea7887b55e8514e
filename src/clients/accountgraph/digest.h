// Domain digests of the migration control: SHA-256 over a domain tag, one zero byte and the
// canonical JSON of a value (no white space, object members sorted by the bytes of their names,
// "<", ">", "&", U+2028 and U+2029 escaped, numbers only as unsigned integers up to 2^53 - 1), so
// that equal values give equal digests whatever the order of their members, and digests of two
// domains never meet. The result is 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/json/value.h"

namespace kiv::clients::accountgraph {

const Error& ErrMigrationUnavailable();  // "managed migration unavailable"

Result<std::string> encodeMigrationCanonicalValue(const json::Value& value);
Result<std::string> managedMigrationDomainDigest(std::string_view domain, const json::Value& value);

// The digest of a record, through its own compact JSON form.
template <class T>
Result<std::string> MigrationDomainDigestOf(std::string_view domain, const T& record);
Result<std::string> MigrationDigestOfJson(std::string_view domain, std::string& compact_json);

template <class T>
Result<std::string> MigrationDomainDigestOf(std::string_view domain, const T& record) {
  Result<std::string> bytes = json::EncodeCanonical(record);
  if (!bytes) return Fail(ErrMigrationUnavailable());
  return MigrationDigestOfJson(domain, *bytes);
}

}  // namespace kiv::clients::accountgraph
