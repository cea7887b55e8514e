// Reading the claims of an ID token before it is accepted: its tenant id and object id in their
// GUID forms, its expiry and the account's display label. The signature is not examined here;
// the token came from the provider over its TLS connection.
#pragma once

#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::clients::signin {

struct IDTokenClaims {
  std::string tenantID;  // lower-cased; equal to the configured tenant id
  std::string objectID;  // lower-cased; matches objectIDPattern
  Time expiry;
  std::string label;
};

// "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"
bool WellFormedObjectID(std::string_view object_id);

// Every failure is ErrInvalidIDToken: a token of 1 to 32,768 bytes in three base64url parts (no
// fill characters), a header of 1 to 4,096 bytes and a payload of 1 to 16,384 bytes that are
// JSON objects without repeated member names, "tid" equal to `configured_tenant_id` and "oid"
// well formed after lower-casing, and "exp" a non-negative whole number of seconds later than
// `now`.
Result<IDTokenClaims> parseIDToken(ByteView token, Time now, std::string_view configured_tenant_id);

// ErrInvalidIDToken for JSON with a repeated member name in any object, or anything after its
// one value; the reader's own error for text that is not JSON.
Status rejectDuplicateKeys(std::string_view json);

// The first candidate that, trimmed of white space, is not empty, not "unknown" (in any case),
// valid UTF-8 of at most 256 code points and free of C0 and C1 control characters; empty when
// none is.
std::string firstSafeAccountLabel(const std::vector<std::string>& candidates);

}  // namespace kiv::clients::signin
