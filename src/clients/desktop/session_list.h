// The "sessions" member of the desktop snapshot: one entry per live session a UI Document owns,
// with its status, the actions the page may offer, its failure code and, while the session waits
// for a host-key answer, the prompt it waits on.
#pragma once

#include <memory>
#include <vector>

#include "clients/contract/desktopconnectv2/records.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::clients::desktop {

// Whether the session record belongs to the Document (session presentation is not retained in
// this system, so the record's own Document is its owner).
bool sessionBelongsTo(const std::shared_ptr<desktopstate::Document>& document,
                      const std::shared_ptr<desktopstate::sessionMeta>& record);

// The Document's sessions, ordered by their diagnostic ordinal, then id. `prompts` are the
// Document's pending host-key prompts sorted by prompt id. Takes the Runtime's source lock.
std::vector<contract::desktopconnectv2::DesktopSessionProjection> ProjectSessions(
    desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
    const std::vector<contract::desktopconnectv2::DesktopHostKeyPrompt>& prompts);

}  // namespace kiv::clients::desktop
