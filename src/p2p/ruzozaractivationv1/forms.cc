// The tables of the contract, its member forms and its error values.
#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "base/encoding/encoding.h"
#include "base/json/value.h"
#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using std::string_view_literals::operator""sv;

constexpr std::array kHello = {"v"sv, "type"sv, "hostId"sv, "connectorPubBase64"sv};
constexpr std::array kChallenge = {"v"sv, "type"sv, "issuer"sv, "environment"sv, "hostId"sv,
                                   "channelId"sv, "nonce"sv, "deploymentId"sv,
                                   "workerGeneration"sv, "issuedAt"sv, "expiresAt"sv};
constexpr std::array kRequest = {"v"sv, "type"sv, "operation"sv, "hostId"sv, "channelId"sv,
                                 "challengeDigestBase64"sv, "requestId"sv, "transactionId"sv,
                                 "expectedRevision"sv, "expectedRecordDigestBase64"sv,
                                 "localRecordDigestBase64"sv, "associationGeneration"sv,
                                 "policyRevision"sv, "policyStateDigestBase64"sv};
constexpr std::array kReceipt = {"v"sv, "type"sv, "issuer"sv, "environment"sv, "hostId"sv,
                                 "channelId"sv, "requestId"sv, "requestDigestBase64"sv,
                                 "deploymentId"sv, "workerGeneration"sv, "outcome"sv, "record"sv,
                                 "recordDigestBase64"sv, "observationSourceIdentity"sv,
                                 "observationGeneration"sv, "issuedAt"sv, "expiresAt"sv};
constexpr std::array kServerRecord = {
    "v"sv, "hostId"sv, "connectorKeyDigestBase64"sv, "deploymentId"sv, "revision"sv, "state"sv,
    "transactionId"sv, "associationGeneration"sv, "policyRevision"sv, "policyStateDigestBase64"sv,
    "fenceGeneration"sv, "writerGeneration"sv, "legacyRetireAfter"sv, "clockUncertaintySeconds"sv,
    "hostAckDigestBase64"sv};
constexpr std::array kLocalRecord = {
    "v"sv, "hostId"sv, "connectorKeyDigestBase64"sv, "installationId"sv, "revision"sv, "state"sv,
    "transactionId"sv, "deploymentId"sv, "serverRevision"sv, "serverRecordDigestBase64"sv,
    "associationGeneration"sv, "policyRevision"sv, "policyStateDigestBase64"sv};
constexpr std::array kExchange = {"v"sv, "transactionId"sv, "operation"sv, "request"sv, "receipt"sv};
constexpr std::array kServerHighWater = {
    "v"sv, "side"sv, "hostId"sv, "connectorKeyDigestBase64"sv, "deploymentId"sv,
    "sourceIdentity"sv, "revision"sv, "status"sv, "maxRecordRevision"sv,
    "recordDigestAtMaxBase64"sv, "maxFenceGeneration"sv, "maxWriterGeneration"sv, "everPending"sv,
    "everActivated"sv, "lastAcceptedObservationGeneration"sv, "retiredObservationGeneration"sv,
    "lastObservedGeneration"sv};
constexpr std::array kLocalHighWater = {
    "v"sv, "side"sv, "hostId"sv, "connectorKeyDigestBase64"sv, "deploymentId"sv,
    "installationId"sv, "sourceIdentity"sv, "revision"sv, "status"sv, "maxRecordRevision"sv,
    "recordDigestAtMaxBase64"sv, "maxServerRevision"sv, "serverDigestAtMaxBase64"sv,
    "maxFenceGeneration"sv, "maxWriterGeneration"sv, "everPending"sv, "everActivated"sv,
    "lastAcceptedObservationGeneration"sv, "retiredObservationGeneration"sv,
    "lastObservedGeneration"sv};

constexpr std::array kNullable = {
    "observationSourceIdentity"sv, "observationGeneration"sv, "transactionId"sv,
    "expectedRevision"sv, "expectedRecordDigestBase64"sv, "localRecordDigestBase64"sv,
    "associationGeneration"sv, "policyRevision"sv, "policyStateDigestBase64"sv, "record"sv,
    "recordDigestBase64"sv, "legacyRetireAfter"sv, "hostAckDigestBase64"sv, "serverRevision"sv,
    "serverRecordDigestBase64"sv};
constexpr std::array kFixed16 = {"observationSourceIdentity"sv, "channelId"sv, "nonce"sv,
                                 "deploymentId"sv, "requestId"sv, "transactionId"sv,
                                 "installationId"sv, "sourceIdentity"sv};
