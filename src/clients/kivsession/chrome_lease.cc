#include "clients/kivsession/chrome_lease.h"

#include <chrono>
#include <cmath>

#include "clients/automation/automation.h"
#include "shell/application/embedded_chrome.h"

namespace kiv::clients::kivsession {

KIV_DEFINE_SENTINEL(ErrOwnerMeasurementInactive, "owner measurement inactive")
KIV_DEFINE_SENTINEL(ErrOwnerMeasurementRefused, "owner measurement refused")
KIV_DEFINE_SENTINEL(ErrNativeChromeForwarding, "native chrome forwarding failed")

namespace app = shell::application;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

const Error& Stale() { return app::ErrEmbeddedCompositionStale(); }
const Error& Unsupported() { return app::ErrEmbeddedCompositionUnsupported(); }

// A change on a frontier, ended on every way out of the scope that began it.
class ChangeScope {
 public:
  explicit ChangeScope(const std::shared_ptr<currentstate::Frontier>& frontier) : change_(currentstate::BeginChange(frontier)) {}
  ~ChangeScope() { End(); }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  void End() {
    if (ended_) return;
    ended_ = true;
    change_.End();
  }

 private:
  currentstate::Change change_;
  bool ended_ = false;
};

bool SameLayoutGeometry(const EmbeddedChromeSample& a, const EmbeddedChromeSample& b) {
  return a.Bounds == b.Bounds && a.ClientBounds == b.ClientBounds && a.DPI == b.DPI && a.RasterizationScale == b.RasterizationScale &&
         a.Zoom == b.Zoom && a.BoundsMode == b.BoundsMode;
}

bool SameBoundary(const std::optional<EmbeddedChromeProtectedBoundary>& a, const std::optional<EmbeddedChromeProtectedBoundary>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->ID == b->ID && a->ProtectionCycle == b->ProtectionCycle && a->Visual == b->Visual && a->Input == b->Input;
}

bool SameRegions(const std::vector<EmbeddedChromeRegion>& a, const std::vector<EmbeddedChromeRegion>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Kind != b[i].Kind || a[i].Role != b[i].Role || !(a[i].Visual == b[i].Visual) || a[i].Hit != b[i].Hit) {
      return false;
    }
  }
  return true;
}

// Half-open: left <= x < right and top <= y < bottom.
bool Inside(const app::ChromeRect& r, int32_t x, int32_t y) { return r.Left <= x && x < r.Right && r.Top <= y && y < r.Bottom; }

bool InAnyHit(const EmbeddedChromeCommit& map, int32_t x, int32_t y) {
  for (const auto& region : map.Regions) {
    if (region.Hit && Inside(*region.Hit, x, y)) return true;
  }
  return false;
}

bool TouchOrPointer(uint32_t message) { return message >= 576 && message <= 591; }

uint32_t CanvasButtonMask(uint8_t button) {
  switch (button) {
    case 1: return 1;
    case 2: return 4;
    case 3: return 2;
    case 4: return 8;
    case 5: return 16;
    default: return 0;
  }
}

class UIShellLease final : public ShellChromeLease {
 public:
  explicit UIShellLease(std::shared_ptr<app::UIEmbeddedChromeLease> lease) : lease_(std::move(lease)) {}
  WithError<EmbeddedChromeSample> Sample() override { return lease_->Sample(); }
  WithError<EmbeddedChromeReceipt> Commit(const EmbeddedChromeCommit& commit) override { return lease_->Commit(commit); }
  WithError<EmbeddedChromeReceipt> Receipt(const EmbeddedChromeReceipt& given) override { return lease_->Receipt(given); }
  WithError<bool> RouteMouse(const EmbeddedChromeMouse& m) override { return lease_->RouteMouse(m); }
  Status FocusChrome() override { return lease_->FocusChrome(); }
  Status Close() override { return lease_->Close(); }
  bool Offers(Optional) const override { return true; }
  WithError<bool> RouteRecoveryMouse(const EmbeddedChromeMouse& m) override { return lease_->RouteRecoveryMouse(m); }
  void BindRecoveryInput(std::function<void()> fn) override { (void)lease_->BindRecoveryInput(std::move(fn)); }
  bool RecoveryGestureActive() override { return lease_->RecoveryGestureActive(); }
  void Restrict() override { lease_->Restrict(); }
  Status CloseSettlement(bool settle) override { return lease_->CloseSettlement(settle); }
  Status PendingSettlement() override { return lease_->PendingSettlement(); }

