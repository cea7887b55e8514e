#include "native/streamagent/stats.h"

#include <fmt/format.h>

#include "native/streamagent/trace.h"

namespace kiv::native::streamagent {

namespace {
constexpr auto kWindow = std::chrono::milliseconds(5000);
}  // namespace

bool PerfWindow::Due(MonoTime now, uint64_t* window_ms) {
  if (!open_) {
    Open(now);
    return false;
  }
  const Duration elapsed = now - start_;
  if (elapsed < kWindow) return false;
  *window_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  start_ = now;
  return true;
}

void CaptureStats::AfterCall() {
  uint64_t window_ms = 0;
  if (!window_.Due(clock_.Monotonic(), &window_ms)) return;
  const std::string line = fmt::format(
      "KIV_STREAM_PERF stage=capture window_ms={} calls={} system_memory={} direct={} gpu={} bytes={} "
      "acquire_us_avg={} query_us_avg={} metadata_us_avg={} map_us_avg={} copy_us_avg={} release_us_avg={}",
      window_ms, calls, system_memory, direct, gpu, bytes, acquire.TakeAverage(), query.TakeAverage(),
      metadata.TakeAverage(), map.TakeAverage(), copy.TakeAverage(), release.TakeAverage());
  calls = direct = gpu = bytes = 0;
  (void)log_.ReportEvent(kAgentSource, kAgentEvent, platform::EventType::Information, line);
}

void AgentStats::Started() { window_.Open(clock_.Monotonic()); }

void AgentStats::AfterPublication() {
  uint64_t window_ms = 0;
  if (!window_.Due(clock_.Monotonic(), &window_ms)) return;
  const std::string line = fmt::format(
      "KIV_STREAM_PERF stage=agent window_ms={} calls={} acquired={} published={} capture_us_avg={} "
      "current_us_avg={} publish_us_avg={} input_us_avg={} loopwait_us_avg={}",
      window_ms, calls, acquired, published, capture.TakeAverage(), current.TakeAverage(), publish.TakeAverage(),
      input.TakeAverage(), loopwait.TakeAverage());
  calls = acquired = published = 0;
  (void)log_.ReportEvent(kAgentSource, kAgentEvent, platform::EventType::Information, line);
}

}  // namespace kiv::native::streamagent
