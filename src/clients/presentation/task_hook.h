// The desktop's answer to the task runtime's question whether an answer to a task prompt may be
// accepted: the hook the task runtime's environment calls for every answer that is not "reject"
// (DesktopTaskHooks::response_surface_current).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/contract/desktopconnectaiv3/validate.h"
#include "clients/presentation/chrome_owner.h"

namespace kiv::clients::presentation {

// The facts of the run's execution (none when the run is not the current one), and the chrome
// owner of its document (none while native presentation is off, as in the product).
using TaskAnswerFactsLookup = std::function<std::optional<TaskAnswerFacts>(const std::string& run_id)>;
using TaskChromeOwnerLookup = std::function<std::shared_ptr<workspaceChromeOwner>(const std::string& run_id)>;

std::function<bool(const std::string&, const contract::desktopconnectaiv3::TaskRequest&)> TaskResponseSurfaceHook(
    TaskAnswerFactsLookup facts, TaskChromeOwnerLookup chrome);

}  // namespace kiv::clients::presentation
