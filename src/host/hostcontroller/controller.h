// The host manager's sharing controller: the one state machine behind the page, the tray and the
// menus. It keeps the public `Snapshot`, numbers every sharing attempt with a generation, runs
// each attempt in a task of its own through the preview run or the machine service, and gives
// every attempt a fresh set of hooks through which the run reports back. A report of an attempt
// that is no longer current is dropped.
//
// Two locks: the action lock serialises whole user actions (checks, starts, device and phone
// work, an unattended enable) and is always taken before the state lock, which guards every field
// and is held only briefly and around every hook body. Stops, quit, snapshots, reveals and the
// machine attachment take the state lock only, so they proceed while an action runs.
//
// The controller keeps no timer of its own: its clock is read for the held pairing code's
// expiry and an enrollment approval's deadline, and every wait is bounded by its caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "host/hostmanager/console.h"
#include "host/hostmanager/phones.h"
#include "platform/roots/roots.h"
#include "host/hostmanager/run.h"
#include "host/hostpackage/layout.h"
#include "host/hostpackage/modes.h"
#include "host/machinemanager/manager.h"
#include "host/machinemanager/pairing.h"
#include "host/machinemanager/updates.h"
#include "host/machineservice/frame.h"
#include "host/preview/checkerror.h"
#include "host/preview/preview.h"

namespace kiv::host::hostcontroller {

using preview::CheckError;
using preview::DeviceCommand;
using preview::DeviceCommandHandler;
using preview::DeviceResult;
using preview::EnrollmentApproval;
using preview::ErrCleanupFailed;
using preview::PreviewEvent;
using preview::PreviewRuntime;

// The sharing modes.
inline constexpr std::string_view kModeWindowsRDP = "windows-rdp";
inline constexpr std::string_view kModeConsole = "console";
inline constexpr std::string_view kModeVNC = "vnc";

// The preview build identifier of a build that sets none.
inline constexpr std::string_view kUnpackagedBuild = "unpackaged";
inline constexpr std::string_view kMachineBuild = "machine-service-candidate";

// The mode number of a mode: "windows-rdp" 0, "console" 1, "vnc" 3; none for any other text.
std::optional<int> ModeNumber(std::string_view mode);

// The public state, copied out whole under the state lock. Every member is written in JSON.
struct Snapshot {
  std::string ProductVersion;
  bool ResumeNativeRDP = false;
  bool NativeRDPUnsupported = false;
  bool MachineService = false;
  std::string Platform;
  bool BackendOnly = false;
  bool Paired = false;
  bool PairingAllowed = false;
  std::string Locale;
  uint64_t Generation = 0;
  std::string Mode;
  std::string Phase;
  bool LocalReady = false;
  bool Registered = false;
  bool ClientConnected = false;
  bool CodeAvailable = false;
  int64_t Expiry = 0;
  std::string HostID;
  std::string CertificateSHA256;
  std::string ErrorCode;
  std::string Route;
  std::string BuildID;
  bool operator==(const Snapshot&) const = default;
  static const json::Table<Snapshot>& JsonTable();
};

// One paired phone as the page sees it.
struct Phone {
  std::string Mode;
  std::string Principal;
  std::string Fingerprint;
  std::string Label;
  bool operator==(const Phone&) const = default;
  static const json::Table<Phone>& JsonTable();
};

// What the machine service reports of its native-RDP resume preference.
struct MachineResumeState {
  bool Known = false;
  bool Enabled = false;
  bool Selected = false;
  std::optional<Error> failure;
};

// The fields of the host manager's refusal line for a failed resume control.
struct MachineResumeDiagnostic {
  std::string step;
  std::string check;
  std::string reason;
  uint32_t osCode = 0;
};

// What the tray's actions give: the state they leave, and their refusal when they were stale.
struct ActionResult {
  Snapshot snapshot;
  std::optional<Error> err;
};

// (console session, error) of an admission check.
using AdmissionFunc = std::function<Result<uint32_t>()>;
// Asks the local user to approve a device enrollment.
using ApproverFunc = std::function<Status(const Context& ctx, const EnrollmentApproval& approval)>;

// Everything the controller reaches outside itself, so that each piece can be replaced in tests.
// BindPreview and BindMachine fill in the real operations of each setting. An operation left
// empty fails as "<name> unavailable" (or reads as nothing, for the preferences).
struct ControllerSystem {
  Clock* clock = &SystemClock();
  std::string build_id = std::string(kUnpackagedBuild);
  // Whether this edition cannot serve native RDP; null: it can.
  std::function<bool()> unsupported_edition;
  // The display version; null: the link's.
  std::function<std::string()> product_version;
  // "pt-PT" or "en"; null: the preview locale of the environment.
  std::function<std::string()> locale;

