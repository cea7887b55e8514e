// The serving loop's capture step: opens capture when its schedule allows, captures one frame,
// and publishes it (changed or not) while capture is proven and a grant is publishable. A
// status that loses the source closes it, withdraws the frame and schedules the next opening;
// the agent goes on unless its table is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "native/streamagent/capture.h"
#include "native/streamagent/grants.h"
#include "native/streamagent/publish.h"
#include "native/streamagent/stats.h"
#include "native/streamagent/trace.h"

namespace kiv::native::streamagent {

struct CaptureStepHooks {
  std::function<bool()> desktop_current;
  // Releases every held key and button after capture was lost; false leaves a release pending.
  std::function<bool()> release_all;
};

class CaptureStep {
 public:
  CaptureStep(CaptureSession& session, FramePublisher& publisher, GrantTable& table, std::span<uint8_t> buffer,
              const Clock& clock, CaptureStepHooks hooks)
      : session_(session), publisher_(publisher), table_(table), buffer_(buffer), clock_(clock), hooks_(std::move(hooks)) {}

  // The first publication is traced ("capture-first-frame"); captures and publications feed
  // the agent statistics. Either may be null.
  void SetDiagnostics(InputTrace* trace, AgentStats* stats) {
    trace_ = trace;
    stats_ = stats;
  }

  // One step; false ends the agent (check 58).
  bool Run();
  uint64_t published() const { return published_; }
  // Whether the last Run captured a new frame.
  bool new_frame() const { return new_frame_; }
  bool release_pending() const { return release_pending_; }

 private:
  bool Lost();
  // Publishes the frame captured: into the section itself (in_section, under the publication
  // the step opened), or in the buffer or the segment.
  bool Publish(std::span<const uint8_t> in_section);
  CaptureSession& session_;
  FramePublisher& publisher_;
  GrantTable& table_;
  std::span<uint8_t> buffer_;
  const Clock& clock_;
  CaptureStepHooks hooks_;
  InputTrace* trace_ = nullptr;
  AgentStats* stats_ = nullptr;
  bool frame_since_open_ = false;
  bool release_pending_ = false;
  bool new_frame_ = false;
  uint64_t published_ = 0;
};

}  // namespace kiv::native::streamagent
