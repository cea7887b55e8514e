// Inside the activation contract: the tables, the member forms and the rule sets that
// DecodeEntry runs. Not for other components.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.h"
#include "p2p/ruzozaractivationv1/contract.h"

namespace kiv::p2p::ruzozaractivationv1 {

// The closed payload variant: one struct per kind, each holding the member map.
struct HelloPayload { json::Object fields; };
struct ChallengePayload { json::Object fields; };
struct RequestPayload { json::Object fields; };
struct ReceiptPayload { json::Object fields; };
struct ServerRecordPayload { json::Object fields; };
struct LocalRecordPayload { json::Object fields; };
struct ExchangePayload { json::Object fields; };
struct ServerHighWaterPayload { json::Object fields; };
struct LocalHighWaterPayload { json::Object fields; };

struct Payload {
  std::variant<HelloPayload, ChallengePayload, RequestPayload, ReceiptPayload,
               ServerRecordPayload, LocalRecordPayload, ExchangePayload, ServerHighWaterPayload,
               LocalHighWaterPayload>
      p;
};

inline constexpr std::string_view kKindHello = "activation-hello-v1";
inline constexpr std::string_view kKindChallenge = "activation-challenge-v1";
inline constexpr std::string_view kKindRequest = "activation-request-v1";
inline constexpr std::string_view kKindReceipt = "activation-receipt-v1";
inline constexpr std::string_view kKindServerRecord = "server-record-v1";
inline constexpr std::string_view kKindLocalRecord = "local-record-v1";
inline constexpr std::string_view kKindExchange = "local-exchange-v1";
inline constexpr std::string_view kKindServerHighWater = "server-high-water-v1";
inline constexpr std::string_view kKindLocalHighWater = "local-high-water-v1";

// The kind's members in table order; empty for a kind without a table.
std::span<const std::string_view> FieldTable(std::string_view kind);
bool IsNullable(std::string_view member);
// The decoded length of a fixed-length member (16 or 32), or 0.
std::size_t FixedLength(std::string_view member);

// A failure as returned by the operations: tl::unexpected of the ContractError's Error.
tl::unexpected<Error> Refuse(std::string_view stage, std::string_view code);

// Member lookups on a map.
const json::Value* Find(const json::Object& map, std::string_view name);
// The member as a text (empty when absent or not a text) and as a number (0 when absent or
// not a number).
std::string_view TextOf(const json::Object& map, std::string_view name);
std::uint64_t NumOf(const json::Object& map, std::string_view name);
// Absent means missing or JSON null.
bool Absent(const json::Object& map, std::string_view name);
// Equal: both absent (missing or null), or both present with the same JSON type and value.
bool SameMember(const json::Object& a, const json::Object& b, std::string_view name);
bool SameMembers(const json::Object& a, const json::Object& b, std::initializer_list<std::string_view> names);

// Member forms.
bool IsCanonicalB64(std::string_view text, std::size_t n);
bool FormId(const json::Value* v);         // 16-byte id
bool FormDigest(const json::Value* v);     // 32 bytes
bool FormSignature(const json::Value* v);  // 64 bytes
bool FormVersion(const json::Value* v);
bool FormPositive(const json::Value* v);
bool FormCount(const json::Value* v);
bool FormHostID(const json::Value* v);
bool IsHostIDText(std::string_view s);
bool FormKeyID(const json::Value* v);
bool FormIssuer(const json::Value* v);
bool FormEnvironment(const json::Value* v);
bool FormFlag(const json::Value* v);
bool FormNull(const json::Value* v);
std::uint64_t NumberValue(const json::Value* v);  // 0 when absent or not a number
// The map holds exactly these members.
bool ExactMembers(const json::Object& map, std::span<const std::string_view> names);

// The rule sets of each kind. validateMessage gives the message's kind.
Result<std::string> validateMessage(const json::Object& map);
Status validateServerRecord(const json::Object& map);
Status validateLocalRecord(const json::Object& map);
Status validateExchange(const json::Object& map);
Status validateHighWater(const json::Object& map, std::string_view side);

// The member map a signing-bytes operation reads: the inner object of a message, the payload's
// own map otherwise. KIND_DOMAIN or VALUE.
Result<const json::Object*> signedValueMap(const Value& v, std::string_view kind);
// The signing bytes of a member map under a label and a kind's table.
Result<Bytes> SigningBytes(std::string_view label, std::string_view kind, const json::Object& map);
// The canonical JSON text of a map written in the table of a kind, or of a nested value.
Status EncodeMembers(std::string& out, const json::Object& map, std::span<const std::string_view> names);

// The signing labels.
inline constexpr std::string_view kLabelChallenge = "kiv-activation-challenge-v1";
inline constexpr std::string_view kLabelRequest = "kiv-activation-request-v1";
inline constexpr std::string_view kLabelReceipt = "kiv-activation-receipt-v1";
inline constexpr std::string_view kLabelServerRecord = "kiv-server-activation-record-v1";
inline constexpr std::string_view kLabelLocalRecord = "kiv-local-activation-record-v1";

}  // namespace kiv::p2p::ruzozaractivationv1