  // The preview package setting.
  std::function<std::string()> preference;
  std::function<void(std::string_view mode)> save_preference;
  std::function<uint32_t()> stream_disclosure;
  std::function<void(uint32_t version)> save_stream_disclosure;
  std::function<Status(const Context& ctx, hostpackage::Mode mode, const std::shared_ptr<PreviewRuntime>& hooks)>
      preview_preflight;
  std::function<Status(const Context& ctx, hostpackage::Mode mode, bool pair,
                       const std::shared_ptr<PreviewRuntime>& hooks)>
      run_preview;
  std::function<Result<bool>(hostpackage::Mode mode)> initial_pair;
  std::function<Result<std::vector<hostmanager::PreviewPhone>>(uint8_t mode, const std::string& principal,
                                                               const std::string& fingerprint, bool remove)>
      phones;

  // The machine-service setting.
  std::function<Status(const Context& ctx, int mode, const PreviewRuntime& hooks)> machine_preflight;
  std::function<Status(const Context& ctx, int mode, bool pair, const PreviewRuntime& hooks)> machine_run;
  std::function<Result<machineservice::Frame>()> machine_status;
  std::function<Status(const Context& ctx, const PreviewRuntime& hooks)> machine_observe;
  std::function<Status(const Context& ctx, int mode, const PreviewRuntime& hooks)> machine_pair_standby;
  std::function<Status(const Context& ctx)> machine_stop;
  // The machine service's unattended action (3 enables unattended Stream, 5 disables it).
  std::function<Status(const Context& ctx, uint32_t action)> machine_unattended;
  std::function<Status(bool enable)> machine_set_native_rdp_preference;
  std::function<Result<DeviceResult>(const Context& ctx, DeviceCommand command)> machine_devices;
  // The host update snapshot over the machine updater.
  std::function<Result<machinemanager::UpdateSnapshot>(const Context& ctx)> update_snapshot;
};

// The package's preferences and stream disclosure over the user's roots (both settings read the
// stored disclosure).
void BindPreferences(ControllerSystem& system, const platform::Roots& roots);
// The preview run's operations over a setting, with BindPreferences over its roots. The setting
// must outlive the controller.
void BindPreview(ControllerSystem& system, const hostmanager::PreviewSetting& setting);
// The machine front end's operations. The machine, the pairing and the update service must
// outlive the controller.
void BindMachine(ControllerSystem& system, const machinemanager::MachineSystem& machine,
                 const machinemanager::MachinePairing& pairing, const machinemanager::UpdateService* updates);

// The error code shown for an error: a CheckError's code; "local-start-refused" for the
// machine sharing authority's refusal or an IPC failure; "local-host-failed" otherwise; empty
// without an error.
std::string errorCode(const std::optional<Error>& err);
// Whether an error says only that the work was cancelled.
bool cancellationOnly(const std::optional<Error>& err);

const Error& ErrStaleTrayAction();      // "stale tray action"
const Error& ErrStaleAttendedConsent();  // "stale attended consent"
const Error& ErrSecretUnavailable();    // "secret-unavailable"
const Error& ErrAccessDisabled();       // "access-disabled"
const Error& ErrHostRetired();          // "host retired"
const Error& ErrPhonesBusy();           // "stop sharing before managing phones"
const Error& ErrStaleModeSelection();   // "stale desktop mode selection"
const Error& ErrModeInvalid();          // "mode-invalid"
// The error the host manager entry compares a failed start against.
using hostpackage::ErrInstalledOpened;

// The attended-stream confirmation: the document's currentness, the console admission and the
// prompt, then the start. Every refusal is the machine sharing authority's refusal.
Status ConfirmAttendedStream(const Context& ctx, const std::function<bool()>& current,
                             const std::function<Status()>& check,
                             const std::function<Result<bool>(const Context& ctx)>& confirm,
                             const std::function<Status()>& start);

class Controller {
 public:
  // One per host manager process. `machine`: the machine-service setting.
  static std::unique_ptr<Controller> New(AdmissionFunc admission, ControllerSystem system, bool machine = false);
  Controller(AdmissionFunc admission, ControllerSystem system, bool machine);
  // Cancels whatever still runs and waits for its tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  hostcontroller::Snapshot Snapshot();
  // The readiness probe: nothing is started.
  hostcontroller::Snapshot Check(const Context& ctx, const std::string& mode);
  hostcontroller::Snapshot StartAccessDevices(const Context& ctx, const std::string& mode, bool pair,
                                              bool access_devices);
  // The tray's start, with the snapshot it acted on.
  ActionResult StartCurrent(const Context& ctx, const hostcontroller::Snapshot& seen);
  // Stops whatever runs; ctx bounds the wait.
  Status StopContext(const Context& ctx);
  Status Quit(const Context& ctx);
  void Shutdown();
  void DetachOrStop();

  // Stream consent.
  Status ConfirmAttendedStart(const Context& ctx, const std::function<bool()>& current,
                              const std::function<Status()>& check,
                              const std::function<Result<bool>(const Context& ctx)>& confirm,
                              const std::function<Status()>& start);
  Status StartAttendedStreamCurrent(const Context& ctx, uint32_t version, const hostcontroller::Snapshot& seen);
  Status AllowUnattendedStreamCurrent(const Context& ctx, const hostcontroller::Snapshot& seen);
  Status DisableUnattendedStreamCurrent(const Context& ctx, const hostcontroller::Snapshot& seen);

