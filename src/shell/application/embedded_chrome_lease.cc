#include "shell/application/embedded_chrome_lease.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace kiv::shell::application {

namespace {

constexpr uint64_t kMaxChromeNumber = (uint64_t{1} << 53) - 1;
constexpr Duration kCompletionPatience = std::chrono::seconds(2);

bool NonEmpty(const ChromeRect& r) { return r.Right > r.Left && r.Bottom > r.Top; }
bool Inside(const ChromeRect& in, const ChromeRect& out) {
  return in.Left >= out.Left && in.Top >= out.Top && in.Right <= out.Right && in.Bottom <= out.Bottom;
}
bool Overlap(const ChromeRect& a, const ChromeRect& b) {
  return a.Left < b.Right && b.Left < a.Right && a.Top < b.Bottom && b.Top < a.Bottom;
}
bool Contains(const ChromeRect& r, int32_t x, int32_t y) { return r.Left <= x && x < r.Right && r.Top <= y && y < r.Bottom; }
bool FloatEq(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

// The roles a region kind may take; empty for a kind that is not chrome.
bool KindAllows(const std::string& kind, const std::string& role) {
  if (kind == "hud" || kind == "menu" || kind == "toast") return role == "reserved" || role == "transient";
  if (kind == "strip" || kind == "library" || kind == "edge-bar" || kind == "task-tools" || kind == "edge-handle" ||
      kind == "pane-header") {
    return role == "reserved";
  }
  return false;
}

bool ValidID(const std::string& id) { return !id.empty() && id.size() <= 256; }

std::optional<Error> ErrorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

KIV_DEFINE_SENTINEL(ErrEmbeddedChromeInputRefused, "embedded chrome input refused")

Error EmbeddedChromeInputRefusal::ToError() const { return ErrEmbeddedChromeInputRefused().WithPayload(*this); }

bool SameChromeGeometry(const EmbeddedChromeSample& a, const EmbeddedChromeSample& b) {
  return a.Bounds == b.Bounds && a.DPI == b.DPI && FloatEq(a.RasterizationScale, b.RasterizationScale) && FloatEq(a.Zoom, b.Zoom) &&
         a.BoundsMode == b.BoundsMode;
}

bool ValidChromeCommit(const EmbeddedChromeCommit& c, const EmbeddedChromeSample& s) {
  if (c.OwnerEpoch != s.OwnerEpoch || c.DocumentEpoch != s.DocumentEpoch) return false;
  if (c.GeometryEpoch == 0) return false;
  if (c.ChromeRevision < 1 || c.ChromeRevision > kMaxChromeNumber) return false;
  if (c.Regions.size() > 32) return false;
  if (!SameChromeGeometry(c.Sample, s)) return false;
  const auto& pb = c.ProtectedBoundary;
  if (pb) {
    if (!ValidID(pb->ID)) return false;
    if (pb->ProtectionCycle < 1 || pb->ProtectionCycle > kMaxChromeNumber) return false;
    if (!NonEmpty(pb->Visual) || !Inside(pb->Visual, s.Bounds)) return false;
    if (!(pb->Input == s.Bounds)) return false;
  }
  for (size_t i = 0; i < c.Regions.size(); ++i) {
    const auto& r = c.Regions[i];
    if (!ValidID(r.ID) || (pb && r.ID == pb->ID)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (c.Regions[j].ID == r.ID) return false;
    }
    if (!KindAllows(r.Kind, r.Role)) return false;
    if (!NonEmpty(r.Visual) || !Inside(r.Visual, s.Bounds)) return false;
    if (r.Role == "transient" && pb && Overlap(r.Visual, pb->Visual)) return false;
    if (r.Hit && (!NonEmpty(*r.Hit) || !Inside(*r.Hit, r.Visual))) return false;
  }
  return s.DPI != 0 && s.RasterizationScale > 0 && std::isfinite(s.RasterizationScale) && s.Zoom > 0;
}

void EmbeddedChromeCompletion::Complete(Status result) {
  std::function<void(Status)> waiter;
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = result;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter(std::move(result));
}

void EmbeddedChromeCompletion::Notify(std::function<void(Status)> fn) {
  std::optional<Status> ready;
  {
    std::lock_guard lock(mu_);
    if (!result_) {
      waiter_ = std::move(fn);
      return;
    }
    ready = result_;
  }
  fn(std::move(*ready));
}

Result<std::shared_ptr<EmbeddedChromeLeaseCore>> EmbeddedChromeLeaseCore::New(EmbeddedChromeBackend backend, EmbeddedChromeSample original,
                                                                               Clock& clock) {
  if (!original.Ready || original.Retired || original.OwnerEpoch == 0 || original.DocumentEpoch == 0) {
    return Fail(ErrEmbeddedCompositionUnsupported());
  }
  return std::shared_ptr<EmbeddedChromeLeaseCore>(new EmbeddedChromeLeaseCore(std::move(backend), std::move(original), clock));
}

std::pair<EmbeddedChromeSample, std::optional<Error>> EmbeddedChromeLeaseCore::Sample() {
  auto stale = [this] {
    EmbeddedChromeSample s = original_;
    s.Ready = false;
    s.Retired = true;
    return std::pair{s, std::optional<Error>(ErrEmbeddedCompositionStale())};
  };
  {
    std::lock_guard lock(mu_);
    if (closing_ || closed_) return stale();
  }
  auto [fresh, err] = backend_.sample();
  if (err) return {fresh, err};
  if (!fresh.Ready || fresh.Retired || fresh.OwnerEpoch != original_.OwnerEpoch || fresh.DocumentEpoch != original_.DocumentEpoch) {
    return {fresh, ErrEmbeddedCompositionStale()};
  }
  bool superseded = false;
  {
    std::lock_guard lock(mu_);
    if (closing_ || closed_) return stale();
    if (committed_ && !SameChromeGeometry(committed_->Sample, fresh)) {
      committed_.reset();
      receipt_.State = "superseded";
      superseded = true;
    }
    fresh.CommitState = receipt_.State;
    fresh.ChromeRevision = committed_ && !pending_ && !failed_ ? revision_ : 0;
  }
  if (superseded) backend_.cancelCapture();
  return {fresh, std::nullopt};
}

std::pair<EmbeddedChromeReceipt, std::optional<Error>> EmbeddedChromeLeaseCore::Commit(const EmbeddedChromeCommit& commit) {
  auto [fresh, err] = Sample();
  if (err) return {EmbeddedChromeReceipt{}, err};
  if (!ValidChromeCommit(commit, fresh)) return {EmbeddedChromeReceipt{}, ErrEmbeddedCompositionStale()};
  EmbeddedChromeReceipt accepted;
  uint64_t restriction = 0;
  bool gesture = false;
  {
    std::lock_guard lock(mu_);
    if (closing_ || closed_ || pending_ || failed_ || restrictionPending_ != 0 || revision_ >= commit.ChromeRevision) {
      return {EmbeddedChromeReceipt{}, ErrEmbeddedCompositionUnresolved()};
    }
    if (commit.GeometryEpoch < geometryEpoch_ ||
        (commit.GeometryEpoch == geometryEpoch_ && geometryEpoch_ != 0 && !SameChromeGeometry(commit.Sample, geometrySample_))) {
      return {EmbeddedChromeReceipt{}, ErrEmbeddedCompositionStale()};
    }
    restriction = restrictionVersion_;
    pending_ = true;
    committed_.reset();
    revision_ = commit.ChromeRevision;
    geometryEpoch_ = commit.GeometryEpoch;
    geometrySample_ = commit.Sample;
    receipt_ = {commit.OwnerEpoch, commit.DocumentEpoch, commit.GeometryEpoch, commit.ChromeRevision, "pending"};
    accepted = receipt_;
    gesture = recoveryButtons_ != 0;
  }
  if (!gesture) backend_.cancelCapture();
  auto queue = backend_.submit();
  if (!queue) {
    std::lock_guard lock(mu_);
    pending_ = false;
    failed_ = true;
    receipt_.State = "failed";
    return {accepted, queue.error()};
  }
  auto copy = std::make_shared<const EmbeddedChromeCommit>(commit);
  uint64_t rev = commit.ChromeRevision;
  std::weak_ptr<EmbeddedChromeLeaseCore> weak = weak_from_this();
  auto timer = clock_.AfterFunc(kCompletionPatience, [weak, rev] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (self->pending_ && self->receipt_.ChromeRevision == rev) {
      self->failed_ = true;
      self->receipt_.State = "unresolved";
    }
  });
  (*queue)->Notify([self = shared_from_this(), timer, rev, restriction, copy](Status result) {
    timer->Stop();
    self->backend_.dispatch([self, rev, restriction, copy, result] { self->settle(rev, restriction, copy, result); });
  });
  return {accepted, std::nullopt};
}

void EmbeddedChromeLeaseCore::settle(uint64_t rev, uint64_t restriction, std::shared_ptr<const EmbeddedChromeCommit> copy, Status completion) {
  auto [fresh, err] = backend_.sample();
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    pending_ = false;
    bool sound = completion && !err && !failed_ && !closing_ && !closed_ && fresh.Ready && !fresh.Retired &&
                 fresh.OwnerEpoch == original_.OwnerEpoch && fresh.DocumentEpoch == original_.DocumentEpoch && receipt_.ChromeRevision == rev;
    bool current = restriction == restrictionVersion_;
    bool geometry = SameChromeGeometry(fresh, copy->Sample);
    if (sound && current && geometry) {
      receipt_.State = "completed";
      committed_ = copy;
    } else if (sound) {
      receipt_.State = "superseded";
    } else {
      failed_ = true;
      receipt_.State = "failed";
    }
    closing = closing_;
  }
  if (closing) (void)Close();
}

