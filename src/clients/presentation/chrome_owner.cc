#include "clients/presentation/chrome_owner.h"

#include "clients/nativeconnect/manager_diagnostic.h"

namespace kiv::clients::presentation {

std::shared_ptr<workspaceChromeOwner> NewWorkspaceChromeOwner(std::shared_ptr<desktopstate::Document> document,
                                                              focus::FocusArbiter& arbiter,
                                                              kivsession::ChromeLease& lease, Clock& clock,
                                                              std::shared_ptr<PresentationNeighbours> neighbours,
                                                              std::function<void(const std::string&)> emit) {
  // The owners reach their chrome owner through this slot, filled once the owner is made.
  auto slot = std::make_shared<std::weak_ptr<workspaceChromeOwner>>();
  presentationOwners::Hooks hooks;
  hooks.emit = std::move(emit);
  hooks.startup_deadline = [] { return nativeconnect::OverlayStartupDeadline(); };
  hooks.owner_usable = [slot] {
    auto chrome = slot->lock();
    return chrome && chrome->document()->Current() && !chrome->manager.closing.load();
  };
  hooks.retry_ordinary_admission = [slot](std::uint64_t transition) {
    auto chrome = slot->lock();
    if (!chrome) return;
    auto successor =
        chrome->owners->retryOrdinaryAdmission(chrome->document()->Context(), transition, chrome->manager, chrome->lease());
    if (!successor) return;
    chrome->publishManagerInvalidation();
    chrome->refreshSessionAdmission(*successor);
  };
  auto owners = presentationOwners::Make(clock, std::move(hooks));
  auto chrome = std::make_shared<workspaceChromeOwner>(std::move(document), arbiter, lease, std::move(owners),
                                                       std::move(neighbours));
  *slot = chrome;
  return chrome;
}

}  // namespace kiv::clients::presentation
