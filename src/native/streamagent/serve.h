// The agent's serving loop over its pipe: records from the broker under the grant table's
// rules, the replies the broker waits for, input handed to injection (pointer moves coalesced:
// only the last queued move is injected, once the pipe holds nothing more), and the capture
// step on its cadence. A record the input rate drops gets no reply, and its pass neither
// handles the queued move nor runs the capture step. Every failure ends the loop with its check
// number; only a served stop ends it with exit code 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context/context.h"
#include "native/streamagent/capture.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/inject.h"
#include "native/streamagent/record.h"
#include "native/streamagent/stats.h"
#include "native/streamagent/trace.h"
#include "platform/pipe/pipe.h"

namespace kiv::native::streamagent {

// Failure numbers of the serving loop.
enum ServeCheck : uint32_t {
  kServeFailed = 41,
  kServeIdle = 42,
  kServeToken = 43,
  kServeRead = 45,
  kServeFence = 46,
  kServeReadIncomplete = 48,
  kServeDecode = 49,
  kServeBroker = 50,
  kServeRejected = 51,
  kServeRelease = 52,
  kServeInject = 54,
  kServeGrantReply = 57,
  kServeCapture = 58,
};

// What one capture step did, for the loop's cadence.
struct CaptureOutcome {
  bool ok = false;         // false fails the loop
  bool new_frame = false;  // the step captured a new frame
  // When capture last took a new frame (the step's own after one); none before the first.
  std::optional<MonoTime> last_new_frame;
};

// What the loop asks of the agent around it.
struct ServeHooks {
  std::function<bool()> fence_signalled;
  std::function<bool()> broker_current;
  std::function<bool()> desktop_current;
  std::function<bool()> own_token;
  // Opens the injection desktop for a controlling grant.
  std::function<bool()> open_injection;
  // Releases held input (of one connection, or all when null) and returns to the input desktop.
  std::function<bool(const Id16* connection)> release;
  std::function<void()> clear_header;
  std::function<void()> close_capture;
  // The capture step. Its next run comes 16,666 us after this one began when it captured a new
  // frame, 3 ms after it ended when it did not but one came within the last 100 ms; either only
  // while a grant is publishable. Otherwise 25 ms after it began.
  std::function<CaptureOutcome()> capture_step;
  // Injects one input record; a kFailed outcome ends the loop.
  std::function<InjectOutcome(const AgentRecord&)> inject;
  // The input trace: "agent-record", "agent-apply", "agent-move", and each injection's outcome
  // ("agent-sendinput", "agent-suppress"). None: not traced.
  std::function<void(const TraceLine&)> trace;
  // Where the loop's waits and input handling are timed; none: not timed.
  AgentStats* stats = nullptr;
};

struct ServeEnd {
  int exit_code = 2;
  uint32_t check = 0;  // 0 after a served stop
};

ServeEnd Serve(platform::PipeHandle& pipe, GrantTable& table, const Geometry& announced, ServeHooks& hooks,
               const Context& ctx);

}  // namespace kiv::native::streamagent
