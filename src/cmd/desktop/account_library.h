// The page's library over the account library: while the Runtime's library scope selector is the
// account composition's, the library is read from the graph the selector gives the document (the
// signed-in account's, else the local one) and an SSH profile is saved into it through a library
// write prepared for the document, under the credential's lock; the write is reported to the
// selector and wakes the device purge worker. With any other selector, or none, the given
// session control operations answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::cmd::desktop {

clients::desktop::LibraryReader AccountLibraryReader(clients::desktopstate::Runtime& runtime,
                                                     clients::desktop::LibraryReader fallback);

using SaveSSHOperation = decltype(clients::desktop::CommandOperations::SaveSSH);
SaveSSHOperation AccountLibrarySaveSSH(clients::desktopstate::Runtime& runtime, SaveSSHOperation fallback);

}  // namespace kiv::cmd::desktop
