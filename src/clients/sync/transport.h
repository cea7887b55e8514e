// The client of the library sync service: one signed HTTPS transport per signed-in account.
//
// Every request carries the account's bearer token and a request proof signed by the actor's
// credential; every response passes a fixed pipeline (bounded headers, unchanged authority,
// echoed ids, exact state headers, exact content headers, strict JSON) before anything of it is
// used. Failures leave as one of the five category errors below, or as a ServiceFailure that
// unwraps to one. The transport also keeps the account's server clock anchor and whether the
// service announced the record-level last-writer-wins policy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "base/secret/secret_text.h"
#include "clients/profile/sync.h"
#include "clients/sync/errors.h"
#include "p2p/outbound/http.h"

namespace kiv::clients::sync {

using FailureCode = std::string;

// A refusal document of the service. Its error ("sync service failure") unwraps to `category`
// and carries this record as its payload.
struct ServiceFailure {
  FailureCode Code;
  std::string ConflictID;
  Error category = ErrInvalidResponse();
  Error AsError() const;
};

// The service failure in an error's chain, or none.
std::optional<ServiceFailure> ServiceFailureOf(const Error& err);

// The conflict id of a "MERGE_CONFLICT" refusal anywhere in the chain, or none.
std::optional<std::string> ValidatedMergeConflictID(const Error& err);

class RequestCredential {
 public:
  virtual ~RequestCredential() = default;
  virtual Result<Bytes> PublicKey(const Context& ctx) = 0;
  virtual Result<Bytes> Sign(const Context& ctx, ByteView message) = 0;
};

// Token is the sign-in's bearer; it is wiped when the session goes.
struct ActorSession {
  SecretText Token;
  std::string AccountID;
  std::string LoginEpoch;
  std::string Audience;
  std::string ActorID;
  uint64_t CredentialEpoch = 0;
  std::shared_ptr<RequestCredential> Credential;
};

class ActorIdentity {
 public:
  virtual ~ActorIdentity() = default;
  virtual Result<ActorSession> GetActorSession(const Context& ctx) = 0;
};

// What results are bound to: the session a pull or push was made under.
struct responseAuthority {
  std::string accountID;
  std::string loginEpoch;
  std::string actorID;
  uint64_t credentialEpoch = 0;
  bool operator==(const responseAuthority&) const = default;
};

struct SecureBase {
  std::string ETag;
  uint64_t Generation = 0;
};

struct SecureSnapshot {
  Bytes Blob;
  std::string ETag;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  bool Empty = false;
  bool NotModified = false;
  responseAuthority authority;
  std::string requestBaseETag;
};

struct MutationResult {
  std::string ETag;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  std::string RequestID;
  std::string ReceiptID;
  responseAuthority authority;
  std::array<std::byte, 32> bodyDigest{};
  uint64_t baseGeneration = 0;
  std::string baseETag;
};

struct EnrollmentSession {
  SecretText Token;
  std::string AccountID;
  std::string LoginEpoch;
  std::string Audience;
  std::shared_ptr<RequestCredential> Credential;
};

class ActorEnrollmentResult;

// One-shot proof that an enrolment result was validated by this component.
class ValidatedEnrollmentCompletion {
 public:
  virtual ~ValidatedEnrollmentCompletion() = default;
};
// One-shot move of the account graph's author from a retired actor to its replacement.
class RetiredActorTransition {
 public:
  virtual ~RetiredActorTransition() = default;
  virtual const std::string& Retired() const = 0;
  virtual const std::string& Replacement() const = 0;
  // True exactly once.
  virtual bool Use() = 0;
};

class ActorEnrollmentResult {
 public:
  std::string ActorID;
  uint64_t CredentialEpoch = 0;
  uint64_t HeadGeneration = 0;
  std::optional<profile::Revision> MaxRevision;
  uint64_t ConfigEpoch = 0;
  std::shared_ptr<ValidatedEnrollmentCompletion> completion;
};

class EnrollmentCompletionSink {
 public:
  virtual ~EnrollmentCompletionSink() = default;
  virtual Status EnrollmentValidated(const Context& ctx, const ActorEnrollmentResult& result,
                                     const std::shared_ptr<ValidatedEnrollmentCompletion>& completion) = 0;
};

class EnrollmentIdentity {
 public:
  virtual ~EnrollmentIdentity() = default;
  virtual Result<EnrollmentSession> GetEnrollmentSession(const Context& ctx) = 0;
};

struct ActorRevocationResult {
  std::string ActorID;
  uint64_t CredentialEpoch = 0;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
};

bool ConsumeEnrollmentCompletion(const ActorEnrollmentResult& result,
                                 const std::shared_ptr<ValidatedEnrollmentCompletion>& completion);
std::shared_ptr<RetiredActorTransition> ConsumeRecoveryEnrollment(
    const ActorEnrollmentResult& result, const std::shared_ptr<ValidatedEnrollmentCompletion>& completion,
    std::string_view retired_actor_id);

struct Receipt {
  std::string RequestID;
  std::string Operation;
  std::string Digest;
  int OutcomeStatus = 0;
  std::string OutcomeCode;  // empty when absent
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  std::string ETag;        // empty when absent
  std::string ConflictID;  // empty when absent
};

struct RestoreAuthorizationRequest {
  std::string RecordType;
  std::string ID;
  profile::Revision TombstoneRevision;
  uint64_t BaseGeneration = 0;
  std::string NewDocumentDigest;
};

struct RestoreGrantResult {
  std::string GrantID;
  std::string ExpiresAt;
  uint64_t Generation = 0;
  uint64_t ConfigEpoch = 0;
  std::string RequestID;
};

// One-shot tokens of verified results; only this component makes them.
class VerifiedPullResponse {
 public:
  virtual ~VerifiedPullResponse() = default;
};
class VerifiedMutationResponse {
 public:
  virtual ~VerifiedMutationResponse() = default;
};

struct ConsumedPull {
  SecureSnapshot snapshot;
  std::string AccountID, LoginEpoch, ActorID;
  uint64_t CredentialEpoch = 0;
  std::string BaseETag;
};
struct ConsumedMutation {
  MutationResult result;
  std::string AccountID, LoginEpoch, ActorID;
  uint64_t CredentialEpoch = 0;
  std::array<std::byte, 32> BodyDigest{};
  uint64_t BaseGeneration = 0;
  std::string BaseETag;
  SecureSnapshot head;
};

// Exactly once per token made by this component; none for a consumed, absent or foreign one.
std::optional<ConsumedPull> ConsumePullResponse(const std::shared_ptr<VerifiedPullResponse>& token);
std::optional<ConsumedMutation> ConsumeMutationResponse(const std::shared_ptr<VerifiedMutationResponse>& token);

struct PullVerifiedResult {
  SecureSnapshot snapshot;  // authority and base cleared
  std::shared_ptr<VerifiedPullResponse> token;
};

// A short-lived leave to stage local edits, issued right after a verified pull under a fresh
// anchor with the policy known; only this component makes it.
class NativeDeviceStagingAuthority {
 public:
  virtual ~NativeDeviceStagingAuthority() = default;
};

struct StagingAuthorityFacts {
  std::string AccountID;
  std::string ActorID;
  uint64_t CredentialEpoch = 0;
  Time EffectiveNow;
};

// The holder's facts, or ErrAuthenticationRequired once the authority no longer holds.
Result<StagingAuthorityFacts> InspectDeviceStagingAuthority(const std::shared_ptr<NativeDeviceStagingAuthority>& authority);

// The HTTP client handed to the transport: the outbound transport and an overall time-out per
// exchange (0 for none).
struct SyncHttpClient {
  std::shared_ptr<p2p::outbound::Transport> transport;
  Duration timeout{0};
  // Set when `transport` calls a request's trace `got_conn` once its connection is made and
  // before it writes any of the request, as the standard transport does (NewSecure sets it for
  // the standard transport it builds). A push's contract check then runs while the connection is
  // made, and the request waits at `got_conn` for its verdict; otherwise the check ends before
  // the request is handed to the transport.
  bool reports_connection_first = false;
};

inline constexpr uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxBlobBytes = 1'048'576;
inline constexpr std::size_t kMaxControlBytes = 16'384;
inline constexpr std::size_t kMaxHeaderBytes = 24'576;
inline constexpr std::string_view kSyncPolicy = "record-lww-v2";

class SecureTransport : public std::enable_shared_from_this<SecureTransport> {
 public:
  // `clock` measures the exchanges and the anchor's age; it outlives the transport.
  static Result<std::shared_ptr<SecureTransport>> NewSecure(std::string_view origin,
                                                            std::shared_ptr<ActorIdentity> identity,
                                                            std::optional<SyncHttpClient> client,
                                                            Clock& clock = SystemClock());

