// The ordinary overlay manager of a document that presents no session canvas, and the bounded
// controls shared with the native manager.
#include <cmath>
#include <set>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {
namespace {

inline constexpr std::size_t kMaxBoundedControls = 32;
inline constexpr std::size_t kMaxControlID = 256;
inline constexpr std::uint64_t kSurfaceSessionPlaceholder = 38;
inline constexpr auto kManagerPreparationBudget = std::chrono::seconds(4);

bool BoundedKind(const std::string& kind, bool transient_allowed) {
  static const std::set<std::string> kAlways{"hud", "strip", "library", "edge-bar", "task-tools", "edge-handle",
                                            "pane-header"};
  if (kAlways.count(kind)) return true;
  return transient_allowed && (kind == "menu" || kind == "toast");
}

std::optional<app::ChromeRect> Physical(const wv3::Rect& r, double scale, const app::ChromeRect& within) {
  auto rect = canvas::chromePhysicalRect(r.Left, r.Top, r.Width, r.Height, scale,
                                         {within.Left, within.Top, within.Right, within.Bottom});
  if (!rect) return std::nullopt;
  return app::ChromeRect{rect->left, rect->top, rect->right, rect->bottom};
}

OverlayManagerReceipt Refused(const char* word) {
  OverlayManagerReceipt r;
  r.Refusal = word;
  return r;
}

}  // namespace

Result<std::vector<app::EmbeddedChromeRegion>> boundedControls(const std::vector<wv3::ChromeRegion>& regions,
                                                               bool transient_allowed,
                                                               const app::EmbeddedChromeSample& sample) {
  const auto fail = [] { return Fail(canvas::CanvasUnavailable()); };
  const double scale = sample.RasterizationScale;
  if (regions.empty() || regions.size() > kMaxBoundedControls || sample.Zoom != 1.0 || !(scale > 0) ||
      !std::isfinite(scale)) {
    return fail();
  }
  std::set<std::string> seen;
  std::vector<app::EmbeddedChromeRegion> out;
  for (const wv3::ChromeRegion& region : regions) {
    if (region.ID.empty() || region.ID.size() > kMaxControlID || !seen.insert(region.ID).second) return fail();
    if (region.Role != "reserved" && !(transient_allowed && region.Role == "transient")) return fail();
    if (region.Allocation || !BoundedKind(region.Kind, transient_allowed)) return fail();
    auto visual = Physical(region.VisualRect, scale, sample.Bounds);
    if (!visual || *visual == sample.Bounds) return fail();
    app::EmbeddedChromeRegion r{region.ID, region.Kind, region.Role, *visual, std::nullopt};
    if (region.HitRect) {
      auto hit = Physical(*region.HitRect, scale, *visual);
      if (!hit) return fail();
      r.Hit = *hit;
    }
    out.push_back(std::move(r));
  }
  return out;
}

app::EmbeddedChromeCommit ManagerMapCommit(const app::EmbeddedChromeSample& sample, std::uint64_t revision,
                                           std::vector<app::EmbeddedChromeRegion> regions,
                                           std::function<Status()> before_input) {
  app::EmbeddedChromeCommit commit;
  commit.OwnerEpoch = sample.OwnerEpoch;
  commit.DocumentEpoch = sample.DocumentEpoch;
  commit.GeometryEpoch = revision;
  commit.ChromeRevision = revision;
  commit.Sample = sample;
  commit.Regions = std::move(regions);
  commit.BeforeInput = std::move(before_input);
  return commit;
}

bool workspaceChromeOwner::hiddenControlsMapMatches(const OverlayManagerReceipt& stored,
                                                    const app::EmbeddedChromeSample& sample) {
  if (stored.SurfaceID == 0) return lease_.ManagerMapMatches(stored.MapRevision);
  if (stored.SurfaceID != kSurfaceSessionPlaceholder) return false;
  auto controls = boundedControls(stored.Regions, false, sample);
  return controls && lease_.HiddenControlsMapMatches(stored.MapRevision, *controls);
}