 private:
  std::shared_ptr<app::UIEmbeddedChromeLease> lease_;
};

}  // namespace

bool ShellChromeLease::Offers(Optional) const { return false; }
WithError<bool> ShellChromeLease::RouteRecoveryMouse(const EmbeddedChromeMouse&) { return {false, Unsupported()}; }
void ShellChromeLease::BindRecoveryInput(std::function<void()>) {}
bool ShellChromeLease::RecoveryGestureActive() { return false; }
void ShellChromeLease::Restrict() {}
Status ShellChromeLease::CloseSettlement(bool) { return Fail(Unsupported()); }
Status ShellChromeLease::PendingSettlement() { return Ok(); }

std::shared_ptr<ShellChromeLease> WrapShellLease(std::shared_ptr<app::UIEmbeddedChromeLease> lease) {
  if (!lease) return nullptr;
  return std::make_shared<UIShellLease>(std::move(lease));
}

ChromeButtonFacts chromeButton(uint32_t message, uintptr_t w) {
  const uint32_t extra = ((static_cast<uint64_t>(w) >> 16) & 0xFFFF) == 2 ? 16 : 8;
  switch (message) {
    case 513:
    case 515: return {1, true};
    case 514: return {1, false};
    case 516:
    case 518: return {2, true};
    case 517: return {2, false};
    case 519:
    case 521: return {4, true};
    case 520: return {4, false};
    case 523:
    case 525: return {extra, true};
    case 524: return {extra, false};
    default: return {0, false};
  }
}

uint32_t chromePhysicalButtons(uintptr_t w) { return static_cast<uint32_t>(((w & 0x70) >> 2) | (w & 3)); }

bool sameChromeRoutingLayout(const EmbeddedChromeCommit* a, const EmbeddedChromeCommit* b) {
  if (a == nullptr || b == nullptr) return false;
  return SameLayoutGeometry(a->Sample, b->Sample) && SameBoundary(a->ProtectedBoundary, b->ProtectedBoundary) && SameRegions(a->Regions, b->Regions);
}

ChromeLease::ChromeLease() : absent_(true) {}

ChromeLease::ChromeLease(std::shared_ptr<currentstate::Frontier> currentness, std::shared_ptr<ShellChromeLease> native, EmbeddedChromeSample original)
    : currentness_(std::move(currentness)), native_(std::move(native)), original_(std::move(original)) {}

ChromeLease& ChromeLease::Absent() {
  static ChromeLease* absent = new ChromeLease();  // never destroyed: callers may reach it while the process exits
  return *absent;
}

// ---- Sampling and commits ----

WithError<EmbeddedChromeSample> ChromeLease::Sample() {
  if (absent_ || !native_) return {EmbeddedChromeSample{}, Unsupported()};
  {
    std::lock_guard lock(mu_);
    if (retired_) return {EmbeddedChromeSample{}, Stale()};
  }
  auto [sample, err] = native_->Sample();
  if (err) return {sample, err};
  if (!sample.Ready || sample.Retired || sample.OwnerEpoch != original_.OwnerEpoch || sample.DocumentEpoch != original_.DocumentEpoch) {
    return {sample, Stale()};
  }
  return {sample, std::nullopt};
}

