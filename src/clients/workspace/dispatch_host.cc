// The overlay manager's dispatch host over the Runtime.
#include "clients/workspace/dispatch_host.h"

#include "clients/canvas/coordinator.h"
#include "clients/kivsession/keyboard_recovery.h"

namespace kiv::clients::workspace {

RuntimeManagerDispatchHost::RuntimeManagerDispatchHost(desktopstate::Runtime& runtime,
                                                       std::shared_ptr<NativeWorkspaceEngine> engine,
                                                       std::shared_ptr<ChromeLeaseOwners> owners,
                                                       std::shared_ptr<desktopstate::Document> document,
                                                       DiagnosticWriter diagnostics)
    : runtime_(runtime),
      engine_(std::move(engine)),
      owners_(std::move(owners)),
      document_(std::move(document)),
      diagnostics_(std::move(diagnostics)) {}

std::shared_ptr<presentation::workspaceChromeOwner> RuntimeManagerDispatchHost::ChromeOwner() {
  if (!owners_ || !document_) return nullptr;
  return owners_->Owner(document_);
}

bool RuntimeManagerDispatchHost::ProcessorBound() { return engine_ != nullptr; }

bool RuntimeManagerDispatchHost::ProfileSelected() { return engine_ && static_cast<bool>(engine_->ProcessorUsable()); }

std::vector<std::string> RuntimeManagerDispatchHost::DocumentSessions() {
  std::vector<std::string> out;
  if (!document_) return out;
  // The raw side of the source lock: a read opens no change on its frontier.
  runtime_.mu.ReadLock();
  if (!runtime_.closed) {
    for (const auto& [id, record] : runtime_.records) {
      const auto& owner = record ? record->document : nullptr;
      if (owner && owner->ID == document_->ID && owner->Epoch == document_->Epoch) {
        out.push_back(id);
      }
    }
  }
  runtime_.mu.ReadUnlock();
  return out;
}

void RuntimeManagerDispatchHost::CancelKeyboardRecovery(const std::vector<std::string>& sessions) {
  std::vector<std::shared_ptr<kivsession::KeyboardRecovery>> recoveries;
  runtime_.mu.ReadLock();
  for (const std::string& id : sessions) {
    auto it = runtime_.records.find(id);
    if (it != runtime_.records.end() && it->second && it->second->keyboardRecovery) {
      recoveries.push_back(it->second->keyboardRecovery);
    }
  }
  runtime_.mu.ReadUnlock();
  for (const auto& r : recoveries) r->CancelPending();
}

void RuntimeManagerDispatchHost::RestoreKeyboardRecovery() {
  if (!document_) return;
  auto coordinator = std::dynamic_pointer_cast<canvas::canvasCoordinator>(runtime_.RDPState().canvas);
  if (coordinator) coordinator->RestoreKeyboardRecovery({document_->ID, document_->Epoch});
}

void RuntimeManagerDispatchHost::ManagerDiagnostic(const presentation::ManagerDiagnosticLine& line) {
  if (diagnostics_) diagnostics_(line);
}

}  // namespace kiv::clients::workspace
