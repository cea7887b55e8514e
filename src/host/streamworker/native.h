// The stream worker's hold on the shadow-server library once it is prepared: the calls made
// under the control lock (failure code, liveness, fence, destroy), the liveness monitor that
// watches the library and the worker's authority once a second, and how the connector loop
// judges the gate's answer to one connector message.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/streamworker/gate.h"
#include "host/streamworker/retirement.h"

namespace kiv::host::streamworker {

// Taken around every library call; after the retirement lock, before the slot and gate locks
// (a library call may enter a callback that takes them).
inline constexpr int kRankWorkerControl = 3205;

inline constexpr Duration kLivenessInterval = std::chrono::seconds(1);
inline constexpr Duration kDestroyRetry = std::chrono::milliseconds(20);

// The library's exports, each taking the owner handle kiv_stream_worker_prepare gave.
// `failure` may be absent.
struct NativeExports {
  uintptr_t (*fence)(uintptr_t owner) = nullptr;
  uintptr_t (*alive)(uintptr_t owner) = nullptr;
  uintptr_t (*destroy)(uintptr_t owner) = nullptr;
  uintptr_t (*quiesce)(uintptr_t owner) = nullptr;
  uintptr_t (*failure)(uintptr_t owner) = nullptr;
};

class NativeLibrary {
 public:
  NativeLibrary(const NativeExports& exports, uintptr_t owner) : exports_(exports), owner_(owner) {}
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // 0 without an owner or a failure export; else the library's code (1 header, 2 cursor,
  // 3 pointer, other: failure).
  uint32_t FailureCode() const;
  // The library answers healthy; false without an owner.
  bool Alive();
  // Fences the library when it has an owner; may run more than once.
  void Fence();
  // Until ctx ends: refuses with STREAM_CREDENTIAL_CUSTODY as soon as custody_doubt holds or
  // the library reports a failure code (the library is then never destroyed); succeeds once
  // there is no owner or a destroy succeeded (the owner is then 0); otherwise retries every
  // 20 ms. The context's end refuses with STREAM_CREDENTIAL_CUSTODY.
  Status Join(const Context& ctx, const std::function<bool()>& custody_doubt);
  uintptr_t owner() const;
  // Takes the owner handle the prepare call gave (the library's callbacks may already run).
  void Adopt(uintptr_t owner);
  // Runs `call` with the owner under the control lock; 0 without an owner.
  uintptr_t WithOwner(const std::function<uintptr_t(uintptr_t owner)>& call);

 private:
  uint32_t FailureCodeLocked() const;

  mutable sync::RankedMutex control_{kRankWorkerControl, "stream worker control"};
  NativeExports exports_;
  uintptr_t owner_;
};

// The check name the liveness monitor reports a library failure code under.
std::string_view NativeFailureCheck(uint32_t code);

// What the liveness monitor reads and does.
struct LivenessHooks {
  std::function<uint32_t()> failure_code;
  std::function<bool()> security_current;
  std::function<bool()> security_fault;
  std::function<RetirementState()> retirement;
  std::function<bool()> alive;
  std::function<void(std::string_view check, const Error& cause)> report;
  std::function<void()> fail_closed;
  std::function<void()> stop_effects;
};

// One look at the library and the worker's authority; false when the monitor ends.
bool LivenessTick(const LivenessHooks& hooks);
// Ticks every second on ctx's clock until a tick ends the monitor or ctx ends.
void RunLivenessMonitor(const Context& ctx, const LivenessHooks& hooks);

// What the connector loop does with the gate's answer to one message.
enum class ConnectorOutcome {
  kNext,    // take the next message
  kRetire,  // an ordinary session disconnect: the worker retires
  kStop,    // end the runtime with a "connector-retirement" retirement error
  kFail,    // fail closed, report "stream-message-validation" and end with the error
};

// The gate's answer as the loop sees it: an ordinary session disconnect passes unchanged; a
// STREAM_GENERATION_CHANGED or STREAM_NOT_READY becomes a "connector-superseded" retirement
// error; any other error that is no retirement error latches the failed retirement state,
// unless the context has ended.
Status AdjustConnectorResult(const Status& result, bool context_done, workerRetirement& retirement);
ConnectorOutcome JudgeConnectorResult(const Status& adjusted, bool context_done, bool handoff_current);

}  // namespace kiv::host::streamworker