WithError<EmbeddedChromeReceipt> ChromeLease::Commit(const EmbeddedChromeCommit& c) {
  if (absent_) return {EmbeddedChromeReceipt{}, Unsupported()};
  auto copy = std::make_shared<EmbeddedChromeCommit>(c);
  auto [sample, err] = Sample();
  if (err) return {EmbeddedChromeReceipt{}, err};
  if (copy->OwnerEpoch != sample.OwnerEpoch || copy->DocumentEpoch != sample.DocumentEpoch) return {EmbeddedChromeReceipt{}, Stale()};
  {
    std::lock_guard lock(mu_);
    routingPending_ = routingPending_ || !sameChromeRoutingLayout(copy.get(), routing_.get());
  }
  Restrict();
  ChangeScope change(currentness_);
  auto [receipt, commitErr] = native_->Commit(*copy);
  if (commitErr) return {receipt, commitErr};
  std::lock_guard lock(mu_);
  pending_ = std::move(copy);
  if (pending_->ChromeRevision > revisionWatermark_) revisionWatermark_ = pending_->ChromeRevision;
  return {receipt, std::nullopt};
}

WithError<EmbeddedChromeReceipt> ChromeLease::Receipt(const EmbeddedChromeReceipt& r) {
  if (absent_) return {r, Unsupported()};
  auto [sample, err] = Sample();
  if (err) return {r, err};
  if (r.OwnerEpoch != original_.OwnerEpoch || r.DocumentEpoch != original_.DocumentEpoch) return {r, Stale()};
  auto [shell, shellErr] = native_->Receipt(r);
  const bool completed = !shellErr && shell.State == "completed";
  bool has_pending = false;
  if (completed) {
    std::lock_guard lock(mu_);
    has_pending = pending_ != nullptr;
  }
  std::optional<ChangeScope> change;
  if (has_pending) change.emplace(currentness_);
  std::lock_guard lock(mu_);
  if (has_pending && pending_ && pending_->OwnerEpoch == r.OwnerEpoch && pending_->DocumentEpoch == r.DocumentEpoch &&
      pending_->GeometryEpoch == r.GeometryEpoch && pending_->ChromeRevision == r.ChromeRevision) {
    committed_ = pending_;
    routing_ = pending_;
    pending_.reset();
    routingPending_ = false;
    restricted_ = false;
  }
  if (completed && (!committed_ || restricted_ || r.ChromeRevision != committed_->ChromeRevision)) shellErr = Stale();
  return {shell, shellErr};
}

WithError<EmbeddedChromeReceipt> ChromeLease::WaitCommit(const Context& ctx, const EmbeddedChromeCommit& c) {
  auto [receipt, err] = Commit(c);
  if (err) return {receipt, err};
  EmbeddedChromeReceipt last = receipt;
  for (;;) {
    auto [s, e] = Receipt(receipt);
    last = s;
    if (e) return {s, e};
    if (s.State == "completed") return {s, std::nullopt};
    if (s.State != "pending") return {s, Stale()};
    if (auto slept = ctx.Sleep(kPollInterval); !slept) return {last, slept.error()};
  }
}

Status ChromeLease::WaitPending(const Context& ctx) {
  if (absent_ || !native_ || !native_->Offers(ShellChromeLease::Optional::kPendingSettlement)) return Ok();
  for (;;) {
    if (auto done = ctx.Check(); !done) return done;
    auto settled = native_->PendingSettlement();
    if (settled || !Is(settled.error(), app::ErrEmbeddedCompositionUnresolved())) return settled;
    if (auto slept = ctx.Sleep(kPollInterval); !slept) return slept;
  }
}

uint64_t ChromeLease::RevisionWatermark() {
  if (absent_) return 0;
  std::lock_guard lock(mu_);
  return revisionWatermark_;
}

Status ChromeLease::FocusChrome() {
  if (absent_) return Fail(Stale());
  if (!currentMap().current) return Fail(Stale());
  return native_->FocusChrome();
}

