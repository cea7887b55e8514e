#include "clients/kivsession/canvas.h"

#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "clients/automation/automation.h"
#include "clients/kivsession/diagnostics.h"
#include "clients/kivsession/measurement.h"
#include "clients/kivsession/native_engine.h"

namespace kiv::clients::kivsession {

namespace {

struct DispatcherRegistration {
  std::shared_mutex mu;
  CanvasDispatcher plain;
  CanvasContextDispatcher with_context;
  bool registered = false;
  uint64_t count = 0;
};

DispatcherRegistration& Registration() {
  static auto* registration = new DispatcherRegistration();  // never destroyed: a UI task may still check it at exit
  return *registration;
}

struct OwnerObserver {
  NativeWindowHandle owner = 0;
  std::function<void()> changed;
};

struct OwnerRegistry {
  std::mutex mu;
  std::map<uint64_t, OwnerObserver> entries;
};

OwnerRegistry& Owners() {
  static auto* registry = new OwnerRegistry();
  return *registry;
}

bool Finite(double v) { return std::isfinite(v); }
bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

// ---- dispatcher ----

Status RegisterCanvasDispatcherWithPresentation(CanvasDispatcher plain, CanvasContextDispatcher with_context) {
  return registerCanvasDispatcher(std::move(plain), std::move(with_context));
}

Status registerCanvasDispatcher(CanvasDispatcher plain, CanvasContextDispatcher with_context) {
  auto& r = Registration();
  std::unique_lock lock(r.mu);
  if (!plain || r.registered) return Fail(automation::ErrUnavailable());
  r.registered = true;
  ++r.count;
  r.plain = std::move(plain);
  r.with_context = std::move(with_context);
  return Ok();
}

void UnregisterCanvasDispatcher() {
  auto& r = Registration();
  std::unique_lock lock(r.mu);
  r.plain = nullptr;
  r.with_context = nullptr;
  ++r.count;
}

void ResetCanvasDispatcherForTesting() {
  auto& r = Registration();
  std::unique_lock lock(r.mu);
  r.plain = nullptr;
  r.with_context = nullptr;
  r.registered = false;
  ++r.count;
}

Status RunCanvasOnMain(CanvasTask task) { return runCanvasOnMain(nullptr, std::move(task)); }

Status runCanvasOnMain(const Context* ctx, CanvasTask task) {
  auto& r = Registration();
  CanvasDispatcher plain;
  CanvasContextDispatcher with_context;
  uint64_t count = 0;
  {
    std::shared_lock lock(r.mu);
    plain = r.plain;
    with_context = r.with_context;
    count = r.count;
  }
  if (!plain) return Fail(automation::ErrUnavailable());
  if (!task) return Fail(automation::ErrActionInvalid());
  std::optional<Context> bound;
  if (ctx != nullptr) {
    if (!with_context) return Fail(automation::ErrUnavailable());
    bound = *ctx;
  }
  CanvasTask wrapper = [&r, count, bound, task = std::move(task)]() -> Status {
    {
      std::shared_lock lock(r.mu);
      if (!r.plain || r.count != count) return Fail(automation::ErrUnavailable());
    }
    if (bound) {
      if (auto alive = bound->Check(); !alive) return alive;
    }
    return task();
  };
  if (bound) return with_context(*bound, std::move(wrapper));
  return plain(std::move(wrapper));
}

Status GlobalInit() { return RunCanvasOnMain([] { return nativeGlobalInit(); }); }

Status GlobalShutdown() { return RunCanvasOnMain([] { return nativeGlobalShutdown(); }); }

// ---- owner-window hooks ----

std::function<void()> WindowsCanvasOwnerObservation(NativeWindowHandle owner) {
  std::map<uint64_t, std::function<void()>> copy;
  {
    auto& registry = Owners();
    std::lock_guard lock(registry.mu);
    for (const auto& [id, entry] : registry.entries) {
      if (entry.owner == owner) copy.emplace(id, entry.changed);
    }
  }
  return [copy = std::move(copy)] {
    for (const auto& [id, changed] : copy) {
      bool present = false;
      {
        auto& registry = Owners();
        std::lock_guard lock(registry.mu);
        present = registry.entries.count(id) != 0;
      }
      if (present && changed) changed();
    }
  };
}

void WindowsCanvasOwnerWillChange(NativeWindowHandle, bool) {}

bool WindowsCanvasOwnerMoved(NativeWindowHandle) { return false; }

void QueueWindowsCanvasOwnerUsable(NativeWindowHandle, const std::vector<uint32_t>& messages) {
  const uint32_t message = messages.empty() ? 0 : messages.front();
  ManagerRecoveryDiagnostic({"message-observed", "none", "message", message});
  ManagerRecoveryDiagnostic({"original-lookup", "not-enrolled", "message", message});
}

void EnrollCanvasOwnerObserverForTesting(uint64_t id, NativeWindowHandle owner, std::function<void()> changed) {
  auto& registry = Owners();
  std::lock_guard lock(registry.mu);
  registry.entries[id] = {owner, std::move(changed)};
}

void RemoveCanvasOwnerObserverForTesting(uint64_t id) {
  auto& registry = Owners();
  std::lock_guard lock(registry.mu);
  registry.entries.erase(id);
}

// ---- contract checks ----

bool CanvasSurfaceIdentity::valid() const {
  return !DocumentID.empty() && !SessionID.empty() && DocumentEpoch != 0 && SessionGeneration != 0 && ResourceID != 0 && RegistrationID != 0;
}

bool CanvasRequestDisposition::valid() const {
  if (State == 0) return OperationID == 0;
  if (State == 1 || State == 2) return OperationID != 0;
  return false;
}

bool CanvasPreparationShape::valid() const { return Width >= 1 && Width <= 16384 && Height >= 1 && Height <= 16384 && SurfaceEpoch != 0; }

bool nilCanvasNativeStageSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface) { return surface == nullptr; }

bool sameCanvasNativeStageSurface(const std::shared_ptr<CanvasNativeStageSurface>& a, const std::shared_ptr<CanvasNativeStageSurface>& b) {
  return !nilCanvasNativeStageSurface(a) && !nilCanvasNativeStageSurface(b) && a.get() == b.get();
}

std::shared_ptr<const canvasNativeFrameIdentity> canvasFrameReference::BoundNative() const {
  std::lock_guard lock(bound_mu_);
  return boundNative_;
}

void canvasFrameReference::BindNative(std::shared_ptr<const canvasNativeFrameIdentity> bound) const {
  std::lock_guard lock(bound_mu_);
  boundNative_ = std::move(bound);
}

bool PinnedCanvasFrameReference::validFor(const CanvasSurfaceIdentity& identity, uint64_t frame_id) const {
  if (!ref) return false;
  return ref->identity == identity && identity.valid() && ref->frame.id != 0 && ref->frame.id == frame_id && ref->frame.width != 0 &&
         ref->frame.height != 0 && ref->surfaceEpoch != 0 && !nilCanvasNativeStageSurface(ref->owner);
}

bool PinnedCanvasFrameReference::validForSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface, uint64_t frame_id,
                                                 const CanvasSurfaceIdentity& identity) const {
  return validFor(identity, frame_id) && sameCanvasNativeStageSurface(ref->owner, surface);
}

