#include "clients/desktop/session_services.h"

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "clients/automation/automation.h"
#include "clients/kivsession/native.h"
#include "clients/prompts/prompts.h"
#include "clients/sessions/manager.h"
#include "clients/vault/service/service.h"

namespace kiv::clients::desktop {

using desktopstate::ErrDocumentAuthorityRevoked;

std::pair<bool, bool> audioState(const std::shared_ptr<engine::Handle>& handle) {
  auto* audio = dynamic_cast<kivsession::AudioPlayback*>(handle.get());
  if (!audio) return {false, false};
  return audio->AudioState();
}

Status setAudioEnabled(const std::shared_ptr<engine::Handle>& handle, bool enabled) {
  auto* audio = dynamic_cast<kivsession::AudioPlayback*>(handle.get());
  if (!audio || !audio->AudioState().first) return Fail(automation::ErrUnavailable());
  return audio->SetAudioEnabled(enabled);
}

Status SessionServices::SetSessionAudio(const std::shared_ptr<Document>& document, const std::string& session_id,
                                        std::uint64_t generation, bool enabled) {
  if (Status admitted = runtime_.admit(document); !admitted) return admitted;
  std::shared_ptr<sessionMeta> record;
  {
    std::lock_guard source(runtime_.mu);
    auto it = runtime_.records.find(session_id);
    if (it != runtime_.records.end() && control_.sessionBelongsTo(document, it->second) &&
        (it->second->provider == providers::kRDP || it->second->provider == providers::kStream)) {
      record = it->second;
    }
  }
  if (!record) return Fail(ErrDocumentAuthorityRevoked());
  const sessions::Owner owner = control_.presentationSessionOwner(document);
  sessions::Manager* manager = runtime_.Sessions.get();
  Result<std::shared_ptr<engine::Handle>> handle = manager->OwnedHandle(owner, session_id, generation);
  if (!handle) return Fail(handle.error());
  const std::shared_ptr<engine::Handle> held = *handle;
  return document->Commit([&]() -> Status {
    return manager->WithGeneration(owner, session_id, generation, [&]() -> Status {
      Status switched = setAudioEnabled(held, enabled);
      if (switched) record->audioMuted.store(!enabled);
      return switched;
    });
  });
}

engine::SessionDiagnostic SessionServices::sessionDiagnostic(const std::shared_ptr<Document>& document,
                                                             const std::string& session_id) {
  std::lock_guard source(runtime_.mu);
  auto it = runtime_.records.find(session_id);
  if (it == runtime_.records.end() || !document || it->second->document != document) return {};
  return it->second->diagnostic;
}

void SessionServices::selectDiagnosticCanvas(const std::shared_ptr<Document>& document, const std::string& session_id,
                                             bool selected) {
  std::lock_guard source(runtime_.mu);
  for (auto& [id, record] : runtime_.records) {
    if (!document || record->document != document) continue;
    record->diagnosticSelected = selected && id == session_id;
  }
}

bool SessionServices::UpdateIdle() {
  if (runtime_.interacting.load() || runtime_.updateWork.load() != 0) return false;
  if (runtime_.Sessions && !runtime_.Sessions->UpdateIdle()) return false;
  if (runtime_.Prompts && !runtime_.Prompts->UpdateIdle()) return false;
  if (runtime_.Vault && runtime_.Vault->State().Busy) return false;
  std::vector<std::shared_ptr<desktopstate::RuzOzarPairingExposure>> exposures;
  {
    std::lock_guard source(runtime_.mu);
    if (runtime_.closed || runtime_.closeErr) return false;
    for (const auto& [profile, deleting] : runtime_.deleting) {
      if (deleting) return false;
    }
    for (const auto& [id, record] : runtime_.records) {
      if (record->ruriWork) return false;
    }
    exposures.assign(runtime_.ruzOzarExposures.begin(), runtime_.ruzOzarExposures.end());
  }
  static const std::set<std::string_view> kSettled = {"paired", "failed", "cancelled", "pendingRecovery", "expired"};
  for (const auto& exposure : exposures) {
    std::optional<std::string> state = exposure->CurrentPairingState();
    if (state && !kSettled.count(*state)) return false;
  }
  if (runtime_.tasks && !runtime_.tasks->ExecutionsFinished()) return false;
  return true;
}

}  // namespace kiv::clients::desktop
