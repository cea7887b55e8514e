// The stream worker's retirement: when the link ends a Stream session the worker retires with the
// broker's confirmation, so the broker knows the shadow server is gone before it retires the
// agent and the endpoint.
//
// States: 0 serving, 1 disconnect noted (a report to the link failed as an ordinary disconnect),
// 2 retiring, 3 retired (every step passed and the broker confirmed), 4 retirement unconfirmed,
// 5 failed closed (final, reachable from any state). The worker is current only in 0 and
// security-current in every state but 5. The lock is held across a whole procedure, so a
// security-failure notice raised meanwhile latches 5 at once and is sent once the retirement
// has let go.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/streamworker/gate.h"

namespace kiv::host::streamworker {

enum class RetirementState : uint32_t {
  kServing = 0,
  kDisconnectNoted = 1,
  kRetiring = 2,
  kRetired = 3,
  kUnconfirmed = 4,
  kFailedClosed = 5,
};

// Worker request kinds sent over the hand-off for the worker's own retirement.
inline constexpr uint64_t kRequestPrepareRetirement = 4;
inline constexpr uint64_t kRequestSecurityFailure = 5;
inline constexpr uint64_t kRequestConfirmRetirement = 6;
inline constexpr Duration kPrepareRetirementLimit = std::chrono::seconds(3);
inline constexpr Duration kJoinNativeLimit = std::chrono::seconds(3);
inline constexpr Duration kConfirmRetirementLimit = std::chrono::seconds(1);
inline constexpr Duration kSecurityNoticeLimit = std::chrono::seconds(1);

// The check name the worker reports a failed connection retirement under.
inline constexpr std::string_view kCheckWorkerRetirement = "stream-worker-retirement";

class workerRetirement {
 public:
  // The four steps of a retirement, each answering whether it passed.
  struct Steps {
    std::function<bool()> health;
    std::function<bool()> preparation;
    std::function<bool()> join;
    std::function<bool()> confirmation;
  };

  RetirementState state() const { return static_cast<RetirementState>(state_.load()); }
  // 0 -> 1 only; false when the state was not 0.
  bool NoteDisconnect();
  // Latches 5 without the lock (the connector loop's protocol refusal, the library's join).
  void Latch();
  // Latches 5 at once; then, under the lock and only the first time, runs the notice.
  void fail(const std::function<void()>& notice);
  // Runs the procedure once (from 0 or 1); a later call only answers whether it is retired.
  bool retire(const Steps& steps);

 private:
  bool Move(RetirementState from, RetirementState to);

  sync::RankedMutex mu_{kRankWorkerRetirement, "stream worker retirement"};
  std::atomic<uint32_t> state_{0};
  bool failureNotified_ = false;  // under mu_
};

// What the worker's retirement runs on: its health, the library's join and the broker requests
// over the hand-off.
struct RetirementHooks {
  // The worker is security-current.
  std::function<bool()> security_current;
  // The library's failure code.
  std::function<uint32_t()> native_failure;
  // The hand-off is still current.
  std::function<bool()> handoff_current;
  // closeNative: the gate closed, every ticket wiped, the library fenced.
  std::function<void()> close_native;
  // joinNative: the library destroyed within the context.
  std::function<Status(const Context&)> join_native;
  // One hand-off request of `kind` for the connection id (the binding's Challenge), value 0.
  std::function<Status(const Context&, uint64_t kind, const std::array<uint8_t, 16>& id)> request;
  // The binding frame's Challenge: the generation's worker id.
  std::array<uint8_t, 16> challenge{};
  Clock* clock = &SystemClock();
};

// Runs the retirement when the connector's stream ended with an ordinary session disconnect;
// true when retired. Any other error answers false at once and changes nothing.
bool connectorEnded(workerRetirement& retirement, const RetirementHooks& hooks, const Error& err);

// The security-failure notice: request kind 5 while the hand-off is current, result ignored
// (the broker fences the endpoint and never replies, so it ends at its limit).
void SendSecurityFailureNotice(const RetirementHooks& hooks);

// The worker's answer to a failed connection retirement: the failure reported under
// "stream-worker-retirement", then the worker's effects stopped.
void OnRetirementFailed(const Error& err, const std::function<void(std::string_view, const Error&)>& report_failure,
                        const std::function<void()>& stop_effects);

}  // namespace kiv::host::streamworker
