#include "clients/aitasks/readiness.h"

#include <utility>

#include "clients/automation/automation.h"
#include "clients/providers/providers.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::aitasks {

KIV_DEFINE_SENTINEL(ErrNativeCanvasUnavailable, "native RDP canvas unavailable")

namespace {

using desktopstate::ErrDocumentAuthorityRevoked;

auto Revoked() { return Fail(ErrDocumentAuthorityRevoked()); }

// "stream" sessions are driven and reported as "rdp".
std::string_view Wire(std::string_view provider) { return provider == "stream" ? std::string_view("rdp") : provider; }

sessions::Owner OwnerOf(const std::shared_ptr<desktopstate::Document>& document) {
  std::weak_ptr<desktopstate::Document> weak = document;
  return sessions::Owner{document->ID, document->Epoch, [weak] {
                           auto d = weak.lock();
                           return d && d->Current();
                         }};
}

bool Automatable(const sessions::Snapshot& s, uint64_t generation, bool automation) {
  return s.Generation == generation && s.State == "connected" && s.Surface == engine::kSurfaceCanvas &&
         s.Capabilities.Canvas && s.Capabilities.Input && (!automation || s.Capabilities.Automation);
}

}  // namespace

json::Value AutomationReadinessJSON(const AutomationReadiness& r) {
  json::Object o{{"sessionId", r.SessionID},
                 {"generation", r.Generation},
                 {"protocol", r.Protocol},
                 {"ready", r.Ready}};
  if (!r.Reason.empty()) o.push_back({"reason", r.Reason});
  return json::Value(std::move(o));
}

RuntimeTaskTargets::RuntimeTaskTargets(desktopstate::Runtime* runtime, VNCPresentation vnc_presentation)
    : runtime_(runtime), vncPresentation_(std::move(vnc_presentation)) {}

std::vector<std::string> RuntimeTaskTargets::AutomationProtocols() const {
  if (!runtime_ || !runtime_->providers.Configured() || !runtime_->providers.Allows(providers::kVNC)) return {};
  return {std::string(providers::kVNC)};
}

bool RuntimeTaskTargets::automationProtocolAvailable(std::string_view provider) const {
  if (!runtime_) return false;
  if (provider != providers::kVNC && !runtime_->RDPState().usable) return false;
  const std::string_view wanted = Wire(provider);
  for (const std::string& p : AutomationProtocols()) {
    if (p == wanted) return true;
  }
  return false;
}

RuntimeTaskTargets::record RuntimeTaskTargets::OwnedRecord(const std::shared_ptr<desktopstate::Document>& document,
                                                           const std::string& session) const {
  record out;
  runtime_->mu.ReadLock();
  auto it = runtime_->records.find(session);
  if (!runtime_->closed && it != runtime_->records.end() && it->second && it->second->document == document) {
    out.owned = true;
    out.provider = it->second->provider;
    out.ruri = it->second->ruri || out.provider == "stream";
  }
  out.tasks = runtime_->tasks != nullptr;
  runtime_->mu.ReadUnlock();
  return out;
}

Result<RuntimeTaskTargets::OwnedHandle> RuntimeTaskTargets::ownedSessionHandle(
    const std::shared_ptr<desktopstate::Document>& document, const std::string& session, uint64_t generation) {
  if (!runtime_ || !document || session.empty() || generation == 0 || !document->Current()) return Revoked();
  const record r = OwnedRecord(document, session);
  if (!r.owned || !runtime_->Sessions) return Revoked();
  Result<std::shared_ptr<engine::Handle>> handle =
      runtime_->Sessions->OwnedHandle(OwnerOf(document), session, generation);
  if (!handle) return Fail(handle.error());
  std::optional<sessions::Snapshot> snapshot = runtime_->Sessions->Snapshot(session);
  if (!snapshot || !Automatable(*snapshot, generation, false)) return Fail(ErrNativeCanvasUnavailable());
  return OwnedHandle{*handle, r.provider};
}