std::pair<CanvasPreparationShape, bool> PinnedCanvasFrameReference::PreparationShape(const std::shared_ptr<CanvasNativeStageSurface>& surface,
                                                                                     uint64_t frame_id, const CanvasSurfaceIdentity& identity) const {
  if (!validForSurface(surface, frame_id, identity)) return {CanvasPreparationShape{}, false};
  CanvasPreparationShape shape{ref->frame.width, ref->frame.height, ref->surfaceEpoch};
  return {shape, shape.valid()};
}

bool PinnedCanvasFrameReference::ValidForLiveSurface(const std::shared_ptr<CanvasNativeStageSurface>& surface,
                                                     const CanvasSurfaceIdentity& identity) const {
  return ref && validForSurface(surface, ref->frame.id, identity);
}

bool PinnedCanvasFrameReference::ReplaysAtNewerEpoch(const PinnedCanvasFrameReference& other) const {
  if (!ref || !other.ref) return false;
  const auto& o = *other.ref;
  return validForSurface(o.owner, o.frame.id, o.identity) && ref->frame.id == o.frame.id && ref->frame.width == o.frame.width &&
         ref->frame.height == o.frame.height && o.surfaceEpoch < ref->surfaceEpoch;
}

uint64_t PinnedCanvasFrameReference::SurfaceEpoch() const { return ref ? ref->surfaceEpoch : 0; }

