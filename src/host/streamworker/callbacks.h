// The stream worker's answers to the library about served connections, and its reports to the
// link: whether a connection may view the desktop, whether one input event passes on to the
// broker, and one report per connection step on the ingress pipe.
//
// A connection is authorized while the worker is current and the gate holds its authenticated
// admission with a socket and no retirement begun. The worker never interprets an input event:
// its kind and three arguments go to the broker as they came.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/streamworker/gate.h"
#include "host/streamworker/retirement.h"

namespace kiv::host::streamworker {

inline constexpr Duration kViewLimit = std::chrono::seconds(2);
inline constexpr Duration kInputLimit = std::chrono::seconds(2);
// The report lock comes after the gate's (a report is written while nothing else is held).
inline constexpr int kRankWorkerReport = 3230;

// The stage names of the worker's input traces.
inline constexpr std::string_view kInputTraceArrived = "worker-input-arrived";
inline constexpr std::string_view kInputTraceForwarded = "worker-input-forwarded";
inline constexpr std::string_view kInputTraceUnauthorized = "worker-input-unauthorized";

struct ConnectionHooks {
  std::function<bool()> current;
  // One broker request through the hand-off (kind, value, connection id, three words).
  std::function<Status(const Context&, uint64_t kind, uint32_t value, const ID16&, uint32_t, uint32_t, uint32_t)>
      request;
  // One line of the stream input trace.
  std::function<void(std::string_view stage, uint64_t event, bool accepted, const ID16& connection)> trace;
  Clock* clock = &SystemClock();
};

// 1 when the connection is authorized and the broker granted the view (request kind 1).
uintptr_t ConnectionView(const Gate& gate, const ConnectionHooks& hooks, const std::byte* connection);
// 1 when the connection is authorized and the broker accepted the event (request kind 2).
uintptr_t ConnectionInput(const Gate& gate, const ConnectionHooks& hooks, const std::byte* connection, uint32_t kind,
                          uint32_t p1, uint32_t p2, uint32_t p3);

struct ReportHooks {
  std::function<bool()> dead;
  std::function<bool()> security_current;
  std::function<uint32_t()> native_failure;
  // The hand-off's write to the link (at most 4,096 bytes, only while current).
  std::function<Status(ByteView)> write;
};

// The worker's reports to the link, one at a time.
class LinkReports {
 public:
  LinkReports(ReportHooks hooks, workerRetirement& retirement) : hooks_(std::move(hooks)), retirement_(retirement) {}
  // STREAM_NOT_READY once ctx has ended or the worker is dead; a write that fails as an ordinary
  // session disconnect while the worker is security-current and the library reports no failure
  // notes the disconnect and gives a "report-channel" retirement error; else the write's result.
  Status Report(const Context& ctx, IngressKind kind, const ID16& connection);

 private:
  ReportHooks hooks_;
  workerRetirement& retirement_;
  sync::RankedMutex report_{kRankWorkerReport, "stream worker report"};
};

}  // namespace kiv::host::streamworker