// ---- Restriction, recovery and close ----

void ChromeLease::OrphanCaptureLocked() {
  orphanButtons_ |= captureButtons_;
  captureToken_ = 0;
  captureButtons_ = 0;
}

void ChromeLease::RestrictFor(const std::string& reason) {
  if (absent_) return;
  ChangeScope change(currentness_);
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mu_);
    restricted_ = true;
    pending_.reset();
    committed_.reset();
    OrphanCaptureLocked();
    listener = restrictionOwner_;
  }
  if (native_ && native_->Offers(ShellChromeLease::Optional::kRestrict)) native_->Restrict();
  if (listener) listener(reason);
}

void ChromeLease::Restrict() { RestrictFor("restriction"); }

bool ChromeLease::Restricted() {
  if (absent_) return false;
  std::lock_guard lock(mu_);
  return restricted_;
}

void ChromeLease::SuspendRemote() {
  if (absent_) return;
  {
    std::lock_guard lock(mu_);
    recoveryOnly_ = true;
  }
  Restrict();
}

void ChromeLease::ResumeRemote() {
  if (absent_) return;
  std::lock_guard lock(mu_);
  recoveryOnly_ = false;
}

bool ChromeLease::RemoteSuspended() {
  if (absent_) return false;
  std::lock_guard lock(mu_);
  return recoveryOnly_;
}

Status ChromeLease::Close() {
  if (absent_ || !native_) return Fail(Unsupported());
  std::call_once(closeOnce_, [this] {
    Restrict();
    {
      std::lock_guard lock(mu_);
      retired_ = true;
    }
    Status closed = native_->Close();
    std::lock_guard lock(mu_);
    closeErr_ = std::move(closed);
  });
  std::lock_guard lock(mu_);
  return closeErr_;
}

Status ChromeLease::CloseSettlement(bool settle) {
  Status closed = Close();
  if (absent_ || !native_) return closed;
  if (native_->Offers(ShellChromeLease::Optional::kCloseSettlement)) return native_->CloseSettlement(settle);
  return closed;
}

// ---- Currentness and map checks ----

std::pair<currentstate::Stamp, bool> ChromeLease::CurrentnessStamp() {
  if (absent_ || !currentness_) return {currentstate::Stamp{}, false};
  auto stamp = currentness_->Capture();
  if (!stamp) return {currentstate::Stamp{}, false};
  return {*stamp, true};
}

ChromeLease::MapView ChromeLease::currentMap() {
  auto [sample, err] = Sample();
  std::unique_lock lock(mu_);
  // The shell's sample carries the revision of the map it committed, so the live revision is
  // compared with the commit's own; the commit's sample is the one it was built from, taken
  // before that revision existed.
  bool current = !err && !restricted_ && committed_ && sample.ChromeRevision == committed_->ChromeRevision &&
                 sample.Bounds == committed_->Sample.Bounds && sample.DPI == committed_->Sample.DPI &&
                 sample.RasterizationScale == committed_->Sample.RasterizationScale && sample.Zoom == committed_->Sample.Zoom &&
                 sample.BoundsMode == committed_->Sample.BoundsMode;
  if (current || restricted_) return {committed_, current};
  lock.unlock();
  currentstate::Change change = currentstate::BeginChange(currentness_);
  lock.lock();
  CommitRef dropped = std::move(committed_);
  committed_.reset();
  const bool first = !restricted_;
  restricted_ = true;
  OrphanCaptureLocked();
  auto listener = restrictionOwner_;
  change.End();
  lock.unlock();
  if (first && listener) listener("currentness");
  return {dropped, false};
}

bool ChromeLease::CanvasMapCurrent() {
  if (absent_) return false;
  auto view = currentMap();
  if (!view.current || view.map->ProtectedBoundary) return false;
  std::lock_guard lock(mu_);
  return !recoveryOnly_;
}

