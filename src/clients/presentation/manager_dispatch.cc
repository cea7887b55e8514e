// The overlay manager's request dispatch.
#include "clients/presentation/manager_dispatch.h"

#include <string_view>

namespace kiv::clients::presentation {
namespace {

bool HasPrefix(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::string_view(s).substr(0, prefix.size()) == prefix;
}

// The keyboard-focus update: accepted when the document is current and the request newer.
void KeyboardFocus(ManagerDispatchHost& host, desktopstate::Document& doc, const OverlayManagerRequest& request) {
  const std::vector<std::string> sessions = host.DocumentSessions();
  bool accepted = false;
  {
    std::lock_guard lock(doc.keyboardFocusMu);
    if (doc.Current() && doc.keyboardFocusSequence < request.Sequence &&
        doc.keyboardFocusRevision <= request.LocalFocusRevision) {
      if (request.LocalFocusRevision > doc.keyboardFocusRevision) host.CancelKeyboardRecovery(sessions);
      doc.keyboardFocusSequence = request.Sequence;
      doc.keyboardFocusRevision = request.LocalFocusRevision;
      doc.keyboardNoEditable.store(!*request.EditableFocused);
      accepted = true;
    }
  }
  if (accepted && !*request.LocalKeyboard && !*request.EditableFocused) host.RestoreKeyboardRecovery();
}

}  // namespace

OverlayManagerReceipt WorkspaceManagerNative(ManagerDispatchHost& host, const OverlayManagerRequest& request) {
  const std::string& op = request.Operation;
  const bool owner_path = HasPrefix(op, "owner-") || HasPrefix(op, "pairing-") || HasPrefix(op, "protected-");
  std::string outcome = "stale-document";
  OverlayManagerReceipt receipt;
  const auto finish = [&](OverlayManagerReceipt answer) {
    if (owner_path) return answer;
    if (!answer.Ready) {
      if (answer.Refusal.empty()) answer.Refusal = outcome;
      outcome = answer.Refusal;
    } else {
      outcome = "none";
    }
    host.ManagerDiagnostic({"native-result", outcome, op, request.Sequence, answer.Ready, false, false});
    return answer;
  };
  const auto refuse = [&](const char* word) {
    OverlayManagerReceipt r;
    r.Refusal = word;
    return finish(std::move(r));
  };

  std::shared_ptr<workspaceChromeOwner> owner = host.ChromeOwner();
  if (!owner || !host.ProcessorBound() || !host.ProfileSelected()) {
    if (owner_path) return {};
    return refuse("stale-document");
  }
  if (HasPrefix(op, "owner-")) return owner->workspaceOwnerNative(request);
  if (HasPrefix(op, "pairing-")) return owner->workspacePairingNative(request);
  if (HasPrefix(op, "protected-")) return owner->workspaceProtectedNative(request);

  host.ManagerDiagnostic({"handler-entered", "none", "diagnostic", request.Sequence, true, false, false});
  desktopstate::Document& doc = *owner->document();
  if (request.DocumentID != doc.ID || request.ContextGeneration != doc.Epoch || request.Sequence == 0 ||
      request.Sequence > kMaxPageCounter) {
    return refuse("stale-document");
  }
  if (op == "state") {
    const OverlayManagerOwnerState state = owner->managerOwnerState();
    receipt.DocumentID = state.DocumentID;
    receipt.ContextGeneration = state.ContextGeneration;
    receipt.Invalidation = state.Invalidation;
    receipt.OwnerUsable = state.OwnerUsable;
    receipt.OwnerStateKnown = true;
    receipt.Refusal = "none";
    return finish(std::move(receipt));
  }
  if (owner->manager.closing.load()) return refuse("closing");
  if (op == "keyboard-focus") {
    if (!request.LocalKeyboard || !request.EditableFocused || request.LocalFocusRevision > kMaxPageCounter ||
        (*request.EditableFocused && !*request.LocalKeyboard)) {
      return refuse("stale-document");
    }
    KeyboardFocus(host, doc, request);
    receipt.DocumentID = doc.ID;
    receipt.ContextGeneration = doc.Epoch;
    receipt.Refusal = "none";
    return finish(std::move(receipt));
  }
  const bool manager_op = op == "session-map" || op == "prepare" || op == "visible" || op == "revoke";
  if (!manager_op) return refuse("stale-document");
  if (doc.canvasPresentation.load() == 0) return finish(owner->ordinaryManagerNative(request));
  if (op == "session-map") return refuse("stale-document");
  return finish(owner->NativeManagerNative(request));
}

}  // namespace kiv::clients::presentation
