// The join sources of the desktop Runtime: what a workspace join capture reads where the Runtime,
// its session manager, focus arbiter, canvas coordinator and the window shell answer. The
// document's workspace chrome owner is reached through `WorkspaceChromeSource` (none: no document
// has a chrome owner).
//
// It is made only where the workspace runs, with a native session engine eligible; the coordinator
// it reads is whatever canvas host the Runtime holds at the time of the read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "clients/canvas/coordinator.h"
#include "clients/desktopstate/runtime.h"
#include "clients/kivsession/chrome_lease.h"
#include "clients/nativeconnect/presentation.h"
#include "clients/presentation/chrome_owner.h"
#include "clients/workspace/join.h"

namespace kiv::clients::workspace {

// The workspace chrome owner of a document, where one is made.
class WorkspaceChromeSource {
 public:
  virtual ~WorkspaceChromeSource() = default;
  virtual bool HasOwner(const std::shared_ptr<desktopstate::Document>& document) = 0;
  // A stamp of the owner's chrome lease; none while a change is open on it.
  virtual std::optional<currentstate::Stamp> LeaseStamp(const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual Result<WorkspaceJoinSources::LeaseSample> Sample(const std::shared_ptr<desktopstate::Document>& document) = 0;
  virtual bool RequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) = 0;
};

// The chrome owners' leases by document, as the chrome owners register them: a document's entry
// is dropped when it retires, so the table holds live documents only.
class ChromeLeaseOwners final : public WorkspaceChromeSource {
 public:
  ChromeLeaseOwners();
  // The document's chrome owner holds `lease`; `owner` is that chrome owner, where one is made.
  void Set(const std::shared_ptr<desktopstate::Document>& document, std::shared_ptr<kivsession::ChromeLease> lease,
           std::shared_ptr<presentation::workspaceChromeOwner> owner = nullptr);
  // The document's chrome owner; none without one, or when only its lease was registered.
  std::shared_ptr<presentation::workspaceChromeOwner> Owner(const std::shared_ptr<desktopstate::Document>& document);
  // The document's chrome owner's lease.
  std::shared_ptr<kivsession::ChromeLease> LeaseOf(const std::shared_ptr<desktopstate::Document>& document);
  // The chrome owner wants a physical click before the focused pane takes input.
  void SetPhysicalInputRequired(const std::shared_ptr<desktopstate::Document>& document, bool required);
  size_t size();

  bool HasOwner(const std::shared_ptr<desktopstate::Document>& document) override;
  std::optional<currentstate::Stamp> LeaseStamp(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<WorkspaceJoinSources::LeaseSample> Sample(const std::shared_ptr<desktopstate::Document>& document) override;
  bool RequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) override;

 private:
  struct Entry {
    std::weak_ptr<desktopstate::Document> document;  // the key's own document, never another at its address
    std::shared_ptr<kivsession::ChromeLease> lease;
    std::shared_ptr<presentation::workspaceChromeOwner> owner;
    bool physical = false;
  };
  struct Table {
    std::mutex mu;
    std::map<const desktopstate::Document*, Entry> entries;  // guarded by mu
  };
  // The document's entry, when it is that document's (mu held).
  static Entry* FindLocked(Table& table, const std::shared_ptr<desktopstate::Document>& document);

  std::shared_ptr<Table> table_;
};

class RuntimeJoinSources final : public WorkspaceJoinSources {
 public:
  // `backend` is the canvas backend of the Runtime's coordinator (its geometry is read through it
  // on the UI thread); `app` the window shell's application behind the presentation sources.
  RuntimeJoinSources(desktopstate::Runtime& runtime, std::shared_ptr<canvas::canvasBackend> backend, nativeconnect::PresentationApp* app,
                     std::shared_ptr<WorkspaceChromeSource> chrome = nullptr);

  WorkspaceProjectionRuntime Runtime() override;
  Status Admit(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<workspacePresentationSample> CapturePresentation(const std::shared_ptr<desktopstate::Document>& document) override;
  std::optional<currentstate::Stamp> SourceStamp(Frontier frontier, const std::shared_ptr<desktopstate::Document>& document) override;
  bool HasChromeOwner(const std::shared_ptr<desktopstate::Document>& document) override;
  canvas::canvasCoordinator* CanvasCoordinator() override;
  Result<canvas::canvasGeometry> WindowGeometry(const std::shared_ptr<desktopstate::Document>& document) override;
  // Each allocation's focus gate and bindings as the coordinator's owned snapshot observed them.
  CanvasFocusSnapshot FocusObservations(const canvas::CanvasOwnedSnapshot& snapshot) override;
  Result<sessions::OwnedSnapshot> OwnedSessions(const std::shared_ptr<desktopstate::Document>& document) override;
  focus::CustodySnapshot Custody(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<std::map<std::string, WorkspaceSessionMeta>> SessionRecords(const std::shared_ptr<desktopstate::Document>& document) override;
  bool CanvasEligible(const std::shared_ptr<desktopstate::Document>& document, const sessions::Snapshot& session) override;
  std::unique_ptr<nativeconnect::NativeInputLifetimeHold> HoldInputLifetime(const nativeconnect::NativeInputLifetimeStamp& stamp) override;
  bool ChromeRequiresPhysicalInput(const std::shared_ptr<desktopstate::Document>& document) override;
  Result<v3::ChromeEvidence> ReserveChrome(uint64_t geometry_epoch, uint64_t chrome_revision, uint64_t owner_epoch,
                                           const canvas::CanvasNativeGeometry& geometry, double css_to_point_ratio,
                                           const v3::Layout& layout) override;
  Result<LeaseSample> SampleChromeLease(const std::shared_ptr<desktopstate::Document>& document) override;

 private:
  sessions::Owner OwnerOf(const std::shared_ptr<desktopstate::Document>& document) const;

  desktopstate::Runtime& runtime_;
  std::shared_ptr<canvas::canvasBackend> backend_;
  nativeconnect::PresentationApp* app_;
  std::shared_ptr<WorkspaceChromeSource> chrome_;
  // The coordinator last answered, kept alive while a capture may still point at it.
  std::mutex mu_;
  std::shared_ptr<canvas::canvasCoordinator> coordinator_;  // guarded by mu_
};

// The captures an arrangement's admission rests on, taken over join sources: the document's
// historical snapshot with its presentation, whether its presentation sample (through the
// document's binding; none: "workspace owner join incomplete") can present, and the command
// processor's native workspace fence of the mutation's document.
class JoinAdmissionSources final : public WorkspaceAdmissionSources {
 public:
  using FenceSource = std::function<Result<uiprocessor::NativeWorkspaceFence>(const std::shared_ptr<desktopstate::Document>&,
                                                                              const std::shared_ptr<placementMutation>&)>;
  JoinAdmissionSources(std::weak_ptr<PlacementHost> host, std::shared_ptr<WorkspaceJoinSources> sources, FenceSource fence);

  Result<WorkspaceAdmissionSnapshot> Snapshot(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document) override;
  Result<bool> Presentation(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document) override;
  Result<uiprocessor::NativeWorkspaceFence> Fence(const std::shared_ptr<desktopstate::Document>& document,
                                                  const std::shared_ptr<placementMutation>& mutation) override;

 private:
  std::weak_ptr<PlacementHost> host_;
  std::shared_ptr<WorkspaceJoinSources> sources_;
  FenceSource fence_;
};

}  // namespace kiv::clients::workspace