bool ChromeLease::MapMatchesLocked(uint64_t revision) const {
  return !retired_ && !restricted_ && !pending_ && committed_ && committed_->ChromeRevision == revision;
}

bool ChromeLease::ManagerMapMatches(uint64_t revision) {
  if (absent_) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !MapMatchesLocked(revision)) return false;
  const auto& map = *committed_;
  if (map.ProtectedBoundary || map.Regions.size() != 1) return false;
  const auto& region = map.Regions[0];
  return region.ID == "manager" && region.Kind == "library" && region.Role == "reserved" && region.Visual == map.Sample.Bounds && region.Hit &&
         *region.Hit == region.Visual;
}

bool ChromeLease::ProtectedMatchesLocked(const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input) const {
  const auto& map = *committed_;
  if (!map.ProtectedBoundary) return false;
  const auto& boundary = *map.ProtectedBoundary;
  if (boundary.ID != id || boundary.ProtectionCycle != cycle) return false;
  const double s = map.Sample.RasterizationScale;
  if (input[0] != 0 || input[1] != 0) return false;
  if (input[2] != (boundary.Input.Right - boundary.Input.Left) / s || input[3] != (boundary.Input.Bottom - boundary.Input.Top) / s) return false;
  // std::round rounds halves away from zero.
  return std::round(visual[0] * s) == boundary.Visual.Left && std::round(visual[1] * s) == boundary.Visual.Top &&
         std::round((visual[0] + visual[2]) * s) == boundary.Visual.Right && std::round((visual[1] + visual[3]) * s) == boundary.Visual.Bottom;
}

bool ChromeLease::ProtectedMapMatches(uint64_t revision, const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input) {
  if (absent_) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !MapMatchesLocked(revision)) return false;
  return ProtectedMatchesLocked(id, cycle, visual, input);
}

bool ChromeLease::ProtectedMapCurrent(uint64_t revision, const std::string& id, uint64_t cycle, const CssRect& visual, const CssRect& input) {
  if (absent_) return false;
  auto view = currentMap();
  if (!view.current || !view.map->Sample.ControllerVisible) return false;
  return ProtectedMapMatches(revision, id, cycle, visual, input);
}

bool ChromeLease::HiddenControlsMapMatches(uint64_t revision, const std::vector<EmbeddedChromeRegion>& regions) {
  if (absent_) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !MapMatchesLocked(revision)) return false;
  return !committed_->ProtectedBoundary && !regions.empty() && SameRegions(regions, committed_->Regions);
}

// ---- Owner callbacks ----

namespace {

template <class F>
Status BindOnce(std::mutex& mu, bool retired_matters, const bool& retired, F& slot, F fn) {
  std::lock_guard lock(mu);
  if (!fn || slot || (retired_matters && retired)) return Fail(automation::ErrActionInvalid());
  slot = std::move(fn);
  return Ok();
}

}  // namespace

Status ChromeLease::BindRestrictionOwner(std::function<void(const std::string&)> fn) {
  if (absent_) return Fail(automation::ErrActionInvalid());
  return BindOnce(mu_, false, retired_, restrictionOwner_, std::move(fn));
}

Status ChromeLease::BindOwnerChanging(std::function<Status(bool)> fn) {
  if (absent_) return Fail(automation::ErrActionInvalid());
  return BindOnce(mu_, true, retired_, ownerChanging_, std::move(fn));
}

Status ChromeLease::BindOwnerMoved(std::function<Status()> fn) {
  if (absent_) return Fail(automation::ErrActionInvalid());
  return BindOnce(mu_, true, retired_, ownerMoved_, std::move(fn));
}

Status ChromeLease::BindOwnerUsable(std::function<Status()> fn) {
  if (absent_) return Fail(automation::ErrActionInvalid());
  return BindOnce(mu_, true, retired_, ownerUsable_, std::move(fn));
}

