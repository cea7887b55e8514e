// The document authority the desktop composition gives the UI command processor.
#pragma once

#include <string>

#include "clients/uiprocessor/processor.h"

namespace kiv::clients::desktop {

// For an identity with a window id, a context id, a context generation and exactly the configured
// document URL: the authenticated input context (account "local-document-scope", peer the
// context id, session the window id, epoch the context generation, attempt the process
// generation, in decimal) as both contexts; otherwise none.
uiprocessor::Authority desktopDocumentAuthority(std::string document_url);

}  // namespace kiv::clients::desktop
