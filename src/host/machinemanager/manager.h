// The host manager as the front end of the machine service: one fresh broker pipe connection per
// request, under the installed package held open for the operation; the start (with its pending
// retries), the 750 ms status observation and the facts it publishes, the stop and its wait for
// "off", the unattended-stream action, the native RDP preference, the machine-mode web view
// folder and the check that the running program is the installed package's.
//
// Free of any user interface: the session badge program and the secure-attention policy
// program reuse the connection routine, and the update service (updates.h) builds on it.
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
#include "host/authority/offcause.h"
#include "host/machinemanager/statusgate.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/publicdetail.h"
#include "host/preview/checkerror.h"

namespace kiv::host::machinemanager {

inline constexpr std::string_view kControlPipe = "\\\\.\\pipe\\KIVHost.Service.Control.v1";
inline constexpr std::string_view kStatusPipe = machineservice::kStatusPipeName;
inline constexpr std::string_view kBrokerService = "KIVHostBroker";
inline constexpr std::string_view kRuntimeService = "RUZOzar";
inline constexpr std::string_view kEventSource = "KIVHostPreview";
inline constexpr std::string_view kManagerProgram = "KIVHostPreview.exe";
inline constexpr std::string_view kUnattendedScope = "unattended-service-stream-v1";

inline constexpr Duration kObserveTick = std::chrono::milliseconds(750);
inline constexpr Duration kObserveBackoffCap = std::chrono::seconds(3);
inline constexpr Duration kStartLimit = std::chrono::seconds(30);
inline constexpr Duration kStartRetry = std::chrono::milliseconds(100);
inline constexpr Duration kStopLimit = std::chrono::seconds(6);
inline constexpr Duration kStopPoll = std::chrono::milliseconds(100);

// What an update transaction on disk tells of an update being applied.
struct TransactionFacts {
  std::string phase;
  std::string failure;
  std::string release_version;
  std::string artifact_sha256;
};

// The opened installed package, held (with its shared lifetime lock) while an operation runs.
class MachinePackage {
 public:
  virtual ~MachinePackage() = default;
  virtual const std::string& Directory() const = 0;
  virtual std::string Scope() const = 0;
  virtual machineservice::ID16 InstallationID() const = 0;
  // Nil when the package manifest lists the member.
  virtual Status RequireMember(std::string_view member) const = 0;
  // The maintenance folder's update transaction, or an error when none reads.
  virtual Result<TransactionFacts> UpdateTransaction() const = 0;
  // True only when the package holds its lifetime lock file and took it exclusively.
  virtual bool MaintenanceExclusive() const = 0;
};

// What the manager needs of the machine, so that each step can be replaced in tests.
struct MachineSystem {
  // The manager lifetime context: cancelled once, when quitting begins. Its clock is the clock
  // of every timer here.
  Context lifetime = Context::Background();
  // Refuses a process running as LocalSystem.
  std::function<Status()> normal_token;
  // Opens the installed package ("installed.json") with its shared lifetime lock.
  std::function<Result<std::unique_ptr<MachinePackage>>()> open_package;
  // The broker's pipe namespace.
  machineservice::PipeEnvironment pipes;
  // The proof that a pipe's server is the running service of that name from the package.
  std::function<machineservice::ServerAuth(const MachinePackage& package, std::string_view service)> server_auth;
  // Every status read (operation 2) passes through it; null: the process gate.
  StatusReadGate* gate = nullptr;
  // Writes an off cause as event 606 under "KIVHostPreview".
  std::function<void(bool information, const authority::OFFCause& cause)> report_off;
  // The running program's path.
  std::function<Result<std::string>()> program_path;
  // The current user's local application data folder, and a private folder made or opened
  // inside a parent (owned by the user, reached without links).
  std::function<Result<std::string>()> local_app_data;
  std::function<Status(const std::string& path)> ensure_private_dir;