Status ChromeLease::OwnerChanging(bool restrict) {
  if (absent_) return Ok();
  if (restrict) Restrict();
  std::function<Status(bool)> fn;
  {
    std::lock_guard lock(mu_);
    fn = ownerChanging_;
  }
  if (!fn) return Fail(automation::ErrUnavailable());
  return fn(restrict);
}

Status ChromeLease::OwnerMoved() {
  if (absent_) return Ok();
  Restrict();
  std::function<Status()> fn;
  {
    std::lock_guard lock(mu_);
    fn = ownerMoved_;
  }
  if (!fn) return Fail(automation::ErrUnavailable());
  return fn();
}

Status ChromeLease::OwnerUsable() {
  if (absent_) return Fail(automation::ErrUnavailable());
  std::function<Status()> fn;
  {
    std::lock_guard lock(mu_);
    if (retired_) return Fail(ErrOwnerMeasurementInactive());
    fn = ownerUsable_;
  }
  if (!fn) return Fail(ErrOwnerMeasurementInactive());
  return fn();
}

// ---- Input routing ----

void ChromeLease::SetOrdinaryRouting(bool on) {
  if (absent_) return;
  std::lock_guard lock(mu_);
  ordinaryRouting_ = on;
}

ChromeLease::MapView ChromeLease::inputRoutingMap(bool ordinary) {
  if (!ordinary) return currentMap();
  auto [sample, err] = Sample();
  std::lock_guard lock(mu_);
  bool usable = !err && !routingPending_ && routing_ && sample.ControllerVisible && SameLayoutGeometry(sample, routing_->Sample);
  return {routing_, usable};
}

bool ChromeLease::GestureActive(const MapView& view) {
  if (!view.current) return true;
  return native_ && native_->Offers(ShellChromeLease::Optional::kRecoveryGestureActive) && native_->RecoveryGestureActive();
}

bool ChromeLease::CanvasRoutingCurrent() {
  if (absent_) return true;
  bool ordinary = false;
  {
    std::lock_guard lock(mu_);
    ordinary = ordinaryRouting_;
  }
  auto view = inputRoutingMap(ordinary);
  if (!view.current || view.map->ProtectedBoundary) return false;
  std::lock_guard lock(mu_);
  return !recoveryOnly_;
}

ChromeRoute ChromeLease::ClassifyRecovery(uint32_t message, uintptr_t w) {
  if (absent_ || TouchOrPointer(message)) return kRouteNeither;
  if (auto [sample, err] = Sample(); err) return kRouteNeither;
  std::lock_guard lock(mu_);
  OrphanCaptureLocked();
  auto [b, pressed] = chromeButton(message, w);
  if (b != 0) {
    if (pressed) {
      orphanButtons_ = chromePhysicalButtons(w) & orphanButtons_ & ~b;
    } else if ((orphanButtons_ & b) != 0) {
      orphanButtons_ &= ~b;
      return kRouteNeither;
    }
  }
  return kRouteChrome;
}

ChromeRoute ChromeLease::ClassifyChild(uint64_t token, uint32_t message, uintptr_t w, int32_t x, int32_t y) {
  if (absent_) return kRouteCanvas;
  bool ordinary = false;
  {
    std::lock_guard lock(mu_);
    ordinary = ordinaryRouting_;
  }
  auto view = inputRoutingMap(ordinary);
  const bool gesture = GestureActive(view);
  bool recoveryOnly = false;
  {
    std::lock_guard lock(mu_);
    recoveryOnly = recoveryOnly_;
  }
  if (gesture || recoveryOnly) return ClassifyRecovery(message, w);
  if (TouchOrPointer(message)) return kRouteNeither;
  std::lock_guard lock(mu_);
  const auto& map = *view.map;
  if (map.ProtectedBoundary) return kRouteChrome;
  auto [b, pressed] = chromeButton(message, w);
  if (b != 0) {
    if (!pressed && (orphanButtons_ & b) != 0) {
      orphanButtons_ &= ~b;
      return kRouteNeither;
    }
    if (pressed) orphanButtons_ = chromePhysicalButtons(w) & orphanButtons_ & ~b;
  }
  // A capture is held while it has buttons, by whichever token took it: the ordinary token 0
  // holds one too, and another source may neither press into it nor take it over.
  const bool captured = token == captureToken_ && captureButtons_ != 0;
  if (captureButtons_ != 0 && captureToken_ != token) return kRouteNeither;
  if (!captured) {
    if (ordinary && !Inside(map.Sample.Bounds, x, y)) return kRouteNeither;
    if (message == app::kChromeMouseLeave || InAnyHit(map, x, y)) return kRouteChrome;
  }
  if (b != 0 && pressed) {
    captureToken_ = token;
    captureButtons_ |= b;
  }
  return kRouteCanvas;
}

