// The entry of the page's overlay-manager messages: the request is checked against the current
// document and routed: "owner-", "pairing-" and "protected-" operations to their own paths;
// "state" and "keyboard-focus" answered here; "session-map", "revoke", "prepare" and "visible" to
// the ordinary manager, or, for a document that presents a session canvas, to the native one.
// Every failure is a receipt that is not ready with its outcome word in `Refusal`, reported in the
// "native-result" line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

// What the entry needs of the document host and the Runtime.
class ManagerDispatchHost {
 public:
  virtual ~ManagerDispatchHost() = default;
  // The chrome owner of the page's document (found or made from its native document); none when
  // that fails or the document has none.
  virtual std::shared_ptr<workspaceChromeOwner> ChromeOwner() = 0;
  // A UI command processor is bound and the native workspace profile is a selected one.
  virtual bool ProcessorBound() = 0;
  virtual bool ProfileSelected() = 0;
  // Under the Runtime's session lock: the document's sessions.
  virtual std::vector<std::string> DocumentSessions() = 0;
  virtual void CancelKeyboardRecovery(const std::vector<std::string>& sessions) = 0;
  // The canvas host's keyboard recovery of the document's native surfaces, where offered.
  virtual void RestoreKeyboardRecovery() = 0;
  // The manager diagnostic line.
  virtual void ManagerDiagnostic(const ManagerDiagnosticLine& line) = 0;
};

OverlayManagerReceipt WorkspaceManagerNative(ManagerDispatchHost& host, const OverlayManagerRequest& request);

}  // namespace kiv::clients::presentation
