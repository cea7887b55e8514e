#include "host/linkruntime/serviceentry.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/durable/durable.h"
#include "base/sync/select.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/winerror/winerror.h"
#include "host/linkruntime/runtime.h"
#include "p2p/transport/channel.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace {

constexpr std::string_view kStageLabels[] = {
    "unknown",          "scm-dispatcher",     "candidate-gate",    "service-arguments",        "service-context",
    "service-token",    "identity-query-acl", "protected-package", "scm-self-identity",        "authenticated-broker-ipc",
};

std::string_view RefusalReason(const Error& cause) {
  if (Is(cause, DeadlineExceeded())) return "timeout";
  if (Is(cause, Canceled())) return "cancelled";
  if (Is(cause, hm::ErrAuthorityRefused())) return "denied";
  if (platform::WinErrorOf(cause) != 0) return "os-error";
  return "failed";
}

bool In(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == value) return true;
  }
  return false;
}

// The link-event kinds an observation may name.
std::string_view KeptKind(std::string_view kind) {
  static const std::initializer_list<std::string_view> kKinds = {
      "ice",
      "lease",
      "revoked",
      "timeout",
      "identity",
      "local-target",
      "approval-denied",
      "STREAM_NOT_READY",
      "serving-baseline",
      "STREAM_NLA_FAILED",
      "STREAM_CERT_MISMATCH",
      "STREAM_DEVICE_REVOKED",
      "STREAM_CREDENTIAL_DENIED",
      "STREAM_CREDENTIAL_CUSTODY",
      "STREAM_CREDENTIAL_EXPIRED",
      "STREAM_GENERATION_CHANGED",
      "STREAM_CREDENTIAL_PROTOCOL",
      "STREAM_CREDENTIAL_UNSUPPORTED",
  };
  return In(kind, kKinds) ? kind : "unknown";
}

bool NetworkError(const Error& err) {
  if (std::optional<int> no = durable::Errno(err)) {
    switch (*no) {
      case ECONNRESET:
      case ECONNREFUSED:
      case ECONNABORTED:
      case EPIPE:
      case ENOTCONN:
      case ENETUNREACH:
      case EHOSTUNREACH:
      case ENETDOWN:
        return true;
      default:
        break;
    }
  }
  const uint32_t win = platform::WinErrorOf(err);
  return win == platform::kErrorBrokenPipe;
}

void CloseOpened(runtimeStartupResult& r) {
  if (r.client) r.client->Close();
  r.client.reset();
  r.pkg.reset();
}

}  // namespace

std::string_view StartupStageLabel(serviceStartupStage stage) {
  return stage >= 1 && stage <= 9 ? kStageLabels[stage] : kStageLabels[0];
}

uint32_t serviceStartupFailure::exitCode() const {
  return stage >= 1 && stage <= 9 ? kServiceExitBase + stage : kServiceExitBase;
}

std::string serviceStartupFailure::RefusalLine() const {
  const std::string_view reason = RefusalReason(cause);
  const uint32_t os_code = reason == "os-error" ? platform::WinErrorOf(cause) : 0;
  std::string line = fmt::format("RUZOzar startup refused: stage={} reason={} os_code={} service_exit={}", stageLabel(),
                                 reason, os_code, exitCode());
  if (const hm::ServiceTokenRefusal* token = As<hm::ServiceTokenRefusal>(cause)) {
    line += " predicate=" + token->Predicate() + token->GroupDiagnostics();
  }
  if (As<hm::IPCFailure>(cause) != nullptr) line += " " + hm::IPCDiagnostic(cause);
  return line;
}

Error StartupFailureError(serviceStartupStage stage, const Error& cause) {
  serviceStartupFailure failure{stage, cause};
  return Error::WithCause(failure.RefusalLine(), cause).WithPayload(std::move(failure));
}

serviceStartupFailure StartupFailureOf(const Error& err) {
  if (const serviceStartupFailure* f = As<serviceStartupFailure>(err)) return *f;
  return serviceStartupFailure{0, err};
}

Status writeServiceStartupFailure(const Error& err, const EventWrite& write) {
  const serviceStartupFailure failure = StartupFailureOf(err);
  if (!write) return Fail(Error::New("no event writer"));
  return write(kEventStartupRefused, failure.RefusalLine());
}

