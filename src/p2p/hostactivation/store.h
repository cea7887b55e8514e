// The activation store: the one access path of a process to its activation state file. It reads
// and validates the whole document on every operation (nothing is cached), and changes it only
// through one write path: a builder computes the next document from the current one, the backend
// swaps it in by compare-and-swap, and the store reads it back and validates the readback.
//
// Lock order: the store's `servingFence` (rank kServingFenceRank), then the backend's
// transaction lock, both held for the whole of every operation; released in the other order. The
// fence is not re-entrant: a builder never calls the store (a debug build aborts on the attempt).
// Any lock taken under the fence, such as the admission authority's, ranks above it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/observation.h"
#include "p2p/hostactivation/state.h"
#include "p2p/ruzozaractivationv1/completion.h"

namespace kiv::p2p::hostactivation {

inline constexpr int kServingFenceRank = 200;

// "hostactivation: repair latched"
const Error& ErrRepairLatched();
// "hostactivation: server mirror quarantined"
const Error& ErrServerMirrorQuarantined();
// "hostactivation: repair-evidence-changed"
const Error& ErrRepairEvidenceChanged();

// The first 32 bytes hashed into a repair confirmation token.
inline constexpr std::string_view kRepairConfirmLabel = "kiv-activation-repair-confirm-v1";

// True when `text` is unpadded base64url of exactly `n` bytes that re-encodes to itself.
bool rawBase64Length(std::string_view text, std::size_t n);

// What a builder gives: the next document's bytes, or nothing when the stored state already is
// what the operation asks for (nothing is written).
struct BuildResult {
  std::optional<std::string> next;
  static BuildResult Unchanged() { return {}; }
};
// Computes the next document from the current bytes (none when there is no file) and their
// validated state. It runs under the store's locks, does no I/O and never calls the store.
using Builder = std::function<Result<BuildResult>(const std::optional<std::string>& current,
                                                  const validatedState* state)>;

// A validated copy of the stored activation. Decoded values are shared (they never change);
// everything else is the caller's own copy.
struct LocalSnapshot {
  std::optional<persistedRepairLatch> Repair;
  std::optional<std::string> QuarantineCause;
  av::Value LastRecord;
  std::vector<av::Value> History;
  av::HighWater HighWater;
  av::HighWaterAnchor Anchor;
  av::Observation Head;
  std::optional<av::Value> Exchange;
  std::optional<ServerCheckpoint> Server;
  std::string OriginalRequestDigest;
};
LocalSnapshot snapshotOf(const validatedState& state);

// The marks a serving subscriber admitted under: the local mark and the mirror's mark.
struct servingIdentity {
  av::HighWater local;
  av::HighWater server;
  bool operator==(const servingIdentity&) const = default;
};
// The semantic serving identity of a validated state (the marks with Revision, Accepted and
// Observed cleared), or none: no state, a repair latch, a mirror that is absent or not current, a
// local mark that is not current, or a head that is not the acknowledged activation the mirror
// holds under the same policy tuple.
std::optional<servingIdentity> semanticServingIdentity(const validatedState* state);

inline constexpr std::size_t kMaxServingSubscriptions = 64;

using ServingEffect = std::function<void()>;
// Called once, under both store locks, when a subscription ends; gives the effects to run once the
// locks are released. It must not call the store.
using ServingMarker = std::function<std::vector<ServingEffect>()>;
using ServingStep = std::function<Status(const LocalSnapshot&)>;

class Store;

// One subscriber to the served activation identity. It ends (for good) as soon as a guarded store
// operation finds another identity, none, or cannot lock or read the state.
class ServingSubscription {
 public:
  // Removes the subscription and waits until its dispatched effects have finished. An effect
  // must not unsubscribe its own subscription.
  void Unsubscribe();
  // True when no longer registered or ended.
  bool Lost() const;
  // Runs the step under both store locks while the subscription is live, the state validates,
  // the local mark equals `local` in every member (counters included) and, for WithServingSnapshot,
  // the mirror's mark equals the identity's server mark. Otherwise the state conflict, the step
  // not run. The step's error comes back unchanged. A step must not call the store.
  Status WithServingSnapshot(const ServingStep& step, const servingIdentity& identity);
  Status WithServingState(const ServingStep& step, const av::HighWater& local);

  ServingSubscription(Store& store, servingIdentity identity, ServingMarker marker)
      : store_(&store), identity_(std::move(identity)), marker_(std::move(marker)) {}

 private:
  friend class Store;
  Status withServing(const ServingStep& step, const av::HighWater& local);

  Store* const store_;
  const servingIdentity identity_;
  const ServingMarker marker_;
  bool terminal_ = false;  // guarded by the store's fence; never clears
  // Marker calls whose effects have not finished.
  std::mutex dispatch_mu_;
  std::condition_variable dispatch_cv_;
  int dispatch_ = 0;
};

class Store {
 public:
  // "hostactivation: nil backend"; "hostactivation: invalid process identity" for an empty host
  // id or a key digest that is not unpadded base64url of 32 bytes. Touches no file.
  static Result<std::shared_ptr<Store>> Open(std::shared_ptr<Backend> backend, std::string host_id,
                                             std::string connector_key_digest);

  // The serving-activation code of the stored state; never fails.
  ServingActivationObservation Observe();
  // Writes the first document of a host that was never activated: succeeds on an absent state
  // file or as a repeat of the identical provisioning, writing nothing then.
  Status Provision(const av::Value& record, const av::HighWater& high_water, const av::HighWaterAnchor& anchor);