Result<ownedTarget> RuntimeTaskTargets::OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& document,
                                                              const std::string& session, uint64_t generation) {
  if (!runtime_ || !document || session.empty() || generation == 0 || !document->Current()) return Revoked();
  const record r = OwnedRecord(document, session);
  if (!r.owned || !runtime_->Sessions) return Revoked();
  if (!automationProtocolAvailable(r.provider)) return Revoked();
  Result<OwnedHandle> owned = ownedSessionHandle(document, session, generation);
  if (!owned || owned->provider != r.provider) return Revoked();
  std::optional<sessions::Snapshot> snapshot = runtime_->Sessions->Snapshot(session);
  if (!snapshot || !Automatable(*snapshot, generation, true)) return Revoked();

  // The handle's automation target: the Runtime's substitute when one is set.
  std::shared_ptr<automation::Target> target;
  if (runtime_->targetFor) {
    auto [substitute, ok] = runtime_->targetFor(owned->handle);
    if (!ok) return Revoked();
    target = std::static_pointer_cast<automation::Target>(substitute);
  } else if (auto source = std::dynamic_pointer_cast<automation::TargetSource>(owned->handle)) {
    target = source->AutomationTarget();
  }
  if (!target || Wire(target->Protocol()) != Wire(r.provider)) return Revoked();
  // Only a wire automation authority may drive a link session, and none is offered here.
  if (r.ruri) return Revoked();

  Result<sessions::InputRetirement> retirement = runtime_->Sessions->CaptureInputRetirement(
      document->ID, document->Epoch, OwnerOf(document).Valid, session, generation);
  if (!retirement) return Revoked();

  ownedTarget out;
  out.ruri = r.ruri;
  out.target = target;
  out.provider = r.provider;
  out.document = document;
  out.session = session;
  out.generation = generation;
  sessions::InputRetirement captured = *retirement;
  desktopstate::Runtime* runtime = runtime_;
  out.retirement = TaskInputRetirement{captured.Done, [captured] { return captured.Terminate(); },
                                       [runtime](std::function<void()> fn) {
                                         return runtime->session_end_tasks.Go([fn = std::move(fn)](Context) { fn(); });
                                       }};

  if (r.provider == providers::kVNC) {
    out.presentation = vncPresentation_ ? vncPresentation_(owned->handle, document) : nullptr;
    if (!out.presentation) return Fail(ErrNativeCanvasUnavailable());
    return out;
  }
  // Other providers are presented on the native canvas, which no engine admitted here offers.
  return Fail(ErrNativeCanvasUnavailable());
}

Result<AutomationReadiness> RuntimeTaskTargets::Readiness(const std::shared_ptr<desktopstate::Document>& document,
                                                          const std::string& session) {
  if (!runtime_ || !document || session.empty() || !document->Current()) return Revoked();
  const record r = OwnedRecord(document, session);
  if (!r.owned || (r.provider != "rdp" && r.provider != "vnc" && r.provider != "stream")) return Revoked();
  std::optional<sessions::Snapshot> snapshot =
      runtime_->Sessions ? runtime_->Sessions->Snapshot(session) : std::nullopt;
  if (!snapshot || snapshot->Generation == 0) return Revoked();

  AutomationReadiness out;
  out.SessionID = session;
  out.Generation = snapshot->Generation;
  out.Protocol = std::string(Wire(r.provider));
  if (!r.tasks) {
    out.Reason = "tasksUnavailable";
  } else if (snapshot->State != "connected") {
    out.Reason = "notConnected";
  } else if (!automationProtocolAvailable(r.provider)) {
    out.Reason = "protocolUnsupported";
  } else if (!OwnedAutomationTarget(document, session, snapshot->Generation)) {
    out.Reason = "sessionUnavailable";
  } else {
    out.Ready = true;
  }
  return out;
}

bool RuntimeTaskTargets::automationTargetCurrentDiagnostic(const Context*, const ownedTarget& t) {
  if (!runtime_ || !t.document || !t.document->Current() || t.session.empty() || t.generation == 0 || !t.target) {
    return false;
  }
  const record r = OwnedRecord(t.document, t.session);
  if (!r.owned || r.provider != t.provider || r.ruri != t.ruri) return false;
  if (!automationProtocolAvailable(t.provider)) return false;
  if (Wire(t.target->Protocol()) != Wire(t.provider)) return false;
  if (t.ruri) return false;
  std::optional<sessions::Snapshot> snapshot =
      runtime_->Sessions ? runtime_->Sessions->Snapshot(t.session) : std::nullopt;
  if (!snapshot || !Automatable(*snapshot, t.generation, false)) return false;
  if (t.presentation && !t.presentation->current()) return false;
  // A session of another provider would need its canvas owner, and none is presented here.
  return t.provider == providers::kVNC;
}

