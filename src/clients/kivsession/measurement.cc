#include "clients/kivsession/measurement.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "clients/kivsession/chrome_lease.h"
#include "clients/kivsession/diagnostics.h"

namespace kiv::clients::kivsession {

namespace {

constexpr auto kAttemptGap = std::chrono::milliseconds(40);
constexpr auto kTurnWindow = std::chrono::milliseconds(300);
constexpr int kAttemptsPerTurn = 3;
constexpr uint64_t kMeasurementLines = 128;
constexpr uint64_t kRecoveryLines = 128;
constexpr uint64_t kRecoveryLinesPerSource = 64;

std::atomic<uint64_t> measurement_lines{0};

struct RecoveryState {
  std::mutex mu;
  uint64_t total = 0;
  std::unordered_map<std::string, uint64_t> per_source;
  std::unordered_map<std::string, std::string> last;
};

RecoveryState& Recovery() {
  static auto* state = new RecoveryState();  // never destroyed: lines may be written while the process exits
  return *state;
}

const MonoTime kComponentStart = SystemClock().Monotonic();

template <size_t N>
bool OneOf(const std::string& value, const std::array<const char*, N>& allowed) {
  if (value.empty()) return false;
  for (const char* a : allowed) {
    if (value == a) return true;
  }
  return false;
}

constexpr std::array<const char*, 8> kStages = {"message-observed", "original-lookup", "recovery-queued", "recovery-entered",
                                                "recovery-refused", "observer-start",  "foreground-change", "observer-stop"};
constexpr std::array<const char*, 10> kReasons = {"none", "not-enrolled", "replaced", "dispatch", "measurement",
                                                  "ready", "retired",     "close",    "expired",  "deadline"};
constexpr std::array<const char*, 2> kSources = {"message", "observer"};

const char* Bool(bool b) { return b ? "true" : "false"; }

struct FullscreenWindow {
  std::function<void()> toggle;
  struct {
    bool held = false;
  } key;
};

struct FullscreenRegistry {
  std::mutex mu;
  std::unordered_map<uintptr_t, FullscreenWindow> windows;
};

FullscreenRegistry& Fullscreen() {
  static auto* registry = new FullscreenRegistry();
  return *registry;
}

}  // namespace

// ---- usable measurement queue ----

usableMeasurementQueue::usableMeasurementQueue(Clock& clock) : clock_(clock), workers_(Context::Background(clock)) {}

usableMeasurementQueue::~usableMeasurementQueue() { workers_.Close(); }

usableMeasurementQueue& UsableMeasurements() {
  static auto* queue = new usableMeasurementQueue();  // never destroyed: a measurement may still run while the process exits
  return *queue;
}

std::shared_ptr<sync::Signal> usableMeasurementQueue::submit(const ChromeLease* lease, MeasurementFunction measure) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(lease); it != pending_.end()) {
    ++it->second->turn;
    it->second->measure = std::move(measure);
    return it->second->done;
  }
  auto entry = std::make_shared<usableMeasurementEntry>();
  entry->measure = std::move(measure);
  pending_[lease] = entry;
  if (!workers_.Go([this, lease, entry](const Context& ctx) { run(ctx, lease, entry); })) {
    pending_.erase(lease);
    entry->done->Fire();  // closing: nothing will measure
  }
  return entry->done;
}

size_t usableMeasurementQueue::Running() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void usableMeasurementQueue::run(const Context& ctx, const ChromeLease* lease, std::shared_ptr<usableMeasurementEntry> entry) {
  auto finish = [&] {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(lease); it != pending_.end() && it->second == entry) pending_.erase(it);
    entry->done->Fire();
  };
  MonoTime deadline = clock_.Monotonic() + kTurnWindow;
  if (!ctx.Sleep(kAttemptGap)) return finish();
  int attempt = 0;
  for (;;) {
    uint64_t t1 = 0;
    MeasurementFunction measure;
    {
      std::lock_guard lock(mu_);
      t1 = entry->turn;
      measure = entry->measure;
    }
    Status e = measure ? measure() : Status(Ok());
    ++attempt;
    const bool exhausted = attempt >= kAttemptsPerTurn || clock_.Monotonic() >= deadline;
    const bool failed = !e;
    const bool inactive = failed && Is(e.error(), ErrOwnerMeasurementInactive());
    const bool refused = failed && Is(e.error(), ErrOwnerMeasurementRefused());
    bool superseded = false;
    {
      std::lock_guard lock(mu_);
      const uint64_t t2 = entry->turn;
      superseded = t2 != t1;
      if (!superseded && (!failed || inactive || refused || exhausted)) {
        if (auto it = pending_.find(lease); it != pending_.end() && it->second == entry) pending_.erase(it);
        entry->done->Fire();
      } else if (superseded) {
        deadline = clock_.Monotonic() + kTurnWindow;
        attempt = 0;
      }
    }
    if (entry->done->Fired()) {
      measurementDiagnostic(attempt, false, failed, exhausted, inactive ? "inactive" : failed ? "refused" : "completed");
      return;
    }
    measurementDiagnostic(attempt, superseded, failed, exhausted, "pending");
    if (!ctx.Sleep(kAttemptGap)) return finish();
  }
}