  Result<SecureSnapshot> Pull(const Context& ctx, std::string_view base_etag);
  Result<MutationResult> Push(const Context& ctx, std::string_view request_id, const SecureBase& base, ByteView blob);
  Result<PullVerifiedResult> PullVerified(const Context& ctx, std::string_view base_etag);
  Result<std::shared_ptr<VerifiedMutationResponse>> PushVerified(const Context& ctx, std::string_view request_id,
                                                                 const SecureBase& base, ByteView blob);

  // Conflict repair and abandon: mutations settled as a push is.
  Result<MutationResult> AbandonConflict(const Context& ctx, std::string_view request_id, std::string_view conflict_id,
                                         uint64_t base_generation, std::string_view repair_set_digest);
  Result<MutationResult> RepairConflict(const Context& ctx, std::string_view request_id, std::string_view conflict_id,
                                        const SecureBase& base, std::string_view repair_set_digest, ByteView blob);

  // Actors. The identity may also be an EnrollmentCompletionSink, called before the result returns.
  Result<ActorEnrollmentResult> EnrollActor(const Context& ctx, const std::shared_ptr<EnrollmentIdentity>& identity);
  Result<ActorEnrollmentResult> RecoverActor(const Context& ctx, const std::shared_ptr<EnrollmentIdentity>& identity,
                                             std::string_view retired_actor_id);
  Result<ActorRevocationResult> RevokeActor(const Context& ctx, std::string_view actor_id);

