#include "host/machinemanager/manager.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stop_token>
#include <utility>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;

namespace {

Status NormalToken(const MachineSystem& sys) {
  if (!sys.normal_token) return Fail(ms::ErrAuthorityRefused());
  return sys.normal_token();
}

Result<std::unique_ptr<MachinePackage>> OpenPackage(const MachineSystem& sys) {
  if (!sys.open_package) return Fail(ms::ErrAuthorityRefused());
  return sys.open_package();
}

void Report(const MachineSystem& sys, bool information, const authority::OFFCause& cause) {
  if (sys.report_off) sys.report_off(information, cause);
}

// One request without a body on a fresh connection, closed before it returns.
Result<ms::Frame> OneRequest(const MachineSystem& sys, const Context& ctx, const MachinePackage& package,
                             std::string_view pipe, ms::Operation op, ms::Mode mode, uint64_t value, uint32_t flags,
                             std::optional<Error>* connect_error) {
  auto client = machineClientContext(sys, ctx, package, pipe);
  if (!client) {
    if (connect_error) *connect_error = client.error();
    return Fail(client.error());
  }
  Result<ms::Frame> reply = (*client)->DoContext(ctx, nullptr, op, mode, 0, value, 0, flags);
  (*client)->Close();
  return reply;
}

Status SleepUntil(const Context& ctx, MonoTime when) {
  const Duration left = when - ctx.clock().Monotonic();
  if (left <= Duration::zero()) return ctx.Check();
  return ctx.Sleep(left);
}

std::string_view TrueFalse(bool b) { return b ? "true" : "false"; }

void Publish(const PreviewRuntime& runtime, std::string_view key, bool value) {
  if (runtime.Facts) runtime.Facts(key, TrueFalse(value));
}
void PublishPhase(const PreviewRuntime& runtime, std::string_view phase) {
  if (runtime.Phase) runtime.Phase(phase);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Clean(std::string_view p) {
  std::string out = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

ms::Mode BrokerModeOf(int preview_mode) {
  switch (preview_mode) {
    case 0: return ms::kModeNativeRDP;
    case 1: return ms::kModeStream;
    case 3: return ms::kModeLocalVNC;
    default: return ms::kModeNone;
  }
}

std::optional<StartRequest> StartRequestFor(int preview_mode, const PreviewRuntime& runtime) {
  switch (preview_mode) {
    case 0: return StartRequest{ms::kModeNativeRDP, 0, runtime.ResumeNativeRDP ? 1u : 0u};
    case 1: return StartRequest{ms::kModeStream, runtime.StreamConsentVersion, 2};
    case 3: return StartRequest{ms::kModeLocalVNC, 0, 0};
    default: return std::nullopt;
  }
}

Result<std::unique_ptr<ms::Client>> machineClientContext(const MachineSystem& sys, const Context& ctx,
                                                         const MachinePackage& package, std::string_view pipe) {
  if (!sys.server_auth) return Fail(ms::ErrAuthorityRefused());
  return ms::Client::NewClientContext(ctx, sys.pipes, pipe, sys.server_auth(package, kBrokerService));
}

Status MachinePreflight(const MachineSystem& sys, const Context& ctx, int preview_mode, const PreviewRuntime* runtime) {
  if (!runtime || !runtime->Machine || !runtime->Admission || BrokerModeOf(preview_mode) == ms::kModeNone) {
    return Fail(ms::ErrAuthorityRefused());
  }
  if (Result<uint32_t> admitted = runtime->Admission(); !admitted) return Fail(admitted.error());
  Result<ms::Frame> read = machineStatusContext(sys, ctx, true);
  if (!read) return Fail(read.error());
  return Ok();
}

Result<ms::Frame> machineStatusContext(const MachineSystem& sys, const Context& ctx, bool bound) {
  auto derived_cancel = WithCancel(ctx);
  const Context& derived = derived_cancel.first;
  const Canceler& cancel = derived_cancel.second;
  std::optional<std::stop_callback<std::function<void()>>> link;
  if (bound) {
    if (sys.lifetime.Done()) {
      cancel();
    } else {
      link.emplace(sys.lifetime.StopToken(), std::function<void()>([&cancel] { cancel(); }));
    }
  }
  const Context& read_ctx = derived;
  Result<ms::Frame> got = sys.status_gate().ReadContext(read_ctx, [&]() -> Result<ms::Frame> {
    if (Status own = NormalToken(sys); !own) return Fail(ms::IPCError("manager-status-token", own.error()));
    auto package = OpenPackage(sys);
    if (!package) return Fail(ms::IPCError("manager-status-package", package.error()));
    auto client = machineClientContext(sys, read_ctx, **package, kStatusPipe);
    if (!client) return Fail(client.error());
    Result<ms::Frame> reply = (*client)->DoContext(read_ctx, nullptr, ms::kOpStatusQuery, 0, 0, 0, 0, 0);
    (*client)->Close();
    if (!reply) return Fail(ms::IPCError("manager-status-reply", reply.error()));
    return reply;
  });
  link.reset();
  cancel();
  return got;
}

Result<ms::Frame> MachineStatusContext(const MachineSystem& sys, const Context& ctx) {
  return machineStatusContext(sys, ctx, true);
}

Result<ms::Frame> MachineStatus(const MachineSystem& sys) {
  return machineStatusContext(sys, Context::Background(sys.clock()), true);
}

std::string_view MachinePhaseName(uint64_t value) {
  switch (value) {
    case 1: return "stopped";
    case 2:
    case 3: return "starting";
    case 4: return "registering";
    case 5: return "ready";
    case 6: return "connected";
    case 7: return "stopping";
    case 8: return "cleanup_failed";
    case 9: return "waiting-for-pairing";
    default: return "degraded";
  }
}

Status observeMachineClock(const Context& ctx, const PreviewRuntime& runtime, const StatusReader& read) {
  Clock& clock = ctx.clock();
  Duration backoff = kObserveTick;
  // The earliest time of the next read after a failed one; none before the first failure.
  bool held_back = false;
  MonoTime next_allowed;
  MonoTime tick = clock.Monotonic() + kObserveTick;
  for (;;) {
    if (Status waited = SleepUntil(ctx, tick); !waited) return waited;
    // A tick missed while a read ran is dropped, as a ticker drops it.
    const MonoTime now = clock.Monotonic();
    while (tick <= now) tick = tick + kObserveTick;
    if (held_back && now < next_allowed) continue;
    Result<ms::Frame> got = read ? read(ctx) : Result<ms::Frame>(Fail(ms::ErrAuthorityRefused()));
    if (!got) {
      if (auto err = ctx.Err()) return Fail(*err);
      Publish(runtime, "pairing-allowed", false);
      PublishPhase(runtime, "status-unknown");
      held_back = true;
      next_allowed = clock.Monotonic() + backoff;
      backoff = std::min(backoff * 2, kObserveBackoffCap);
      continue;
    }
    const ms::Frame& f = *got;
    Publish(runtime, "pairing-allowed", (f.Value == 5 || f.Value == 9) && (f.Flags & ms::kFlagPairingAllowed));
    Publish(runtime, "paired", f.Sequence != 0);
    Publish(runtime, "resume-native-rdp", (f.Flags & ms::kFlagStatusFrame) ? (f.Flags & ms::kFlagNativeRDPPreference) != 0
                                                                           : (f.Flags & ms::kFlagResumeNativeRDP) != 0);
    PublishPhase(runtime, MachinePhaseName(f.Value));
    Publish(runtime, "registered", f.Value == 5 || f.Value == 6);
    Publish(runtime, "client-connected", f.Value == 6);
    if (f.Value == 1) return Ok();
    backoff = kObserveTick;
    held_back = false;
  }
}

Status runMachineObservation(const MachineSystem& sys, const Context& ctx, const PreviewRuntime& runtime,
                             const MachineObserveFn& observe, const MachineStopFn& stop,
                             const MachineReportFn& report) {
  Status observed = observe ? observe(ctx) : Status(Fail(ms::ErrAuthorityRefused()));
  if (!ctx.Done()) return observed;
  if (runtime.DetachMachine && runtime.DetachMachine()) return Ok();
  auto fresh_cancel = WithTimeout(Context::Background(sys.clock()), kStopLimit);
  const Context& fresh = fresh_cancel.first;
  Status stopped = stop ? stop(fresh) : Status(Fail(ms::ErrAuthorityRefused()));
  authority::OFFCause cause;
  cause.Path = "manager-context-stop";
  cause.Err = ctx.Err();
  if (report) report(cause);
  return stopped;
}

namespace {

MachineReportFn ReportFor(const MachineSystem& sys) {
  return [&sys](const authority::OFFCause& cause) { Report(sys, cause.Path == "screen-lock-pause", cause); };
}

}  // namespace

Status MachineRun(const MachineSystem& sys, const Context& ctx, int preview_mode, bool pair_first,
                  const PreviewRuntime* runtime, const MachinePairFirst& pair) {
  if (preview_mode == 1 && runtime &&
      (pair_first || runtime->StreamConsentVersion != 1 || runtime->ResumeNativeRDP)) {
    return Fail(ms::ErrAuthorityRefused());
  }
  if (Status pre = MachinePreflight(sys, ctx, preview_mode, runtime); !pre) return pre;
  const std::optional<StartRequest> request = StartRequestFor(preview_mode, *runtime);
  auto package = OpenPackage(sys);
  if (!package) return Fail(package.error());
  if (pair_first) {
    if (!pair) return Fail(ms::ErrAuthorityRefused());
    if (Status paired = pair(ctx, preview_mode, *runtime, **package); !paired) return paired;
  }
  if (Result<uint32_t> admitted = runtime->Admission(); !admitted) return Fail(admitted.error());
  {
    auto start_cancel = WithTimeout(ctx, kStartLimit);
    const Context& start = start_cancel.first;
    for (;;) {
      if (Result<uint32_t> admitted = runtime->Admission(); !admitted) return Fail(admitted.error());
      Result<ms::Frame> reply = OneRequest(sys, start, **package, kControlPipe, ms::kOpStartSharing, request->mode,
                                           request->value, request->flags, nullptr);
      if (!reply) return Fail(machineStartFailure(reply.error()));
      if (!(reply->Flags & ms::kFlagPending)) break;
      if (Status waited = start.Sleep(kStartRetry); !waited) return Fail(machineStartFailure(waited.error()));
    }
  }
  const MachinePackage& held = **package;
  return runMachineObservation(
      sys, ctx, *runtime,
      [&sys, runtime](const Context& c) {
        return observeMachineClock(c, *runtime, [&sys](const Context& r) { return MachineStatusContext(sys, r); });
      },
      [&sys, &held](const Context& c) { return MachineStopContext(sys, c, held); }, ReportFor(sys));
}

Status MachineObserve(const MachineSystem& sys, const Context& ctx, const PreviewRuntime& runtime) {
  return runMachineObservation(
      sys, ctx, runtime,
      [&sys, &runtime](const Context& c) {
        return observeMachineClock(c, runtime, [&sys](const Context& r) { return MachineStatusContext(sys, r); });
      },
      [&sys](const Context& c) { return MachineStopCurrentContext(sys, c); }, ReportFor(sys));
}

Status MachineStopContext(const MachineSystem& sys, const Context& ctx, const MachinePackage& package) {
  auto client = machineClientContext(sys, ctx, package, kControlPipe);
  if (!client) return Fail(client.error());
  Result<ms::Frame> reply = (*client)->DoContext(ctx, nullptr, ms::kOpStopSharing, 0, 0, 0, 0, 0);
  (*client)->Close();
  authority::OFFCause cause;
  cause.Path = "manager-stop";
  if (!reply) cause.Err = reply.error();
  Report(sys, false, cause);
  if (!reply) return Fail(reply.error());

  auto bounded_cancel = WithTimeout(ctx, kStopLimit);
  const Context& bounded = bounded_cancel.first;
  auto cleanup_failed = [] { return Fail(preview::NewCheckError("cleanup-failed", ms::ErrAuthorityRefused())); };
  for (;;) {
    Result<ms::Frame> status = machineStatusContext(sys, bounded, false);
    if (!status) {
      if (!ctx.Done() && bounded.Done()) return cleanup_failed();
      return Fail(status.error());
    }
    if (status->Value == 1) return Ok();
    if (Status waited = bounded.Sleep(kStopPoll); !waited) {
      if (auto err = ctx.Err()) return Fail(*err);
      return cleanup_failed();
    }
  }
}

Status MachineStopCurrentContext(const MachineSystem& sys, const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (Status own = NormalToken(sys); !own) return own;
  auto package = OpenPackage(sys);
  if (!package) return Fail(package.error());
  return MachineStopContext(sys, ctx, **package);
}

Status machineUnattendedAction(const MachineSystem& sys, const Context& ctx, uint32_t flags) {
  if (flags != 3 && flags != 5) return Fail(ms::ErrAuthorityRefused());
  auto package = OpenPackage(sys);
  if (!package) return Fail(package.error());
  if ((*package)->Scope() != kUnattendedScope) return Fail(ms::ErrAuthorityRefused());
  for (;;) {
    std::optional<Error> connect_error;
    Result<ms::Frame> reply =
        OneRequest(sys, ctx, **package, kControlPipe, ms::kOpStartSharing, ms::kModeStream, 1, flags, &connect_error);
    if (!reply) return Fail(reply.error());
    if (!(reply->Flags & ms::kFlagPending)) return Ok();
    if (Status waited = ctx.Sleep(kStartRetry); !waited) return waited;
  }
}

Status MachineSetNativeRDPPreference(const MachineSystem& sys, bool prefer) {
  auto package = OpenPackage(sys);
  if (!package) return Fail(package.error());
  Result<ms::Frame> reply = OneRequest(sys, sys.lifetime, **package, kControlPipe, ms::kOpNativeRDPPreference, 0, 0,
                                       prefer ? 1u : 0u, nullptr);
  if (!reply) return Fail(reply.error());
  return Ok();
}

Result<std::string> MachineWebviewPath(const MachineSystem& sys) {
  if (Status own = NormalToken(sys); !own) return Fail(own.error());
  if (!sys.local_app_data || !sys.ensure_private_dir) return Fail(ms::ErrAuthorityRefused());
  Result<std::string> base = sys.local_app_data();
  if (!base) return Fail(base.error());
  std::string path = *base;
  for (std::string_view part : {"KIV", "HostServiceUI", "webview"}) {
    path += "/";
    path += part;
    if (Status made = sys.ensure_private_dir(path); !made) return Fail(made.error());
  }
  return path;
}

Result<std::unique_ptr<MachinePackage>> MachineManagerPackage(const MachineSystem& sys) {
  if (Status own = NormalToken(sys); !own) return Fail(own.error());
  auto package = OpenPackage(sys);
  if (!package) return Fail(package.error());
  if (!sys.program_path) return Fail(ms::ErrAuthorityRefused());
  Result<std::string> program = sys.program_path();
  if (!program || !equalPath(*program, (*package)->Directory() + "/" + std::string(kManagerProgram))) {
    return Fail(ms::ErrAuthorityRefused());
  }
  return package;
}

bool equalPath(std::string_view a, std::string_view b) { return Lower(Clean(a)) == Lower(Clean(b)); }

Error machineStartFailure(const Error& err) {
  std::string code = "local-start-refused";
  if (Is(err, DeadlineExceeded())) {
    code = "start-timeout";
  } else if (As<ms::IPCFailure>(err)) {
    const std::string check = ms::IPCCheckOf(err);
    if (check == "pin-acl" || check == "pin-open" || check == "pin-metadata") {
      code = "package-incomplete";
    } else if (check == "lease-ack" || check == "lease-opt-in" || check == "stream-standby-authority") {
      code = "start-pending";
    } else if (check == "pipe-open" || check == "process-open") {
      code = "service-unavailable";
    } else if (check == "start-maintenance") {
      code = "maintenance-pending";
    }
  }
  return preview::NewCheckError(std::move(code), err);
}

}  // namespace kiv::host::machinemanager
