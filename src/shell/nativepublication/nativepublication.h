// The publication frontier: one revision counter per application on which every change to the
// window shell's native state is counted. An observer captures a stamp, reads what it needs and
// then tries to hold the stamp: a hold proves that nothing changed since the capture, and while
// it lasts no change can begin. Window and document owners hang off a frontier so that their
// state can tell whether it belongs to the same application and window.
//
// Nothing here reports an error: refusals are results (an uncounted change, an absent owner or
// admission, a failed capture or hold). A counter that would overflow, or an end without a
// change in progress, poisons the frontier for good.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kiv::shell::nativepublication {

class Frontier;

// A leaf lock whose hold is not tied to a thread: any thread may release it (a hold may end on
// another task than the one that took it). Unlocking with a waiter present hands the lock to
// that waiter directly, so a try-lock fails while the lock is held or being handed over.
class HandOffLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // For tests: the threads waiting in lock.
  uint64_t WaitingForTest();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;     // guarded by mu_
  uint64_t waiting_ = 0;  // guarded by mu_
  uint64_t handed_ = 0;   // guarded by mu_: hand-overs not yet taken by their waiter
};

// One begun change. End runs once; an uncounted change ends without effect.
class Change {
 public:
  ~Change() = default;
  bool counted() const { return counted_; }
  void End();

 private:
  friend class Frontier;
  Change(std::shared_ptr<Frontier> frontier, bool counted) : frontier_(std::move(frontier)), counted_(counted) {}
  std::shared_ptr<Frontier> frontier_;
  bool counted_;
  std::once_flag once_;
};

// A frontier's revision as captured; revision 0 never holds and belongs to nothing.
struct Stamp {
  std::shared_ptr<Frontier> frontier;
  uint64_t revision = 0;
  // True when the frontier is valid, the stamp names that very frontier and its revision is
  // not 0. Nothing is locked.
  bool BelongsTo(const std::shared_ptr<Frontier>& other) const;
};

class Hold;
std::unique_ptr<Hold> TryHold(const Stamp& stamp);

// A held stamp: the frontier's lock stays taken until Release (run once; also on destruction),
// which may come from any thread.
class Hold {
 public:
  ~Hold() { Release(); }
  void Release();

 private:
  friend std::unique_ptr<Hold> TryHold(const Stamp& stamp);
  explicit Hold(std::shared_ptr<Frontier> frontier) : frontier_(std::move(frontier)) {}
  std::shared_ptr<Frontier> frontier_;
  std::once_flag once_;
};

// TryHold tries to hold a stamp without waiting: the frontier must be unlocked, at the stamp's
// revision, with nothing in progress, neither closed nor poisoned.

class Frontier : public std::enable_shared_from_this<Frontier> {
 public:
  // A frontier at revision 1, nothing in progress.
  static std::shared_ptr<Frontier> New();

  // Counts one change (revision and changes in progress up by one). Uncounted on a closed or
  // poisoned frontier, or when a counter is at its maximum (which poisons it).
  std::unique_ptr<Change> Begin();
  // The revision, when nothing is in progress and the frontier is open.
  bool Capture(Stamp* stamp);
  void Close();
  void Poison();
  // Neither closed nor poisoned.
  bool available();

  // For tests: the counters as they stand.
  uint64_t revision();
  uint64_t dirty();
  // For tests: sets the revision (to show what its maximum does).
  void SetRevisionForTest(uint64_t revision);

 private:
  friend class Change;
  friend class Hold;
  friend std::unique_ptr<Hold> TryHold(const Stamp& stamp);
  Frontier() = default;
  void EndChange();

  HandOffLock mu_;
  uint64_t revision_ = 1;   // guarded by mu_
  uint64_t dirty_ = 0;      // guarded by mu_
  bool exhausted_ = false;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

// Whether a frontier pointer names a live frontier.
bool valid(const std::shared_ptr<Frontier>& frontier);

class WindowOwner;
class DocumentOwner;

// Each creation counts one change on the frontier; absent when that change is not counted.
std::shared_ptr<WindowOwner> NewWindowOwner(const std::shared_ptr<Frontier>& frontier);
std::shared_ptr<DocumentOwner> NewDocumentOwner(const std::shared_ptr<WindowOwner>& window);

class WindowOwner {
 public:
  const std::shared_ptr<Frontier>& frontier() const { return frontier_; }
  bool valid() const { return nativepublication::valid(frontier_); }

 private:
  friend std::shared_ptr<WindowOwner> NewWindowOwner(const std::shared_ptr<Frontier>& frontier);
  explicit WindowOwner(std::shared_ptr<Frontier> frontier) : frontier_(std::move(frontier)) {}
  std::shared_ptr<Frontier> frontier_;
};

// A document's admission: the document's lock stays taken until Release (run once; also on
// destruction, from any thread), so at most one exists per document.
class Admission {
 public:
  ~Admission() { Release(); }
  void Release();

 private:
  friend class DocumentOwner;
  explicit Admission(std::shared_ptr<DocumentOwner> document) : document_(std::move(document)) {}
  std::shared_ptr<DocumentOwner> document_;
  std::once_flag once_;
};

class DocumentOwner : public std::enable_shared_from_this<DocumentOwner> {
 public:
  bool valid() const { return window_ && window_->valid(); }
  // A change on the window owner's frontier; none when the owner chain is broken.
  std::unique_ptr<Change> Begin();
  bool SameApp(const std::shared_ptr<DocumentOwner>& other) const;
  bool SameWindow(const std::shared_ptr<DocumentOwner>& other) const;
  // Waits for an outstanding admission; none once closed or on an unavailable frontier.
  std::unique_ptr<Admission> AcquireAdmission();
  // Closes the document, as one change; waits for an outstanding admission first.
  void Close();
  bool Capture(Stamp* stamp);

 private:
  friend std::shared_ptr<DocumentOwner> NewDocumentOwner(const std::shared_ptr<WindowOwner>& window);
  friend class Admission;
  explicit DocumentOwner(std::shared_ptr<WindowOwner> window) : window_(std::move(window)) {}
  std::shared_ptr<WindowOwner> window_;
  HandOffLock mu_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace kiv::shell::nativepublication