std::pair<EmbeddedChromeReceipt, std::optional<Error>> EmbeddedChromeLeaseCore::Receipt(const EmbeddedChromeReceipt& given) {
  auto [fresh, err] = Sample();
  if (err) return {given, err};
  std::lock_guard lock(mu_);
  if (given.SameCommit(receipt_)) return {receipt_, std::nullopt};
  return {given, ErrEmbeddedCompositionStale()};
}

void EmbeddedChromeLeaseCore::restrict() {
  std::lock_guard lock(mu_);
  closing_ = true;
  committed_.reset();
}

void EmbeddedChromeLeaseCore::AdvanceRestrictionLocked() {
  if (restrictionVersion_ == std::numeric_limits<uint64_t>::max()) {
    failed_ = true;
  } else {
    ++restrictionVersion_;
  }
}

void EmbeddedChromeLeaseCore::Restrict() {
  {
    std::lock_guard lock(mu_);
    committed_.reset();
    AdvanceRestrictionLocked();
    ++restrictionPending_;
  }
  backend_.dispatch([self = shared_from_this()] {
    bool quiet = false;
    {
      std::lock_guard lock(self->mu_);
      quiet = self->closed_ || self->recoveryButtons_ != 0;
    }
    if (!quiet) {
      self->backend_.cancelCapture();
      self->backend_.route(EmbeddedChromeMouse{kChromeMouseLeave, 0, 0});
    }
    bool closing = false;
    {
      std::lock_guard lock(self->mu_);
      --self->restrictionPending_;
      closing = self->closing_;
    }
    if (closing) (void)self->Close();
  });
}

