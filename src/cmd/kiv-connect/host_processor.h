// The host manager page's command processor: the program's side of the page's catalog of
// fourteen "host." commands. It owns the sharing controller, makes one document authority per
// page load (and keeps the current one), checks every command document strictly, runs it
// against the controller, the host update service, the start-at-sign-in setting or the Remote
// Desktop settings page, and answers with a reply that always carries the controller's state.
// Every reply is checked again before the transport signs it; a pairing code leaves only while
// it is current and unexpired.
//
// The same processor carries the native entry points of the tray and the menus and the
// enrollment approver: each acts only while the page's document is current, runs the same
// admission as the page's commands, and passes the state the control acted on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/worker_group.h"
#include "clients/nativeconnect/document_hook.h"
#include "clients/nativeconnect/transport.h"
#include "cmd/kiv-connect/host_document.h"
#include "host/hostcontroller/controller.h"
#include "host/machinemanager/updates.h"

namespace kiv::cmd::kivconnect {

namespace hc = host::hostcontroller;

inline constexpr std::string_view kHostCommandEntry = "kiv-host-preview-v1/command";
inline constexpr std::string_view kHostReplyEntry = "kiv-host-preview-v1/reply";
inline constexpr std::uint32_t kHostSnapshotMethod = 0xC3080001;
inline constexpr std::size_t kHostRequestLimit = 4096;
inline constexpr std::size_t kHostReplyLimit = 16384;

// The catalog's rows: command, method name, id; the operation is the command.
const std::vector<clients::contract::desktopconnectv2::Method>& HostMethods();

// Refusals of the command check.
const Error& ErrHostRequestSize();           // "host request size"
const Error& ErrHostRequestTrailingData();   // "host request trailing data"
const Error& ErrHostDocumentRejected();      // "host document rejected"
const Error& ErrHostUpdateFields();          // "host update fields"
const Error& ErrHostUpdateRequest();         // "host update request"
const Error& ErrHostUpdateStatusFields();    // "host update status fields"
const Error& ErrHostUpdateCommand();         // "host update command"
const Error& ErrHostDeviceFields();          // "host device fields"
const Error& ErrHostAccessGate();            // "host access gate"
const Error& ErrHostPrincipalFields();       // "host principal fields"
const Error& ErrHostPhoneFields();           // "host phone fields"
const Error& ErrHostStartupFields();         // "host startup fields"
const Error& ErrHostRequestFields();         // "host request fields"
const Error& ErrHostModeRejected();          // "host mode rejected"
const Error& ErrHostSecretRejected();        // "host secret rejected"
const Error& ErrHostPhoneSelection();        // "host phone selection"
const Error& ErrHostDeviceRequest();         // "host device request"
const Error& ErrHostCommandRejected();       // "host command rejected"
// Refusals of the dispatch.
const Error& ErrHostCapabilityRejected();    // "host capability rejected"
const Error& ErrHostGenerationRejected();    // "host generation rejected"
const Error& ErrHostUpdateAuthorizationUnavailable();  // "host update authorization unavailable"
const Error& ErrHostUpdateCancelled();       // "host update cancelled"
const Error& ErrHostStaleSecret();           // "host stale secret"
// Refusals of the reply check.
const Error& ErrHostReplyRejected();         // "host reply rejected"
const Error& ErrHostReplyInvalid();          // "host reply invalid"
const Error& ErrHostDeviceResult();          // "host device result"
const Error& ErrHostUpdateReplyRoute();      // "host update reply route"
const Error& ErrHostStoppedSecret();         // "host stopped secret"
const Error& ErrHostExpiredSecret();         // "host expired secret"
// The admission without a current document.
const Error& ErrConsoleWindow();             // "console-window"
// The native entry points.
const Error& ErrUpdateUnavailable();         // "update unavailable"
const Error& ErrUpdateCancelled();           // "update cancelled"
const Error& ErrHostEnrollmentCancelled();   // "Host enrollment cancelled"
const Error& ErrPairingCodeExpired();        // "Pairing code expired. Get a new code and try again."

// The update member of a command: {"action", "candidateId", "settings"}.
struct HostUpdateSettings {
  bool AutoCheck = false;
  bool AutoDownload = false;
  bool AutomaticInstall = false;
  static const json::Table<HostUpdateSettings>& JsonTable();
};
struct HostUpdate {
  std::string Action;
  std::string CandidateID;
  json::Field<HostUpdateSettings> Settings;
  static const json::Table<HostUpdate>& JsonTable();
  host::machinemanager::UpdateCommand Command() const;
};

// The request of a command document. An absent member reads as empty, false or zero.
struct HostRequest {
  json::Field<HostUpdate> Update;
  std::string RequestNonce;
  std::string ContextID;
  std::uint64_t ContextGeneration = 0;
  std::uint64_t Generation = 0;
  std::string Mode;
  bool Pair = false;
  std::string Secret;
  bool AccessDevices = false;
  std::string Principal;
  std::string DeviceID;
  std::string EnrollmentID;
  std::string ConfirmFingerprint;
  std::string Cursor;
  json::Field<std::string> Fingerprint;
  json::Field<bool> Autostart;
  static const json::Table<HostRequest>& JsonTable();
};

struct HostCommand {
  std::int64_t V = 0;
  std::string MessageType;
  std::string OpID;
  std::string Command;
  HostRequest Request;
  static const json::Table<HostCommand>& JsonTable();
};

// At most 4,096 bytes of one JSON object; member names are matched without regard to ASCII
// letter case at every level, and two names equal after folding are a duplicate.
Result<HostCommand> decodeHostPreview(ByteView bytes);

// Document checks: (document) → (console session, error).
using DocumentCheck = std::function<Result<std::uint32_t>(const std::shared_ptr<HostDocument>&)>;
using AttendedConfirm = std::function<Result<bool>(const Context& ctx)>;
using UpdateConfirm = std::function<Result<bool>(const Context& ctx, const std::string& action,
                                                 const std::string& candidate,
                                                 const std::optional<host::machinemanager::UpdateSettingsView>& settings)>;

// What the processor reaches besides its controller, so each piece can be replaced in tests.
struct ProcessorSystem {
  hc::ControllerSystem controller;
  // The host update backend (the machine updater); none: updates are unavailable.
  host::machinemanager::UpdateBackend* updates = nullptr;
  // The start-at-sign-in setting.
  std::function<Result<bool>()> autostart;
  std::function<Status(bool on)> set_autostart;
  // Opens the Remote Desktop settings page.
  std::function<Status()> open_rdp_settings;
  // Queues a function for the UI thread without waiting.
  std::function<void(std::function<void()>)> post_ui;
  // The enrollment question (title, text) → approved; shown on the UI thread and waited for.
  std::function<Result<bool>(const std::string& title, const std::string& text)> question;
  // The expired-approval notice (title, text), shown on the UI thread and waited for.
  std::function<void(const std::string& title, const std::string& text)> notice;
  // Told the command of each reply built (the window test's view of the page's calls); none: nothing.
  std::function<void(const std::string& command)> answered;
  // The local time text of an expiry ("15:04:05 UTC"); none: the process's local zone.
  std::function<std::string(std::int64_t unix_seconds)> local_time;
};

// The updates of a machine front end: the machine updater and the update service over it.
struct MachineUpdates {
  MachineUpdates(const host::machinemanager::MachineSystem& machine, host::machinemanager::UpdaterSystem system)
      : updater(machine, std::move(system)), service(&updater) {}
  MachineUpdates(const MachineUpdates&) = delete;
  MachineUpdates& operator=(const MachineUpdates&) = delete;
  host::machinemanager::MachineUpdater updater;
  host::machinemanager::UpdateService service;
};

// The machine-service setting of a processor's system: its controller bound to the machine with
// the pairing and the update service, and the machine updater as the page's update backend.
void BindMachineSetting(ProcessorSystem& system, const host::machinemanager::MachineSystem& machine,
                        const host::machinemanager::MachinePairing& pairing, MachineUpdates& updates);

class HostPreviewProcessor {
 public:
  HostPreviewProcessor(const HostPreviewProcessor&) = delete;
  HostPreviewProcessor& operator=(const HostPreviewProcessor&) = delete;
  ~HostPreviewProcessor();

