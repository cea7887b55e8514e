// The parts of a join source capture that stand on their own: the presentation coverage of a
// capture and the retry of its single attempt.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "clients/nativeconnect/presentation.h"

namespace kiv::clients::workspace {

const Error& ErrCanvasCurrentnessChanged();  // "canvas currentness changed during capture"

// At most this many attempts of a capture whose sources moved while it ran.
inline constexpr int kJoinCaptureAttempts = 8;

// Whether the captured presentation covers the document's focus: the canvas capture succeeded,
// the presentation currentness has a binding, and its vector is fully known, live, active and
// visible; it is then the vector's focus.
bool PresentationCoverage(bool canvas_covered, const nativeconnect::PresentationCurrentness& presentation);

// Runs `attempt` until it answers anything but "canvas currentness changed during capture", at
// most kJoinCaptureAttempts times one right after another; after that many, that error.
template <class T>
Result<T> RetryWorkspaceJoinCapture(const std::function<Result<T>()>& attempt) {
  auto moved = [](const Result<T>& got) { return !got && Is(got.error(), ErrCanvasCurrentnessChanged()); };
  // One result, returned as it is: an attempt's capture is not moved again on its way out.
  Result<T> got = attempt();
  for (int i = 1; i < kJoinCaptureAttempts && moved(got); ++i) got = attempt();
  if (moved(got)) got = Fail(ErrCanvasCurrentnessChanged());
  return got;
}

}  // namespace kiv::clients::workspace
