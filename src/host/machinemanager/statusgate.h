// The status read gate: every read of the broker's status (operation 2) in the process passes
// through one gate, one read at a time, and a read whose pipe connection failed for a passing
// reason is tried again within 3 s (pauses of 25 ms, 50 ms, then 100 ms).
#pragma once

#include <functional>
#include <mutex>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"

namespace kiv::host::machinemanager {

using StatusWait = std::function<Status(const Context& ctx, Duration d)>;
using StatusRead = std::function<Result<machineservice::Frame>()>;

inline constexpr Duration kStatusRetryWindow = std::chrono::seconds(3);
inline constexpr Duration kStatusFirstBackoff = std::chrono::milliseconds(25);
inline constexpr Duration kStatusBackoffCap = std::chrono::milliseconds(100);

// A pause of d on the context's clock; the context's end gives its error.
Status waitStatusBackoff(const Context& ctx, Duration d);
// The pause between retries of the process gate: d shortened to the time left before the
// context's deadline ("context deadline exceeded" when under 1 ns is left), then waited out in
// full. The pipe namespace has no wait for a free instance, so the rhythm is the back-off's.
Status waitStatusPipe(const Context& ctx, Duration d);
// A passing connection failure: an IPC failure "pipe-open" over the Windows error 121, 231, 232
// or 233. A missing pipe (2) and everything else are final.
bool transientStatusConnect(const Error& err);

class StatusReadGate {
 public:
  // No wait given: waitStatusBackoff.
  explicit StatusReadGate(StatusWait wait = {});
  StatusReadGate(const StatusReadGate&) = delete;
  StatusReadGate& operator=(const StatusReadGate&) = delete;

  // Runs read under the gate. The lock is taken by a try every 5 ms until the context ends.
  // A final error of read is handed back as it came (with the frame a refused reply carries).
  Result<machineservice::Frame> ReadContext(const Context& ctx, const StatusRead& read);

 private:
  std::mutex mu_;
  StatusWait wait_;
};

// The process's one gate, made with waitStatusPipe.
StatusReadGate& ProcessStatusGate();

}  // namespace kiv::host::machinemanager
