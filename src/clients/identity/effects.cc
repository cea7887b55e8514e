#include "clients/identity/effects.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "clients/taskdiagnostics/taskdiagnostics.h"

namespace kiv::clients::identity {

namespace {

// The key under which an effect's context carries its number (the value is a uint64_t).
const void* EffectKey(const trackedEffects* tracker) { return tracker; }

}  // namespace

EffectBegun trackedEffects::Begin(const Context& ctx, const signin::Epoch& /*epoch*/) {
  auto child = WithCancel(ctx);
  auto cancel = std::make_shared<Canceler>(std::move(child.second));
  auto done = std::make_shared<sync::Signal>();
  auto number = std::make_shared<uint64_t>(0);
  Context named = WithValue(child.first, EffectKey(this), number);
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    *number = ++next_;
    running_.emplace(*number, trackedEffect{named, cancel, done});
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [this, number = *number, cancel, done, released] {
    if (released->exchange(true)) return;
    (*cancel)();
    {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      running_.erase(number);
    }
    done->Fire();
  };
  return EffectBegun{std::move(named), std::move(release)};
}

void trackedEffects::CancelAndJoin(const signin::Epoch& /*epoch*/, const Context* caller) {
  uint64_t own = 0;
  if (caller) {
    if (std::shared_ptr<void> value = caller->Value(EffectKey(this))) own = *static_cast<const uint64_t*>(value.get());
  }
  std::vector<std::pair<uint64_t, trackedEffect>> copied;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    copied.assign(running_.begin(), running_.end());
  }
  for (auto& [number, effect] : copied) {
    taskdiagnostics::Cancel(effect.ctx, 24, taskdiagnostics::ContextFields(effect.ctx));
    (*effect.cancel)();
  }
  for (auto& [number, effect] : copied) {
    if (number == own) continue;
    (void)effect.done->Wait(Context::Background());
  }
}

std::size_t trackedEffects::Running() const {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  return running_.size();
}

}  // namespace kiv::clients::identity
