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

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/observation.h"
#include "p2p/hostactivation/state.h"

namespace kiv::p2p::hostactivation {

inline constexpr int kServingFenceRank = 200;

// "hostactivation: repair latched"
const Error& ErrRepairLatched();
// "hostactivation: server mirror quarantined"
const Error& ErrServerMirrorQuarantined();
// "hostactivation: repair-evidence-changed"
const Error& ErrRepairEvidenceChanged();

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

  // The one write path; the builder is called exactly once.
  Status writeTransaction(const Builder& build);
  // The full validation against this store's identity.
  Result<validatedState> validate(std::string_view bytes) const;

  const std::string& hostID() const { return hostID_; }
  const std::string& connectorKeyDigest() const { return connectorKeyDigest_; }
  const Backend* backend() const { return backend_.get(); }

  Store(std::shared_ptr<Backend> backend, std::string host_id, std::string connector_key_digest);

 private:
  class servingReadGuard;
  Result<servingReadGuard> lockServing();

  sync::RankedMutex servingFence_{kServingFenceRank, "hostactivation.servingFence"};
  const std::shared_ptr<Backend> backend_;
  const std::string hostID_;
  const std::string connectorKeyDigest_;
};

}  // namespace kiv::p2p::hostactivation
