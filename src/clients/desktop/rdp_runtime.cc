#include "clients/desktop/rdp_runtime.h"

#include <thread>

#include "clients/credentials/records.h"
#include "clients/desktop/library_write.h"
#include "clients/ruri/outcome.h"

namespace kiv::clients::desktop {

const Error& ErrNativeRDPCanvasUnavailable() {
  static const Error err = Error::New("native RDP canvas unavailable");
  return err;
}

bool usableRDPCredential(Time now, const profile::CredentialMetadata& metadata) {
  return credentials::UsableRDP(now, metadata);
}

Status SendSessionKey(Runtime& runtime, const std::shared_ptr<Document>& document, const std::string& session_id,
                      std::int64_t generation, const std::string& key, const std::vector<std::string>& modifiers) {
  if (Status admitted = runtime.admit(document); !admitted) return admitted;
  runtime.rdpMu.RLock();
  std::shared_ptr<desktopstate::CanvasHost> canvas = runtime.Canvas;
  runtime.rdpMu.RUnlock();
  auto coordinator = std::dynamic_pointer_cast<CanvasKeyCoordinator>(canvas);
  if (!coordinator) return Fail(ErrNativeRDPCanvasUnavailable());
  const std::uint64_t gen = generation < 0 ? 0 : static_cast<std::uint64_t>(generation);
  Result<std::shared_ptr<engine::Handle>> handle = coordinator->ownedCanvasHandle(document, session_id, gen);
  if (!handle) return Fail(handle.error());
  Status sent = Fail(desktopstate::ErrDocumentAuthorityRevoked());
  const bool ran = coordinator->RunCanvasInput(document, session_id, gen, [&] {
    auto keyboard = std::dynamic_pointer_cast<kivsession::RemoteKeyboard>(*handle);
    sent = keyboard ? keyboard->SendRemoteKey(key, modifiers) : Fail(streamsessions::ErrAutomationUnavailable());
  });
  if (!ran) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
  return sent;
}

accountgraph::LibraryEditResult rdpWireCredentialEditor::EditLibrary(std::uint64_t expected,
                                                                     const accountgraph::LibraryEdit& edit) {
  return editor_->EditLibrary(expected, edit);
}

accountgraph::LibraryEditResult rdpWireCredentialEditor::EditLibraryWithCredentials(
    std::uint64_t expected, const std::vector<profile::CredentialMetadata>& credentials,
    const accountgraph::LibraryEdit& edit) {
  return editor_->EditLibraryWithCredentials(expected, credentials, edit);
}

Result<profile::CredentialMetadata> rdpWireCredentialEditor::CredentialMetadata(std::string_view credential_id) {
  if (credential_id != credential_.ID) return Fail(ErrCredentialUnavailable());
  return credential_;
}

library::SaveResult setRDPWireCredential(SessionControl& control, const std::shared_ptr<Document>& document,
                                         const std::string& profile_id, std::uint64_t expected_revision,
                                         const std::string& credential_id,
                                         const std::shared_ptr<uiprocessor::LibraryWritePermit>& permit, Clock& clock) {
  Runtime& runtime = control.runtime();
  if (Status admitted = runtime.admit(document); !admitted) {
    library::SaveResult refused;
    refused.status = Fail(admitted.error());
    return refused;
  }
  SessionControl::CredentialGate gate(runtime, credential_id);
  return control.CommitGraphSave(
      document, permit, credential_id,
      [&](const accountgraph::Access& access, const profile::CredentialMetadata& credential) -> library::GraphSaveResult {
        if (!access.GraphEditor) return {profile::ConnectionProfile{}, 0, Fail(accountgraph::ErrUnavailable())};
        rdpWireCredentialEditor editor(access.GraphEditor, credential);
        return library::SetPasswordCredential(&editor, profile_id, expected_revision, credential_id, "rdp", clock);
      });
}

Status rdpWireHandle::Close() {
  std::call_once(once_, [this] {
    err_ = parts_.inner->Close();
    if (parts_.release) parts_.release();
  });
  return err_;
}

std::shared_ptr<engine::OutcomeQueue> rdpWireHandle::Done() {
  std::call_once(doneOnce_, [this] {
    done_ = std::make_shared<engine::OutcomeQueue>(1);
    std::shared_ptr<engine::OutcomeQueue> inner = parts_.inner->Done();
    // The task lets go of the handle and the inner queue before it gives the outcome: whoever
    // received it may tear down at once what they refer to.
    std::thread([self = shared_from_this(), inner, done = done_]() mutable {
      engine::Outcome outcome{"closed", {}};
      if (inner) {
        if (Result<engine::Outcome> got = inner->Receive(Context::Background())) outcome = std::move(*got);
      }
      if (self->parts_.networkError) {
        const engine::Outcome link = ruri::NetworkOutcome(self->parts_.networkError());
        // A redirect the RDP part refused, with a credential value it reported, says more than a
        // link that went away under it.
        const bool redirect_refused = outcome.Code == "failed" && outcome.RDP.Phase == 9 && outcome.RDP.Credential <= 6;
        const bool went_away = link.Code == "KIV_RURI_TRANSPORT_LOST" || link.Code == "KIV_RURI_HOST_UNAVAILABLE";
        if (!link.Code.empty() && !(redirect_refused && went_away)) outcome = link;
      }
      self.reset();
      inner.reset();
      (void)done->TrySend(std::move(outcome));
      done->Close();
    }).detach();
  });
  return done_;
}

std::shared_ptr<kivsession::CanvasCapability> rdpWireHandle::CanvasCapability() {
  return kivsession::CanvasCapabilityFor(parts_.inner).first;
}

Status rdpWireHandle::Resize(std::uint32_t width, std::uint32_t height) {
  if (auto native = std::dynamic_pointer_cast<kivsession::NativeHandle>(parts_.inner)) {
    return native->Resize(width, height);
  }
  return Fail(streamsessions::ErrAutomationUnavailable());
}

Status rdpWireHandle::SendRemoteKey(const std::string& key, const std::vector<std::string>& modifiers) {
  if (auto keyboard = std::dynamic_pointer_cast<kivsession::RemoteKeyboard>(parts_.inner)) {
    return keyboard->SendRemoteKey(key, modifiers);
  }
  return Fail(streamsessions::ErrAutomationUnavailable());
}

std::shared_ptr<automation::Target> rdpWireHandle::AutomationTarget() {
  std::shared_ptr<automation::Target> target;
  if (auto source = std::dynamic_pointer_cast<automation::TargetSource>(parts_.inner)) {
    target = source->AutomationTarget();
  } else if (auto native = std::dynamic_pointer_cast<kivsession::NativeHandle>(parts_.inner)) {
    target = native->AutomationTarget();
  }
  if (!target || !parts_.automationAdmit || !parts_.automationDone) return target;
  return std::make_shared<streamsessions::wireAutomationTarget>(target, parts_.automationAdmit, parts_.automationDone);
}

std::pair<std::string, engine::Outcome> rdpWireHandle::RuriNetworkStatus() {
  if (parts_.networkStatus) return parts_.networkStatus();
  return {};
}

}  // namespace kiv::clients::desktop
