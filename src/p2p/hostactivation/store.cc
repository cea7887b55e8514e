#include "p2p/hostactivation/store.h"

#include <mutex>
#include <utility>

#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"

namespace kiv::p2p::hostactivation {

KIV_DEFINE_SENTINEL(ErrRepairLatched, "hostactivation: repair latched")
KIV_DEFINE_SENTINEL(ErrServerMirrorQuarantined, "hostactivation: server mirror quarantined")
KIV_DEFINE_SENTINEL(ErrRepairEvidenceChanged, "hostactivation: repair-evidence-changed")

bool rawBase64Length(std::string_view text, std::size_t n) {
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == n && encoding::Base64UrlEncode(*bytes) == text;
}

// One hold of both locks: the fence and the backend's transaction lock. It releases them on
// destruction, the backend's first.
class Store::servingReadGuard {
 public:
  servingReadGuard(Store& store, std::unique_lock<sync::RankedMutex> fence, ReleaseFunc release)
      : store_(&store), fence_(std::move(fence)), release_(std::move(release)) {}
  servingReadGuard(servingReadGuard&&) = default;
  servingReadGuard& operator=(servingReadGuard&&) = delete;
  ~servingReadGuard() { unlock(); }

  Result<std::optional<Bytes>> load() { return store_->backend_->Load(); }
  Result<validatedState> validate(std::string_view bytes) { return store_->validate(bytes); }

  void unlock() {
    if (release_) std::exchange(release_, nullptr)();
    if (fence_.owns_lock()) fence_.unlock();
  }

 private:
  Store* store_;
  std::unique_lock<sync::RankedMutex> fence_;
  ReleaseFunc release_;
};

Store::Store(std::shared_ptr<Backend> backend, std::string host_id, std::string connector_key_digest)
    : backend_(std::move(backend)), hostID_(std::move(host_id)), connectorKeyDigest_(std::move(connector_key_digest)) {}

Result<std::shared_ptr<Store>> Store::Open(std::shared_ptr<Backend> backend, std::string host_id,
                                           std::string connector_key_digest) {
  if (backend == nullptr) return Fail(Error::New("hostactivation: nil backend"));
  if (host_id.empty() || !rawBase64Length(connector_key_digest, 32)) {
    return Fail(Error::New("hostactivation: invalid process identity"));
  }
  return std::make_shared<Store>(std::move(backend), std::move(host_id), std::move(connector_key_digest));
}

Result<validatedState> Store::validate(std::string_view bytes) const {
  return validateState(bytes, ProcessIdentity{hostID_, connectorKeyDigest_});
}

Result<Store::servingReadGuard> Store::lockServing() {
  if (backend_ == nullptr) return Fail(ErrActivationStateConflict());
  std::unique_lock<sync::RankedMutex> fence(servingFence_);
  Result<ReleaseFunc> release = backend_->Lock();
  if (!release) return Fail(release.error());
  if (!*release) return Fail(Error::New("hostactivation: nil backend release"));
  return servingReadGuard(*this, std::move(fence), std::move(*release));
}

ServingActivationObservation Store::Observe() {
  auto guard = lockServing();
  if (!guard) return kObservedUnreadable;
  auto bytes = guard->load();
  if (!bytes) return kObservedUnreadable;
  if (!*bytes) return kObservedNever;
  auto state = guard->validate(AsText(**bytes));
  if (!state) {
    const stateValidationError* v = AsValidationError(state.error());
    if (v != nullptr && v->Class == validationMalformed) return kObservedMalformed;
    if (v != nullptr && v->Class == validationIdentity) return kObservedForeignIdentity;
    return kObservedUntrusted;
  }
  if (state->object.Repair) return kObservedUntrusted;
  if (state->server && state->server->HighWater.Status != "current") return kObservedUntrusted;
  const std::string& word = state->recordViews.back().State;
  if (word == "never") return kObservedNever;
  if (word == "pending") return kObservedPending;
  if (word == "activated") return kObservedActivated;
  return kObservedUntrusted;
}

Status Store::Provision(const av::Value& record, const av::HighWater& high_water, const av::HighWaterAnchor& anchor) {
  const std::string encoded = record.Encode();
  auto decoded = decodeLocalRecordCanonical(encoded);
  if (!decoded) return Fail(Error::Wrap("hostactivation: invalid provisioning record: ", decoded.error()));
  const localRecordView& view = decoded->view;
  if (view.State != "never" || view.Revision != 1) {
    return Fail(Error::Wrap("hostactivation: invalid provisioning record: ", ErrActivationStateConflict()));
  }
  if (view.HostId != hostID_ || view.ConnectorKeyDigestBase64 != connectorKeyDigest_) {
    return Fail(ErrActivationStateConflict());
  }
  if (Status s = validateInitialHighWater(anchor, high_water, decoded->record, view); !s) {
    return Fail(Error::Wrap("hostactivation: invalid provisioning high-water: ", s.error()));
  }
  if (Status s = validateLocalHighWaterMapping({decoded->record}, {view}, high_water); !s) {
    return Fail(Error::Wrap("hostactivation: invalid provisioning mapping: ", s.error()));
  }
  stateObject doc;
  doc.Installation = installationRecord{view.InstallationId, view.HostId, view.ConnectorKeyDigestBase64};
  doc.History = {encoding::Base64UrlEncode(AsBytes(encoded))};
  doc.HighWater = high_water;
  doc.Anchor = anchor;
  auto prepared = encodeState(doc);
  if (!prepared) return Fail(prepared.error());
  return writeTransaction([&](const std::optional<std::string>& current, const validatedState*) -> Result<BuildResult> {
    if (!current) return BuildResult{*prepared};
    if (*current == *prepared) return BuildResult::Unchanged();
    return Fail(ErrActivationStateConflict());
  });
}

Status Store::writeTransaction(const Builder& build) {
  auto guard = lockServing();
  if (!guard) return Fail(Error::Wrap("hostactivation: lock: ", guard.error()));
  auto loaded = guard->load();
  if (!loaded) return Fail(Error::Wrap("hostactivation: load: ", loaded.error()));
  std::optional<std::string> current;
  std::optional<validatedState> state;
  if (*loaded) {
    current.emplace(AsText(**loaded));
    auto validated = guard->validate(*current);
    if (!validated) return Fail(validated.error());
    state = std::move(*validated);
  }
  auto built = build(current, state ? &*state : nullptr);
  if (!built) return Fail(built.error());
  if (!built->next) return Ok();
  const std::string& next = *built->next;
  if (next.empty() || next.size() > kMaxStateBytes) return Fail(Error::New("hostactivation: invalid next state size"));
  auto swapped = backend_->Swap(current ? AsBytes(*current) : ByteView(), AsBytes(next));
  if (!swapped) return Fail(Error::Wrap("hostactivation: swap: ", swapped.error()));
  if (!*swapped) return Fail(ErrActivationStateConflict());
  auto back = guard->load();
  if (!back) return Fail(Error::Wrap("hostactivation: readback: ", back.error()));
  if (!*back || AsText(**back) != next) return Fail(Error::New("hostactivation: readback mismatch"));
  if (auto readback = guard->validate(next); !readback) {
    return Fail(Error::Wrap("hostactivation: invalid readback: ", readback.error()));
  }
  return Ok();
}

}  // namespace kiv::p2p::hostactivation