  // The hooks. ScheduleAndCheck is the console admission; the others are optional.
  DocumentCheck ScheduleAndCheck;
  DocumentCheck ScheduleManagementAndCheck;
  AttendedConfirm ConfirmAttendedStream;
  UpdateConfirm ConfirmHostUpdate;

  // The document source of one page load of `window`.
  Result<clients::nativeconnect::DocumentSource> Source(const HostWindowRef& window, HostDocumentOptions options);
  // Detaches or stops sharing in a task, then runs the continuation.
  void CloseThen(std::function<void()> continuation);
  hc::Snapshot Snapshot();
  // The host update state over the machine updater.
  Result<host::machinemanager::UpdateSnapshot> UpdateSnapshot(const Context& ctx) const { return updates_.Snapshot(ctx); }
  hc::Controller& controller() { return *controller_; }
  const std::shared_ptr<clients::nativeconnect::DravoTransport>& transport() const { return transport_; }
  // The current document, or none.
  std::shared_ptr<HostDocument> Current() const;

  // The transport's validators and dispatcher.
  Status validate(std::string_view operation, std::string_view entry, ByteView bytes,
                  const clients::nativeconnect::NativeDocumentIdentity& identity);
  Status validateReply(std::string_view operation, std::string_view entry, ByteView bytes,
                       const clients::nativeconnect::NativeDocumentIdentity& identity);
  Result<clients::nativeconnect::ProductDispatchOutcome> dispatch(
      const Context& ctx, const clients::nativeconnect::ProductDispatchRoute& route,
      const std::shared_ptr<clients::nativeconnect::ValidatedProductCall>& call);
  // The dispatch once the call is consumed: runs the command and gives the reply text.
  Result<std::string> Answer(const Context& ctx, const clients::nativeconnect::NativeDocumentIdentity& identity,
                             ByteView command);