void measurementDiagnostic(int attempt, bool superseded, bool failed, bool exhausted, const std::string& outcome) {
  if (measurement_lines.fetch_add(1) >= kMeasurementLines) return;
  EmitWithSource(fmt::format("KIV_MANAGER_MEASUREMENT attempt={} superseded={} failed={} exhausted={} successor={} outcome={}", attempt,
                             Bool(superseded), Bool(failed), Bool(exhausted), Bool(superseded), outcome));
}

std::shared_ptr<sync::Signal> ChromeLease::QueueOwnerUsable(std::function<Status(std::function<Status()>)> f) {
  return UsableMeasurements().submit(this, [this, f = std::move(f)]() -> Status {
    if (!f) return Fail(ErrOwnerMeasurementInactive());
    return f([this] { return OwnerUsable(); });
  });
}

// ---- manager-recovery line ----

void ManagerRecoveryDiagnostic(const ManagerRecoveryRecord& r) {
  if (!OneOf(r.Stage, kStages) || !OneOf(r.Reason, kReasons) || !OneOf(r.Source, kSources)) return;
  switch (r.Message) {
    case 0:
    case 3:
    case 5:
    case 6:
    case 24:
    case 736: break;
    default: return;
  }
  std::string key = fmt::format("{}/{}/{:x}", r.Source, r.Stage, r.Message);
  std::string value = fmt::format("{}/{}/{}/{}/{}/{}/{}", r.Reason, Bool(r.OriginalCurrent), Bool(r.Enrolled), Bool(r.Sampled), Bool(r.Visible),
                                  Bool(r.Focused), Bool(r.Blocked));
  {
    auto& state = Recovery();
    std::lock_guard lock(state.mu);
    if (state.total >= kRecoveryLines || state.per_source[r.Source] >= kRecoveryLinesPerSource) return;
    if (r.Source != "message") {
      if (auto it = state.last.find(key); it != state.last.end() && it->second == value) return;
    }
    state.last[key] = value;
    ++state.total;
    ++state.per_source[r.Source];
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Monotonic() - kComponentStart).count();
  EmitWithSource(fmt::format(
      "KIV_MANAGER_RECOVERY pid={} elapsed-ms={} source={} stage={} reason={} message={:x} original-current={} enrolled={} sampled={} visible={} "
      "focused={} blocked={}",
      getpid(), elapsed, r.Source, r.Stage, r.Reason, r.Message, Bool(r.OriginalCurrent), Bool(r.Enrolled), Bool(r.Sampled), Bool(r.Visible),
      Bool(r.Focused), Bool(r.Blocked)));
}

void ResetMeasurementDiagnosticsForTesting() {
  measurement_lines = 0;
  auto& state = Recovery();
  std::lock_guard lock(state.mu);
  state.total = 0;
  state.per_source.clear();
  state.last.clear();
}

// ---- local full screen ----

std::function<void()> RegisterLocalFullscreen(uintptr_t window, std::function<void()> toggle) {
  {
    auto& registry = Fullscreen();
    std::lock_guard lock(registry.mu);
    registry.windows[window] = FullscreenWindow{std::move(toggle), {}};
  }
  // This platform has no full-screen key watch: starting and stopping it do nothing.
  return [window] {
    auto& registry = Fullscreen();
    std::lock_guard lock(registry.mu);
    registry.windows.erase(window);
  };
}

std::function<void()> LocalFullscreenToggleForTesting(uintptr_t window) {
  auto& registry = Fullscreen();
  std::lock_guard lock(registry.mu);
  auto it = registry.windows.find(window);
  return it == registry.windows.end() ? nullptr : it->second.toggle;
}

}  // namespace kiv::clients::kivsession
