#include "shell/application/native_currentness.h"

#include <atomic>
#include <limits>

#include "base/context/context.h"

namespace kiv::shell::application {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// previous + 1 from 1; 0 once the counter holds its maximum.
uint64_t Next(std::atomic<uint64_t>& counter) {
  uint64_t current = counter.load();
  for (;;) {
    if (current == kMax) return 0;
    if (counter.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

std::atomic<uint64_t> g_activity_generations{0};
std::atomic<uint64_t> g_window_generations{0};

// Ends a change however the step leaves.
struct Ended {
  std::unique_ptr<nativepublication::Change> change;
  ~Ended() {
    if (change) change->End();
  }
};

Ended BeginOn(const std::shared_ptr<nativeCurrentnessFrontier>& frontier) { return Ended{frontier ? frontier->Begin() : nullptr}; }

}  // namespace

uint64_t NextActivityGeneration() { return Next(g_activity_generations); }
uint64_t NextWindowGeneration() { return Next(g_window_generations); }

std::shared_ptr<nativeCurrentnessFrontier> nativeCurrentnessFrontier::New(const void* owner) {
  return std::shared_ptr<nativeCurrentnessFrontier>(new nativeCurrentnessFrontier(owner));
}

bool nativeCurrentnessFrontier::CaptureNativeInputLifetime(NativeInputLifetimeStamp* stamp) {
  *stamp = NativeInputLifetimeStamp{};
  if (!input_mu_.TryLockShared()) return false;
  bool ok = !input_closed_ && input_revision_ != 0 && input_revision_ != kMax;
  if (ok) *stamp = NativeInputLifetimeStamp{shared_from_this(), owner_, input_revision_};
  input_mu_.UnlockShared();
  return ok;
}

std::unique_ptr<NativeInputLifetimeHold> nativeCurrentnessFrontier::TryHold(const NativeInputLifetimeStamp& stamp) {
  if (stamp.frontier.get() != this || stamp.owner != owner_ || stamp.owner == nullptr) return nullptr;
  if (!input_mu_.TryLockShared()) return nullptr;
  if (input_closed_ || stamp.revision == 0 || stamp.revision != input_revision_ || input_revision_ == kMax) {
    input_mu_.UnlockShared();
    return nullptr;
  }
  return std::unique_ptr<NativeInputLifetimeHold>(new NativeInputLifetimeHold(shared_from_this()));
}

void NativeInputLifetimeHold::Release() {
  std::call_once(once_, [this] {
    if (frontier_) frontier_->input_mu_.UnlockShared();
  });
}

// The lock waits without a deadline: a retirement waits for every input hold, however long.
void nativeCurrentnessFrontier::LockInput() { (void)input_mu_.Lock(Context::Background()); }

InputLifetimeChange nativeCurrentnessFrontier::beginInputLifetimeChange() {
  LockInput();
  if (input_revision_ != kMax) ++input_revision_;
  return InputLifetimeChange(shared_from_this());
}

void InputLifetimeChange::Release() {
  if (auto f = std::move(frontier_)) f->input_mu_.Unlock();
}

void nativeCurrentnessFrontier::close() {
  LockInput();
  input_closed_ = true;
  core_->Close();
  input_mu_.Unlock();
}

uint64_t nativeCurrentnessFrontier::inputRevision() {
  (void)input_mu_.LockShared(Context::Background());
  uint64_t revision = input_revision_;
  input_mu_.UnlockShared();
  return revision;
}

void nativeCurrentnessFrontier::SetInputRevisionForTest(uint64_t revision) {
  LockInput();
  input_revision_ = revision;
  input_mu_.Unlock();
}

void nativeActivityState::init(const std::shared_ptr<nativeCurrentnessFrontier>& frontier) {
  Ended change = BeginOn(frontier);
  std::lock_guard lock(mu_);
  source_generation_ = NextActivityGeneration();
}

NativeActivity nativeActivityState::snapshot() const {
  std::lock_guard lock(mu_);
  return NativeActivity{.sourceGeneration = source_generation_};
}

uint64_t nativeActivityState::sourceGeneration() const {
  std::lock_guard lock(mu_);
  return source_generation_;
}

void nativeWindowInvalidationState::init(std::shared_ptr<nativeCurrentnessFrontier> frontier) {
  frontier_ = std::move(frontier);
  Ended change = BeginOn(frontier_);
  std::lock_guard lock(mu_);
  source_generation_ = NextWindowGeneration();
}

void nativeWindowInvalidationState::retire() {
  InputLifetimeChange input;
  if (frontier_) input = frontier_->beginInputLifetimeChange();
  std::lock_guard lock(mu_);
  Ended change = BeginOn(frontier_);
  if (!retired_) {
    retired_ = true;
    if (revision_ != kMax) ++revision_;
  }
}

void nativeWindowInvalidationState::invalidateOrigin() {
  std::lock_guard lock(mu_);
  Ended change = BeginOn(frontier_);
  if (invalid_) return;
  invalid_ = true;
  if (!retired_ && revision_ != kMax) ++revision_;
}

NativeWindowInvalidation nativeWindowInvalidationState::snapshot() const {
  std::lock_guard lock(mu_);
  return NativeWindowInvalidation{.sourceGeneration = source_generation_, .revision = revision_, .retired = retired_};
}

uint64_t nativeWindowInvalidationState::sourceGeneration() const {
  std::lock_guard lock(mu_);
  return source_generation_;
}

}  // namespace kiv::shell::application
