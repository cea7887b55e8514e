#include "clients/presentation/task_hook.h"

namespace kiv::clients::presentation {

std::function<bool(const std::string&, const contract::desktopconnectaiv3::TaskRequest&)> TaskResponseSurfaceHook(
    TaskAnswerFactsLookup facts, TaskChromeOwnerLookup chrome) {
  return [facts = std::move(facts), chrome = std::move(chrome)](
             const std::string& run_id, const contract::desktopconnectaiv3::TaskRequest& request) {
    if (!facts) return false;
    auto found = facts(run_id);
    if (!found) return false;
    std::shared_ptr<workspaceChromeOwner> owner = chrome ? chrome(run_id) : nullptr;
    return taskResponseSurfaceCurrent(*found, owner.get(), request.PromptID, request.AckToken);
  };
}

}  // namespace kiv::clients::presentation
