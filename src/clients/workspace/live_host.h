// The document host of live canvas frames and physical canvas focus over the desktop Runtime: the
// document's placement record (its admitted execution, acceptance reservation and join proof),
// the Runtime's canvas coordinator and its allocations, the presentation sample of the join
// sources, the chrome owner's lease from `ChromeLeaseOwners`, and the native engine's command
// processor (its only seam) for the fence a live frame runs inside. The native side's
// registrations of the document are the host's registry. Made only where the workspace runs (a
// native session engine eligible).
//
// Locks: the registry's `mu_` is taken alone and released before anything else; the placement
// lock is taken inside the processor's fence; the coordinator's lock alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/presentation/live_canvas.h"
#include "clients/workspace/host.h"
#include "clients/workspace/runtime_platform.h"
#include "clients/workspace/runtime_sources.h"

namespace kiv::clients::workspace {

// The record's members the live checks read (placementMu held); the focused resource is the one
// resource of the execution whose session is the layout's focused session, none otherwise.
presentation::LivePlacementView LivePlacementViewLocked(const placementRecord& record);

class RuntimeLiveCanvasHost final : public presentation::LiveCanvasHost {
 public:
  // `engine` none: nothing is fenced, so no live frame or click is admitted.
  RuntimeLiveCanvasHost(desktopstate::Runtime& runtime, std::shared_ptr<PlacementHost> placement,
                        std::shared_ptr<WorkspaceJoinSources> sources, std::shared_ptr<ChromeLeaseOwners> owners,
                        std::shared_ptr<NativeWorkspaceEngine> engine, std::shared_ptr<desktopstate::Document> document);

  // Enters a registration of this document with the coordinator's pane `entry` it draws into (the
  // allocation's registration is taken as it is now); refused for another document, a registration
  // id already entered or an entry without an allocation of the Runtime's coordinator.
  Status Register(presentation::nativeCanvasRegistration& registration, std::shared_ptr<canvas::canvasEntry> entry);
  void Unregister(const presentation::nativeCanvasRegistration& registration);

  bool CanvasGenerationCurrent(const std::string& session, std::uint64_t generation) override;
  Result<presentation::LivePresentationSample> CapturePresentation() override;
  bool RegistryAndFence(const presentation::nativeCanvasRegistration& registration,
                        const std::function<bool(const presentation::LivePlacementView*, std::uint64_t control)>& fenced) override;
  bool PresentationCurrent(const presentation::nativeCanvasRegistration& registration) override;
  std::function<void()> TryDocumentReaders() override;
  presentation::LiveAllocationView allocation(const presentation::nativeCanvasRegistration& registration) override;
  bool ChromeInputMapCurrent() override;
  std::optional<std::uint64_t> SampledChromeRevision() override;
  bool withWorkspaceCanvasClick(std::uint64_t reveal_operation, const std::function<bool()>& fn) override;
  const presentation::nativeCanvasRegistration* hostRegistration(std::uint64_t registration_id) override;
  std::optional<Status> ownerChanging() override;
  void recordCloseError(const Error& err) override;
  std::vector<presentation::nativeCanvasRegistration*> ActiveRegistrations() override;

 private:
  struct Entered {
    presentation::nativeCanvasRegistration* registration = nullptr;
    std::shared_ptr<canvas::canvasEntry> entry;
    std::shared_ptr<canvas::NativeCanvasRegistration> coordinator_registration;
  };
  std::shared_ptr<canvas::canvasCoordinator> Coordinator();
  std::optional<Entered> Find(const presentation::nativeCanvasRegistration& registration);
  canvas::CanvasDocument CanvasDocument() const { return {document_->ID, document_->Epoch}; }

  desktopstate::Runtime& runtime_;
  const std::shared_ptr<PlacementHost> placement_;
  const std::shared_ptr<WorkspaceJoinSources> sources_;
  const std::shared_ptr<ChromeLeaseOwners> owners_;
  const std::shared_ptr<NativeWorkspaceEngine> engine_;
  const std::shared_ptr<desktopstate::Document> document_;
  std::mutex mu_;
  std::map<std::uint64_t, Entered> registry_;  // guarded by mu_, by registration id
  // Under placementMu, inside RegistryAndFence: whether the record's join proof still holds the
  // presentation it joined with.
  bool presentation_current_ = false;
};

}  // namespace kiv::clients::workspace
