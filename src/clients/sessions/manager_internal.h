// The manager's private records, shared by its source files.
#pragma once

#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "clients/sessions/manager.h"

namespace kiv::clients::sessions {

// Generations never exceed 2^53-1: a retry never makes one above it, a retry or disconnect naming
// it is refused, and a close or revocation at it leaves it and spends the manager's counters.
constexpr uint64_t kMaxGeneration = 9'007'199'254'740'991;

struct Manager::openOperation {
  ResourceIdentity Identity;
  CompletionState State = CompletionState::kPending;
  bool retiring = false;
};

struct Manager::Receipt {
  std::string id;
  uint64_t generation = 0;
  uint64_t previous = 0;  // 0 for a connect; for a retry the generation retried
};

struct Manager::Record {
  uint64_t ordinal = 0;
  sessions::Snapshot snapshot;
  Owner owner;
  Factory newEngine;
  std::shared_ptr<Canceler> cancel;
  std::shared_ptr<engine::Handle> handle;
  uint64_t openResource = 0;
  uint64_t handleResource = 0;
  bool doneObserved = false;
  std::shared_ptr<UnidentifiedHandleCleanup> unidentifiedCleanup;
};

// One close attempt: done fires when the handle's Close has returned, with its error.
struct Manager::CloseAttempt {
  sync::Signal done;
  std::optional<Error> err;  // written before done fires, read after
};

// What both kinds of retirement record keep about their cleanup.
struct Manager::CleanupState {
  std::shared_ptr<engine::Handle> handle;  // dropped once settled
  CompletionFact Close;
  std::vector<CompletionFact> CloseHistory;
  bool CloseHistoryTruncated = false;
  CompletionFact Done;
  std::vector<CompletionFact> DoneHistory;
  engine::Outcome outcome;
  bool closeInProgress = false;
  std::shared_ptr<CloseAttempt> closeAttempt;
  std::shared_ptr<sync::Signal> doneSignal = std::make_shared<sync::Signal>();
  bool doneSignaled = false;

  bool BothSucceeded() const {
    return Close.State == CompletionState::kSucceeded && Done.State == CompletionState::kSucceeded;
  }
  bool Settled() const { return BothSucceeded() && !closeInProgress; }
  void SignalDone() {
    if (doneSignaled) return;
    doneSignaled = true;
    doneSignal->Fire();
  }
};

struct Manager::RetiredHandleRecord {
  ResourceIdentity Identity;
  std::string Disposition;
  uint64_t Attempts = 0;
  CleanupState cleanup;

  RetiredHandle View() const {
    return RetiredHandle{Identity,           Disposition,   cleanup.Close,    cleanup.CloseHistory,
                         cleanup.CloseHistoryTruncated, cleanup.Done, cleanup.DoneHistory, cleanup.outcome,
                         Attempts};
  }
};

struct Manager::UnidentifiedHandleCleanup {
  ResourceIdentity identity;  // ResourceID 0
  CleanupState cleanup;
};

// The gate of one owner's open tasks.
struct Manager::OwnerWorkers {
  sync::RankedMutex mu{kGateLockRank, "sessions.ownergate"};
  bool sealed = false;
  int64_t users = 0;
  sync::Signal done;

  bool begin() {
    std::lock_guard lock(mu);
    if (sealed) return false;
    ++users;
    return true;
  }
  void end() {
    std::lock_guard lock(mu);
    --users;
    if (sealed && users == 0) done.Fire();
  }
  void seal() {
    std::lock_guard lock(mu);
    if (sealed) return;
    sealed = true;
    if (users == 0) done.Fire();
  }
};

struct Manager::GenerationRetirer {
  uint64_t generation = 0;
  std::function<void()> fn;
};

// One handle moved out of a session (by a revocation, a fail, retry or disconnect, or the
// manager's close), with the retirement record that took it.
struct Manager::Outgoing {
  std::shared_ptr<Record> record;
  std::shared_ptr<engine::Handle> handle;
  std::shared_ptr<RetiredHandleRecord> retired;
  std::shared_ptr<UnidentifiedHandleCleanup> unidentified;
  uint64_t resource = 0;
  bool observeDone = false;
};

// A control-queue token, taken back on every way out.
class Manager::ControlToken {
 public:
  explicit ControlToken(sync::BoundedQueue<char>& q) : q_(q), held_(q.TrySend('t')) {}
  ControlToken(const ControlToken&) = delete;
  ControlToken& operator=(const ControlToken&) = delete;
  ~ControlToken() {
    if (held_) (void)q_.TryReceive();
  }
  bool held() const { return held_; }

 private:
  sync::BoundedQueue<char>& q_;
  bool held_;
};

// Ends a change on every way out.
class ChangeScope {
 public:
  explicit ChangeScope(const std::shared_ptr<currentstate::Frontier>& f) : change_(currentstate::BeginChange(f)) {}
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  ~ChangeScope() { change_.End(); }

 private:
  currentstate::Change change_;
};

// Lets callbacks handed to callers (a subscription's cancel, a retirer's cancel, a fence's release,
// a revocation's finish) outlive the manager harmlessly: once the manager is gone they do nothing.
struct Manager::Lifeline {
  std::mutex mu;
  std::condition_variable cv;
  Manager* manager = nullptr;
  int users = 0;
};

template <class T, class F>
T Manager::Visit(const std::shared_ptr<Lifeline>& life, T dead, F&& fn) {
  Manager* m = nullptr;
  {
    std::lock_guard lock(life->mu);
    if (life->manager == nullptr) return dead;
    m = life->manager;
    ++life->users;
  }
  struct Leave {
    Lifeline& life;
    ~Leave() {
      std::lock_guard lock(life.mu);
      if (--life.users == 0) life.cv.notify_all();
    }
  } leave{*life};
  return std::forward<F>(fn)(*m);
}

// "closed" for a queue closed without an outcome; "failed" for an outcome outside the vocabulary.
engine::Outcome NormaliseOutcome(std::optional<engine::Outcome> received);
engine::Outcome Cancelled();

}  // namespace kiv::clients::sessions
