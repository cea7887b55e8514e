// The pairing overlay owner: at most one per document, opened by the page's "pairing-" requests
// and closed by "pairing-close", by the manager's stop or (for its depth) by the document's
// retirement. The protected-UI depth it raises is lowered exactly once.
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

bool workspacePairingAdmission::withCurrent(const std::function<bool()>& fn) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!active.load()) return false;
  return fn && fn();
}

std::shared_ptr<workspacePairingAdmission> workspaceChromeOwner::pairingOwner(const std::string& id) {
  std::lock_guard lock(pairingMu);
  if (pairing && pairing->id == id && pairing->active.load()) return pairing;
  return nullptr;
}

bool workspaceChromeOwner::closePairingOwner(const std::string& id) {
  std::shared_ptr<workspacePairingAdmission> owner;
  bool held = false;
  {
    std::lock_guard lock(pairingMu);
    if (!pairing || (!id.empty() && pairing->id != id)) return false;
    owner = pairing;
    std::lock_guard owner_lock(owner->mu);
    owner->active.store(false);
    held = owner->held;
    owner->held = false;
    pairing = nullptr;
  }
  if (owner->stop) owner->stop();
  protected_mode.enabled.store(false);
  lease_.Restrict();
  if (held) arbiter_.DismissProtectedUI();
  return true;
}

OverlayManagerReceipt workspaceChromeOwner::workspacePairingNative(const OverlayManagerRequest& request) {
  const auto& doc = *document_;
  if (request.DocumentID != doc.ID || request.ContextGeneration != doc.Epoch || request.OwnerKind != "pairing" ||
      request.OwnerID.empty() || request.OwnerID.size() > 128 || !doc.Current()) {
    return {};
  }
  if (manager.closing.load()) return {};
  if (request.Operation == "pairing-close") {
    if (!closePairingOwner(request.OwnerID)) return {};
    OverlayManagerReceipt closed;
    closed.Scope = "pairing-closed-v1";
    closed.Ready = true;
    closed.DocumentID = doc.ID;
    closed.ContextGeneration = doc.Epoch;
    closed.Invalidation = manager.invalidation.load();
    return closed;
  }
  auto fence = neighbours_->CaptureNativeWorkspaceFence();
  if (!fence || request.ControlGeneration == 0 || request.ControlGeneration != fence->controlGeneration) return {};

  std::lock_guard lock(pairingMu);
  if (pairing && pairing->id != request.OwnerID) return {};
  if (!pairing) {
    auto owner = std::make_shared<workspacePairingAdmission>();
    owner->id = request.OwnerID;
    owner->held = true;
    owner->active.store(true);
    // The depth is raised before the retirement callback is registered: on a document that
    // retired meanwhile the callback runs at once and must find the depth to lower.
    arbiter_.ProtectedUI();
    std::weak_ptr<workspacePairingAdmission> weak_owner = owner;
    std::weak_ptr<workspaceChromeOwner> weak_chrome = weak_from_this();
    owner->stop = document_->OnRetired([weak_owner, weak_chrome] {
      auto retired = weak_owner.lock();
      if (!retired) return;
      retired->active.store(false);
      bool held = false;
      {
        std::lock_guard owner_lock(retired->mu);
        held = retired->held;
        retired->held = false;
      }
      // A retired document's pairing owner stays recorded until it is closed, but the depth it
      // raised is lowered now: a live document's owners are closed at shutdown, a retired one's
      // would keep the arbiter's protected UI raised for good.
      if (held) {
        if (auto chrome = weak_chrome.lock()) chrome->arbiter().DismissProtectedUI();
      }
    });
    pairing = owner;
  }
  if (!doc.Current() || !pairing->active.load()) return {};
  auto custody = arbiter_.CustodySnapshotForDocument(doc.ID, doc.Epoch);
  OverlayManagerReceipt answer;
  answer.DocumentID = doc.ID;
  answer.ContextGeneration = doc.Epoch;
  answer.Invalidation = manager.invalidation.load();
  OverlayProtectedProof proof;
  proof.State = "pending";
  proof.OwnerKind = "pairing";
  proof.OwnerID = pairing->id;
  proof.ProtectionCycle = custody.ProtectionCycle;
  answer.ProtectedProof = proof;
  return answer;
}

}  // namespace kiv::clients::presentation
