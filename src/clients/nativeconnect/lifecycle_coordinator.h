// The succession of web documents one window (or every window sharing it) hosts, numbered by
// lifecycle generations: which generation is live, whether a replacement is pending, whether the
// window is active and whether the lifecycle is closed for good. No generation is reused, so a
// retired document's stamps and bindings never become current again.
//
// Every command takes the currentness mutex with Lock and bumps the revision first, so it opens a
// change on the coordinator's frontier (and stales every stamp taken before) even when it is
// refused; queries take ReadLock. Refusals are false or (0, false); nothing is reported in words.
// Counters never wrap: once the generations run out Begin is refused for good, and the revision
// stays at its maximum, where the snapshot's ActiveKnown reads false.
//
// Any thread may call any operation. The coordinator never calls its driver; the driver takes its
// own lock before the coordinator's.
#pragma once

#include <cstdint>
#include <memory>

#include "clients/nativeconnect/currentness_mutex.h"

namespace kiv::clients::nativeconnect {

struct LifecycleSnapshot {
  uint64_t Revision = 0;
  uint64_t LiveGeneration = 0;
  bool Active = false;
  bool ActiveKnown = false;
  bool Dead = false;
  bool ReplacementPending = false;
  bool operator==(const LifecycleSnapshot&) const = default;
};

struct BeginResult {
  uint64_t generation = 0;
  bool ok = false;
  bool operator==(const BeginResult&) const = default;
};

class LifecycleCoordinator {
 public:
  LifecycleCoordinator();  // active, nothing live; prefer NewLifecycleCoordinator
  LifecycleCoordinator(const LifecycleCoordinator&) = delete;
  LifecycleCoordinator& operator=(const LifecycleCoordinator&) = delete;

  // A new generation made live, when not dead, active, nothing live and generations remain.
  BeginResult Begin();
  // As Begin, when a replacement is pending too; clears it on success.
  BeginResult BeginReplacement();
  // Ends the live generation; false (without locking) for generation 0, false when it is not
  // the live one.
  bool Retire(uint64_t generation);
  // Retire; when that succeeded a second command asks for a replacement unless closed (true
  // either way).
  bool RetireAndRequestReplacement(uint64_t generation);
  // Asks for a replacement; false when closed.
  bool RequestReplacement();
  void SetActive(bool active);
  // Closes the lifecycle for good: nothing live, nothing pending.
  void Close();

  // Not dead and the generation (not 0) is the live one.
  bool Live(uint64_t generation);
  // As Live, and the window is active.
  bool ActiveLive(uint64_t generation);
  LifecycleSnapshot Snapshot();

  // The coordinator frontier, which currentness captures include.
  const std::shared_ptr<currentstate::Frontier>& Frontier() const { return mu_.Frontier(); }

 private:
  class Command;
  BeginResult BeginLocked(bool replacement);

  CurrentnessMutex mu_{"nativeconnect.lifecycle-coordinator"};
  // All guarded by mu_.
  uint64_t next_ = 0;
  uint64_t live_ = 0;
  bool pending_ = false;
  bool active_ = true;
  bool dead_ = false;
  uint64_t revision_ = 0;
  bool active_known_ = false;

  friend void SetCountersForTesting(LifecycleCoordinator& c, uint64_t next, uint64_t revision);
};

std::shared_ptr<LifecycleCoordinator> NewLifecycleCoordinator();

// Tests only: the last generation handed out and the revision.
void SetCountersForTesting(LifecycleCoordinator& c, uint64_t next, uint64_t revision);

}  // namespace kiv::clients::nativeconnect
