// The serving run's broker hooks: the local admission of a session's connection (and its
// release), and the stream control exchange of a Stream session. Each call opens its own client
// on the broker's Admission pipe and first checks that the broker still stands in the lease the
// run was started for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/linkruntime/leaserunner.h"
#include "host/linkruntime/notices.h"
#include "p2p/ruri/localadmission.h"
#include "p2p/ruri/streamcontrol.h"

namespace kiv::host::linkruntime {

struct machineRuntime;

inline constexpr std::string_view kAdmissionPipeName = "\\\\.\\pipe\\KIVHost.Service.Admission.v1";
inline constexpr Duration kReleaseClientLimit = std::chrono::seconds(1);
inline constexpr Duration kStreamControlLimit = std::chrono::seconds(4);

// A client that authenticates its server again before every request (the runtime's clients).
Result<std::unique_ptr<host::machineservice::Client>> NewRuntimeClientContext(
    const Context& ctx, const host::machineservice::PipeEnvironment& env, std::string_view name,
    host::machineservice::ServerAuth auth);

// The mode of a target name: "stream" 2, "vnc" 3, any other 1; and each mode's local endpoint.
host::machineservice::Mode TargetMode(std::string_view target);
std::string_view LocalEndpoint(host::machineservice::Mode mode);

// What one run's hooks are bound to.
struct AdmissionBinding {
  host::machineservice::Frame lease;  // the poll reply that granted the run's lease
  std::string target;                 // the run's target
  std::shared_ptr<serviceTargets> gate;
  machineRuntime* rt = nullptr;
  Clock* clock = &SystemClock();
  // The serving configuration's preview observer (refusal stages).
  std::function<void(std::string_view kind, std::string_view detail)> preview;
  // The run's connection recorder: a record kind (2 admitted, 3 released, 4 abnormal) and scope.
  std::function<void(uint32_t kind, const StreamNoticeScope& scope)> record;
  // Opens a client on the Admission pipe (NewRuntimeClientContext, its server the broker).
  std::function<Result<std::unique_ptr<host::machineservice::Client>>(const Context&)> open_admission;
};

// Whether a fresh client's hello still names the lease (epoch, revision and generation).
bool LeaseCheck(const host::machineservice::Frame& hello, const host::machineservice::Frame& lease);

p2p::ruri::LocalAdmissionFn LocalAdmissionHook(std::shared_ptr<const AdmissionBinding> binding);

// The stream control exchange: the frame (filled even when the broker's answer carries an error)
// and the error.
using StreamControlReply = p2p::ruri::StreamControlReply;
using StreamControlFn = p2p::ruri::StreamControlFn;
StreamControlFn StreamControlHook(std::shared_ptr<const AdmissionBinding> binding);

}  // namespace kiv::host::linkruntime
