// The management channel: the host's side of one activation exchange over a short-lived
// WebSocket to the signal URL (hello, signed challenge, one request signed with the connector
// key, signed receipt), and the small operations its users share: the flat record view, the
// REQUIRED policy tuple, the next local record, local exchanges and random identifiers.
//
// A channel is used by one task from opening to closing and has no lock. It sets no time-out of
// its own: the caller's context bounds every dial, write and read, so a silent service ends at
// the caller's deadline. Every message is one text message of at most 4,096 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "p2p/hostadapter/config.h"
#include "p2p/outbound/websocket.h"
#include "p2p/ruzozaractivationv1/contract.h"
#include "p2p/ruzozaractivationv1/signatures.h"

namespace kiv::p2p::hostadapter {

// The largest message the channel reads.
inline constexpr std::size_t kManagementReadLimit = 4096;

// The policy binding of a record or of the current access policy.
struct RequiredTuple {
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::string PolicyStateDigestBase64;
  bool operator==(const RequiredTuple&) const = default;
};

// The flat view of a local or server record; an absent or null member leaves its field empty or
// zero.
struct record {
  std::string HostID;
  std::string DeploymentID;
  std::string State;
  std::uint64_t Revision = 0;
  std::string TransactionID;
  std::uint64_t AssociationGeneration = 0;
  std::uint64_t PolicyRevision = 0;
  std::string PolicyStateDigestBase64;
  std::uint64_t ServerRevision = 0;
  std::string ServerRecordDigestBase64;
  std::optional<std::string> HostAckDigestBase64;
  std::uint64_t LegacyRetireAfter = 0;
};
RequiredTuple tuple(const record& r);

// One request and its verified receipt.
struct verifiedReceipt {
  ruzozaractivationv1::Value Receipt;
  ruzozaractivationv1::ReceiptSnapshot Evidence;
  std::optional<ServerCheckpoint> Server;  // none when the receipt carries no record
  std::string Outcome;
  std::uint64_t ExpiresAt = 0;
};

// What a send gives: the receipt, filled also when the store's observation of it failed (the
// store latches or quarantines on the very receipt that shows the need), and the error.
struct SentReceipt {
  verifiedReceipt receipt;
  Status status;
};

// The decoded in-flight exchange of the state; no Request when none is stored.
struct archivedExchange {
  std::string TransactionID;
  std::string Operation;
  std::optional<ruzozaractivationv1::Value> Request;
  std::optional<ruzozaractivationv1::Value> Receipt;  // none while unanswered
};

// A request built and verified by its own channel.
struct BuiltRequest {
  ruzozaractivationv1::Value request;
  ruzozaractivationv1::RequestSnapshot snapshot;
};

class management {
 public:
  management(std::unique_ptr<outbound::WebSocket> ws, ruzozaractivationv1::Value challenge,
             ruzozaractivationv1::ChallengeSnapshot proof, SupervisorConfig c);
  // Closes at once (no close frame, no wait) when the holder has not.
  ~management();
  management(const management&) = delete;
  management& operator=(const management&) = delete;

  // Builds, signs and self-verifies one request bound to this channel's challenge; nothing is
  // written. `fields`, when given, becomes the request's "value" and must hold the seven binding
  // members; without it they are all null (a "read").
  Result<BuiltRequest> request(std::string_view operation, std::optional<json::Object> fields);
  // Writes the request (with `bound`: the bytes the store binds to its stored exchange), reads
  // and verifies the receipt and lets the store observe its record. Neither retries nor closes.
  SentReceipt send(const Context& ctx, const ruzozaractivationv1::Value& request,
                   const ruzozaractivationv1::RequestSnapshot& snapshot, bool bound);
  // The immediate close: the connection ends without a close frame.
  void Close();

  const ruzozaractivationv1::Value& challenge() const { return challenge_; }
  const ruzozaractivationv1::ChallengeSnapshot& proof() const { return proof_; }

 private:
  Result<std::string> ReadText(const Context& ctx);

  std::unique_ptr<outbound::WebSocket> ws_;
  ruzozaractivationv1::Value challenge_;
  ruzozaractivationv1::ChallengeSnapshot proof_;
  SupervisorConfig c_;
};

// Dials the signal URL, says hello and verifies the challenge (ordinal 1). `config` is the
// normalized settings.
Result<std::unique_ptr<management>> openManagement(const Context& ctx, const SupervisorConfig& config);

// One "read" exchange on a channel of its own, closed on every way out. An outcome other than
// "observed" gives the receipt with ErrServerAgreementRequired.
SentReceipt freshRead(const Context& ctx, const SupervisorConfig& config);

// The next local record after `current` for a server record: ErrServerAgreementRequired when the
// current revision leaves no successor; the decoding decides whether it is well formed.
Result<ruzozaractivationv1::Value> localForServer(const ruzozaractivationv1::Value& current, std::string_view state,
                                                  const ruzozaractivationv1::Value& server,
                                                  std::string_view transaction_id, std::uint64_t association_generation,
                                                  std::uint64_t policy_revision, std::string_view policy_state_digest);

// A local exchange of a request and its receipt (none while unanswered).
Result<ruzozaractivationv1::Value> exchange(std::string_view transaction_id, std::string_view operation,
                                            const ruzozaractivationv1::Value* receipt,
                                            const ruzozaractivationv1::Value& request);

// The stored exchange of a snapshot, decoded; empty when none is stored.
Result<archivedExchange> archived(const std::optional<ruzozaractivationv1::Value>& stored);

// The record view of a validated value; never fails.
record view(const ruzozaractivationv1::Value& v);

// The member map of a JSON object text.
Result<json::Object> object(std::string_view bytes);
// The map written as JSON text and decoded under the entry "message".
Result<ruzozaractivationv1::Value> message(const json::Object& members);

// The REQUIRED tuple of the current policy of this host, or ruri's ErrPolicyUnavailable.
Result<RequiredTuple> policyTuple(const SupervisorConfig& config);

// 16 random bytes as unpadded base64url (22 characters).
Result<std::string> randomID();

// Unpadded base64url.
std::string b64(ByteView bytes);

}  // namespace kiv::p2p::hostadapter
