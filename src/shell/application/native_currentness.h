// The application's native currentness: its publication frontier, on which every change to the
// window shell's native state is counted, and the input lifetime, a revision that moves only
// when a window is retired. A caller that lets native input act on a window captures an
// input-lifetime stamp and later holds it: a held stamp proves that no window was retired since
// the capture and keeps every retirement waiting until it is released. Beside it: the
// application's activity observation and each window's invalidation state, read as snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/sync/rwlock.h"
#include "shell/nativepublication/nativepublication.h"

namespace kiv::shell::application {

class nativeCurrentnessFrontier;

struct NativeInputLifetimeStamp {
  std::shared_ptr<nativeCurrentnessFrontier> frontier;
  const void* owner = nullptr;
  uint64_t revision = 0;
};

// A held input-lifetime stamp: a read lock on the input lifetime until Release (run once; also
// on destruction, from the thread that took it).
class NativeInputLifetimeHold {
 public:
  ~NativeInputLifetimeHold() { Release(); }
  void Release();

 private:
  friend class nativeCurrentnessFrontier;
  explicit NativeInputLifetimeHold(std::shared_ptr<nativeCurrentnessFrontier> frontier) : frontier_(std::move(frontier)) {}
  std::shared_ptr<nativeCurrentnessFrontier> frontier_;
  std::once_flag once_;
};

// An input-lifetime change in progress: the write lock on the input lifetime until Release (run
// once; also on destruction).
class InputLifetimeChange {
 public:
  InputLifetimeChange() = default;
  InputLifetimeChange(InputLifetimeChange&& other) noexcept : frontier_(std::move(other.frontier_)) {}
  InputLifetimeChange& operator=(InputLifetimeChange&& other) noexcept {
    Release();
    frontier_ = std::move(other.frontier_);
    return *this;
  }
  ~InputLifetimeChange() { Release(); }
  void Release();

 private:
  friend class nativeCurrentnessFrontier;
  explicit InputLifetimeChange(std::shared_ptr<nativeCurrentnessFrontier> frontier) : frontier_(std::move(frontier)) {}
  std::shared_ptr<nativeCurrentnessFrontier> frontier_;
};

class nativeCurrentnessFrontier : public std::enable_shared_from_this<nativeCurrentnessFrontier> {
 public:
  // A frontier owned by `owner` (the application), with a fresh core frontier at revision 1
  // and the input lifetime at revision 1.
  static std::shared_ptr<nativeCurrentnessFrontier> New(const void* owner);

  const void* owner() const { return owner_; }
  const std::shared_ptr<nativepublication::Frontier>& core() const { return core_; }
  // A change counted on the core frontier.
  std::unique_ptr<nativepublication::Change> Begin() { return core_->Begin(); }

  // Never waits: fails while a retirement holds or waits for the input lifetime, once closed,
  // or with the revision at 0 or its maximum.
  bool CaptureNativeInputLifetime(NativeInputLifetimeStamp* stamp);
  // Never waits; holds only a stamp of this frontier at the current revision.
  std::unique_ptr<NativeInputLifetimeHold> TryHold(const NativeInputLifetimeStamp& stamp);
  // Waits for every input hold, moves the revision on (not past its maximum) and returns the
  // change whose release lets holds be taken again. A retirement runs between the two. While it
  // waits, captures and holds already fail.
  InputLifetimeChange beginInputLifetimeChange();
  // Closes the input lifetime and the core frontier for good.
  void close();

  // For tests.
  uint64_t inputRevision();
  void SetInputRevisionForTest(uint64_t revision);

 private:
  friend class NativeInputLifetimeHold;
  friend class InputLifetimeChange;
  nativeCurrentnessFrontier(const void* owner) : owner_(owner), core_(nativepublication::Frontier::New()) {}
  void LockInput();

  const void* owner_;
  std::shared_ptr<nativepublication::Frontier> core_;
  // Writer-preferring and not tied to threads: a waiting retirement already keeps new readers
  // out, and a hold may be released on another task than the one that took it.
  sync::RwLock input_mu_;
  uint64_t input_revision_ = 1;  // guarded by input_mu_
  bool input_closed_ = false;    // guarded by input_mu_
};

// The next value of one of the process's identity counters (activity source generations,
// window source generations): previous + 1 from 1; 0 once the counter is exhausted.
uint64_t NextActivityGeneration();
uint64_t NextWindowGeneration();

// What NativeActivitySnapshot returns, in its order.
struct NativeActivity {
  uint64_t sourceGeneration = 0;
  uint64_t revision = 0;
  uint64_t lastRestrictiveRevision = 0;
  bool known = false;
  bool active = false;
  bool terminal = false;
  bool supported = false;
  bool operator==(const NativeActivity&) const = default;
};

// The application's activity observation; only its source generation is ever assigned.
class nativeActivityState {
 public:
  // Takes the next activity source generation inside one change on the frontier.
  void init(const std::shared_ptr<nativeCurrentnessFrontier>& frontier);
  NativeActivity snapshot() const;
  uint64_t sourceGeneration() const;

 private:
  mutable std::mutex mu_;
  uint64_t source_generation_ = 0;  // guarded by mu_
};

// What NativeWindowInvalidationSnapshot returns, in its order.
struct NativeWindowInvalidation {
  uint64_t sourceGeneration = 0;
  uint64_t revision = 0;
  bool known = false;
  bool retired = false;
  bool supported = false;
  bool operator==(const NativeWindowInvalidation&) const = default;
};

// A window's invalidation: live, then invalid (its origin invalidated) and finally retired.
class nativeWindowInvalidationState {
 public:
  // Takes the next window source generation inside one change on the frontier (none: no
  // change is counted).
  void init(std::shared_ptr<nativeCurrentnessFrontier> frontier);
  // Waits for every input hold of the application and invalidates the input stamps captured
  // before, then marks the window retired (its revision up by one, once).
  void retire();
  // Marks the origin invalid; the revision moves unless the window is retired.
  void invalidateOrigin();
  NativeWindowInvalidation snapshot() const;
  uint64_t sourceGeneration() const;

 private:
  std::shared_ptr<nativeCurrentnessFrontier> frontier_;
  mutable std::mutex mu_;
  uint64_t source_generation_ = 0;  // guarded by mu_
  uint64_t revision_ = 0;           // guarded by mu_
  bool retired_ = false;            // guarded by mu_
  bool invalid_ = false;            // guarded by mu_
};

}  // namespace kiv::shell::application