Status EmbeddedChromeLeaseCore::Close() {
  restrict();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    if (pending_ || restrictionPending_ != 0 || releasing_) return Fail(ErrEmbeddedCompositionUnresolved());
    releasing_ = true;
  }
  backend_.cancelCapture();
  Status released = backend_.release();
  {
    std::lock_guard lock(mu_);
    releasing_ = false;
    releaseErr_ = ErrorOf(released);
    if (released) closed_ = true;
  }
  if (!released) return released;
  backend_.retire(this);
  return Ok();
}

bool EmbeddedChromeLeaseCore::drained() {
  std::lock_guard lock(mu_);
  return closed_ && !pending_ && restrictionPending_ == 0;
}

Status EmbeddedChromeLeaseCore::CloseSettlement(bool force) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    if (pending_ || restrictionPending_ != 0 || releasing_) return Fail(ErrEmbeddedCompositionUnresolved());
    if (!closing_) return Fail(ErrEmbeddedCompositionStale());
    if (!force) return releaseErr_ ? Fail(*releaseErr_) : Fail(ErrEmbeddedCompositionUnresolved());
  }
  return Close();
}

Status EmbeddedChromeLeaseCore::PendingSettlement() {
  std::lock_guard lock(mu_);
  if (pending_ || releasing_ || restrictionPending_ != 0) return Fail(ErrEmbeddedCompositionUnresolved());
  if (failed_ || closing_ || closed_) return Fail(ErrEmbeddedCompositionStale());
  return Ok();
}

