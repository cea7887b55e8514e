#include "p2p/hostactivation/store.h"

#include <mutex>
#include <utility>

#include "base/encoding/encoding.h"
#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store_internal.h"

namespace kiv::p2p::hostactivation {

KIV_DEFINE_SENTINEL(ErrRepairLatched, "hostactivation: repair latched")
KIV_DEFINE_SENTINEL(ErrServerMirrorQuarantined, "hostactivation: server mirror quarantined")
KIV_DEFINE_SENTINEL(ErrRepairEvidenceChanged, "hostactivation: repair-evidence-changed")

bool rawBase64Length(std::string_view text, std::size_t n) {
  auto bytes = encoding::Base64UrlDecode(text);
  return bytes && bytes->size() == n && encoding::Base64UrlEncode(*bytes) == text;
}

Store::Store(std::shared_ptr<Backend> backend, std::string host_id, std::string connector_key_digest)
    : backend_(std::move(backend)), host_id_(std::move(host_id)), connector_key_digest_(std::move(connector_key_digest)) {}

Result<std::shared_ptr<Store>> Store::Open(std::shared_ptr<Backend> backend, std::string host_id,
                                           std::string connector_key_digest) {
  if (backend == nullptr) return Fail(Error::New("hostactivation: nil backend"));
  if (host_id.empty() || !rawBase64Length(connector_key_digest, 32)) {
    return Fail(Error::New("hostactivation: invalid process identity"));
  }
  return std::make_shared<Store>(std::move(backend), std::move(host_id), std::move(connector_key_digest));
}

Result<validatedState> Store::validate(std::string_view bytes) const {
  return ValidateState(bytes, ProcessIdentity{host_id_, connector_key_digest_});
}

Result<Store::servingReadGuard> Store::lockServing() {
  if (backend_ == nullptr) return Fail(ErrActivationStateConflict());
  std::unique_lock<sync::RankedMutex> fence(serving_fence_);
  Result<ReleaseFunc> release = backend_->Lock();
  if (!release || !*release) {
    servingReadGuard failed(*this, std::move(fence), nullptr);
    failed.observe(nullptr, true);
    failed.unlock();
    if (!release) return Fail(release.error());
    return Fail(Error::New("hostactivation: nil backend release"));
  }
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
  if (view.HostId != host_id_ || view.ConnectorKeyDigestBase64 != connector_key_digest_) {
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
  if (!swapped || !*swapped) guard->observe(nullptr, true);
  if (!swapped) return Fail(Error::Wrap("hostactivation: swap: ", swapped.error()));
  if (!*swapped) return Fail(ErrActivationStateConflict());
  auto back = guard->load();
  if (!back) return Fail(Error::Wrap("hostactivation: readback: ", back.error()));
  if (!*back || AsText(**back) != next) {
    guard->observe(nullptr, true);
    return Fail(Error::New("hostactivation: readback mismatch"));
  }
  if (auto readback = guard->validate(next); !readback) {
    return Fail(Error::Wrap("hostactivation: invalid readback: ", readback.error()));
  }
  return Ok();
}

}  // namespace kiv::p2p::hostactivation

namespace kiv::p2p::hostactivation {

namespace {

av::HighWater WithoutCounters(av::HighWater m) {
  m.Revision = m.Accepted = m.Observed = 0;
  return m;
}

}  // namespace

std::optional<servingIdentity> semanticServingIdentity(const validatedState* state) {
  if (state == nullptr || state->object.Repair || !state->server || state->recordViews.empty()) return std::nullopt;
  const ServerCheckpoint& mirror = *state->server;
  const localRecordView& head = state->recordViews.back();
  const json::Object* rec = mirror.Record.Fields();
  if (rec == nullptr || mirror.HighWater.Status != "current" || state->object.HighWater.Status != "current" ||
      head.State != "activated") {
    return std::nullopt;
  }
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = mirror.Record.Signed(name);
    if (v == nullptr || !v->if_string()) return std::nullopt;
    return *v->if_string();
  };
  auto number = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const json::Value* v = mirror.Record.Signed(name);
    if (v == nullptr || !v->if_number()) return std::nullopt;
    return av::mustNumFromValue(mirror.Record, name);
  };
  if (text("state") != std::optional<std::string>("activated") || !text("hostAckDigestBase64")) return std::nullopt;
  if (!head.ServerRevision || head.ServerRevision != number("revision")) return std::nullopt;
  if (head.ServerRecordDigestBase64 != std::optional<std::string>(mirror.HighWater.Digest)) return std::nullopt;
  if (!head.AssociationGeneration || !head.PolicyRevision || !head.PolicyStateDigestBase64 ||
      head.AssociationGeneration != number("associationGeneration") || head.PolicyRevision != number("policyRevision") ||
      head.PolicyStateDigestBase64 != text("policyStateDigestBase64")) {
    return std::nullopt;
  }
  return servingIdentity{WithoutCounters(state->object.HighWater), WithoutCounters(mirror.HighWater)};
}

