// The host control contract: the eleven document kinds the host and the online service exchange
// over the control channel, their strict decoding, their canonical bytes and digests, and the
// verification and signing of a document.
//
// Everything here is a pure function of its arguments: no I/O, no clock (the current time is an
// argument), no state but the contract schema, compiled once per process. Values are immutable
// and own what they hold, so any thread may share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruzozarcontrolv1 {

// Stages of a ContractError.
inline constexpr std::string_view kStageRaw = "raw";
inline constexpr std::string_view kStageSchema = "schema";
inline constexpr std::string_view kStageContext = "context";
inline constexpr std::string_view kStageSignature = "signature";

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kMaxDocumentBytes = 16384;
inline constexpr int kMaxDocumentDepth = 6;  // the root object is 0: seven container levels
inline constexpr std::size_t kMaxHostPayloadBytes = 4096;
inline constexpr std::uint64_t kMaxLifetimeSeconds = 60;

// The failure of every operation of the contract; its text is the stage, a colon and the code
// ("raw:DEPTH").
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

// Which way a kind travels.
enum class Direction { kUnset, kHostToServer, kServerToHost };
// "host-to-server", "server-to-host", or empty for kUnset.
std::string_view DirectionWord(Direction d);
// The direction of a kind of the contract; kUnset for any other text.
Direction DirectionOf(std::string_view kind);

inline constexpr std::string_view kKindMetadata = "host-metadata-v1";
inline constexpr std::string_view kKindPasswordObservation = "host-password-observation-v1";
inline constexpr std::string_view kKindTighten = "host-policy-tighten-v1";
inline constexpr std::string_view kKindChallengeRequest = "host-policy-challenge-request-v1";
inline constexpr std::string_view kKindSet = "host-policy-set-v1";
inline constexpr std::string_view kKindAck = "host-policy-ack-v1";
inline constexpr std::string_view kKindChallenge = "host-policy-challenge-v1";
inline constexpr std::string_view kKindReauthStart = "host-policy-reauth-start-v1";
inline constexpr std::string_view kKindReauthReady = "host-policy-reauth-ready-v1";
inline constexpr std::string_view kKindState = "host-policy-state-v1";
inline constexpr std::string_view kKindResult = "host-control-result-v1";

// One decoded control document: its kind, its members as a generic tree (numbers kept as their
// decimal text) and the bytes it was read from. Only DecodeFor and Sign make one with members;
// a default Value has none and encodes to nothing.
class Value {
 public:
  Value() = default;

  const std::string& Kind() const { return kind_; }
  // The member tree; null for a Value without members.
  const json::Value* Members() const { return members_.get(); }
  // The bytes it was decoded from (for a signed copy: its encoding).
  const std::string& Raw() const { return raw_; }

  // The JSON text: compact, the members of every object in ascending byte order of their names,
  // numbers as their kept text, <, >, &, U+2028 and U+2029 escaped. Empty without members.
  std::string Encode() const;

 private:
  friend struct ValueAccess;
  Value(std::string kind, std::shared_ptr<const json::Value> members, std::string raw)
      : kind_(std::move(kind)), members_(std::move(members)), raw_(std::move(raw)) {}

  std::string kind_;
  std::shared_ptr<const json::Value> members_;
  std::string raw_;
};

// Strict decoding of one control document that must belong to the control channel
// `host_channel_id`. Refusals are ContractErrors of the stages raw, context and schema.
Result<Value> DecodeFor(std::string_view data, std::string_view host_channel_id);

// The byte-level scan every document passes first: EMPTY, FRAME_TOO_LARGE (over max_bytes), BOM,
// UTF8, then one JSON value with containers at most max_depth deep, no repeated member name and
// only plain non-negative integers below 2^53, and an object at the root.
Status scanRaw(std::string_view data, std::size_t max_bytes = kMaxDocumentBytes, int max_depth = kMaxDocumentDepth);

// ---- Typed value records this contract reads and digests ----

struct HostPasswordObservation {
  int64_t V = 0;
  std::string HostID;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  std::string HostChannelID;
  std::string Nonce;
  std::string State;  // "set" or "absent"
  uint64_t PasswordGeneration = 0;
  std::optional<std::string> KdfSaltBase64;  // null when absent
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<HostPasswordObservation>& JsonTable();
  bool operator==(const HostPasswordObservation&) const = default;
};

struct HostMetadataObservation {
  int64_t V = 0;
  std::string HostID;
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  std::string HostChannelID;
  std::string Nonce;
  ruzozarwirev3::AssociatedHostPayloadV3 HostPayload;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<HostMetadataObservation>& JsonTable();
  bool operator==(const HostMetadataObservation&) const = default;
};

