#include "host/machineservice/ipcfailure.h"

#include <array>

#include <fmt/format.h>

#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

constexpr std::array<std::string_view, 10> kPinSteps = {
    "pin-open", "pin-metadata", "pin-final-path", "pin-canonical-path", "pin-acl",
    "pin-acl-ace", "pin-acl-dacl", "pin-acl-owner", "pin-acl-query", "pin-acl-protected",
};

bool IsPinStep(std::string_view check) {
  for (std::string_view s : kPinSteps) {
    if (s == check) return true;
  }
  return false;
}

// The first Windows error number in the chain, looking through a pin failure's cause too.
uint32_t FirstOSCode(const Error& err) {
  if (uint32_t code = platform::WinErrorOf(err)) return code;
  if (const PinFinalPathFailure* pin = As<PinFinalPathFailure>(err); pin && pin->cause) {
    return platform::WinErrorOf(*pin->cause);
  }
  return 0;
}

std::mutex g_kind_mu;  // guards every PinFinalPathFailure::kind

}  // namespace

Error IPCError(std::string_view check, const std::optional<Error>& cause) {
  std::string name = IsIPCCheck(check) ? std::string(check) : std::string(kUnknownCheck);
  if (cause) {
    if (const PinFinalPathFailure* pin = As<PinFinalPathFailure>(*cause)) {
      if (name != kUnknownCheck && !IsPinStep(name)) {
        std::lock_guard<std::mutex> lock(g_kind_mu);
        if (pin->kind->empty()) *pin->kind = name;
      }
    }
    if (As<IPCFailure>(*cause) != nullptr) return *cause;
  }
  const Error& base = cause ? *cause : ErrAuthorityRefused();
  return Error::Wrap("", base).WithPayload(IPCFailure{std::move(name)});
}

std::string IPCCheckOf(const Error& err) {
  const IPCFailure* f = As<IPCFailure>(err);
  return f ? f->check : std::string(kUnknownCheck);
}

const Error& ErrPinFinalPath() {
  static const Error err = Error::New("machine pin final-path refused");
  return err;
}

Error PinFinalPathError(PinFinalPathFailure failure) {
  if (!failure.kind) failure.kind = std::make_shared<std::string>();
  if (failure.cause) {
    // Keep the cause in the chain so identity checks see through the pin failure.
    return Error::Join({ErrPinFinalPath(), *failure.cause}).WithPayload(std::move(failure));
  }
  return ErrPinFinalPath().WithPayload(std::move(failure));
}

std::string IPCDiagnostic(const Error& err) {
  std::string text = fmt::format("ipc_check={} ipc_os={}", IPCCheckOf(err), FirstOSCode(err));
  if (const PinFinalPathFailure* pin = As<PinFinalPathFailure>(err)) {
    std::string kind;
    {
      std::lock_guard<std::mutex> lock(g_kind_mu);
      kind = *pin->kind;
    }
    text += fmt::format(" pin_length={} pin_index={} pin_namespace={} pin_kind={} pin_directory={} pin_immutable={}",
                        pin->length, pin->index, pin->namespace_index, kind.empty() ? "direct" : kind,
                        pin->directory ? "true" : "false", pin->immutable ? "true" : "false");
  }
  return text;
}

std::string IPCRefusalText(int endpoint, const Error& err) {
  if (endpoint < 1 || endpoint > 7) endpoint = 0;
  return fmt::format("KIVHost IPC refused: endpoint={} {}", endpoint, IPCDiagnostic(err));
}

IPCFailureReporter::IPCFailureReporter(Clock& clock, std::shared_ptr<const platform::EventLog> log)
    : clock_(&clock), log_(std::move(log)) {}

void IPCFailureReporter::SetLog(std::shared_ptr<const platform::EventLog> log) {
  std::lock_guard<std::mutex> lock(mu_);
  log_ = std::move(log);
}

void IPCFailureReporter::Report(std::string_view source, int endpoint, const Error& err) {
  if (source != "KIVHostBroker" && source != "RUZOzar" && source != "KIVHostStreamWorker") return;
  if (endpoint < 1 || endpoint > 7) endpoint = 0;
  std::string check = IPCCheckOf(err);
  std::shared_ptr<const platform::EventLog> log;
  {
    std::lock_guard<std::mutex> lock(mu_);
    MonoTime now = clock_->Monotonic();
    auto key = std::make_tuple(std::string(source), endpoint, check);
    auto it = last_.find(key);
    if (it != last_.end() && now - it->second < std::chrono::seconds(1)) return;
    last_[std::move(key)] = now;
    log = log_;
  }
  if (!log) return;
  // A failed write is not retried and does not reach the caller.
  (void)log->ReportEvent(source, kEventIPCRefused, platform::EventType::Error, IPCRefusalText(endpoint, err));
}

namespace {
IPCFailureReporter& ProcessReporter() {
  static IPCFailureReporter* reporter = new IPCFailureReporter(SystemClock(), nullptr);
  return *reporter;
}
}  // namespace

void InstallIPCFailureLog(std::shared_ptr<const platform::EventLog> log) { ProcessReporter().SetLog(std::move(log)); }

void ReportIPCFailure(std::string_view source, int endpoint, const Error& err) {
  ProcessReporter().Report(source, endpoint, err);
}

}  // namespace kiv::host::machineservice