// ---- diagnostics ----

namespace {

std::optional<size_t> StageBucket(const std::string& stage) {
  static const std::map<std::string, size_t> kBuckets = {
      {"attach-result", 0},       {"placement-result", 1}, {"publication", 2},     {"preparation-request", 3},
      {"preparation-admission", 4}, {"preparation-result", 5}, {"mapping-admission", 6}, {"mapping-result", 7},
      {"reveal-admission", 8},    {"reveal-result", 9},     {"live-present", 10},   {"renderer-accepted", 10},
  };
  auto it = kBuckets.find(stage);
  if (it == kBuckets.end()) return std::nullopt;
  return it->second;
}

bool KnownReason(const std::string& reason) {
  static const char* const kReasons[] = {"none",        "epoch",        "owner",          "unknown",           "admission",          "completion",
                                        "unsupported", "source-floor", "no-publication", "stage-currentness", "geometry-protection"};
  for (const char* r : kReasons) {
    if (reason == r) return true;
  }
  return false;
}

std::optional<std::string> ChromeMode(const std::string& mode) {
  if (mode.empty()) return "unknown";
  if (mode == "unknown" || mode == "reserved" || mode == "composited") return mode;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CanvasQualifiedLine(const CanvasQualifiedReceipt& row) {
  auto mode = ChromeMode(row.ChromeMode);
  if (!StageBucket(row.Stage) || !KnownReason(row.Reason) || !mode) return std::nullopt;
  return fmt::format(
      "canvas.qualified stage={} reason={} publication={} active={} pending={} operation={} state={} surface-epoch={} admission-floor={} "
      "pin-released={} presentation-settled={} chrome-mode={}",
      row.Stage, row.Reason, row.Publication, row.Active, row.Pending, row.Operation, row.State, row.Epoch, row.Floor, row.PinReleased,
      row.Settled, *mode);
}

void CanvasQualifiedDiagnostics::Emit(const CanvasQualifiedReceipt& row) {
  auto line = CanvasQualifiedLine(row);
  if (!line) return;
  const size_t bucket = *StageBucket(row.Stage);
  {
    std::lock_guard lock(mu_);
    if (counts_[bucket] >= 8) return;
    ++counts_[bucket];
  }
  Diagnostics().Emit("%s", {engine::DiagnosticValue{std::move(*line)}});
}

// ---- placement ----

Result<CanvasPlacement> CanvasWorkspacePlacement(double x, double y, double width, double height, double ratio) {
  if (!finitePositive(width) || !finitePositive(height) || !finitePositive(ratio) || !Finite(x) || !Finite(y)) {
    return Fail(automation::ErrActionInvalid());
  }
  // std::round rounds halves away from zero.
  const double ox = std::round(x * ratio), oy = std::round(y * ratio);
  const double w = std::max(1.0, std::round(width * ratio)), h = std::max(1.0, std::round(height * ratio));
  constexpr double kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  if (!(ox >= kMin && ox <= kMax) || !(oy >= kMin && oy <= kMax) || !(w <= 32768) || !(h <= 32768)) return Fail(automation::ErrActionInvalid());
  CanvasPlacement out;
  out.Geometry = {x, y, width, height, ratio, static_cast<int32_t>(w), static_cast<int32_t>(h), 0, 0, false, false};
  out.origin_x = static_cast<int32_t>(ox);
  out.origin_y = static_cast<int32_t>(oy);
  return out;
}

}  // namespace kiv::clients::kivsession
