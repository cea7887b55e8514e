// The tracker of leased effects: every piece of work done with the signed-in account's ID token
// runs under a context the tracker can cancel, and a sign-out, retirement or revocation waits
// until each such piece has been released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/context/context.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "clients/identity/coordinator_ports.h"

namespace kiv::clients::identity {

class trackedEffects final : public effectPort {
 public:
  trackedEffects() = default;
  trackedEffects(const trackedEffects&) = delete;
  trackedEffects& operator=(const trackedEffects&) = delete;

  // A cancellable child of ctx that also names the effect, and a release that runs at most
  // once (cancels the child, forgets the effect and fires its completion signal).
  EffectBegun Begin(const Context& ctx, const signin::Epoch& epoch) override;
  // Cancels every running effect (recording the cancellation, cause 24, on the task trace its
  // context carries) and waits until each is released. The effect `caller`'s
  // context belongs to (itself or a context derived from it) is cancelled but not waited for:
  // its owner is the one cancelling, and releases it after this returns.
  void CancelAndJoin(const signin::Epoch& epoch, const Context* caller) override;

  // The number of effects begun and not yet released.
  std::size_t Running() const;

 private:
  struct trackedEffect {
    Context ctx;
    std::shared_ptr<Canceler> cancel;
    std::shared_ptr<sync::Signal> done;
  };

  mutable sync::RankedMutex mu_{kEffectTrackerLockRank, "identity.effects"};
  uint64_t next_ = 0;
  std::map<uint64_t, trackedEffect> running_;
};

}  // namespace kiv::clients::identity
