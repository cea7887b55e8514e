#include "host/machinemanager/statusgate.h"

#include <algorithm>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;

Status waitStatusBackoff(const Context& ctx, Duration d) { return ctx.Sleep(d); }

Status waitStatusPipe(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto deadline = ctx.Deadline()) {
    d = std::min(d, *deadline - ctx.clock().Monotonic());
    if (d < Duration(1)) return Fail(DeadlineExceeded());
  }
  return ctx.Sleep(d);
}

bool transientStatusConnect(const Error& err) {
  const ms::IPCFailure* failure = As<ms::IPCFailure>(err);
  if (!failure || failure->Check() != "pipe-open") return false;
  switch (platform::WinErrorOf(err)) {
    case 121:
    case platform::kErrorPipeBusy:
    case platform::kErrorNoData:
    case platform::kErrorPipeNotConnected:
      return true;
    default:
      return false;
  }
}

StatusReadGate::StatusReadGate(StatusWait wait) : wait_(wait ? std::move(wait) : StatusWait(waitStatusBackoff)) {}

Result<ms::Frame> StatusReadGate::ReadContext(const Context& ctx, const StatusRead& read) {
  if (Status locked = ms::lockWithin(ctx, mu_); !locked) return Fail(locked.error());
  std::lock_guard<std::mutex> held(mu_, std::adopt_lock);
  if (auto err = ctx.Err()) return Fail(*err);
  if (!read) return Fail(ms::ErrAuthorityRefused());
  Clock& clock = ctx.clock();
  const MonoTime deadline = clock.Monotonic() + kStatusRetryWindow;
  Duration backoff = kStatusFirstBackoff;
  while (!ctx.Done()) {
    Result<ms::Frame> got = read();
    if (got || !transientStatusConnect(got.error())) return got;
    const Duration left = deadline - clock.Monotonic();
    if (left <= Duration::zero()) return Fail(got.error());
    if (Status waited = wait_(ctx, std::min(left, backoff)); !waited) return Fail(waited.error());
    backoff = std::min(backoff * 2, kStatusBackoffCap);
    if (deadline - clock.Monotonic() <= Duration::zero()) return Fail(got.error());
  }
  return Fail(*ctx.Err());
}

StatusReadGate& ProcessStatusGate() {
  static StatusReadGate gate(waitStatusPipe);
  return gate;
}

}  // namespace kiv::host::machinemanager
