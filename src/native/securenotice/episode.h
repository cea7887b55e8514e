// One secure-desktop episode of the notice: from the first request on its pipe to whatever
// ends it. Each pass repaints the banner, proves it (painted, in place, on top at its four
// points, its pixels on the screen), re-runs the process checks, writes the proof within
// 500 ms before the request's deadline and reads the next request within 2,000 ms. The
// notice answers nothing else; every end is the absence of the next proof.
#pragma once

#include <functional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "native/securenotice/request.h"
#include "platform/pipe/pipe.h"

struct _XDisplay;

namespace kiv::native::securenotice {

// The checks the episode repeats, from the process around it.
struct NoticeChecks {
  std::function<bool()> exposure_clean;  // the notice's dump and debugger probe
  std::function<bool()> in_job;
  std::function<bool()> notice_current;  // broker current, the secure desktop the input one
  std::function<bool()> own_token;
};

enum class NoticeEnd {
  kFirstRequest,  // none within 2,000 ms, or refused
  kProbe,         // the exposure probe failed
  kJob,
  kNotCurrent,
  kScreen,        // under 640 × 480, or the banner could not be made
  kFocus,         // showing the banner moved the input focus
  kBanner,        // not painted, moved, hidden or covered
  kDeadline,      // the request's deadline came first
  kWrite,
  kRead,          // no next request within 2,000 ms
  kRefused,       // the next request broke a rule
};

// Runs the episode on display over pipe (the notice's client end). Ticks and time limits are
// the context's clock's, in milliseconds.
NoticeEnd RunNoticeEpisode(platform::PipeHandle& pipe, _XDisplay* display, RequestGate& gate, const NoticeChecks& checks,
                           const Context& ctx);

}  // namespace kiv::native::securenotice