constexpr std::array kFixed32 = {
    "connectorPubBase64"sv, "connectorKeyDigestBase64"sv, "challengeDigestBase64"sv,
    "expectedRecordDigestBase64"sv, "localRecordDigestBase64"sv, "policyStateDigestBase64"sv,
    "requestDigestBase64"sv, "recordDigestBase64"sv, "hostAckDigestBase64"sv,
    "serverRecordDigestBase64"sv, "recordDigestAtMaxBase64"sv, "serverDigestAtMaxBase64"sv};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> FieldTable(std::string_view kind) {
  if (kind == kKindHello) return kHello;
  if (kind == kKindChallenge) return kChallenge;
  if (kind == kKindRequest) return kRequest;
  if (kind == kKindReceipt) return kReceipt;
  if (kind == kKindServerRecord) return kServerRecord;
  if (kind == kKindLocalRecord) return kLocalRecord;
  if (kind == kKindExchange) return kExchange;
  if (kind == kKindServerHighWater) return kServerHighWater;
  if (kind == kKindLocalHighWater) return kLocalHighWater;
  return {};
}

bool IsNullable(std::string_view member) { return Contains(kNullable, member); }

std::size_t FixedLength(std::string_view member) {
  if (Contains(kFixed16, member)) return 16;
  if (Contains(kFixed32, member)) return 32;
  return 0;
}

Error MakeContractError(std::string_view stage, std::string_view code) {
  ContractError c{std::string(stage), std::string(code)};
  return Error::New(c.Text()).WithPayload(c);
}

const ContractError* AsContractError(const Error& err) { return As<ContractError>(err); }

tl::unexpected<Error> Refuse(std::string_view stage, std::string_view code) {
  return Fail(MakeContractError(stage, code));
}

std::string B64(ByteView bytes) { return encoding::Base64UrlEncode(bytes); }

const json::Value* Find(const json::Object& map, std::string_view name) {
  for (const json::Member& m : map) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string_view TextOf(const json::Object& map, std::string_view name) {
  const json::Value* v = Find(map, name);
  if (v == nullptr || !v->is_string()) return {};
  return *v->if_string();
}

std::uint64_t NumberValue(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  auto n = v->ToUint64();
  return n ? *n : 0;
}

std::uint64_t NumOf(const json::Object& map, std::string_view name) {
  return NumberValue(Find(map, name));
}

bool Absent(const json::Object& map, std::string_view name) {
  const json::Value* v = Find(map, name);
  return v == nullptr || v->is_null();
}

bool SameMember(const json::Object& a, const json::Object& b, std::string_view name) {
  const bool absent_a = Absent(a, name);
  const bool absent_b = Absent(b, name);
  if (absent_a || absent_b) return absent_a == absent_b;
  return *Find(a, name) == *Find(b, name);
}

bool SameMembers(const json::Object& a, const json::Object& b, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!SameMember(a, b, n)) return false;
  }
  return true;
}

bool IsCanonicalB64(std::string_view text, std::size_t n) {
  // 4 characters carry 3 bytes; the unpadded form of n bytes has exactly this many.
  if (text.size() != (n * 4 + 2) / 3) return false;
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == n && encoding::Base64UrlEncode(*bytes) == text;
}

namespace {
bool B64Member(const json::Value* v, std::size_t n) {
  return v != nullptr && v->is_string() && IsCanonicalB64(*v->if_string(), n);
}
}  // namespace

bool FormId(const json::Value* v) { return B64Member(v, 16); }
bool FormDigest(const json::Value* v) { return B64Member(v, 32); }
bool FormSignature(const json::Value* v) { return B64Member(v, 64); }

bool FormVersion(const json::Value* v) { return v != nullptr && v->is_number() && *v->if_number() == "1"; }

bool FormCount(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return false;
  auto n = v->ToUint64();
  return n && *n <= kMaxSafeInteger;
}

bool FormPositive(const json::Value* v) { return FormCount(v) && NumberValue(v) >= 1; }

bool IsHostIDText(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !letter) return false;
  }
  return true;
}

bool FormHostID(const json::Value* v) { return v != nullptr && v->is_string() && IsHostIDText(*v->if_string()); }

bool FormKeyID(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& s = *v->if_string();
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool FormIssuer(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  auto u = boost::urls::parse_uri(*v->if_string());
  return u && !u->scheme().empty();
}

bool FormEnvironment(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& s = *v->if_string();
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool FormFlag(const json::Value* v) { return v != nullptr && v->is_bool(); }
bool FormNull(const json::Value* v) { return v != nullptr && v->is_null(); }

bool ExactMembers(const json::Object& map, std::span<const std::string_view> names) {
  if (map.size() != names.size()) return false;
  // The scan refused duplicate names, so equal sizes and every name found means the same set.
  for (std::string_view n : names) {
    if (Find(map, n) == nullptr) return false;
  }
  return true;
}

}  // namespace kiv::p2p::ruzozaractivationv1