  Clock& clock() const { return lifetime.clock(); }
  StatusReadGate& status_gate() const { return gate ? *gate : ProcessStatusGate(); }
};

// The controller's runtime record is the host manager's `PreviewRuntime`; the machine
// operations use Machine, ResumeNativeRDP, StreamConsentVersion, DetachMachine (when the
// caller's context ends: true leaves the machine sharing and only detaches), Admission (it must
// pass before every start attempt; its number is ignored), Phase and Facts. A failed start or
// stop is a `CheckError` (lower-case hyphenated code, "start-timeout", "cleanup-failed", ...)
// with the failure as its cause.
using preview::CheckError;
using preview::PreviewRuntime;

// The broker's start request for a preview mode (0 "windows-rdp", 1 "console", 3 "vnc").
struct StartRequest {
  machineservice::Mode mode = 0;
  uint64_t value = 0;
  uint32_t flags = 0;
};
// None for a mode outside 0, 1 and 3.
std::optional<StartRequest> StartRequestFor(int preview_mode, const PreviewRuntime& runtime);
// The broker mode of a preview mode (1, 2, 3), 0 for any other.
machineservice::Mode BrokerModeOf(int preview_mode);

// Connects to a broker pipe, the server proved to be the package's running KIVHostBroker.
Result<std::unique_ptr<machineservice::Client>> machineClientContext(const MachineSystem& sys, const Context& ctx,
                                                                     const MachinePackage& package,
                                                                     std::string_view pipe);

Status MachinePreflight(const MachineSystem& sys, const Context& ctx, int preview_mode, const PreviewRuntime* runtime);

// Status reads (operation 2) through the gate. Bound to the manager: the manager lifetime
// context's end also ends the read.
Result<machineservice::Frame> machineStatusContext(const MachineSystem& sys, const Context& ctx, bool bound);
Result<machineservice::Frame> MachineStatusContext(const MachineSystem& sys, const Context& ctx);
Result<machineservice::Frame> MachineStatus(const MachineSystem& sys);

// The pair-first step of a start (pairing.h provides the real one).
using MachinePairFirst =
    std::function<Status(const Context& ctx, int preview_mode, const PreviewRuntime& runtime, const MachinePackage& package)>;

// Starts sharing and observes it until it is off or the caller's context ends.
Status MachineRun(const MachineSystem& sys, const Context& ctx, int preview_mode, bool pair_first,
                  const PreviewRuntime* runtime, const MachinePairFirst& pair);
// Observes a machine that is already sharing.
Status MachineObserve(const MachineSystem& sys, const Context& ctx, const PreviewRuntime& runtime);

using StatusReader = std::function<Result<machineservice::Frame>(const Context& ctx)>;
// The 750 ms status clock: publishes the facts and the phase of each read; after failed reads
// "status-unknown", with reads at least 750 ms, 1.5 s, then 3 s apart. Nil once the broker is off.
Status observeMachineClock(const Context& ctx, const PreviewRuntime& runtime, const StatusReader& read);
// The phase shown for a broker status value.
std::string_view MachinePhaseName(uint64_t value);

using MachineObserveFn = std::function<Status(const Context& ctx)>;
using MachineStopFn = std::function<Status(const Context& ctx)>;
using MachineReportFn = std::function<void(const authority::OFFCause& cause)>;
Status runMachineObservation(const MachineSystem& sys, const Context& ctx, const PreviewRuntime& runtime,
                             const MachineObserveFn& observe, const MachineStopFn& stop,
                             const MachineReportFn& report);

// Stops sharing, reports "manager-stop" and waits up to 6 s for the broker to be off
// ("cleanup-failed" otherwise).
Status MachineStopContext(const MachineSystem& sys, const Context& ctx, const MachinePackage& package);
Status MachineStopCurrentContext(const MachineSystem& sys, const Context& ctx);

// Flags 3 records consent and enables unattended Stream, 5 disables it.
Status machineUnattendedAction(const MachineSystem& sys, const Context& ctx, uint32_t flags);
Status MachineSetNativeRDPPreference(const MachineSystem& sys, bool prefer);

// The machine-mode web view folder: <local app data>/KIV/HostServiceUI/webview, each private.
Result<std::string> MachineWebviewPath(const MachineSystem& sys);
// The installed package, open, when the running program is its KIVHostPreview.exe.
Result<std::unique_ptr<MachinePackage>> MachineManagerPackage(const MachineSystem& sys);
// Lexically cleaned, compared without regard to letter case.
bool equalPath(std::string_view a, std::string_view b);

// The coded refusal of a failed start.
Error machineStartFailure(const Error& err);

}  // namespace kiv::host::machinemanager
