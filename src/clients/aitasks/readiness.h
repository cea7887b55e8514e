// The desktop runtime's side of a task's target: the protocols tasks may drive, the readiness the
// UI shows for a session, the owned automation target a run is built on and the checks that it is
// still current, still visible, and may have the session's input reserved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/aitasks/runtime.h"
#include "clients/aitasks/target.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"

namespace kiv::clients::aitasks {

// "native RDP canvas unavailable": the session is owned but has no presentation a task can use.
const Error& ErrNativeCanvasUnavailable();

// The reply to the UI's readiness question for one session.
struct AutomationReadiness {
  std::string SessionID;
  uint64_t Generation = 0;
  std::string Protocol;  // the provider, "stream" reported as "rdp"
  bool Ready = false;
  std::string Reason;  // "tasksUnavailable", "notConnected", "protocolUnsupported", "sessionUnavailable"
  bool operator==(const AutomationReadiness&) const = default;
};
// {"sessionId", "generation", "protocol", "ready", "reason" (omitted when empty)}.
json::Value AutomationReadinessJSON(const AutomationReadiness& readiness);

// The checks over a desktop Runtime and its session manager. The Runtime outlives this value.
class RuntimeTaskTargets final : public TaskTargetChecks {
 public:
  // The viewer presentation of a VNC session's handle (the session's scoped VNC handle carrying a
  // viewer ticket), or none; the desktop's VNC presentation supplies it.
  using VNCPresentation = std::function<std::shared_ptr<taskPresentationOwner>(
      const std::shared_ptr<engine::Handle>& handle, const std::shared_ptr<desktopstate::Document>& document)>;

  RuntimeTaskTargets(desktopstate::Runtime* runtime, VNCPresentation vnc_presentation);

  // ["vnc"] when the Runtime's provider set is configured and offers VNC, else empty.
  std::vector<std::string> AutomationProtocols() const;
  bool automationProtocolAvailable(std::string_view provider) const;

  struct OwnedHandle {
    std::shared_ptr<engine::Handle> handle;
    std::string provider;
  };
  // The session's connected canvas handle with input, for the document that owns it.
  Result<OwnedHandle> ownedSessionHandle(const std::shared_ptr<desktopstate::Document>& document,
                                         const std::string& session, uint64_t generation);
  Result<ownedTarget> OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& document,
                                            const std::string& session, uint64_t generation);
  Result<AutomationReadiness> Readiness(const std::shared_ptr<desktopstate::Document>& document,
                                        const std::string& session);
  std::shared_ptr<focus::AutomationReservation> reserveTaskInput(const ownedTarget& target);

  bool automationTargetCurrentDiagnostic(const Context* ctx, const ownedTarget& target) override;
  bool automationTargetVisibleDiagnostic(const Context* ctx, const ownedTarget& target) override;
  focus::FocusArbiter* arbiter() override;

 private:
  struct record {
    bool owned = false;
    std::string provider;
    bool ruri = false;
    bool tasks = false;
  };
  // The session's record as the Runtime's source lock shows it.
  record OwnedRecord(const std::shared_ptr<desktopstate::Document>& document, const std::string& session) const;

  desktopstate::Runtime* runtime_;
  VNCPresentation vncPresentation_;
};

// What the UI layer around the desktop runtime answers for a task: its documents, the start
// record of a "tasks.execute" command and the response surface of a prompt. An absent hook refuses.
struct DesktopTaskHooks {
  std::function<Result<std::shared_ptr<desktopstate::Document>>(const NativeRef&)> document;
  std::function<bool(const NativeRef&)> nativeCurrent;
  std::function<bool()> vault_open;
  std::function<Status(const Context&, const std::string&, std::function<void()>, std::function<Event()>)>
      bind_task_start;
  std::function<bool(const std::string&, const aiv3::TaskRequest&)> response_surface_current;
};

// The task runtime's environment over a desktop Runtime: its targets, its session manager and
// its `tasks` slot, and the UI layer's hooks.
class RuntimeTaskEnvironment final : public TaskEnvironment {
 public:
  RuntimeTaskEnvironment(desktopstate::Runtime* runtime, RuntimeTaskTargets::VNCPresentation vnc_presentation,
                         DesktopTaskHooks hooks);

  RuntimeTaskTargets& targets() { return targets_; }

  std::vector<std::string> AutomationProtocols() override;
  Status EnableUUIDSessionIDs() override;
  Result<std::shared_ptr<desktopstate::Document>> document(const NativeRef& native) override;
  bool nativeCurrent(const NativeRef& native) override;
  bool VaultOpen() override;
  Result<ownedTarget> OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& document,
                                            const std::string& session, uint64_t generation) override;
  std::shared_ptr<focus::AutomationReservation> reserveTaskInput(const ownedTarget& target) override;
  Status BindTaskStart(const Context& ctx, const std::string& run_id, std::function<void()> cancel,
                       std::function<Event()> snapshot) override;
  bool taskResponseSurfaceCurrent(const std::string& run_id, const aiv3::TaskRequest& request) override;
  void InstallTaskRuntime(const std::shared_ptr<desktopstate::TaskRuntime>& tasks) override;
  void clearTaskRuntime(const desktopstate::TaskRuntime* tasks) override;
  bool automationTargetCurrentDiagnostic(const Context* ctx, const ownedTarget& target) override;
  bool automationTargetVisibleDiagnostic(const Context* ctx, const ownedTarget& target) override;
  focus::FocusArbiter* arbiter() override;

 private:
  desktopstate::Runtime* runtime_;
  RuntimeTaskTargets targets_;
  DesktopTaskHooks hooks_;
};

}  // namespace kiv::clients::aitasks