serviceStartupFailure reportServiceStartupFailure(const Error& err, const ServiceHost& host) {
  serviceStartupFailure failure = StartupFailureOf(err);
  Status written = writeServiceStartupFailure(err, host.write_error_event);
  if (!written && host.write_stderr) host.write_stderr(failure.RefusalLine() + " event_log=unavailable");
  return failure;
}

void writeMachineRuntimeExit(const EventWrite& write, const std::function<void(std::string_view)>& fallback,
                             const host::authority::OFFCause& cause) {
  const std::string line = host::authority::OFFDiagnostic(cause);
  Status written = write ? write(kEventRuntimeExit, line) : Status(Fail(Error::New("no event writer")));
  if (!written && fallback) fallback(line + " event_log=unavailable");
}

runtimeStartupResult initialize(const Context& ctx, const Context& service,
                                sync::BoundedQueue<serviceStartupStage>& stages, const std::vector<std::string>& args,
                                const std::vector<std::string>& startup_args, const StartupChecks& checks) {
  runtimeStartupResult out;
  auto fail = [&](serviceStartupStage stage, const Error& cause) {
    CloseOpened(out);
    out.err = StartupFailureError(stage, cause);
    return out;
  };
  auto missing = [] { return Status(Fail(hm::ErrAuthorityRefused())); };
  for (serviceStartupStage stage = 2; stage <= 9; ++stage) {
    if (auto e = ctx.Err()) return fail(stage, *e);
    if (Status sent = stages.Send(ctx, stage); !sent) return fail(stage, sent.error());
    if (auto e = ctx.Err()) return fail(stage, *e);
    Status checked = Ok();
    switch (stage) {
      case 2:
        break;
      case 3:
        if (args.size() != 1 || !startup_args.empty()) checked = Fail(hm::ErrAuthorityRefused());
        break;
      case 4: {
        if (!checks.running_as_service) {
          checked = missing();
          break;
        }
        Result<bool> service_process = checks.running_as_service();
        if (!service_process) {
          checked = Fail(service_process.error());
        } else if (!*service_process) {
          checked = Fail(hm::ErrAuthorityRefused());
        }
        break;
      }
      case 5:
        checked = checks.verify_service_token ? checks.verify_service_token() : missing();
        break;
      case 6:
        checked = checks.allow_identity_queries ? checks.allow_identity_queries() : missing();
        break;
      case 7: {
        if (!checks.open_package || !checks.update_service_entry) {
          checked = missing();
          break;
        }
        Result<std::shared_ptr<void>> pkg = checks.open_package();
        if (!pkg) {
          checked = Fail(pkg.error());
          break;
        }
        out.pkg = std::move(*pkg);
        checked = checks.update_service_entry(out.pkg);
        break;
      }
      case 8:
        checked = checks.scm_self_identity ? checks.scm_self_identity(out.pkg) : missing();
        break;
      case 9: {
        if (!checks.connect_broker) {
          checked = missing();
          break;
        }
        Result<std::shared_ptr<hm::Client>> client = checks.connect_broker(service, out.pkg);
        if (!client) {
          checked = Fail(client.error());
          break;
        }
        out.client = std::move(*client);
        break;
      }
      default:
        break;
    }
    if (!checked) return fail(stage, checked.error());
  }
  if (auto e = ctx.Err()) return fail(9, *e);
  return out;
}