uint64_t EmbeddedChromeLeaseCore::revision() {
  std::lock_guard lock(mu_);
  return revision_;
}

bool EmbeddedChromeLeaseCore::pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

EmbeddedChromeSample EmbeddedChromeLeaseCore::geometrySample() {
  std::lock_guard lock(mu_);
  return geometrySample_;
}

// --- input routing ---

ChromeMouseButton ClassifyChromeMouse(const EmbeddedChromeMouse& m) {
  auto xbit = [&]() -> uint32_t {
    auto n = static_cast<uint32_t>((m.WParam >> 16) & 0xffff);
    if (n == 0 || n > 32) return 0;
    return uint32_t{8} << (n - 1);
  };
  switch (m.Message) {
    case 513:
    case 515: return {1, true, false};
    case 514: return {1, false, true};
    case 516:
    case 518: return {2, true, false};
    case 517: return {2, false, true};
    case 519:
    case 521: return {4, true, false};
    case 520: return {4, false, true};
    case 523:
    case 525: return {xbit(), true, false};
    case 524: return {xbit(), false, true};
    default: return {};
  }
}

bool EmbeddedChromeLeaseCore::UsableLocked(const EmbeddedChromeSample& fresh) const {
  return !closing_ && !closed_ && !pending_ && !failed_ && committed_ && SameChromeGeometry(committed_->Sample, fresh);
}

void EmbeddedChromeLeaseCore::block() {
  {
    std::lock_guard lock(mu_);
    committed_.reset();
    AdvanceRestrictionLocked();
  }
  backend_.cancelCapture();
  backend_.route(EmbeddedChromeMouse{kChromeMouseLeave, 0, 0});
}

std::pair<bool, std::optional<Error>> EmbeddedChromeLeaseCore::RouteMouse(const EmbeddedChromeMouse& m) {
  if (RecoveryGestureActive()) return RouteRecoveryMouse(m);
  auto [fresh, err] = Sample();
  if (err) return {false, err};
  std::shared_ptr<const EmbeddedChromeCommit> layout;
  {
    std::lock_guard lock(mu_);
    if (!UsableLocked(fresh)) return {false, ErrEmbeddedCompositionUnresolved()};
    layout = committed_;
  }
  auto pt = backend_.point(m);
  if (!pt) return {false, ErrEmbeddedCompositionStale()};
  bool captured = backend_.captured();
  bool leave = m.Message == kChromeMouseLeave;
  bool for_chrome = captured || layout->ProtectedBoundary.has_value() || leave;
  for (const auto& r : layout->Regions) {
    if (for_chrome) break;
    for_chrome = r.Hit && Contains(*r.Hit, pt->first, pt->second);
  }
  if (!for_chrome) return {false, std::nullopt};
  if (!leave && layout->BeforeInput) {
    if (Status s = layout->BeforeInput(); !s) return {false, s.error()};
  }
  auto [again, err2] = Sample();
  {
    std::lock_guard lock(mu_);
    if (err2 || committed_ != layout || pending_ || closing_ || closed_ || !SameChromeGeometry(again, fresh)) {
      return {false, ErrEmbeddedCompositionStale()};
    }
  }
  if (backend_.route(m)) return {true, std::nullopt};
  block();
  return {false, ErrEmbeddedChromeForwarding()};
}

