// The interfaces through which the sharing authority makes its policy durable and acts on
// processes, and the task runner its work outside the lock runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/offcause.h"
#include "host/authority/policy.h"
#include "host/machineservice/peer.h"

namespace kiv::host::authority {

// Makes a policy durable: either it survives a restart, or the previous one stays in force.
// The context bounds the write only up to the moment the new policy replaces the old one: a
// context that ends before it fails the commit with the context's error and leaves the previous
// policy in force; once the new policy is in place the commit completes whatever the context,
// so the caller's policy in memory and the one on disk never disagree.
//
// A step after the replacement can still fail (the folder sync that makes the move survive a
// crash, the read-back and its comparison). Such an error carries PolicyInPlace: the new policy
// is the one on disk, the one a restart loads, so the caller takes it as its own policy all the
// same and handles the commit as failed in every other respect (nothing starts on a policy whose
// durability is unknown). An error without it left the previous policy in force.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  virtual Status Commit(const Context& ctx, const Policy& policy) = 0;
};

struct PolicyInPlace {};
inline bool CommitLeftPolicyInPlace(const Error& err) { return As<PolicyInPlace>(err) != nullptr; }

// Offered by a store that records the native-RDP boot resume before an OFF commit clears it.
class NativeRDPBootResumeRetainer {
 public:
  virtual ~NativeRDPBootResumeRetainer() = default;
  virtual Status RetainNativeRDPBootResume(const Context& ctx, const Policy& policy) = 0;
};

// How the authority acts on processes. The broker service implements it.
class Effects {
 public:
  virtual ~Effects() = default;
  // Called in a task of its own with the runtime and the new generation when a stop begins.
  virtual void Cancel(const machineservice::Instance& runtime, uint64_t generation) = 0;
  // The instance exited with code 0 and its exit time lies within [from, to].
  virtual bool CleanExited(const machineservice::Instance& runtime, Time from, Time to) = 0;
  virtual bool Exited(const machineservice::Instance& runtime) = 0;
  // Cuts off at once whatever still serves an older generation.
  virtual void Fence(uint64_t generation) = 0;
  // Terminates the runtime instance and the stream processes.
  virtual Status HardKill(const machineservice::Instance& runtime) = 0;
  // Retires the sharing helpers; no error when they are gone.
  virtual Status ReapHelpers() = 0;
};

// Offered beside Effects: every OFF cause and phase-watch event is reported through it.
class OFFReporter {
 public:
  virtual ~OFFReporter() = default;
  virtual void ReportOFF(const OFFCause& cause) = 0;
};

// Offered beside Effects: lock audits are reported through it.
class LockReporter {
 public:
  virtual ~LockReporter() = default;
  virtual void ReportLock(const OFFCause& cause) = 0;
};

// Offered beside Effects: reaps the stream helpers of one generation.
class StreamGenerationReaper {
 public:
  virtual ~StreamGenerationReaper() = default;
  virtual Status ReapStreamGeneration(uint64_t generation) = 0;
};

// Runs the authority's own tasks (commits, reaps, reports, backstops). Tasks never block on a
// timer: waits are clock timers that post the next step here.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs fn soon, on some thread, without the caller's locks. May drop it once closing.
  virtual void Go(std::function<void()> fn) = 0;
};

// A runner with one thread per task, joined when it is destroyed.
std::unique_ptr<TaskRunner> NewThreadTaskRunner();

}  // namespace kiv::host::authority
