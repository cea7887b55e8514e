// The records every part of the host manager that checks, starts or serves sharing has in
// common, the machine front end included: the coded refusal of a check (`CheckError`), the hooks
// one sharing attempt reports through (`PreviewRuntime`), and what the controller receives for
// one connector record (`PreviewEvent`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/preview/preview.h"

namespace kiv::host::preview {

// A refusal with a short code ("console-window", "event-invalid", "cleanup-failed", ...) and
// the error under it, if any. Carried as the payload of the error NewCheckError makes.
struct CheckError {
  std::string Code;
  std::optional<kiv::Error> Cause;
};

// The error whose text is "cleanup-failed": every CheckError of that code matches it (Is).
const kiv::Error& ErrCleanupFailed();

// The error of a CheckError: its text is the code, ": " and the cause's text ("<nil>" without
// one); the cause stays in its chain, and so does ErrCleanupFailed for the code
// "cleanup-failed".
kiv::Error NewCheckError(std::string code, std::optional<kiv::Error> cause = std::nullopt);

// The outermost CheckError in err's chain, or null.
const CheckError* FindCheckError(const kiv::Error& err);
// Its code, or empty when the chain holds none.
std::string CheckCode(const kiv::Error& err);

// What the controller's event handler receives for one connector record. The record's route is
// reported as a fact before the event, and is not part of it.
struct PreviewEvent {
  const DeviceResult* Devices = nullptr;  // always null from the connector start
  std::string Type;
  std::string Code;
  int64_t Expiry = 0;
  std::string HostID;
  std::string Error;
};

// A running serving connector's device-command handler: the request id and the generation are
// filled in by the handler.
using DeviceCommandHandler =
    std::function<Result<DeviceResult>(const Context& ctx, const DeviceCommand& command)>;

// The four package paths of the attempt's mode.
struct PreviewPaths {
  std::string root;
  std::string bundle;
  std::string state;
  std::string secrets;
};

// The hooks of one attempt to share, built afresh by the controller for each attempt. Every
// hook may be absent; a caller tests for absence before calling.
struct PreviewRuntime {
  std::function<Status(const Context& ctx, const EnrollmentApproval& approval)> ApproveEnrollment;
  bool Machine = false;
  bool LocalVNC = false;
  bool ResumeNativeRDP = false;
  uint32_t StreamConsentVersion = 0;
  std::function<bool()> DetachMachine;
  std::function<Result<uint32_t>()> Admission;
  std::function<void(std::string_view phase)> Phase;
  std::function<void(std::string_view name, std::string_view value)> Facts;
  std::function<Status(const PreviewEvent& event)> Event;
  bool BackendOnly = false;
  bool AccessDevices = false;
  std::function<void(DeviceCommandHandler handler)> DeviceActions;
  uint64_t Generation = 0;
  PreviewPaths paths;
};

}  // namespace kiv::host::preview
