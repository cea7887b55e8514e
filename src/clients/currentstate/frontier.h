// Currentness frontiers: proof that several independently locked pieces of state did not change
// while a decision was computed, and a way to commit the decision while holding them all still.
//
// Each piece of state owns a Frontier. A writer wraps every mutation in a Change (BeginChange
// before, End after, on every way out). A reader captures a Stamp of each frontier it depends on,
// computes without locks, then asks TryHold for all stamps at once: the hold succeeds only if no
// change has begun on any of them since the stamps were taken and none is in progress; while the
// Hold lasts no change can begin. A frontier that was misused or ran out of numbers is poisoned
// for good ("exhausted"): it never yields a stamp or a hold again, so nobody can wrongly prove
// currentness. The frontier does not protect the state itself; its owner keeps its own lock.
//
// Lock order: a frontier's lock is a leaf. It ranks kFrontierLockRank, above every lock of the
// components that own frontiers, so a component may begin or end a change while it holds its own
// locks (the focus arbiter keeps its lock, the session manager's Connect its state lock). While
// a Hold lasts its thread must not begin, end or capture on any frontier, nor take a lock that a
// writer keeps while it begins a change; and it must release the hold on the thread that took it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/sync/ranked_mutex.h"

namespace kiv::clients::currentstate {

inline constexpr int kFrontierLockRank = 900;
// The most stamps one TryHold takes.
inline constexpr size_t kMaxHoldStamps = 4096;

class Frontier;
class Change;
struct Stamp;
class Hold;

// A new frontier at revision 1 with the next process-wide identity; exhausted at once when the
// identities have run out.
std::shared_ptr<Frontier> NewFrontier();

class Frontier : public std::enable_shared_from_this<Frontier> {
 public:
  Frontier(const Frontier&) = delete;
  Frontier& operator=(const Frontier&) = delete;

  // A stamp of the current revision, or none when a change is in progress or the frontier is
  // exhausted or has no identity.
  std::optional<Stamp> Capture();

  // The process-wide identity (0: none could be given).
  uint64_t Order() const { return order_; }

 private:
  struct Key {};

 public:
  explicit Frontier(Key);  // only NewFrontier creates frontiers

 private:
  friend std::shared_ptr<Frontier> NewFrontier();
  friend Change BeginChange(const std::shared_ptr<Frontier>& frontier);
  friend class Change;
  friend std::optional<Hold> TryHold(std::span<const Stamp> stamps);
  friend class Hold;
  friend void SetIdentityCounterForTesting(uint64_t value);
  friend void SetCountersForTesting(Frontier& frontier, uint64_t revision, uint64_t dirty);

  sync::RankedMutex mu_{kFrontierLockRank, "currentstate.frontier"};
  uint64_t order_ = 0;     // set once at creation; read without the lock
  uint64_t revision_ = 1;  // guarded by mu_; advanced when a change begins
  uint64_t dirty_ = 0;     // guarded by mu_; counted changes begun and not ended
  bool exhausted_ = false;  // guarded by mu_; never cleared
  // Guarded by mu_: the serial of every counted change begun and not ended (a change's End finds
  // and removes its own, so a second End finds none), and the last serial given.
  std::vector<uint64_t> open_;
  uint64_t serial_ = 0;
};

// One change of a frontier's state. A copy refers to the same change; ending it twice (through
// any copy) poisons the frontier. A default Change (from an absent frontier) does nothing.
class Change {
 public:
  Change() = default;
  void End() const;

 private:
  friend Change BeginChange(const std::shared_ptr<Frontier>& frontier);
  Change(std::shared_ptr<Frontier> frontier, uint64_t serial) : frontier_(std::move(frontier)), serial_(serial) {}
  std::shared_ptr<Frontier> frontier_;
  uint64_t serial_ = 0;  // 0: not counted (the frontier was poisoned as it began)
};

// Begins a change: the revision moves now, so every stamp captured before is stale even while
// the change is in progress. An absent frontier gives a Change that does nothing. Never fails:
// a frontier at the end of its numbers is poisoned instead.
Change BeginChange(const std::shared_ptr<Frontier>& frontier);

// A frontier's revision, captured together with the frontier.
struct Stamp {
  std::shared_ptr<Frontier> frontier;
  uint64_t revision = 0;
  // Has a frontier and a non-zero revision.
  bool Valid() const { return frontier != nullptr && revision != 0; }
};

// The locks of a set of current frontiers, kept until Release (or destruction). Move-only.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept : frontiers_(std::move(other.frontiers_)) { other.frontiers_.clear(); }
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }

  // Releases the locks, last taken first; later calls do nothing.
  void Release();
  // The distinct frontiers held, in ascending identity.
  size_t Size() const { return frontiers_.size(); }

 private:
  friend std::optional<Hold> TryHold(std::span<const Stamp> stamps);
  std::vector<std::shared_ptr<Frontier>> frontiers_;
};

// Holds every stamp's frontier if none has changed since its stamp, none is changing and none is
// exhausted. Takes 1 to kMaxHoldStamps stamps (duplicates of one frontier at one revision
// collapse; two revisions of one frontier fail). Never waits: a frontier locked by someone else
// fails the whole call, with every lock taken so far released.
std::optional<Hold> TryHold(std::span<const Stamp> stamps);

// Tests only: set the process-wide identity counter, or a frontier's revision and count of
// changes in progress.
void SetIdentityCounterForTesting(uint64_t value);
void SetCountersForTesting(Frontier& frontier, uint64_t revision, uint64_t dirty);

}  // namespace kiv::clients::currentstate
