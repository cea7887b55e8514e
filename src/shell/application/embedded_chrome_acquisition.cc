#include "shell/application/embedded_chrome_acquisition.h"

#include <thread>

#include "base/context/context.h"

namespace kiv::shell::application {

namespace {

ObservedChromeEpochs Epochs(const EmbeddedChromeSample& s) { return {s.Ready, s.Retired, s.OwnerEpoch, s.DocumentEpoch}; }

// The window, web view host and handle an acquisition started with.
struct ChromeIdentity {
  webview::Chromium* host = nullptr;
  uintptr_t handle = 0;
};

bool IdentityCurrent(EmbeddedChromeOwner& o, const ChromeIdentity& id) {
  return id.handle != 0 && o.host() == id.host && o.handle() == id.handle;
}

bool TargetMatches(EmbeddedChromeOwner& o, const std::shared_ptr<webview::EmbeddedChromeTarget>& target) {
  webview::Chromium* host = o.host();
  return target != nullptr && host != nullptr && target->Matches(*host);
}

// One stage check; the caller holds the window's resource lock.
std::optional<EmbeddedChromeAcquisitionError> CheckLocked(EmbeddedChromeOwner& o, const std::string& stage, bool identity, bool target,
                                                          bool require_absent, const EmbeddedChromeSample* seen,
                                                          const EmbeddedChromeSample* original, const std::optional<Error>& native) {
  EmbeddedChromeOwnerState st = o.state_locked();
  if (!require_absent) st.duplicate = false;
  st.owner_replaced = !identity;
  st.target_mismatch = !target;
  if (seen != nullptr) st.observed = Epochs(*seen);
  if (original != nullptr) st.original = Epochs(*original);
  return CheckEmbeddedChrome(stage, st, native);
}

std::optional<EmbeddedChromeAcquisitionError> Check(EmbeddedChromeOwner& o, const std::string& stage, bool identity, bool target,
                                                    bool require_absent, const EmbeddedChromeSample* seen, const EmbeddedChromeSample* original,
                                                    const std::optional<Error>& native) {
  auto lock = o.lock();
  return CheckLocked(o, stage, identity, target, require_absent, seen, original, native);
}

// The "lifetime" check: the backend's sample.
std::pair<EmbeddedChromeSample, std::optional<Error>> Lifetime(EmbeddedChromeOwner& o, const ChromeIdentity& id,
                                                                const std::shared_ptr<webview::EmbeddedChromeTarget>& target,
                                                                const EmbeddedChromeSample& original) {
  bool identity = IdentityCurrent(o, id);
  bool matches = identity && TargetMatches(o, target);
  if (auto refusal = Check(o, "lifetime", identity, matches, false, nullptr, &original, std::nullopt)) return {{}, refusal->ToError()};
  auto [fresh, err] = o.sample();
  if (auto refusal = Check(o, "lifetime", identity, matches, false, &fresh, &original, err)) return {fresh, refusal->ToError()};
  return {fresh, std::nullopt};
}

EmbeddedChromeBackend BuildBackend(const std::shared_ptr<EmbeddedChromeOwner>& owner, const ChromeIdentity& id,
                                   std::shared_ptr<webview::EmbeddedChromeTarget> target, const EmbeddedChromeSample& original) {
  EmbeddedChromeBackend b;
  b.sample = [owner, id, target, original] { return Lifetime(*owner, id, target, original); };
  b.submit = [target]() -> Result<std::shared_ptr<EmbeddedChromeCompletion>> {
    auto fence = target->Commit();
    if (!fence) return Fail(fence.error());
    auto completion = std::make_shared<EmbeddedChromeCompletion>();
    // The fence reports once; its waiter hands the result on and ends.
    std::thread([queue = *fence, completion] {
      auto result = queue->Receive(Context::Background());
      completion->Complete(result ? *result : Status(Fail(result.error())));
    }).detach();
    return completion;
  };
  b.route = [owner](const EmbeddedChromeMouse& m) { return owner->router->routeCompositionMouseInput(m.Message, m.WParam, m.LParam); };
  b.point = [owner](const EmbeddedChromeMouse& m) { return owner->router->compositionMouseClientPoint(m.Message, m.LParam); };
  b.captured = [owner] { return owner->has_capture(); };
  b.cancelCapture = [owner] {
    if (owner->has_capture()) owner->release_capture();
  };
  b.focus = [owner]() -> Status {
    if (!owner->is_foreground()) return Fail(ErrEmbeddedCompositionStale());
    return owner->focus_webview();
  };
  b.release = [owner, target]() -> Status {
    if (owner->has_capture()) owner->release_capture();
    return target->Close();
  };
  b.retire = [owner](EmbeddedChromeLeaseCore* lease) { owner->detach(lease); };
  b.dispatch = [owner](std::function<void()> fn) { owner->dispatch(std::move(fn)); };
  return b;
}

}  // namespace

std::pair<EmbeddedChromeSample, std::optional<Error>> SampleChromeHost(webview::Chromium& host, uint64_t ownerEpoch, uint32_t dpi) {
  webview::EmbeddedChromeObservation seen;
  Status st = host.SampleEmbeddedChrome(seen);
  EmbeddedChromeSample s;
  s.ControllerVisible = seen.ControllerVisible;
  s.Ready = seen.Ready;
  s.Retired = seen.Retired;
  s.OwnerEpoch = ownerEpoch;
  s.DocumentEpoch = seen.DocumentEpoch;
  s.Bounds = seen.Bounds;
  s.ClientBounds = seen.Bounds;
  s.DPI = dpi;
  s.RasterizationScale = seen.Scale;
  s.DetectMonitorScale = seen.Detect;
  s.BoundsMode = seen.Mode;
  s.Zoom = seen.Zoom;
  s.Runtime = seen.Runtime;
  if (!st) return {s, st.error()};
  return {s, std::nullopt};
}

Result<std::shared_ptr<UIEmbeddedChromeLease>> AcquireEmbeddedChromeSteps(EmbeddedChromeOwner& owner) {
  // Not owned: the caller keeps the owner past the lease.
  return AcquireEmbeddedChromeSteps(std::shared_ptr<EmbeddedChromeOwner>(std::shared_ptr<void>(), &owner));
}

Result<std::shared_ptr<UIEmbeddedChromeLease>> AcquireEmbeddedChromeSteps(std::shared_ptr<EmbeddedChromeOwner> held) {
  EmbeddedChromeOwner& o = *held;
  if (auto refusal = Check(o, "acquire-owner", true, true, true, nullptr, nullptr, std::nullopt)) return Fail(refusal->ToError());
  ChromeIdentity id{o.host(), o.handle()};
  if (id.host == nullptr || !id.host->CompositionControllerReady()) {
    Error native = webview::EmbeddedChromeError{"composition-unavailable", "controller", std::nullopt}.ToError();
    auto refusal = Check(o, "acquire-sample", true, true, false, nullptr, nullptr, native);
    return Fail(refusal ? refusal->ToError() : ErrEmbeddedCompositionUnsupported());
  }
  std::pair<EmbeddedChromeSample, std::optional<Error>> sampled = o.sample();
  const EmbeddedChromeSample& first = sampled.first;
  const std::optional<Error>& sample_err = sampled.second;
  if (auto refusal = Check(o, "acquire-sample", true, true, false, &first, nullptr, sample_err)) return Fail(refusal->ToError());

  auto retained = id.host->RetainEmbeddedChrome();
  std::optional<Error> retain_err;
  if (!retained) retain_err = retained.error();
  if (auto refusal = Check(o, "acquire-retain", true, true, false, &first, nullptr, retain_err)) return Fail(refusal->ToError());
  std::shared_ptr<webview::EmbeddedChromeTarget> target = *retained;
  if (o.retained) o.retained(target);

  auto made = EmbeddedChromeLeaseCore::New(BuildBackend(held, id, target, first), first, *o.clock);
  if (!made) {
    (void)target->Close();
    return Fail(ErrEmbeddedCompositionUnsupported());
  }
  std::shared_ptr<EmbeddedChromeLeaseCore> lease = *made;

  auto install = [&]() -> std::optional<EmbeddedChromeAcquisitionError> {
    bool identity = IdentityCurrent(o, id);
    bool matches = TargetMatches(o, target);
    if (auto refusal = Check(o, "acquire-install", identity, matches, true, nullptr, &first, std::nullopt)) return refusal;
    // Both are current here: the check above refuses otherwise.
    auto [again, again_err] = o.sample();
    auto lock = o.lock();
    auto refusal = CheckLocked(o, "acquire-install", identity, matches, true, &again, &first, again_err);
    if (!refusal) o.install_locked(lease);
    return refusal;
  };
  if (auto refusal = install()) {
    (void)lease->Close();
    return Fail(refusal->ToError());
  }
  return std::make_shared<UIEmbeddedChromeLease>(lease, o.settle);
}

}  // namespace kiv::shell::application