  // Receipts and restore grants.
  Result<Receipt> GetReceipt(const Context& ctx, std::string_view request_id, std::string_view operation,
                             std::string_view digest);
  Result<RestoreGrantResult> RequestRestore(const Context& ctx, std::string_view request_id,
                                            const RestoreAuthorizationRequest& request);

  // The server clock.
  Result<Time> EffectiveNow() const;
  bool PolicyReady() const;
  void DiscardClock();
  Result<std::shared_ptr<NativeDeviceStagingAuthority>> DeviceStagingAuthority(const Context& ctx);

  const std::string& endpoint() const { return endpoint_; }
  Duration timeout() const { return client_.timeout; }
  const std::shared_ptr<p2p::outbound::Transport>& http_transport() const { return client_.transport; }

  // The proof text of a request (exposed for the tests that pin its lines).
  struct ProofInput {
    const ActorSession* session = nullptr;
    std::string attempt_id;
    std::string issued_at;
    std::string line11 = "-";
    std::string line12 = "-";
    ByteView body;
    // The body's SHA-256 when the caller has it already (a pushed blob's, which the result keeps).
    std::optional<std::array<std::byte, 32>> body_digest;
    std::optional<std::string> extra;
    bool policy = false;
    std::string actor_override;  // "new" for enrolment
  };
  static std::string ProofText(std::string_view method, std::string_view path, std::string_view request_id,
                               const ProofInput& input);

