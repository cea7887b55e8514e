#include "host/streamtypes/streamtypes.h"

#include "host/machineservice/refusal.h"
#include "host/streamtrace/inputtrace.h"

namespace kiv::host::streamtypes {

using machineservice::Instance;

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

void traceStreamInputSequence(std::string_view stage, uint64_t generation, bool accepted,
                              const std::array<uint8_t, 16>& local) {
  streamtrace::traceStreamInputSequence(stage, generation, 0, accepted, 0, local);
}

}  // namespace kiv::host::streamtypes
