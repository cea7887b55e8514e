// The activation contract: the closed value model of every document the host exchanges with the
// activation service or keeps in its state file, its strict scan, its canonical JSON text and the
// canonical signing bytes of the five signed or hashed kinds.
//
// Everything here is a pure function of its inputs: no I/O, no clock, no lock. Values are
// immutable after decoding and own a private copy of what they hold, so any thread may share
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::p2p::ruzozaractivationv1 {

// Stages of a ContractError: where the failure was found.
inline constexpr std::string_view kStageRaw = "raw";
inline constexpr std::string_view kStageSchema = "schema";
inline constexpr std::string_view kStageContext = "context";
inline constexpr std::string_view kStageSignature = "signature";
inline constexpr std::string_view kStageTransition = "transition";
inline constexpr std::string_view kStageOrder = "order";
inline constexpr std::string_view kStageHighWater = "high-water";

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kMaxDocumentBytes = 4096;
inline constexpr std::size_t kMaxExchangeBytes = 8192;
inline constexpr int kMaxDocumentDepth = 4;  // the root object is 0: five container levels

// The failure of every operation of the contract. Its text is the stage, a colon and the code
// ("raw:NUMBER_RANGE").
struct ContractError {
  std::string Stage;
  std::string Code;
  std::string Text() const { return Stage + ":" + Code; }
  bool operator==(const ContractError&) const = default;
};

// The ContractError as an Error: text "stage:code", the ContractError as its payload.
Error MakeContractError(std::string_view stage, std::string_view code);
// The ContractError an error carries, or null.
const ContractError* AsContractError(const Error& err);

struct Payload;  // the closed payload variant, defined inside the component

// One decoded and validated activation document. Only DecodeEntry makes a genuine one; a
// default-constructed Value holds no payload and encodes to nothing.
class Value {
 public:
  Value() = default;

  // "message", "local-record", "server-record", "local-exchange", "local-high-water" or
  // "server-high-water".
  const std::string& Entry() const { return entry_; }
  // One of the nine kinds ("activation-hello-v1", ..., "local-high-water-v1").
  const std::string& Kind() const { return kind_; }
  // Whether the value holds a genuine payload variant.
  bool Genuine() const;

  // The canonical JSON text; empty when the value is not genuine.
  std::string Encode() const;
  // The same, with the reason of a failure ("schema:FORGED_VALUE", ...).
  Result<std::string> EncodeChecked() const;

  // The payload's own member map (the signed wrapper for challenges, requests and receipts);
  // null when the value is not genuine.
  const json::Object* Fields() const;
  // The member of the signed fields (the inner "value" object of a wrapped message, else the
  // payload map); null when absent or when the value is not genuine.
  const json::Value* Signed(std::string_view name) const;

 private:
  friend Result<Value> DecodeEntry(std::string_view entry, std::string_view data);
  Value(std::string entry, std::string kind, std::shared_ptr<const Payload> p);

  std::string entry_;
  std::string kind_;
  std::shared_ptr<const Payload> p_;
};

// Scans, decodes and validates one document of the named entry ("message",
// "message-host-to-server", "message-server-to-host", "local-record", "server-record",
// "local-exchange", "local-high-water", "server-high-water"). Refusals are ContractErrors.
Result<Value> DecodeEntry(std::string_view entry, std::string_view data);

// The strict byte-level scan: nothing, or a ContractError of the stage "raw" (the schema code
// RECEIPT_OBSERVATION for an out-of-range "observationGeneration").
Status scanRaw(std::string_view data, std::size_t max_bytes, int max_depth);

// Canonical signing bytes of a value of the matching kind (a message's inner object only).
Result<Bytes> ChallengeBytes(const Value& v);
Result<Bytes> RequestBytes(const Value& v);
Result<Bytes> ReceiptBytes(const Value& v);
Result<Bytes> ServerRecordBytes(const Value& v);
Result<Bytes> LocalRecordBytes(const Value& v);
// SHA-256 of the matching signing bytes.
Result<crypto::Sha256Digest> ChallengeDigest(const Value& v);
Result<crypto::Sha256Digest> RequestDigest(const Value& v);
Result<crypto::Sha256Digest> ServerRecordDigest(const Value& v);
Result<crypto::Sha256Digest> LocalRecordDigest(const Value& v);

// The signing bytes of a nested record map: the local record label and table when it has a
// member "installationId", else the server record's.
Result<Bytes> canonicalRecordMap(const json::Object& record);

// The member's number as an unsigned integer; 0 when absent or not a number. Reads the signed
// fields (a message's inner object).
std::uint64_t mustNumFromValue(const Value& v, std::string_view name);

// Unpadded base64url of bytes (digests travel in this form).
std::string B64(ByteView bytes);
inline std::string B64(const crypto::Sha256Digest& d) { return B64(ByteView(d)); }

// The raw bytes of a stored exchange's "request" member and of its "receipt" member (absent
// when the member is missing, the receipt also when it is null), as views into `data`, which must
// outlive them.
struct ExchangeSpans {
  std::optional<std::string_view> request;
  std::optional<std::string_view> receipt;
};
Result<ExchangeSpans> exchangeChildSpans(std::string_view data);
// Decodes a stored exchange with each nested message bounded on its own (4,096 bytes, depth 4).
Result<Value> DecodeLocalExchangeProfiled(std::string_view data);

}  // namespace kiv::p2p::ruzozaractivationv1