ServiceExit Execute(machineRuntime& rt, const ServiceHost& host, const std::vector<std::string>& args,
                    ServiceControls& controls, const HandlerStatusSink& status) {
  Clock& clock = *host.clock;
  std::optional<Error> exit_error;
  auto finish = [&](ServiceExit result) {
    host::authority::OFFCause cause;
    cause.Path = "runtime-exit";
    cause.Err = exit_error;
    cause.Exit = result.code;
    writeMachineRuntimeExit(host.write_error_event, host.write_stderr, cause);
    return result;
  };
  auto report = [&](const HandlerStatus& s) {
    if (status) status(s);
  };

  HandlerStatus current{platform::ServiceState::kStartPending, 0, 1, kStartWaitHintMs};
  report(current);

  std::pair<Context, Canceler> service_life = WithCancel(Context::Background(clock));
  const Context service_ctx = service_life.first;
  Canceler& end_service = service_life.second;
  std::pair<Context, Canceler> startup_life = WithTimeout(service_ctx, kStartupLimit);
  const Context startup = startup_life.first;
  Canceler& cancel_startup = startup_life.second;
  auto stages = std::make_shared<sync::BoundedQueue<serviceStartupStage>>(1);
  auto results = std::make_shared<sync::BoundedQueue<runtimeStartupResult>>(1);
  // The start-up task hands over its stages and its result. It works on copies and shared
  // queues only, so a handler that stops waiting (a stop, the deadline) returns at once and
  // leaves it to the runtime: the task closes what it opened itself once its checks see the
  // start-up context ended, and the service command waits for it before the process ends.
  std::thread task([stages, results, startup = startup, service = service_ctx, args,
                    startup_args = rt.startupArgs, checks = host.checks] {
    runtimeStartupResult r = initialize(startup, service, *stages, args, startup_args, checks);
    if (startup.Done() || !results->TrySend(std::move(r))) CloseOpened(r);
  });
  auto abandon = [&] {
    cancel_startup();
    end_service();
    if (task.joinable()) {
      rt.JoinAbandonedStartup();
      rt.abandoned_startup = std::move(task);
    }
    if (std::optional<runtimeStartupResult> left = results->TryReceive()) CloseOpened(*left);
  };

  serviceStartupStage stage = 2;
  std::optional<runtimeStartupResult> result;
  while (!result) {
    std::vector<sync::Case> cases;
    const bool controls_open = !controls.Closed();
    if (controls_open) cases.emplace_back(controls);
    cases.push_back(sync::Case::Done(startup));
    cases.emplace_back(*stages);
    cases.emplace_back(*results);
    Result<size_t> which = sync::Select(Context::Background(clock), cases);
    size_t index = which ? *which : 1;
    if (!controls_open) ++index;
    switch (index) {
      case 0: {
        std::optional<uint32_t> control = controls.TryReceive();
        if (!control) break;
        if (*control == platform::kServiceControlStop || *control == platform::kServiceControlShutdown) {
          abandon();
          return finish(ServiceExit{false, 0});
        }
        if (*control == platform::kServiceControlInterrogate) report(current);
        break;
      }
      case 1: {
        if (std::optional<runtimeStartupResult> done = results->TryReceive()) {
          // The result raced the deadline: the deadline wins, what it opened is closed.
          CloseOpened(*done);
        }
        serviceStartupFailure failure =
            reportServiceStartupFailure(StartupFailureError(stage, *startup.Err()), host);
        abandon();
        return finish(ServiceExit{true, failure.exitCode()});
      }
      case 2:
        if (std::optional<serviceStartupStage> next = stages->TryReceive()) {
          stage = *next;
          ++current.check_point;
          report(current);
        }
        break;
      case 3:
        result = results->TryReceive();
        break;
      default:
        break;
    }
  }
  task.join();

  if (result->err) {
    serviceStartupFailure failure = reportServiceStartupFailure(*result->err, host);
    abandon();
    return finish(ServiceExit{true, failure.exitCode()});
  }
  if (auto e = startup.Err()) {
    CloseOpened(*result);
    serviceStartupFailure failure = reportServiceStartupFailure(StartupFailureError(stage, *e), host);
    abandon();
    return finish(ServiceExit{true, failure.exitCode()});
  }

  rt.pkg = result->pkg;
  std::shared_ptr<hm::Client> client = result->client;
  result.reset();
  cancel_startup();

  report(HandlerStatus{platform::ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown, 0, 0});
  ServiceExit exit{false, 0};
  if (host.loop) exit = host.loop(rt, *client, controls, status, exit_error);
  end_service();
  client->Close();
  client.reset();
  rt.pkg.reset();
  return finish(exit);
}

