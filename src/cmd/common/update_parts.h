// The client programs' own parts of the update self-test (update_entry.h): the identity runtime's
// probe and the platform share's probe over the fixture folder, both with the platform's data
// protection of the process's roots and the deployment's tenant; the private-folder step of the
// client's data folders; and the health window in a web view window of the window shell's GTK
// application.
#pragma once

#include <memory>

#include "cmd/common/update_entry.h"
#include "platform/roots/roots.h"

namespace kiv::cmd {

// The window shell's GTK application as the health window's shell: one application per shell,
// its windows web view windows.
std::unique_ptr<HealthShell> NewGtkHealthShell();

// Sets the identity and platform probes, the private-folder step and the health window of
// `deps` (which must name its feed); the rest stays as given.
void BindClientUpdateParts(UpdateEntryDeps& deps, const platform::Roots& roots);

}  // namespace kiv::cmd
