#include "clients/canvas/runtime_host.h"

#include <algorithm>

#include "clients/canvas/lines.h"

namespace kiv::clients::canvas {
namespace {

// An engine handle as the canvas uses it.
class EngineHandle final : public CanvasSessionHandle {
 public:
  explicit EngineHandle(std::shared_ptr<engine::Handle> handle) : handle_(std::move(handle)) {}
  bool CanResize() override { return handle_->Capabilities().Resize && dynamic_cast<desktopResizer*>(handle_.get()) != nullptr; }
  Status Resize(uint32_t width, uint32_t height) override {
    auto* resizer = dynamic_cast<desktopResizer*>(handle_.get());
    if (!resizer) return Fail(OutcomeUnsupported());
    return resizer->Resize(width, height);
  }

 private:
  std::shared_ptr<engine::Handle> handle_;
};

}  // namespace

std::shared_ptr<desktopstate::Document> RuntimeCanvasSessions::Find(const CanvasDocument& document) {
  runtime_.mu.ReadLock();
  std::shared_ptr<desktopstate::Document> found;
  for (const auto& d : runtime_.documents) {
    if (d && d->ID == document.id && d->Epoch == document.epoch) found = d;
  }
  runtime_.mu.ReadUnlock();
  return found;
}

sessions::Owner RuntimeCanvasSessions::OwnerOf(const CanvasDocument& document) {
  std::weak_ptr<desktopstate::Document> weak = Find(document);
  return {document.id, document.epoch, [weak] {
            auto d = weak.lock();
            return d && d->Current();
          }};
}

bool RuntimeCanvasSessions::DocumentCurrent(const CanvasDocument& document) {
  auto d = Find(document);
  return d && d->Current();
}

bool RuntimeCanvasSessions::rdpCanvasGenerationCurrent(const CanvasDocument& document, const std::string& session, uint64_t generation) {
  std::shared_ptr<desktopstate::Document> found = Find(document);
  const bool current = found && found->Current();
  if (session.empty() || generation == 0 || !current) {
    CanvasLine("coordinator.eligible result=0 runtime=%s document=%s session-set=%s generation=%d current=%s reason=authority",
               [&] { return LineValues{LineAddress(&runtime_), LineAddress(found.get()), LineFlag(!session.empty()), generation, LineFlag(current)}; });
    return false;
  }
  bool owned = false;
  const void* record = nullptr;
  std::string provider;
  runtime_.mu.ReadLock();
  if (!runtime_.closed) {
    auto it = runtime_.records.find(session);
    if (it != runtime_.records.end() && it->second) {
      record = it->second.get();
      provider = it->second->provider;
      owned = it->second->document && it->second->document->ID == document.id && it->second->document->Epoch == document.epoch &&
              (provider == "rdp" || provider == "stream");
    }
  }
  runtime_.mu.ReadUnlock();
  if (!owned || !runtime_.Sessions) {
    CanvasLine("coordinator.eligible result=0 session-set=%s generation=%d record=%s provider=%s reason=runtime-ownership",
               [&] { return LineValues{LineFlag(true), generation, LineAddress(record), provider}; });
    return false;
  }
  std::optional<sessions::Snapshot> snap = runtime_.Sessions->Snapshot(session);
  const bool result = snap && snap->Generation == generation && snap->State == "connected" && snap->Surface == engine::kSurfaceCanvas &&
                      snap->Capabilities.Canvas && snap->Capabilities.Input;
  CanvasLine("coordinator.eligible result=%s session-set=%s requested-generation=%d snapshot-ok=%s snapshot-generation=%d state=%s surface=%s "
             "canvas=%s input=%s",
             [&] { return LineValues{LineFlag(result), LineFlag(true), generation, LineFlag(snap.has_value()), uint64_t{snap ? snap->Generation : 0},
              snap ? snap->State : std::string(), snap ? std::string(snap->Surface) : std::string(), LineFlag(snap && snap->Capabilities.Canvas),
              LineFlag(snap && snap->Capabilities.Input)}; });
  return result;
}

Status RuntimeCanvasSessions::Admit(const CanvasDocument& document) {
  std::shared_ptr<desktopstate::Document> found = Find(document);
  if (!found) return Fail(DocumentAuthorityRevoked());
  return runtime_.admit(found);
}

Status RuntimeCanvasSessions::ExecuteCanvasEffect(const CanvasDocument& document, const std::function<Status()>& effect) {
  std::shared_ptr<desktopstate::Document> found = Find(document);
  if (!found || !found->Current()) return Fail(DocumentAuthorityRevoked());
  Status result = Ok();
  // The presentation binding runs it only while it holds the document's presentation and input
  // lifetime; without a binding it runs directly.
  if (!found->executePresentationInput([&] {
        result = effect();
        return true;
      })) {
    return Fail(DocumentAuthorityRevoked());
  }
  return result;
}

void RuntimeCanvasSessions::TaskSessionEvent(const sessions::Event& event) {
  runtime_.mu.ReadLock();
  std::shared_ptr<desktopstate::TaskRuntime> tasks = runtime_.tasks;
  runtime_.mu.ReadUnlock();
  if (tasks) tasks->sessionDiagnostic(event);
}

engine::SessionDiagnostic RuntimeCanvasSessions::SessionDiagnosticFor(const CanvasDocument& document, const std::string& session) {
  engine::SessionDiagnostic out;
  runtime_.mu.ReadLock();
  if (auto it = runtime_.records.find(session); it != runtime_.records.end() && it->second && it->second->document &&
                                                it->second->document->ID == document.id && it->second->document->Epoch == document.epoch) {
    out = it->second->diagnostic;
  }
  runtime_.mu.ReadUnlock();
  return out;
}

Result<std::shared_ptr<CanvasSessionHandle>> RuntimeCanvasSessions::ownedCanvasHandle(const CanvasDocument& document, const std::string& session,
                                                                                      uint64_t generation, bool stream_allowed) {
  std::string provider;
  runtime_.mu.ReadLock();
  if (auto it = runtime_.records.find(session); it != runtime_.records.end() && it->second) provider = it->second->provider;
  runtime_.mu.ReadUnlock();
  if (!runtime_.Sessions) return Fail(DocumentAuthorityRevoked());
  Result<std::shared_ptr<engine::Handle>> handle = runtime_.Sessions->OwnedHandle(OwnerOf(document), session, generation);
  if (provider == "rdp" || (provider == "stream" && stream_allowed)) {
    if (!handle) return Fail(handle.error());
    return std::shared_ptr<CanvasSessionHandle>(std::make_shared<EngineHandle>(*handle));
  }
  if (provider.empty() && !handle) return Fail(handle.error());
  return Fail(DocumentAuthorityRevoked());
}

uintptr_t RuntimeCanvasSessions::Window(const CanvasDocument& document) {
  auto d = Find(document);
  return d ? reinterpret_cast<uintptr_t>(d->Window) : 0;
}

bool RuntimeCanvasSessions::WithGeneration(const CanvasDocument& document, const std::string& session, uint64_t generation,
                                           const std::function<void()>& fn) {
  if (!runtime_.Sessions) return false;
  Status s = runtime_.Sessions->WithGeneration(OwnerOf(document), session, generation, [&]() -> Status {
    fn();
    return Ok();
  });
  return s.has_value();
}

Result<sessions::InputRetirement> RuntimeCanvasSessions::CaptureInputRetirement(const CanvasDocument& document, const std::string& session,
                                                                                uint64_t generation) {
  if (!runtime_.Sessions) return Fail(DocumentAuthorityRevoked());
  sessions::Owner owner = OwnerOf(document);
  return runtime_.Sessions->CaptureInputRetirement(owner.DocumentID, owner.Epoch, owner.Valid, session, generation);
}

bool RuntimeCanvasSessions::ExecutePresentationInput(const CanvasDocument& document, const std::function<bool()>& action) {
  auto d = Find(document);
  return d && d->executePresentationInput(action);
}

std::shared_ptr<kivsession::KeyboardRecovery> RuntimeCanvasSessions::KeyboardRecoveryFor(const CanvasDocument& document, const std::string& session) {
  std::shared_ptr<kivsession::KeyboardRecovery> recovery;
  runtime_.mu.ReadLock();
  if (auto it = runtime_.records.find(session); it != runtime_.records.end() && it->second && it->second->document &&
                                                 it->second->document->ID == document.id && it->second->document->Epoch == document.epoch) {
    recovery = it->second->keyboardRecovery;
  }
  runtime_.mu.ReadUnlock();
  return recovery;
}

bool RuntimeCanvasSessions::KeyboardNoEditable(const CanvasDocument& document) {
  auto d = Find(document);
  return d && d->keyboardNoEditable.load();
}

std::shared_ptr<canvasCoordinator> InstallCanvasCoordinator(desktopstate::Runtime& runtime, std::shared_ptr<canvasBackend> backend, Clock& clock) {
  if (!runtime.nativeEngineEligible()) return nullptr;
  auto coordinator = std::make_shared<canvasCoordinator>(currentstate::NewFrontier(), std::move(backend), std::make_shared<RuntimeCanvasSessions>(runtime),
                                                         &clock);
  runtime.SetRDPCanvas(coordinator);
  return coordinator;
}

}  // namespace kiv::clients::canvas