ServiceDispatch PlatformServiceDispatch(std::string control_path, std::string notify_path) {
  return [control_path = std::move(control_path), notify_path = std::move(notify_path)](
             std::string_view name, const ServiceHandler& handler) -> Result<ServiceExit> {
    const std::string path = control_path.empty() ? platform::ServiceControlPath() : control_path;
    if (path.empty()) {
      return Fail(platform::WinError("service control dispatcher", platform::kErrorFailedServiceControllerConnect));
    }
    auto [life, end] = WithCancel(Context::Background());
    Result<std::unique_ptr<platform::ServiceControlDispatcher>> channel =
        platform::ServiceControlDispatcher::Connect(life, name, path);
    if (!channel) return Fail(channel.error());
    // One control at a time: the next is taken only once the handler took this one.
    ServiceControls controls(1);
    std::thread reader([&controls, &channel, ctx = life] {
      for (;;) {
        Result<platform::ServiceControlRequest> next = (*channel)->Next(ctx);
        if (!next || !controls.Send(ctx, next->control)) break;
      }
      controls.Close();
    });
    HandlerStatusSink sink = [&notify_path](const HandlerStatus& s) {
      (void)platform::ReportServiceStatus(
          platform::ServiceStatusReport{s.state, s.accepted, s.check_point, s.wait_hint_ms, ""}, notify_path);
    };
    ServiceExit exit = handler({std::string(name)}, controls, sink);
    if (exit.specific) (void)platform::ReportServiceExitCode(exit.code, notify_path);
    end();
    reader.join();
    return exit;
  };
}

Status runServiceSubcommand(machineRuntime& rt, const std::vector<std::string>& args, const ServiceHost& host,
                            const ServiceDispatch& dispatch) {
  rt.startupArgs = args;
  machineRuntime* r = &rt;
  const ServiceHost* h = &host;
  Result<ServiceExit> ran =
      dispatch(kRuntimeServiceName, [r, h](const std::vector<std::string>& service_args, ServiceControls& controls,
                                           const HandlerStatusSink& status) {
        return Execute(*r, *h, service_args, controls, status);
      });
  rt.JoinAbandonedStartup();
  if (ran) return Ok();
  Error failure = StartupFailureError(1, ran.error());
  (void)reportServiceStartupFailure(failure, host);
  return Fail(failure);
}

PollReply Poll(const Context& ctx, hm::Client& client, uint32_t flags, uint64_t notice_total, uint64_t notice_seen,
               uint64_t connections, uint64_t pairs, const hm::NoticeSummary& summary) {
  hm::PublicDetail body;
  body.PairCount = pairs;
  body.Summary = summary;
  Result<hm::Frame> reply =
      client.DoContext(ctx, nullptr, hm::kOpRuntimePoll, 0, notice_seen, notice_total, connections, flags, {body});
  PollReply out;
  if (reply) {
    out.reply = *reply;
  } else {
    out.err = reply.error();
    if (const hm::Frame* refused = As<hm::Frame>(reply.error())) out.reply = *refused;
  }
  if (hm::IsZero(out.reply.Epoch)) {
    out.reply = hm::Frame{};
    return out;
  }
  Result<hm::PublicDetail> detail = client.ReadPublic();
  if (!detail) {
    client.Close();
    return PollReply{hm::Frame{}, hm::PublicDetail{}, hm::IPCError("poll-response-body-read", detail.error())};
  }
  out.detail = std::move(*detail);
  return out;
}

void serviceRuriEvents::OnError(std::string_view kind, std::string_view /*message*/) {
  if (count_.fetch_add(1) + 1 > 64 || !emit_) return;
  emit_(fmt::format("KIVHost Stream Ruri observation: kind=refused code={}", KeptKind(kind)));
}

void serviceRuriEvents::Startup(std::string_view stage, const std::optional<Error>& err) {
  static const std::initializer_list<std::string_view> kStages = {
      "runtime-end",      "ingress-open",    "ingress-ready",     "ingress-commit",         "retained-ready",
      "signaling-retry", "serving-register", "ingress-committed", "retained-reconciliation",
  };
  const std::string_view kept_stage = In(stage, kStages) ? stage : "unknown";
  if (count_.fetch_add(1) + 1 > 64 || !emit_) return;
  std::string_view code = "none";
  const std::string diagnostic = err ? hm::IPCDiagnostic(*err) : std::string("ipc_check=unknown ipc_os=0");
  if (err) {
    code = KeptKind(err->Text());
    if (Is(*err, Canceled())) {
      code = "canceled";
    } else if (Is(*err, DeadlineExceeded())) {
      code = "timeout";
    } else if (Is(*err, hm::ErrAuthorityRefused())) {
      code = "denied";
    } else if (Is(*err, p2p::transport::ErrEndOfStream())) {
      code = "peer-closed";
    } else if (NetworkError(*err)) {
      code = "network";
    }
  }
  emit_(fmt::format("KIVHost Stream Ruri observation: kind=startup stage={} code={} {}", kept_stage, code, diagnostic));
}

}  // namespace kiv::host::linkruntime