std::pair<bool, std::optional<Error>> EmbeddedChromeLeaseCore::RouteRecoveryMouse(const EmbeddedChromeMouse& m) {
  auto [fresh, err] = Sample();
  if (err || !fresh.ControllerVisible) return {false, ErrEmbeddedCompositionStale()};
  auto pt = backend_.point(m);
  if (!pt) return {false, ErrEmbeddedCompositionStale()};
  bool leave = m.Message == kChromeMouseLeave;
  if (!leave && !backend_.captured() && !Contains(fresh.Bounds, pt->first, pt->second)) return {false, ErrEmbeddedCompositionStale()};
  std::function<void()> input;
  {
    std::lock_guard lock(mu_);
    input = recoveryInput_;
  }
  if (!input) return {false, ErrEmbeddedCompositionUnresolved()};
  input();
  ChromeMouseButton button = ClassifyChromeMouse(m);
  if (button.press) {
    if (Status s = backend_.focus(); !s) return {false, s.error()};
  }
  auto [again, err2] = Sample();
  if (err2 || !SameChromeGeometry(again, fresh)) return {false, ErrEmbeddedCompositionStale()};
  if (button.bit != 0) {
    std::lock_guard lock(mu_);
    if (button.press) {
      recoveryButtons_ |= button.bit;
    } else if (button.release) {
      if ((recoveryButtons_ & button.bit) == 0) return {true, std::nullopt};
      recoveryButtons_ &= ~button.bit;
    }
  }
  if (backend_.route(m)) return {true, std::nullopt};
  {
    std::lock_guard lock(mu_);
    recoveryButtons_ = 0;
  }
  return {false, ErrEmbeddedChromeForwarding()};
}

void EmbeddedChromeLeaseCore::BindRecoveryInput(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  recoveryInput_ = std::move(fn);
}

bool EmbeddedChromeLeaseCore::RecoveryGestureActive() {
  std::lock_guard lock(mu_);
  return recoveryButtons_ != 0;
}

void EmbeddedChromeLeaseCore::CancelRecoveryGesture() {
  std::lock_guard lock(mu_);
  recoveryButtons_ = 0;
}

Status EmbeddedChromeLeaseCore::FocusChrome() {
  auto [fresh, err] = Sample();
  if (err) return Fail(*err);
  std::shared_ptr<const EmbeddedChromeCommit> layout;
  {
    std::lock_guard lock(mu_);
    if (!UsableLocked(fresh)) return Fail(ErrEmbeddedCompositionUnresolved());
    layout = committed_;
  }
  if (layout->BeforeInput) {
    if (Status s = layout->BeforeInput(); !s) return s;
  }
  auto [again, err2] = Sample();
  {
    std::lock_guard lock(mu_);
    if (err2 || committed_ != layout || pending_ || closing_ || closed_ || !SameChromeGeometry(again, fresh)) {
      return Fail(ErrEmbeddedCompositionStale());
    }
  }
  return backend_.focus();
}

std::string LeasedMouseReason(bool routed, const std::optional<Error>& err) {
  if (!err) return routed ? "none" : "hit-miss";
  std::string reason = Is(*err, ErrEmbeddedCompositionUnresolved()) ? "map-absent"
                       : Is(*err, ErrEmbeddedCompositionStale())    ? "stale-map"
                       : Is(*err, ErrEmbeddedChromeForwarding())    ? "webview-send"
                                                                    : "native-denied";
  if (const auto* refusal = As<EmbeddedChromeInputRefusal>(*err)) {
    static const char* const kOwn[] = {"final-hold",   "map-absent",      "protection",       "superseded",          "hidden-owners",
                                       "owner-capture", "unsettled-focus", "final-comparison", "incomplete-inventory"};
    for (const char* r : kOwn) {
      if (refusal->Reason == r) reason = r;
    }
  }
  return reason;
}

