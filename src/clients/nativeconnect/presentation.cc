#include "clients/nativeconnect/presentation.h"

#include <limits>
#include <mutex>

#include "clients/nativeconnect/origins.h"

namespace kiv::clients::nativeconnect {

KIV_DEFINE_SENTINEL(ErrNativePresentationSourceUnavailable, "native presentation source unavailable")
KIV_DEFINE_SENTINEL(ErrPresentationCurrentnessCoverageUnavailable,
                    "original presentation currentness coverage unavailable")
KIV_DEFINE_SENTINEL(ErrPresentationCurrentnessChanged, "original presentation currentness changed")

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::mutex& BindingIDMutex() {
  static std::mutex mu;
  return mu;
}
std::uint64_t& BindingIDCounter() {
  static std::uint64_t counter = 0;
  return counter;
}
// The next binding id, or 0 once the counter is exhausted.
std::uint64_t NextBindingID() {
  std::lock_guard lock(BindingIDMutex());
  if (BindingIDCounter() == kMax) return 0;
  return ++BindingIDCounter();
}

NativeActivityObservation Checked(NativeActivityObservation a) {
  if (a.Generation == 0 || a.Revision == 0 || a.Revision == kMax || a.LastRestrictiveRevision > a.Revision) {
    a.Known = false;
  }
  return a;
}

// A section of a currentness mutex: Lock (a change) or ReadLock, undone on every path.
class Section {
 public:
  Section(CurrentnessMutex& mu, bool change) : mu_(mu) { change ? mu_.Lock() : mu_.ReadLock(); }
  ~Section() { mu_.Unlock(); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  CurrentnessMutex& mu_;
};

}  // namespace

void SetBindingIDCounterForTesting(std::uint64_t value) {
  std::lock_guard lock(BindingIDMutex());
  BindingIDCounter() = value;
}

bool PresentationVector::Eligible() const {
  return BindingID != 0 && !Closed && WindowSampleKnown && ProtectionKnown && RestrictiveDutyKnown &&
         CallbackCoverageKnown && LifecycleGeneration != 0 && LifecycleGeneration == Lifecycle.LiveGeneration &&
         !Lifecycle.Dead && Activity.Known && Activity.Supported && Activity.Active && !Activity.Terminal &&
         Window.Known && Window.Supported && !Window.Retired && Visible && Focused;
}

PresentationSources::PresentationSources(std::shared_ptr<LifecycleCoordinator> lifecycle,
                                         std::shared_ptr<LifecycleDriver> driver,
                                         std::vector<std::function<void()>> cancels,
                                         std::vector<std::function<DispatchReceipt()>> receipts)
    : driver_(std::move(driver)),
      lifecycle_(std::move(lifecycle)),
      cancels_(std::move(cancels)),
      receipts_(std::move(receipts)) {}

Status PresentationSources::InstallApp(PresentationApp* app) {
  Section locked(mu_, true);
  if (app == nullptr || !app->HasManagers() || closed_.load() || app_.load() != nullptr) {
    return Fail(ErrNativePresentationSourceUnavailable());
  }
  app_.store(app);
  return Ok();
}

bool PresentationSources::AppInstalled() const { return app_.load() != nullptr; }

bool PresentationSources::NativeActivityAvailable() const {
  PresentationApp* app = app_.load();
  return app != nullptr && app->NativeActivitySnapshot().has_value();
}

NativeActivityObservation PresentationSources::activityObservation() const {
  PresentationApp* app = app_.load();
  if (app == nullptr) return {};
  auto snapshot = app->NativeActivitySnapshot();
  if (!snapshot) return {};
  return Checked(*snapshot);
}

std::array<ObservationDispatchSnapshot, 4> PresentationSources::dispatchSnapshot() {
  std::vector<std::function<DispatchReceipt()>> receipts;
  {
    Section read(mu_, false);
    receipts = receipts_;
  }
  std::array<ObservationDispatchSnapshot, 4> out{};
  for (std::size_t i = 0; i < receipts.size() && i < out.size(); ++i) {
    if (!receipts[i]) continue;
    const DispatchReceipt r = receipts[i]();
    out[i] = {r.RegistrationID, r.Acquired, r.Completed, r.Outstanding, r.Closed,
              r.RegistrationID != 0 && r.Completed <= r.Acquired && r.Outstanding == r.Acquired - r.Completed};
  }
  return out;
}

std::shared_ptr<NativeActivitySource> PresentationSources::ActivitySource() {
  auto source = std::make_shared<NativeActivitySource>();
  std::weak_ptr<PresentationSources> weak = weak_from_this();
  source->closed = [weak] {
    auto s = weak.lock();
    return !s || s->Closed();
  };
  source->observe = [weak] {
    auto s = weak.lock();
    return s ? s->activityObservation() : NativeActivityObservation{};
  };
  return source;
}

Result<std::shared_ptr<PresentationBinding>> PresentationSources::BindWindow(PresentationWindow* window,
                                                                             std::uint64_t lifecycle_generation,
                                                                             const NativeDocumentIdentity& identity) {
  const auto refuse = [] { return Fail(ErrNativePresentationSourceUnavailable()); };
  if (closed_.load()) return refuse();
  if (activityObservation().Terminal) return refuse();
  PresentationApp* app = app_.load();
  if (app == nullptr || window == nullptr || !window->IsWebviewWindow() || identity.WindowID == 0 ||
      identity.ProcessGeneration == 0 || identity.ContextGeneration == 0 || identity.SubscriptionGeneration == 0 ||
      identity.Name.empty() || identity.ContextID.empty() || !ProductOriginForDocumentURL(identity.DocumentURL)) {
    return refuse();
  }
  if (window->ID() != identity.WindowID || window->Name() != identity.Name) return refuse();
  void* native = window->NativeHandle();
  if (native == nullptr) return refuse();
  if (app->GetByID(window->ID()) != window) return refuse();

  std::shared_ptr<LifecycleCoordinator> coordinator = lifecycle_;
  std::uint64_t generation = lifecycle_generation;
  if (coordinator) {
    if (!coordinator->Live(generation)) return refuse();
  } else {
    if (generation != 0) return refuse();
    {
      Section locked(mu_, true);
      if (closed_.load()) return refuse();
      auto it = windows_.find(window);
      if (it == windows_.end()) {
        if (windows_.size() >= kMaxPresentationWindows) return refuse();
        it = windows_.emplace(window, NewLifecycleCoordinator()).first;
      }
      coordinator = it->second;
    }
    const BeginResult begun = coordinator->Begin();
    if (!begun.ok) return refuse();
    generation = begun.generation;
  }
  if (driver_ && !driver_->Live(generation)) {
    if (!lifecycle_) coordinator->Retire(generation);
    return refuse();
  }
  const std::uint64_t id = NextBindingID();
  if (id == 0) {
    if (!lifecycle_) coordinator->Retire(generation);
    return refuse();
  }
  std::shared_ptr<PresentationBinding> binding(new PresentationBinding());
  binding->currentness_ = currentstate::NewFrontier();
  binding->sources_ = shared_from_this();
  binding->window_ = window;
  binding->nativeWindow = native;
  binding->identity = identity;
  binding->lifecycle_ = coordinator;
  binding->lifecycleGeneration = generation;
  binding->id = id;
  std::weak_ptr<PresentationBinding> weak = binding;
  auto sample = [weak] {
    if (auto b = weak.lock()) b->SampleRemotePane();
  };
  auto hide = [weak] {
    if (auto b = weak.lock()) b->paneVisible.store(false);
  };
  for (auto [type, handler] : {std::pair{PresentationWindowEvent::kFocus, std::function<void()>(sample)},
                               std::pair{PresentationWindowEvent::kShow, std::function<void()>(sample)},
                               std::pair{PresentationWindowEvent::kLostFocus, std::function<void()>(hide)},
                               std::pair{PresentationWindowEvent::kHide, std::function<void()>(hide)},
                               std::pair{PresentationWindowEvent::kClosing, std::function<void()>(hide)}}) {
    binding->paneCancels.push_back(window->OnWindowEventWithDispatchReceipt(type, handler));
  }
  const PresentationVector v = binding->Vector();
  binding->sourceGeneration = v.Activity.Generation;
  binding->windowGeneration = v.Window.Generation;
  if (closed_.load()) {
    binding->Close();
    return refuse();
  }
  return binding;
}

void PresentationSources::Close() {
  currentstate::Change change = currentstate::BeginChange(mu_.Frontier());
  if (closed_.exchange(true)) {
    change.End();
    return;
  }
  change.End();
  std::vector<std::function<void()>> cancels;
  {
    Section read(mu_, false);
    cancels = cancels_;
  }
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

// ---- bindings

PresentationVector PresentationBinding::Vector() {
  PresentationVector v;
  v.BindingRevision = 1;
  v.Lifecycle = lifecycle_->Snapshot();
  v.BindingID = id;
  v.Identity = identity;
  v.NativeWindow = nativeWindow;
  v.LifecycleGeneration = lifecycleGeneration;
  v.Closed = closed.load() || sources_->Closed();
  if (v.Closed) v.BindingRevision = 2;
  v.Dispatch = sources_->dispatchSnapshot();
  LifecycleDriver* driver = sources_->Driver();
  if (driver != nullptr) {
    v.LifecycleDuty = driver->NativeDutySnapshot();
    const LifecycleNativeDutySnapshot& d = v.LifecycleDuty;
    v.RestrictiveDutyKnown = d.Known && !d.Retiring && !d.Failed && !d.Closed &&
                             d.PendingRestrictiveRevision <= d.CoveredRestrictiveRevision;
  }
  if (PresentationApp* app = sources_->app_.load()) {
    if (auto activity = app->NativeActivitySnapshot()) v.Activity = Checked(*activity);
  }
  if (driver != nullptr) {
    v.RestrictiveDutyKnown = v.RestrictiveDutyKnown && v.Activity.Known && v.Activity.Supported &&
                             v.Activity.Generation == v.LifecycleDuty.SourceGeneration &&
                             v.Activity.LastRestrictiveRevision <= v.LifecycleDuty.CoveredRestrictiveRevision;
  }
  if (auto w = window_->NativeWindowInvalidationSnapshot()) {
    v.Window = *w;
    if (w->Generation == 0 || w->Revision == 0 || w->Revision == kMax || w->Retired) v.Window.Known = false;
  }
  return v;
}

bool PresentationBinding::Matches(const PresentationVector& vector) {
  return !vector.Closed && vector.BindingID != 0 && vector == Vector();
}

bool PresentationBinding::LifetimeCurrent() {
  if (closed.load() || sources_->Closed()) return false;
  if (!lifecycle_->Live(lifecycleGeneration)) return false;
  if (LifecycleDriver* driver = sources_->Driver(); driver != nullptr && !driver->Live(lifecycleGeneration)) {
    return false;
  }
  // Only the activity's and the window's samples decide; the rest of the vector is not built.
  NativeActivityObservation activity;
  if (PresentationApp* app = sources_->app_.load()) {
    if (auto a = app->NativeActivitySnapshot()) activity = *a;
  }
  NativeWindowObservation window;
  if (auto w = window_->NativeWindowInvalidationSnapshot()) window = *w;
  if (window.Retired || activity.Terminal) return false;
  if (sourceGeneration != 0 && sourceGeneration != activity.Generation) return false;
  if (windowGeneration != 0 && windowGeneration != window.Generation) return false;
  return true;
}

bool PresentationBinding::MatchesWindow(PresentationWindow* window) {
  return window != nullptr && window->IsWebviewWindow() && window == window_ && LifetimeCurrent();
}

bool PresentationBinding::RemotePaneVisible() { return LifetimeCurrent() && paneVisible.load(); }

bool PresentationBinding::SampleRemotePane() {
  if (!LifetimeCurrent() || window_ == nullptr) return false;
  const bool visible = window_->IsVisible() && window_->IsFocused() && LifetimeCurrent();
  paneVisible.store(visible);
  return LifetimeCurrent() && paneVisible.load();
}

void PresentationBinding::Close() {
  currentstate::Change change = currentstate::BeginChange(currentness_);
  if (!closed.exchange(true)) {
    paneVisible.store(false);
    for (const auto& cancel : paneCancels) {
      if (cancel) cancel();
    }
    if (!sources_->lifecycle_) lifecycle_->Retire(lifecycleGeneration);
  }
  change.End();
}

std::vector<std::shared_ptr<currentstate::Frontier>> PresentationBinding::CoveredFrontiers() const {
  std::vector<std::shared_ptr<currentstate::Frontier>> out{currentness_, lifecycle_->Frontier()};
  if (LifecycleDriver* driver = sources_->Driver()) out.push_back(driver->Frontier());
  return out;
}

Result<PresentationCurrentness> PresentationBinding::CaptureCurrentness() {
  if (!currentness_ || !lifecycle_ || window_ == nullptr || !sources_->Frontier() || !lifecycle_->Frontier() ||
      closed.load() || sources_->Closed()) {
    return Fail(ErrPresentationCurrentnessCoverageUnavailable());
  }
  if (LifecycleDriver* driver = sources_->Driver()) driver->ReconcileNativeActivity();
  PresentationCurrentness out;
  auto first = sources_->Frontier()->Capture();
  if (!first) return Fail(ErrPresentationCurrentnessChanged());
  out.coreStamps.push_back(*first);
  for (const auto& frontier : CoveredFrontiers()) {
    if (!frontier) return Fail(ErrPresentationCurrentnessCoverageUnavailable());
    auto stamp = frontier->Capture();
    if (!stamp) return Fail(ErrPresentationCurrentnessChanged());
    out.coreStamps.push_back(*stamp);
  }
  PresentationApp* app = sources_->app_.load();
  if (app == nullptr || !app->CaptureNativeCurrentness()) return Fail(ErrPresentationCurrentnessCoverageUnavailable());
  out.binding = this;
  out.vector = Vector();
  return out;
}

std::optional<BindingLifetimeCapture> PresentationBinding::CaptureInputLifetime(std::string_view context_id,
                                                                                std::uint64_t context_generation,
                                                                                void* native_window) {
  if (!lifecycle_ || context_id != identity.ContextID || context_generation != identity.ContextGeneration ||
      native_window != nativeWindow) {
    return std::nullopt;
  }
  BindingLifetimeCapture out;
  auto first = sources_->Frontier()->Capture();
  if (!first) return std::nullopt;
  out.stamps.push_back(*first);
  for (const auto& frontier : CoveredFrontiers()) {
    auto stamp = frontier ? frontier->Capture() : std::nullopt;
    if (!stamp) return std::nullopt;
    out.stamps.push_back(*stamp);
  }
  PresentationApp* app = sources_->app_.load();
  if (app == nullptr) return std::nullopt;
  auto framework = app->CaptureNativeInputLifetime();
  if (!framework) return std::nullopt;
  out.framework = *framework;
  if (!LifetimeCurrent()) return std::nullopt;
  return out;
}

bool PresentationBinding::ExecuteInputLifetime(std::string_view context_id, std::uint64_t context_generation,
                                               void* native_window, const std::function<bool()>& fn) {
  if (!fn) return false;
  auto capture = CaptureInputLifetime(context_id, context_generation, native_window);
  if (!capture) return false;
  std::optional<currentstate::Hold> core = currentstate::TryHold(capture->stamps);
  if (!core) return false;
  PresentationApp* app = sources_->app_.load();
  std::unique_ptr<NativeInputLifetimeHold> input = app ? app->TryHold(capture->framework) : nullptr;
  if (!input) {
    core->Release();
    return false;
  }
  struct Releases {
    NativeInputLifetimeHold* input;
    currentstate::Hold* core;
    ~Releases() {
      input->Release();
      core->Release();
    }
  } releases{input.get(), &*core};
  return fn();
}

}  // namespace kiv::clients::nativeconnect