struct HostControlResult {
  int64_t V = 0;
  std::string RequestID;
  std::string HostChannelID;
  std::optional<std::string> ObservationDigestBase64;
  std::string Outcome;  // "stored", "conflict", "expired" or "unavailable"
  uint64_t AssociationGeneration = 0;
  uint64_t PolicyRevision = 0;
  uint64_t IssuedAt = 0;
  uint64_t ExpiresAt = 0;
  static const json::Table<HostControlResult>& JsonTable();
  bool operator==(const HostControlResult&) const = default;
};

// The host's signed password observation, and the service's signed answer to a host document.
struct SignedHostPasswordObservation {
  HostPasswordObservation Value;
  std::string ConnectorSigBase64;
  static const json::Table<SignedHostPasswordObservation>& JsonTable();
  bool operator==(const SignedHostPasswordObservation&) const = default;
};

struct SignedHostControlResult {
  HostControlResult Value;
  std::string Kid;
  std::string SigBase64;
  static const json::Table<SignedHostControlResult>& JsonTable();
  bool operator==(const SignedHostControlResult&) const = default;
};

// ---- Canonical bytes ----

// The three forms supplied from outside: a challenge's bytes (empty when invalid), a policy
// state's bytes, an acknowledgement's bytes (empty when invalid).
using ChallengeBytesFunc = std::function<Bytes(const ruzozarwirev3::PolicyChangeChallenge&)>;
using StateBytesFunc = std::function<Result<Bytes>(const ruzozarwirev3::PolicyStateSnapshot&)>;
using AckBytesFunc = std::function<Bytes(const ruzozarwirev3::HostPolicyAck&)>;

struct FormFuncs {
  ChallengeBytesFunc ChallengeBytes;
  StateBytesFunc StateBytes;
  AckBytesFunc AckBytes;
};

// The canonical bytes of a named form ("password", "metadata", "payload", "policy", "binding",
// "start", "ready", "result", "tighten", "relax", "transaction") over a member tree.
Result<Bytes> canonicalMap(std::string_view form, const json::Value& tree);
// The bytes a document's signature covers.
Result<Bytes> CanonicalBytes(const Value& v, const FormFuncs& funcs);
// The relax form of {v: 1, challengeDigestBase64, reauthBindingDigestBase64, hostChannelId}.
Result<Bytes> PolicyRelaxationBytes(std::string_view challenge_digest_b64, std::string_view reauth_binding_digest_b64,
                                    std::string_view host_channel_id);

Result<Bytes> HostPasswordObservationBytes(const HostPasswordObservation& o);
Result<Bytes> HostMetadataObservationBytes(const HostMetadataObservation& o);
Result<Bytes> HostControlResultBytes(const HostControlResult& r);
Result<crypto::Sha256Digest> HostPasswordObservationDigest(const HostPasswordObservation& o);
Result<crypto::Sha256Digest> HostMetadataObservationDigest(const HostMetadataObservation& o);

// The tree against one definition of the contract schema ("HostPasswordObservation", ...):
// schema:SHAPE, or schema:SCHEMA_UNAVAILABLE when the definition cannot be compiled.
Status validateDefinition(std::string_view definition, const json::Value& tree);

// ---- Verification and signing ----

// The relaxation transaction as the host knows it.
struct PolicyTransaction {
  std::string ChallengeID;
  std::string ChallengeDigestBase64;      // base64url SHA-256 of the challenge's canonical bytes
  std::string ReauthBindingDigestBase64;  // empty until the service announces it
  std::uint64_t ExpiresAt = 0;            // the challenge's expiry
};

struct VerifyContext {
  std::string HostChannelID;
  std::string HostID;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  Direction Dir = Direction::kUnset;
  Bytes ConnectorPublicKey;                 // 32 bytes
  std::map<std::string, Bytes, std::less<>> ServerKeys;  // kid -> 32-byte public key
  FormFuncs forms;  // the three outside forms CanonicalBytes is given
  std::optional<PolicyTransaction> Transaction;
  std::string RequestID;
  std::optional<std::string> ObservationDigest;
  std::function<Status(const ruzozarwirev3::SignedPolicyStateSnapshot&)> VerifySnapshot;
  std::vector<std::string> AllowedURLs;
};

// Whether a document is acceptable at `now` (Unix seconds) under the context.
Status Verify(const Value& v, std::uint64_t now, const VerifyContext& ctx);

// The host's signing interface.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<Bytes> Sign(ByteView message) = 0;
};

// The signed copy of a complete document whose signature members hold placeholders.
Result<Value> Sign(const Value& v, const FormFuncs& funcs, Signer* signer);

// Whether `url` is one the host may open for re-authentication under the allowed entries.
bool allowedURL(std::string_view url, const std::vector<std::string>& allowed);

}  // namespace kiv::p2p::ruzozarcontrolv1
