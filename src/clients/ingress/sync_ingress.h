// The sync landing ingress: the per-document gate through which the sign-in window's page reads
// and steers library sync. It takes a call only from its own document, generation and catalogue,
// checks the command again, accepts each request nonce once, calls the sync owner, and binds each
// prepared intent to the account epoch and snapshot generation it was prepared at so that it is
// settled at most once, before its expiry, while both are unchanged. The page sees two fixed
// texts only; the failure reporter gets fixed (stage, class, code) triples.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ingress/sync_records.h"
#include "clients/nativeconnect/call_admission.h"

namespace kiv::clients::ingress {

const Error& ErrSignedSyncResyncRequired();  // "signed sync resync required"

struct SyncV3CallContext {
  std::string documentID;
  std::string requestNonce;
  std::uint64_t contextGeneration = 0;
  const std::string& DocumentID() const { return documentID; }
  const std::string& RequestNonce() const { return requestNonce; }
  std::uint64_t ContextGeneration() const { return contextGeneration; }
};

class SyncV3Owner {
 public:
  virtual ~SyncV3Owner() = default;
  virtual Result<SyncV3DeletionStatus> AccountDeletionStatus(const Context& ctx, SyncV3CallContext call) = 0;
  virtual Result<SyncV3LocalSecretOutcome> RequestLocalSecret(const Context& ctx, SyncV3CallContext call,
                                                              std::string_view text) = 0;
  virtual Result<SyncV3Status> SyncNow(const Context& ctx, SyncV3CallContext call) = 0;
  virtual Result<SyncV3Page> SyncPage(const Context& ctx, SyncV3CallContext call, SyncV3PageRequest request) = 0;
  virtual Result<SyncV3PreparedIntent> SyncPrepare(const Context& ctx, SyncV3CallContext call,
                                                   SyncV3PrepareRequest request) = 0;
  virtual Result<SyncV3SettleOutcome> SyncSettle(const Context& ctx, SyncV3CallContext call,
                                                 SyncV3SettleRequest request) = 0;
  virtual Result<SyncV3Status> SyncStatus(const Context& ctx, SyncV3CallContext call) = 0;
};

// (stage, class, code).
using SyncV3FailureReporter = std::function<void(std::string_view, std::string_view, std::string_view)>;

// The stage an owner error may carry anywhere in its chain, as a payload.
struct SyncV3FailureStage {
  std::string Code;
};

// The (class, code) of a "sync.status" owner failure.
std::pair<std::string_view, std::string_view> syncV3OwnerFailure(const Error& err);

struct syncV3PreparedRecord {
  std::string action;
  Time expires;
  std::uint64_t accountEpoch = 0;
  std::uint64_t snapshotGeneration = 0;
};

using SyncV3Result =
    std::variant<SyncV3Status, SyncV3Page, SyncV3PreparedIntent, SyncV3SettleOutcome, SyncV3DeletionStatus>;

class SyncV3LandingIngress {
 public:
  struct Key {};
  SyncV3LandingIngress(Key, std::shared_ptr<SyncV3Owner> owner, std::string document_url, std::string document_id,
                       std::uint64_t context_generation, std::string catalog_digest, Clock* clock,
                       SyncV3FailureReporter reporter);

  Result<SyncV3Result> DispatchAdmitted(const Context& ctx, nativeconnect::ValidatedProductCall& call,
                                        std::string_view digest);
  Result<SyncV3Status> Snapshot(const Context& ctx);

 private:
  Result<SyncV3Result> run(const Context& ctx, const syncV3Command& command, const SyncV3CallContext& call);
  Result<SyncV3Result> prepare(const Context& ctx, const syncV3Command& command, const SyncV3CallContext& call);
  Result<SyncV3Result> settle(const Context& ctx, const syncV3Command& command, const SyncV3CallContext& call);
  void report(std::string_view stage, std::string_view cls, std::string_view code) const;
  void reportStage(const Error& err) const;

  std::mutex mu;
  std::shared_ptr<SyncV3Owner> owner;
  std::string documentURL;
  std::string documentID;
  std::uint64_t contextGeneration = 0;
  std::string catalogDigest;
  Clock* now = nullptr;
  std::set<std::string, std::less<>> seenNonces;
  std::map<std::string, syncV3PreparedRecord, std::less<>> prepared;
  SyncV3FailureReporter failureReporter;
};

// "signed sync landing unavailable" on any failed check. A null clock is the system clock; the
// reporter may be empty.
Result<std::shared_ptr<SyncV3LandingIngress>> NewSyncV3LandingIngress(
    std::shared_ptr<SyncV3Owner> owner, std::string document_url, std::string document_id,
    std::uint64_t context_generation, std::string catalog_digest, Clock* clock = nullptr,
    SyncV3FailureReporter reporter = nullptr);

// The 39 stage codes reported as they are.
bool KnownSyncV3StageCode(std::string_view code);

}  // namespace kiv::clients::ingress