OverlayManagerReceipt workspaceChromeOwner::ordinaryManagerNative(const OverlayManagerRequest& request) {
  const std::string& op = request.Operation;
  if (op == "visible") {
    OverlayManagerReceipt stored;
    {
      std::lock_guard lock(managerMu);
      stored = managerReceipt;
    }
    if (!document_->Current() || !manager.enabled.load() || stored.Sequence != request.Sequence ||
        stored.ReceiptID != request.ReceiptID) {
      return Refused("superseded");
    }
    manager.startupReady.store(true);
    cancelManagerStartupObserver("ready");
    return stored;
  }

  auto [budget, cancel_budget] = WithTimeout(document_->Context(), kManagerPreparationBudget);
  struct EndBudget {
    Canceler& cancel;
    ~EndBudget() { cancel(); }
  } end_budget{cancel_budget};
  managerPreparations::Item item;
  item.sequence = request.Sequence;
  item.current = [this] { return document_->Current() && !manager.closing.load(); };
  item.admission = [this, &request] { return admitManagerSequence(request.Sequence); };
  auto slot = manager.preparations.acquireItem(budget, std::move(item));
  if (!slot) return Refused("superseded");
  struct releaseSlot {
    std::function<void()> release;
    ~releaseSlot() { release(); }
  } release_slot{slot->release};
  const std::uint64_t version = manager.version.load();
  auto weak = weak_from_this();
  const std::uint64_t sequence = request.Sequence;
  const auto current = [weak, version, sequence] {
    auto self = weak.lock();
    return self && self->document_->Current() && !self->manager.closing.load() &&
           self->manager.sequence.load() == sequence && self->manager.version.load() == version;
  };

  OverlayManagerReceipt answer;
  answer.Scope = "manager-hidden-owners-v1";
  answer.Ready = true;
  answer.DocumentID = request.DocumentID;
  answer.ContextGeneration = document_->Epoch;
  answer.Sequence = request.Sequence;
  answer.ControlGeneration = request.ControlGeneration;
  answer.Invalidation = manager.invalidation.load();
  answer.RetiredThroughIntent = request.RetiredThroughIntent;
  answer.SurfaceID = request.SurfaceID;
  answer.Regions = request.Regions;

  if (op == "revoke" || (op == "session-map" && request.Regions.empty())) {
    lease_.Restrict();
    return answer;
  }
  if (op == "prepare") {
    bool has_record = false;
    {
      std::lock_guard lock(neighbours_->placementMu());
      has_record = neighbours_->PlacementForDocumentLocked().has_value();
    }
    if (!has_record || !neighbours_->HasCanvasCoordinator()) return Refused("superseded");
    if (!neighbours_->HideNativeCanvas(current) || !current()) return Refused("superseded");
  } else if (op != "session-map") {
    return Refused("superseded");
  }

  // The map: the request's bounded controls, or the full manager region.
  std::optional<Error> map_err;
  std::uint64_t revision = 0;
  {
    auto [sample, sample_err] = lease_.Sample();
    revision = lease_.RevisionWatermark() + 1;
    Result<std::vector<app::EmbeddedChromeRegion>> regions = Fail(canvas::CanvasUnavailable());
    if (sample_err) {
      map_err = *sample_err;
    } else if (revision > kMaxPageCounter) {
      map_err = canvas::CanvasUnavailable();
    } else if (op == "session-map") {
      regions = boundedControls(request.Regions, true, sample);
    } else if (request.SurfaceID == kSurfaceSessionPlaceholder) {
      regions = boundedControls(request.Regions, false, sample);
    } else if (sample.Bounds.Right > sample.Bounds.Left && sample.Bounds.Bottom > sample.Bounds.Top) {
      regions = std::vector<app::EmbeddedChromeRegion>{{"manager", "library", "reserved", sample.Bounds, sample.Bounds}};
    }
    if (!map_err && !regions) map_err = regions.error();
    if (!map_err) {
      app::EmbeddedChromeCommit commit =
          ManagerMapCommit(sample, revision, std::move(*regions), [current]() -> Status {
            if (!current()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
            return Ok();
          });
      if (auto [receipt, err] = lease_.WaitCommit(slot->context, commit); err) map_err = *err;
    }
  }
  if (!current()) return Refused("superseded");
  if (map_err) {
    lease_.Restrict();
    neighbours_->EngineDiagnostic("chrome.ordinary operation=" + op + " warning=map-unavailable error=" +
                                  map_err->Code());
    if (op == "session-map") return Refused("map-commit");
  } else {
    answer.MapRevision = revision;
  }
  if (op == "session-map") return answer;

  auto id = neighbours_->newPlacementID("manager");
  if (!id) return Refused("superseded");
  answer.ReceiptID = *id;
  {
    std::lock_guard lock(managerMu);
    managerReceipt = answer;
  }
  manager.enabled.store(true);
  return answer;
}

}  // namespace kiv::clients::presentation
