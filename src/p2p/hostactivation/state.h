// The activation state file, "activation-state.v1": one JSON document holding the host's local
// record history (at most four, the last the head), the local high-water mark and its anchor, the
// mirror of the newest server record the host admitted, the exchange of the head's transaction, the
// digest of that exchange's first request while it is unanswered, and the repair latch.
//
// `encodeState` writes the document; `ValidateState` is the strict decoding and consistency check
// every read goes through before anything acts on the content. Its refusals are
// `stateValidationError`s whose class tells whether the bytes are unreadable, foreign or
// inconsistent. The binding checks below, which the store's transactions reuse, answer only with
// ErrActivationStateConflict. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/highwater.h"

namespace kiv::p2p::hostactivation {

namespace av = ::kiv::p2p::ruzozaractivationv1;

struct installationRecord {
  std::string InstallationId;
  std::string HostId;
  std::string ConnectorKeyDigestBase64;
  bool operator==(const installationRecord&) const = default;
};

struct persistedRepairLatch {
  std::string Cause;  // "policy-changed", "lineage-mismatch" or "ack-unverifiable"
  std::string TransactionId;
  std::string LocalDigest;
  bool operator==(const persistedRepairLatch&) const = default;
};

struct persistedServerMirror {
  // "server-contradiction" or "foreign-transaction", exactly while the mark is quarantined.
  std::optional<std::string> QuarantineCause;
  av::HighWater HighWater;
  av::HighWaterAnchor Anchor;
  std::string Record;  // unpadded base64url of the server record's canonical bytes
  bool operator==(const persistedServerMirror&) const = default;
};

// The document, members in the order they are written.
struct stateObject {
  std::optional<persistedRepairLatch> Repair;
  std::optional<persistedServerMirror> Server;
  std::uint64_t V = 1;
  installationRecord Installation;
  std::vector<std::string> History;  // unpadded base64url of local records, oldest first
  av::HighWater HighWater;
  av::HighWaterAnchor Anchor;
  std::optional<std::string> Exchange;  // unpadded base64url of the local exchange
  std::optional<std::string> OriginalRequestDigest;
  bool operator==(const stateObject&) const = default;
};

inline constexpr std::size_t kMaxStateBytes = 65'536;
inline constexpr std::size_t kMaxHistory = 4;

// Compact JSON with "<", ">" and "&" escaped; "hostactivation: state exceeds 64 KiB" above
// 65,536 bytes.
Result<std::string> encodeState(const stateObject& state);

// The validated, in-memory form of the server mirror.
struct ServerCheckpoint {
  av::HighWater HighWater;
  av::HighWaterAnchor Anchor;
  av::Observation Head;
  av::Value Record;
};
ServerCheckpoint serverCheckpoint(const av::HighWater& mark, const av::HighWaterAnchor& anchor, av::Value record);

struct localRecordView {
  std::string HostId;
  std::string ConnectorKeyDigestBase64;
  std::string InstallationId;
  std::uint64_t Revision = 0;
  std::string State;
  std::optional<std::string> TransactionId;
  std::string DeploymentId;
  std::optional<std::uint64_t> ServerRevision;
  std::optional<std::string> ServerRecordDigestBase64;
  std::optional<std::uint64_t> AssociationGeneration;
  std::optional<std::uint64_t> PolicyRevision;
  std::optional<std::string> PolicyStateDigestBase64;
};

struct exchangeView {
  std::string TransactionId;
  std::string Operation;
  std::string Request;  // raw JSON; empty when absent
  std::string Receipt;  // raw JSON; empty when absent
};

struct requestWrapperView {
  std::string Operation;
  std::string HostId;
  std::string RequestId;
  std::string TransactionId;
  std::uint64_t ExpectedRevision = 0;
  std::string ExpectedRecordDigestBase64;
  std::string local_record_digest;  // "localRecordDigestBase64"
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::string PolicyStateDigestBase64;
};

// The result of validation.
struct validatedState {
  std::optional<ServerCheckpoint> server;
  stateObject object;
  std::string raw;
  std::vector<av::Value> records;
  std::vector<localRecordView> recordViews;
  std::optional<av::Value> exchange;
  std::optional<hostactivation::exchangeView> exchangeView;
};

using validationClass = std::uint8_t;
inline constexpr validationClass validationMalformed = 1;
inline constexpr validationClass validationIdentity = 2;
inline constexpr validationClass validationSemantic = 3;

// The payload of a validation refusal: its class and its cause's text. The error's text is
// "hostactivation: " and the cause.
struct stateValidationError {
  validationClass Class = 0;
  std::string Cause;
};
Error invalid(validationClass c, std::string cause);
// The refusal an error carries, or null.
const stateValidationError* AsValidationError(const Error& err);

// The process identity the stored state must belong to.
struct ProcessIdentity {
  std::string HostID;
  std::string ConnectorKeyDigest;
};

// The full validation of stored bytes against the process identity.
Result<validatedState> ValidateState(std::string_view bytes, const ProcessIdentity& id);
// The mirror checks (the last but one step of ValidateState); fills state.server.
Status validateServerMirror(validatedState& state, const ProcessIdentity& id);

Result<Bytes> decodeStoredBytes(std::string_view text);
struct DecodedRecord {
  av::Value record;
  localRecordView view;
};
Result<DecodedRecord> decodeLocalRecordCanonical(std::string_view bytes);
struct DecodedExchange {
  av::Value exchange;
  exchangeView view;
};
Result<DecodedExchange> decodeExchangeCanonical(std::string_view bytes);
Result<std::string> localDigestText(const av::Value& record);
bool receiptIsNull(const exchangeView& v);

struct RequestDetails {
  std::string request_id;
  std::string digest;
  requestWrapperView view;
};
Result<RequestDetails> requestDetails(const exchangeView& v);
Status validateRequestForHead(const av::Value& head, std::string_view host_id, const exchangeView& exchange,
                              const requestWrapperView& request, const localRecordView& head_view);
Status validateBeginRequestBinding(const av::Value& head, std::string_view host_id, const exchangeView& exchange,
                                   const localRecordView& head_view);
// The receipt's "recordDigestBase64"; the state conflict when the receipt does not decode.
Result<std::string> ReceiptRecordDigest(const exchangeView& exchange);
bool sameLogicalRequest(std::string_view host_id, const exchangeView& a, const requestWrapperView& ra,
                        const exchangeView& b, const requestWrapperView& rb);
Status validateReceiptBinding(std::string_view host_id, std::string_view key_digest, const exchangeView& exchange,
                              const localRecordView& head_view);
Status validateLocalHighWaterMapping(const std::vector<av::Value>& records, const std::vector<localRecordView>& views,
                                     const av::HighWater& mark);
bool retainedSupersedeIntoHead(const std::vector<av::Value>& records, const std::vector<localRecordView>& views);
Status validateInitialHighWater(const av::HighWaterAnchor& anchor, const av::HighWater& mark, const av::Value& record,
                                const localRecordView& view);
std::string serverStateOf(const av::Value& record);

}  // namespace kiv::p2p::hostactivation