bool ChromeLease::CanvasInputAllowed(uint64_t token, const std::optional<std::pair<int32_t, int32_t>>& point) {
  if (absent_) return true;
  bool ordinary = false;
  {
    std::lock_guard lock(mu_);
    ordinary = ordinaryRouting_;
  }
  auto view = inputRoutingMap(ordinary);
  if (GestureActive(view) || view.map->ProtectedBoundary) return false;
  std::lock_guard lock(mu_);
  if (recoveryOnly_ || orphanButtons_ != 0) return false;
  if (captureButtons_ != 0) return token == captureToken_;
  if (point) {
    if (ordinary && !Inside(view.map->Sample.Bounds, point->first, point->second)) return false;
    if (InAnyHit(*view.map, point->first, point->second)) return false;
  }
  return true;
}

void ChromeLease::EndCanvasButton(uint64_t token, uint8_t button) {
  if (absent_) return;
  const uint32_t mask = CanvasButtonMask(button);
  std::lock_guard lock(mu_);
  if (token != captureToken_) return;
  captureButtons_ &= ~mask;
  if (captureButtons_ == 0) captureToken_ = 0;
}

void ChromeLease::CancelCanvasCapture(uint64_t token) {
  if (absent_) return;
  std::lock_guard lock(mu_);
  if (token == captureToken_) OrphanCaptureLocked();
}

WithError<bool> ChromeLease::RouteMouse(const EmbeddedChromeMouse& m) {
  if (absent_) return {false, Stale()};
  bool ordinary = false;
  {
    std::lock_guard lock(mu_);
    ordinary = ordinaryRouting_;
  }
  if (ordinary) return RouteRecoveryMouse(m);
  if (!currentMap().current) return {false, Stale()};
  auto [routed, err] = native_->RouteMouse(m);
  if (err && As<app::EmbeddedChromeInputRefusal>(*err) != nullptr) return {false, err};
  if (routed && !err) return {true, std::nullopt};
  RestrictFor("forwarding");
  return {false, err ? *err : ErrNativeChromeForwarding()};
}

WithError<bool> ChromeLease::RouteRecoveryMouse(const EmbeddedChromeMouse& m) {
  if (absent_) return {false, Unsupported()};
  if (auto [sample, err] = Sample(); err) return {false, err};
  if (native_->Offers(ShellChromeLease::Optional::kRouteRecoveryMouse)) return native_->RouteRecoveryMouse(m);
  return {false, Unsupported()};
}

void ChromeLease::BindRecoveryFence(std::function<void()> fn) {
  if (absent_ || !native_) return;
  if (native_->Offers(ShellChromeLease::Optional::kBindRecoveryInput)) native_->BindRecoveryInput(std::move(fn));
}

bool ChromeLease::RecoveryGestureActive() {
  if (absent_ || !native_) return false;
  if (native_->Offers(ShellChromeLease::Optional::kRecoveryGestureActive)) return native_->RecoveryGestureActive();
  return false;
}

}  // namespace kiv::clients::kivsession
