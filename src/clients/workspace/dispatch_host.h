// The document host of the overlay manager's request dispatch over the desktop Runtime: the
// document's chrome owner from `ChromeLeaseOwners`, the native engine's command processor (its
// only seam), the Runtime's session registry and each session's keyboard recovery record. Made
// only where the workspace runs (a native session engine eligible).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/desktopstate/runtime.h"
#include "clients/presentation/manager_dispatch.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_sources.h"

namespace kiv::clients::workspace {

class RuntimeManagerDispatchHost final : public presentation::ManagerDispatchHost {
 public:
  using DiagnosticWriter = std::function<void(const presentation::ManagerDiagnosticLine&)>;

  // `engine` none: no processor bound. `diagnostics` none: the lines are dropped.
  RuntimeManagerDispatchHost(desktopstate::Runtime& runtime, std::shared_ptr<NativeWorkspaceEngine> engine,
                             std::shared_ptr<ChromeLeaseOwners> owners,
                             std::shared_ptr<desktopstate::Document> document, DiagnosticWriter diagnostics = nullptr);

  std::shared_ptr<presentation::workspaceChromeOwner> ChromeOwner() override;
  bool ProcessorBound() override;
  bool ProfileSelected() override;
  std::vector<std::string> DocumentSessions() override;
  void CancelKeyboardRecovery(const std::vector<std::string>& sessions) override;
  // The Runtime's canvas coordinator restores the input of every surface of the document once it
  // has repainted; nothing without a coordinator.
  void RestoreKeyboardRecovery() override;
  void ManagerDiagnostic(const presentation::ManagerDiagnosticLine& line) override;

 private:
  desktopstate::Runtime& runtime_;
  std::shared_ptr<NativeWorkspaceEngine> engine_;
  std::shared_ptr<ChromeLeaseOwners> owners_;
  std::shared_ptr<desktopstate::Document> document_;
  DiagnosticWriter diagnostics_;
};

}  // namespace kiv::clients::workspace
