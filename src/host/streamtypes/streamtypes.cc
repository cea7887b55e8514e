#include "host/streamtypes/streamtypes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "host/machineservice/refusal.h"
#include "host/streamtarget/secretpolicy.h"

namespace kiv::host::streamtypes {

bool StreamConsoleFacts::ConsolePresent() const {
  return session != 0 && session != kNoConsoleSession &&
         (state == kConsoleStateSignIn || state == kConsoleStateLocked || state == kConsoleStateUnlocked);
}

StreamConsoleFacts AbsentConsoleFacts() {
  StreamConsoleFacts f;
  f.session = 0;
  f.state = kConsoleStateNoSession;
  return f;
}

bool SecureNoticeEvidence::currentWithin(const Instance& notice, Time now, Duration window,
                                         const SecureNoticeBinding& expected) const {
  if (!(binding == expected)) return false;
  if (!(helper == notice) || helper.PID == 0 || helper.Start == 0) return false;
  if (at.IsZero() || now < at) return false;
  return now - at < window;
}

Status ValidateStreamWorkerToken(const machineservice::ServiceTokenDescription& token) {
  Status st = machineservice::validateVirtualServiceToken(machineservice::serviceSID("KIVHostStreamWorker"), token);
  if (st) return Ok();
  return Fail(Error::Join({machineservice::ErrStreamSecurityBoundary(), st.error()}));
}

namespace {

// The gate is a "KIV_" variable, which the service secret policy scrubs: it is read as the
// process started with it.
bool TracingOn() {
  auto v = streamtarget::StartupValue("KIV_STREAM_INPUT_TRACE");
  return v && !v->empty() && *v != "0";
}

}  // namespace

void traceStreamInputSequence(std::string_view stage, uint64_t generation, bool accepted,
                              const std::array<uint8_t, 16>& local) {
  if (!TracingOn()) return;
  static std::mutex mu;
  static int64_t window_start = 0;
  static int lines = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    int64_t now = SystemClock().Monotonic().Nanos();
    if (now - window_start >= 1'000'000'000) {
      window_start = now;
      lines = 0;
    }
    if (lines >= 128) return;
    ++lines;
  }
  std::string hex;
  for (uint8_t b : local) hex += fmt::format("{:02x}", b);
  // The stage is one of the caller's fixed texts; nothing here comes from a peer.
  fmt::print(stderr, "KIV_STREAM_INPUT stage={} generation={} accepted={} local={}\n", stage, generation,
             accepted ? "true" : "false", hex);
}

}  // namespace kiv::host::streamtypes