  // The machine service.
  void Machine();
  ActionResult PairCurrent(const Context& ctx, const hostcontroller::Snapshot& seen);
  hostcontroller::MachineResumeState MachineResumeState();
  Status ResumeNativeRDP(bool enable);
  Status ExitForUpdate(const Context& ctx);

  // Pairing code, devices, phones and enrollment.
  Result<std::string> Reveal(uint64_t generation, std::string_view secret);
  Result<DeviceResult> DeviceAction(const Context& ctx, uint64_t generation, DeviceCommand command);
  Result<std::vector<Phone>> Phones(const std::string& principal, const std::string& fingerprint, bool remove,
                                    const std::vector<std::string>& modes);
  void SetEnrollmentApprover(ApproverFunc approver);
  void SetEnrollmentAdmission(AdmissionFunc admission);

 private:
  using Done = std::shared_ptr<sync::Signal>;
  using Cancel = std::shared_ptr<Canceler>;

  hostcontroller::Snapshot startLocked(const Context& ctx, const std::string& mode, bool pair, bool access_devices,
                                       std::optional<uint32_t> consent);
  void requestStop();  // mu_ held
  void finishRun(const std::optional<Error>& err);  // mu_ held
  std::shared_ptr<PreviewRuntime> runtime(uint64_t generation, const std::string& mode);
  // Runs body under the state lock when the hooks' generation may still report.
  bool gated(uint64_t generation, const std::function<void()>& body);
  bool ReportsLocked(uint64_t generation) const;
  bool EditionUnsupported() const;
  bool RunningLocked() const { return cancel_ != nullptr; }
  hostcontroller::Snapshot FreshState(uint64_t generation, const std::string& mode) const;
  Status preflight(const Context& ctx, int mode, const std::shared_ptr<PreviewRuntime>& hooks);
  Status run(const Context& ctx, int mode, bool pair, const std::shared_ptr<PreviewRuntime>& hooks);
  void DropCodeLocked();
  void attach(const std::function<Status(const Context&, const PreviewRuntime&)>& observe,
              const machineservice::Frame& status);
  hostcontroller::Snapshot pairStandbyLocked(const Context& ctx, const std::string& mode);
  Status enrollment(uint64_t generation, const Context& ctx, const EnrollmentApproval& approval);
  bool EnrollmentCurrentLocked(uint64_t generation) const;
  Status UnattendedEnable(const Context& ctx, const std::function<Status(const Context&)>& enable,
                          const std::function<void()>& reattach, const hostcontroller::Snapshot& seen);
  bool UnattendedAllowedLocked(const Context& ctx, const hostcontroller::Snapshot& seen) const;
  // Starts fn on a task of the controller's; false when the controller is being destroyed.
  bool spawn(std::function<void()> fn);

  ControllerSystem system_;
  bool machineObserver_ = false;
  ApproverFunc approver_;
  bool machine_ = false;
  bool resumeNativeRDP_ = false;
  uint32_t attendedDisclosure_ = 0;
  std::mutex mu_;      // the state lock
  std::mutex action_;  // the action lock, taken before mu_
  hostcontroller::Snapshot state_;
  AdmissionFunc admission_;
  AdmissionFunc enrollmentAdmission_;
  Cancel unattendedCancel_;
  Done unattendedDone_;
  std::string code_;
  Cancel cancel_;
  bool quitRequested_ = false;
  Cancel pairCancel_;
  Done pairDone_;
  Done done_;
  bool updateDetach_ = false;
  bool shuttingDown_ = false;
  bool detachMachine_ = false;
  bool backendOnly_ = false;
  bool stopRequested_ = false;
  bool accessDevices_ = false;
  DeviceCommandHandler deviceActions_;
  // The tasks of attempts, observers, pairings and machine stops; joined on destruction.
  sync::WorkerGroup tasks_;
};

// Waits for a check on the UI thread, giving up with "console-window" once closed.
class AdmissionGate {
 public:
  AdmissionGate();
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;
  // run schedules a function on the UI thread and returns at once.
  Result<uint32_t> Check(const std::function<void(std::function<void()>)>& run,
                         const std::function<Result<uint32_t>()>& check);
  void Close();

 private:
  std::shared_ptr<sync::Signal> done_;
};

// The console admission of the host manager's window: the window check of the preview run with
// the console admission of the console's facts.
Result<uint32_t> CheckWindow(const hostmanager::PreviewSetting& setting, const hostmanager::ConsoleFacts& facts,
                             uint64_t window, bool current);

// The fields of the refusal line for a failed resume step.
hostcontroller::MachineResumeDiagnostic ResumeDiagnostic(std::string_view step, const std::optional<Error>& err);

}  // namespace kiv::host::hostcontroller