 private:
  friend Result<StagingAuthorityFacts> InspectDeviceStagingAuthority(
      const std::shared_ptr<NativeDeviceStagingAuthority>& authority);
  SecureTransport(std::string endpoint, std::string path, std::shared_ptr<ActorIdentity> identity,
                  SyncHttpClient client, Clock& clock);

  struct Exchange;
  struct Sent;
  struct BodyCheck;
  // The signed request shared by the endpoints.
  Result<Sent> SignedRequest(const Context& ctx, Exchange& ex);
  Result<ActorEnrollmentResult> actorEnrollment(const Context& ctx, const std::shared_ptr<EnrollmentIdentity>& identity,
                                                std::string_view retired);
  Result<Sent> send(const Context& ctx, p2p::outbound::Request request, std::size_t body_limit,
                    BodyCheck* check = nullptr);
  // Pipeline steps 1 to 3.
  Status CheckResponse(const Context& ctx, const Exchange& ex, const Sent& sent);
  struct ControlReply;
  Result<ControlReply> ControlExchange(const Context& ctx, Exchange& ex, unsigned status,
                                       std::optional<uint64_t> base = std::nullopt);
  Result<MutationResult> settleMutationResponse(const Context& ctx, const Exchange& ex, const Sent& sent,
                                                uint64_t base_generation);
  void observe(const p2p::outbound::Response& head, MonoTime t0, MonoTime t1);
  void recordVerifiedActor(const responseAuthority& authority);
  std::string proofTime() const;

  const std::string endpoint_;
  const std::string audience_;
  const std::string base_path_;
  const std::shared_ptr<ActorIdentity> identity_;
  const SyncHttpClient client_;
  Clock& clock_;

  mutable std::mutex mu_;
  struct serverClockAnchor {
    Time at;
    MonoTime observed;
    bool has_observed = false;
    bool policy = false;
    // Counts observations, so that a re-anchoring within one clock reading is still told apart.
    uint64_t sequence = 0;
  } anchor_;                                     // guarded by mu_
  std::optional<responseAuthority> lastVerifiedAuthority_;  // guarded by mu_
};

// Text formats.
bool canonicalServiceID(std::string_view text);
bool canonicalHeadETag(std::string_view text);
bool CanonicalTimestamp(std::string_view text);
bool CanonicalDigest(std::string_view text);  // 64 lower-case hex characters
bool validConflictAbandonBody(std::string_view body);
bool validLogicalID(std::string_view id);
bool validRevision(const profile::Revision& revision);
bool validRestoreAuthorizationBody(std::string_view body);
Result<Receipt> decodeReceipt(std::string_view body);
std::string FormatTimestamp(Time t);

using Headers = std::vector<p2p::outbound::Header>;
bool boundedHeaders(const Headers& headers, std::size_t limit);
std::optional<std::string> exactHeader(const Headers& headers, std::string_view name);
std::optional<std::string> optionalExactHeader(const Headers& headers, std::string_view name);
std::optional<uint64_t> parseExactSafeHeader(const Headers& headers, std::string_view name);

// Strict readers: one object, allowed names only, none repeated, nothing after it.
using MemberMap = std::vector<std::pair<std::string, json::Value>>;
Result<MemberMap> decodeExactObject(std::string_view text, const std::vector<std::string_view>& allowed);
Result<MemberMap> decodeObjectFields(std::string_view text, const std::vector<std::string_view>& allowed,
                                     const std::vector<std::string_view>& required);

// The service failure of a refusal (status 400 or above) with its content headers and body.
Error decodeServiceFailure(unsigned status, const Headers& headers, std::string_view body);

// The sync-blob contract check bound to a session and attempt.
Status validate(ByteView blob, std::string_view surface, const ActorSession& session, std::string_view attempt_id);

}  // namespace kiv::clients::sync