LocalSnapshot snapshotOf(const validatedState& st) {
  LocalSnapshot s;
  s.Repair = st.object.Repair;
  if (st.object.Server) s.QuarantineCause = st.object.Server->QuarantineCause;
  s.LastRecord = st.records.back();
  s.History = st.records;
  s.HighWater = st.object.HighWater;
  s.Anchor = st.object.Anchor;
  s.Head = av::Observation{"available", s.HighWater.Source, s.HighWater.Digest, s.HighWater.Observed,
                           s.HighWater.RecordRevision};
  s.Exchange = st.exchange;
  s.Server = st.server;
  s.OriginalRequestDigest = st.object.OriginalRequestDigest.value_or(std::string());
  return s;
}

Result<LocalSnapshot> Store::Snapshot() {
  auto guard = lockServing();
  if (!guard) return Fail(guard.error());
  auto loaded = guard->load();
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Fail(ErrActivationStateConflict());
  auto state = guard->validate(AsText(**loaded));
  if (!state) return Fail(state.error());
  return snapshotOf(*state);
}

Result<std::shared_ptr<ServingSubscription>> Store::SubscribeServing(ServingMarker marker,
                                                                     const servingIdentity& identity) {
  if (!marker) return Fail(ErrActivationStateConflict());
  auto guard = lockServing();
  if (!guard) return Fail(guard.error());
  auto loaded = guard->load();
  if (!loaded || !*loaded) return Fail(ErrActivationStateConflict());
  auto state = guard->validate(AsText(**loaded));
  if (!state) return Fail(ErrActivationStateConflict());
  std::optional<servingIdentity> semantic = semanticServingIdentity(&*state);
  if (!semantic || !(state->object.HighWater == identity.local) || !(state->server->HighWater == identity.server)) {
    return Fail(ErrActivationStateConflict());
  }
  if (serving_.size() >= kMaxServingSubscriptions) return Fail(ErrActivationStateConflict());
  auto sub = std::make_shared<ServingSubscription>(*this, std::move(*semantic), std::move(marker));
  serving_.push_back(sub);
  return sub;
}

void ServingSubscription::Unsubscribe() {
  {
    std::lock_guard<sync::RankedMutex> fence(store_->serving_fence_);
    auto& set = store_->serving_;
    for (auto it = set.begin(); it != set.end(); ++it) {
      if (it->get() == this) {
        set.erase(it);
        break;
      }
    }
  }
  std::unique_lock<std::mutex> l(dispatch_mu_);
  dispatch_cv_.wait(l, [&] { return dispatch_ == 0; });
}

bool ServingSubscription::Lost() const {
  std::lock_guard<sync::RankedMutex> fence(store_->serving_fence_);
  for (const auto& sub : store_->serving_) {
    if (sub.get() == this) return terminal_;
  }
  return true;
}

Status ServingSubscription::withServing(const ServingStep& step, const av::HighWater& local) {
  if (!step) return Fail(ErrActivationStateConflict());
  auto guard = store_->lockServing();
  if (!guard) return Fail(guard.error());
  auto registered = [&] {
    for (const auto& sub : store_->serving_) {
      if (sub.get() == this) return !terminal_;
    }
    return false;
  };
  if (!registered()) return Fail(ErrActivationStateConflict());
  auto loaded = guard->load();
  if (!loaded || !*loaded) return Fail(ErrActivationStateConflict());
  auto state = guard->validate(AsText(**loaded));
  if (!state || !registered()) return Fail(ErrActivationStateConflict());
  if (!(state->object.HighWater == local)) return Fail(ErrActivationStateConflict());
  return step(snapshotOf(*state));
}

Status ServingSubscription::WithServingSnapshot(const ServingStep& step, const servingIdentity& identity) {
  if (!step) return Fail(ErrActivationStateConflict());
  return withServing(
      [&](const LocalSnapshot& snapshot) -> Status {
        if (!snapshot.Server || !(snapshot.Server->HighWater == identity.server)) {
          return Fail(ErrActivationStateConflict());
        }
        return step(snapshot);
      },
      identity.local);
}

Status ServingSubscription::WithServingState(const ServingStep& step, const av::HighWater& local) {
  return withServing(step, local);
}

}  // namespace kiv::p2p::hostactivation