  // Native entry points.
  Status PairFromTray(const hc::Snapshot& seen);
  Status StartFromTray(const hc::Snapshot& seen);
  Status AllowUnattendedStreamFromNative(const hc::Snapshot& seen);
  Status DisableUnattendedStreamFromNative(const hc::Snapshot& seen);
  Status UpdateFromNative(const Context& ctx, const std::string& action, const std::string& candidate,
                          const std::optional<host::machinemanager::UpdateSettingsView>& settings);
  Status approveHostEnrollment(const Context& ctx, const hc::EnrollmentApproval& approval);

 private:
  friend Result<std::unique_ptr<HostPreviewProcessor>> NewHostPreviewProcessor(DocumentCheck, bool, ProcessorSystem);
  explicit HostPreviewProcessor(ProcessorSystem system);

  bool matches(const clients::nativeconnect::NativeDocumentIdentity& identity) const;
  Result<std::uint32_t> checkManagement(const std::shared_ptr<HostDocument>& doc);
  Status startAttendedStream(const std::shared_ptr<HostDocument>& doc, const hc::Snapshot& seen);
  Status validateHostRevealSnapshot(const hc::Snapshot& reply, std::int64_t now);
  Result<std::uint32_t> Admit(const std::shared_ptr<HostDocument>& doc);
  void DetachInBackground();
  Context DocumentContext(const std::shared_ptr<HostDocument>& doc) const;

  ProcessorSystem system_;
  Clock* clock_;
  host::machinemanager::UpdateService updates_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<HostDocument> current_;  // guarded by mu_
  std::unique_ptr<hc::Controller> controller_;
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport_;
  // Background detaches and CloseThen; joined on destruction.
  sync::WorkerGroup tasks_;
};

// The processor with its controller (`machine`: the machine-service setting), catalog and
// transport; `admission` becomes ScheduleAndCheck.
Result<std::unique_ptr<HostPreviewProcessor>> NewHostPreviewProcessor(DocumentCheck admission, bool machine,
                                                                      ProcessorSystem system);

// Whether the decision on an enrollment question stands: the context's error once it ended;
// before the expiry approval or "Host enrollment cancelled"; after it the expired text.
Status hostEnrollmentDecision(const Context& ctx, std::int64_t expires_at, bool approved, Time now);

}  // namespace kiv::cmd::kivconnect