bool RuntimeTaskTargets::automationTargetVisibleDiagnostic(const Context*, const ownedTarget& t) {
  if (t.presentation) return t.presentation->visible();
  return false;
}

std::shared_ptr<focus::AutomationReservation> RuntimeTaskTargets::reserveTaskInput(const ownedTarget& t) {
  if (!automationTargetCurrentDiagnostic(nullptr, t)) return nullptr;
  if (t.presentation) return t.presentation->reserve();
  return nullptr;
}

focus::FocusArbiter* RuntimeTaskTargets::arbiter() { return runtime_ ? runtime_->Focus.get() : nullptr; }

// ---- the environment ------------------------------------------------------------------------------

RuntimeTaskEnvironment::RuntimeTaskEnvironment(desktopstate::Runtime* runtime,
                                               RuntimeTaskTargets::VNCPresentation vnc_presentation,
                                               DesktopTaskHooks hooks)
    : runtime_(runtime), targets_(runtime, std::move(vnc_presentation)), hooks_(std::move(hooks)) {}

std::vector<std::string> RuntimeTaskEnvironment::AutomationProtocols() {
  // No session manager, no task can reach a session.
  if (!runtime_ || !runtime_->Sessions) return {};
  return targets_.AutomationProtocols();
}

Status RuntimeTaskEnvironment::EnableUUIDSessionIDs() {
  if (!runtime_ || !runtime_->Sessions) return Fail(sessions::ErrOwnerNotCurrent());
  return runtime_->Sessions->EnableUUIDSessionIDs();
}

Result<std::shared_ptr<desktopstate::Document>> RuntimeTaskEnvironment::document(const NativeRef& native) {
  if (!hooks_.document) return Revoked();
  return hooks_.document(native);
}

bool RuntimeTaskEnvironment::nativeCurrent(const NativeRef& native) {
  return hooks_.nativeCurrent && hooks_.nativeCurrent(native);
}

bool RuntimeTaskEnvironment::VaultOpen() { return hooks_.vault_open && hooks_.vault_open(); }

Result<ownedTarget> RuntimeTaskEnvironment::OwnedAutomationTarget(
    const std::shared_ptr<desktopstate::Document>& document, const std::string& session, uint64_t generation) {
  return targets_.OwnedAutomationTarget(document, session, generation);
}

std::shared_ptr<focus::AutomationReservation> RuntimeTaskEnvironment::reserveTaskInput(const ownedTarget& target) {
  return targets_.reserveTaskInput(target);
}

Status RuntimeTaskEnvironment::BindTaskStart(const Context& ctx, const std::string& run_id,
                                             std::function<void()> cancel, std::function<Event()> snapshot) {
  if (!hooks_.bind_task_start) return Fail(ErrExecutionUnavailable());
  return hooks_.bind_task_start(ctx, run_id, std::move(cancel), std::move(snapshot));
}

bool RuntimeTaskEnvironment::taskResponseSurfaceCurrent(const std::string& run_id, const aiv3::TaskRequest& request) {
  return hooks_.response_surface_current && hooks_.response_surface_current(run_id, request);
}

void RuntimeTaskEnvironment::InstallTaskRuntime(const std::shared_ptr<desktopstate::TaskRuntime>& tasks) {
  if (!runtime_) return;
  runtime_->mu.Lock();
  runtime_->tasks = tasks;
  runtime_->mu.Unlock();
}

void RuntimeTaskEnvironment::clearTaskRuntime(const desktopstate::TaskRuntime* tasks) {
  if (!runtime_) return;
  std::shared_ptr<desktopstate::TaskRuntime> dropped;
  runtime_->mu.Lock();
  if (runtime_->tasks.get() == tasks) dropped = std::move(runtime_->tasks);
  runtime_->mu.Unlock();
}

bool RuntimeTaskEnvironment::automationTargetCurrentDiagnostic(const Context* ctx, const ownedTarget& target) {
  return targets_.automationTargetCurrentDiagnostic(ctx, target);
}

bool RuntimeTaskEnvironment::automationTargetVisibleDiagnostic(const Context* ctx, const ownedTarget& target) {
  return targets_.automationTargetVisibleDiagnostic(ctx, target);
}

focus::FocusArbiter* RuntimeTaskEnvironment::arbiter() { return targets_.arbiter(); }

}  // namespace kiv::clients::aitasks