  // ---- Transaction steps. Each checks its arguments without a lock, then decides under both
  // locks from the state it reads; a step whose effect is already stored writes nothing. Every
  // one refuses a repair latch (ErrRepairLatched) and a mirror that is not current
  // (ErrServerMirrorQuarantined) first.

  // Opens a transaction: appends the pending record `next` after the never head `expected` and
  // stores the unanswered begin request exchange.
  Status BeginPending(const av::Value& expected, const av::Value& next, const av::Value& exchange);
  // Stores the unanswered request of the next step of the head's transaction.
  Status PutExchange(const av::Value& exchange);
  // Swaps the stored unanswered request for the same logical request under a new request id,
  // keeping the digest of the step's first request.
  Status ReplaceUnansweredRequest(const av::Value& previous, const av::Value& replacement);
  // Applies a receipt: appends `next` after the head `expected` and keeps the answered exchange.
  // The mirror must already hold the receipt's record.
  Status Advance(const av::Value& expected, const av::Value& next, const av::Value& exchange);
  // Writes nothing: the request bytes about to be sent are exactly the stored unanswered request
  // of the transaction, still valid at the head. The management channel's tests stand in for it.
  virtual Result<av::BoundRequestCompletion> BindArchivedRequest(std::string_view transaction_id,
                                                                 std::string_view request);

  // ---- Repair latch and quarantine.

  // Latches a repair ("policy-changed", "lineage-mismatch" or "ack-unverifiable") on the head's
  // transaction; the first latch stands.
  Status LatchRepair(std::string_view cause);
  // Quarantines the server mirror for good ("server-contradiction" or "foreign-transaction"),
  // dropping any latch; the first cause stands.
  Status QuarantineServer(std::string_view cause);
  // The confirmation token of a repair of the stored state under the policy tuple; never writes.
  Result<crypto::Sha256Digest> RepairConfirmToken(std::string_view cause, std::uint64_t association_generation,
                                                 std::uint64_t policy_revision, std::string_view policy_state_digest);
  // Replaces the latch by a new pending transaction: `next` after the head the caller saw, with the
  // unanswered begin or supersede exchange, once `token` matches the stored evidence.
  Status BeginRepair(const av::Value& head, const av::Value& next, const av::Value& exchange,
                     std::uint64_t association_generation, std::uint64_t policy_revision,
                     std::string_view policy_state_digest, const crypto::Sha256Digest& token);

  // ---- Server mirror.

  // What ObserveServerReceipt gives: the checkpoint in force and, beside it, an observation error
  // ("server-observation-regressed: ..." or "server-ack-unverifiable: ...") the caller must act on.
  struct ObservedReceipt {
    ServerCheckpoint checkpoint;
    std::optional<Error> observation;
  };
  // Folds the record of a verified receipt into the mirror. A quarantine or latch it decides on
  // is on disk before it returns. The management channel's tests stand in for it.
  virtual Result<ObservedReceipt> ObserveServerReceipt(const av::Value& receipt, const av::ReceiptSnapshot& evidence);

  // A validated copy of the stored state: the state conflict without a file; load and validation
  // errors unchanged.
  Result<LocalSnapshot> Snapshot();
  // Registers a subscriber under the exact marks of the stored completed activation; the state
  // conflict when the state has no serving identity, the marks differ or 64 are registered.
  // The store must outlive the subscription.
  Result<std::shared_ptr<ServingSubscription>> SubscribeServing(ServingMarker marker, const servingIdentity& identity);

  // ---- Reads of the archived exchange, under the serving lock. A lock failure reads
  // "hostactivation: lock: <cause>", a load failure "hostactivation: load: <cause>", an absent
  // state the state conflict; a validation error comes back unchanged.

  // What a read gives, and beside it ErrServerMirrorQuarantined when the state has a server
  // mirror whose mark is not "current" (the value is still given then).
  template <class T>
  struct MirroredRead {
    T value;
    std::optional<Error> mirror;
  };
  // The archived exchange of `transaction_id`; the state conflict for any other.
  Result<MirroredRead<av::Value>> Exchange(std::string_view transaction_id);
  // The digest of the transaction's original request while its archived exchange is still
  // unanswered; the state conflict when it is answered, another or has no digest.
  Result<MirroredRead<std::string>> OriginalUnansweredRequestDigest(std::string_view transaction_id);

  // The one write path; the builder is called exactly once.
  Status writeTransaction(const Builder& build);
  // The full validation against this store's identity.
  Result<validatedState> validate(std::string_view bytes) const;

  const std::string& hostID() const { return host_id_; }
  const std::string& connectorKeyDigest() const { return connector_key_digest_; }
  const Backend* backend() const { return backend_.get(); }

  Store(std::shared_ptr<Backend> backend, std::string host_id, std::string connector_key_digest);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  friend class ServingSubscription;
  class servingReadGuard;
  Result<servingReadGuard> lockServing();
  // The validated state under the serving lock, for the reads above.
  Result<validatedState> ReadServing();

  // Guards serving_ and every subscription's terminal flag; held for the whole of every operation.
  mutable sync::RankedMutex serving_fence_{kServingFenceRank, "hostactivation.servingFence"};
  std::vector<std::shared_ptr<ServingSubscription>> serving_;
  const std::shared_ptr<Backend> backend_;
  const std::string host_id_;
  const std::string connector_key_digest_;
};

}  // namespace kiv::p2p::hostactivation