void LogLeasedMouse(const LeasedMouseFacts& facts, EmbeddedChromeLeaseCore& lease, bool routed, const std::optional<Error>& err,
                    const std::function<void(const std::string&)>& sink) {
  if (facts.message != 513 && facts.message != 514) return;
  static std::atomic<uint64_t> described{0};
  if (described.fetch_add(1) + 1 > 96 || !sink) return;
  EmbeddedChromeSample geometry = lease.geometrySample();
  auto client = facts.client.value_or(std::pair{0, 0});
  auto screen = facts.screen.value_or(std::pair{0, 0});
  double scale = geometry.RasterizationScale;
  double css_x = 0, css_y = 0;
  if (scale > 0) {
    css_x = (client.first - geometry.Bounds.Left) / scale;
    css_y = (client.second - geometry.Bounds.Top) / scale;
  }
  EmbeddedChromeInputRefusal refusal;
  if (err) {
    if (const auto* r = As<EmbeddedChromeInputRefusal>(*err)) refusal = *r;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  sink(fmt::format(
      "KIV_MANAGER_MOUSE message={:x} reason={} hwnd-arrived=true hwnd={:x} point-known={} screen-known={} physical={},{} client={},{} "
      "css={},{} scale={} foreground={} capture={} map-revision={} pending={} sequence={} invalidation={} proof-revision={} "
      "webview-sent={}\n",
      facts.message, LeasedMouseReason(routed, err), facts.hwnd, flag(facts.client.has_value()), flag(facts.screen.has_value()),
      screen.first, screen.second, client.first, client.second, css_x, css_y, scale, flag(facts.foreground), flag(facts.capture),
      lease.revision(), flag(lease.pending()), refusal.Sequence, refusal.Invalidation, refusal.Revision, flag(routed)));
}

// --- the handed-out lease ---

template <class T>
std::pair<T, std::optional<Error>> UIEmbeddedChromeLease::run(std::function<std::pair<T, std::optional<Error>>()> op) {
  auto slot = std::make_shared<std::pair<T, std::optional<Error>>>();
  Status settled = settle_([slot, op = std::move(op)]() -> Status {
    *slot = op();
    return Ok();
  });
  if (!settled) return {T{}, settled.error()};
  return std::move(*slot);
}

Status UIEmbeddedChromeLease::Close() {
  return settle_([inner = inner_] { return inner->Close(); });
}

std::pair<EmbeddedChromeReceipt, std::optional<Error>> UIEmbeddedChromeLease::Commit(const EmbeddedChromeCommit& commit) {
  return run<EmbeddedChromeReceipt>([inner = inner_, commit] { return inner->Commit(commit); });
}

Status UIEmbeddedChromeLease::FocusChrome() {
  return settle_([inner = inner_] { return inner->FocusChrome(); });
}

std::pair<EmbeddedChromeReceipt, std::optional<Error>> UIEmbeddedChromeLease::Receipt(const EmbeddedChromeReceipt& given) {
  return run<EmbeddedChromeReceipt>([inner = inner_, given] { return inner->Receipt(given); });
}

std::pair<bool, std::optional<Error>> UIEmbeddedChromeLease::RouteMouse(const EmbeddedChromeMouse& m) {
  return run<bool>([inner = inner_, m] { return inner->RouteMouse(m); });
}

std::pair<bool, std::optional<Error>> UIEmbeddedChromeLease::RouteRecoveryMouse(const EmbeddedChromeMouse& m) {
  return run<bool>([inner = inner_, m] { return inner->RouteRecoveryMouse(m); });
}

std::pair<EmbeddedChromeSample, std::optional<Error>> UIEmbeddedChromeLease::Sample() {
  return run<EmbeddedChromeSample>([inner = inner_] { return inner->Sample(); });
}

Status UIEmbeddedChromeLease::BindRecoveryInput(std::function<void()> fn) {
  return settle_([inner = inner_, fn = std::move(fn)] {
    inner->BindRecoveryInput(fn);
    return Ok();
  });
}

Status UIEmbeddedChromeLease::CloseSettlement(bool force) {
  return settle_([inner = inner_, force] { return inner->CloseSettlement(force); });
}

Status UIEmbeddedChromeLease::PendingSettlement() {
  return settle_([inner = inner_] { return inner->PendingSettlement(); });
}

}  // namespace kiv::shell::application
