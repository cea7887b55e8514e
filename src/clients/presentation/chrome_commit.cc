// The chrome owner's commits of the document's embedded chrome over its native panes (the layout's
// chrome as a session turn, and the protected chrome map) and the input gate of those maps.
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {
namespace {

namespace app = shell::application;

inline constexpr std::uint64_t kSurfaceLayoutSession = 31;

// A lease sample the chrome can be composed on: ready and visible, at the window's origin,
// unzoomed, its scale the DPI's, with a next revision the page can count.
struct ComposableChromeSample {
  app::EmbeddedChromeSample sample;
  double scale = 0;
  std::uint64_t revision = 0;  // the lease's watermark + 1
  canvas::ChromePhysicalRect bounds;
};

std::optional<ComposableChromeSample> ComposableSample(kivsession::ChromeLease& lease) {
  auto [sample, err] = lease.Sample();
  const std::uint64_t watermark = lease.RevisionWatermark();
  if (err || !sample.Ready || sample.Retired || !sample.ControllerVisible || watermark + 1 > kMaxPageCounter ||
      sample.Bounds.Left != 0 || sample.Bounds.Top != 0 || sample.Bounds.Right <= 0 || sample.Bounds.Bottom <= 0 ||
      sample.Zoom != 1.0 || sample.DPI == 0 || sample.RasterizationScale != static_cast<double>(sample.DPI) / 96.0) {
    return std::nullopt;
  }
  ComposableChromeSample out;
  out.scale = sample.RasterizationScale;
  out.revision = watermark + 1;
  out.bounds = {sample.Bounds.Left, sample.Bounds.Top, sample.Bounds.Right, sample.Bounds.Bottom};
  out.sample = std::move(sample);
  return out;
}

std::optional<app::ChromeRect> Physical(const wv3::Rect& r, const ComposableChromeSample& s) {
  auto rect = canvas::chromePhysicalRect(r.Left, r.Top, r.Width, r.Height, s.scale, s.bounds);
  if (!rect) return std::nullopt;
  return app::ChromeRect{rect->left, rect->top, rect->right, rect->bottom};
}

// The known, composited evidence of a chrome map and its regions as the lease commits them; none
// when a region cannot be placed inside the sample's bounds.
struct ComposedChrome {
  wv3::ChromeEvidence evidence;
  std::vector<app::EmbeddedChromeRegion> regions;
};

std::optional<ComposedChrome> Compose(const ComposableChromeSample& s, std::uint64_t geometry_epoch,
                                      std::uint64_t chrome_revision, const wv3::Layout& layout) {
  ComposedChrome out;
  wv3::ChromeEvidence& e = out.evidence;
  e.Status = "known";
  e.TransientMode = "composited";
  e.MaxVisibleNativePanes = 2;
  e.OwnerEpoch = s.sample.OwnerEpoch;
  e.GeometryEpoch = geometry_epoch;
  e.ChromeRevision = chrome_revision;
  e.Viewport = wv3::Rect{0, 0, static_cast<double>(s.bounds.right) / s.scale, static_cast<double>(s.bounds.bottom) / s.scale};
  std::map<std::string, std::uint64_t> seen;  // regions so far per kind
  for (const wv3::Region& region : layout.Regions) {
    const std::uint64_t n = seen[region.Kind]++;
    std::string id = region.ID.empty() ? "reserved-" + region.Kind + "-" + std::to_string(n) : region.ID;
    auto physical = Physical(region.Rect, s);
    if (!physical) return std::nullopt;
    out.regions.push_back({id, region.Kind, "reserved", *physical, *physical});
    e.Regions.push_back({std::move(id), region.Kind, "reserved", region.Rect, region.Rect, std::nullopt});
  }
  return out;
}

}  // namespace

Status workspaceChromeOwner::beforeInput() {
  bool admitted = document_->Current();
  if (admitted && owners) admitted = owners->allowed(owners->snapshot().Transition, lease_.RevisionWatermark());
  if (!admitted) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return neighbours_->fenceChromeInput();
}

Result<wv3::ChromeEvidence> workspaceChromeOwner::commitLayoutChrome(const Context& ctx, std::uint64_t geometry_epoch,
                                                                    const std::vector<wv3::OwnedDisposition>& owned,
                                                                    const wv3::Layout& layout) {
  revokeManager();
  const std::uint64_t transition = owners->begin(kSurfaceLayoutSession, geometry_epoch, 0, manager.invalidation.load());
  if (transition == 0) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  auto fail = [&](const Error& err) -> Result<wv3::ChromeEvidence> {
    owners->failForTimer(transition, "preparation", 0);
    return Fail(err);
  };
  auto effects = owners->acquireEffects(ctx, transition);
  if (!effects) return fail(desktopstate::ErrDocumentAuthorityRevoked());
  struct releaseSlot {
    std::function<void()> release;
    ~releaseSlot() {
      if (release) release();
    }
  } slot{std::move(effects->release)};
  const Context& effects_ctx = effects->context;

  auto sample = ComposableSample(lease_);
  if (!sample || geometry_epoch == 0 || !document_->Current()) return fail(canvas::CanvasUnavailable());
  auto chrome = Compose(*sample, geometry_epoch, sample->revision, layout);
  if (!chrome) return fail(canvas::CanvasUnavailable());
  if (auto valid = wv3::ValidateChromeEvidence(chrome->evidence, geometry_epoch, owned, layout); !valid) {
    return fail(valid.error());
  }

  app::EmbeddedChromeCommit commit;
  commit.OwnerEpoch = sample->sample.OwnerEpoch;
  commit.DocumentEpoch = sample->sample.DocumentEpoch;
  commit.GeometryEpoch = geometry_epoch;
  commit.ChromeRevision = sample->revision;
  commit.Sample = sample->sample;
  commit.Regions = std::move(chrome->regions);
  std::weak_ptr<workspaceChromeOwner> weak = weak_from_this();
  commit.BeforeInput = [weak]() -> Status {
    auto owner = weak.lock();
    return owner ? owner->beforeInput() : Fail(desktopstate::ErrDocumentAuthorityRevoked());
  };
  if (auto pending = lease_.WaitPending(effects_ctx); !pending) return fail(pending.error());
  if (auto [receipt, err] = lease_.WaitCommit(effects_ctx, commit); err) return fail(*err);
  if (!owners->installed(transition, commit.ChromeRevision)) return fail(desktopstate::ErrDocumentAuthorityRevoked());
  return std::move(chrome->evidence);
}

Result<wv3::ChromeEvidence> workspaceChromeOwner::commitProtected(const Context& ctx,
                                                                 const wv3::ProtectedChromeAction& action,
                                                                 const wv3::Layout& layout) {
  auto sample = ComposableSample(lease_);
  if (!sample || action.GeometryEpoch == 0 || action.ChromeRevision != sample->revision) {
    return Fail(canvas::CanvasUnavailable());
  }
  const wv3::ProtectedChromeBoundary& boundary = action.Boundary;
  // The boundary pauses input over the whole pane: its input rectangle is the viewport.
  const wv3::Rect viewport{0, 0, static_cast<double>(sample->bounds.right) / sample->scale,
                           static_cast<double>(sample->bounds.bottom) / sample->scale};
  auto visual = Physical(boundary.VisualRect, *sample);
  if (!visual || boundary.InputRect != viewport || boundary.ProtectionCycle != action.ProtectionCycle) {
    return Fail(canvas::CanvasUnavailable());
  }
  auto chrome = Compose(*sample, action.GeometryEpoch, action.ChromeRevision, layout);
  if (!chrome) return Fail(canvas::CanvasUnavailable());
  chrome->evidence.ProtectedBoundary = boundary;

  app::EmbeddedChromeCommit commit;
  commit.OwnerEpoch = sample->sample.OwnerEpoch;
  commit.DocumentEpoch = sample->sample.DocumentEpoch;
  commit.GeometryEpoch = action.GeometryEpoch;
  commit.ChromeRevision = action.ChromeRevision;
  commit.Sample = sample->sample;
  commit.Regions = std::move(chrome->regions);
  commit.ProtectedBoundary =
      app::EmbeddedChromeProtectedBoundary{boundary.ID, boundary.ProtectionCycle, *visual, sample->sample.Bounds};
  std::weak_ptr<workspaceChromeOwner> weak = weak_from_this();
  commit.BeforeInput = [weak]() -> Status {
    auto owner = weak.lock();
    return owner ? owner->beforeInput() : Fail(desktopstate::ErrDocumentAuthorityRevoked());
  };
  if (auto [receipt, err] = lease_.WaitCommit(ctx, commit); err) return Fail(*err);
  return std::move(chrome->evidence);
}

}  // namespace kiv::clients::presentation
