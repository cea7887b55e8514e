// The "sessions" member of the desktop snapshot: one entry per live session a UI Document owns,
// with its status, the actions the page may offer, its failure code, its link recovery, its
// stream host status, its VNC security facts, its audio state and, while the session waits for a
// host-key answer, the prompt it waits on. Also the link recovery vocabulary: the recovery of one
// link session (from its outcome and its reconnect cycle), the recovery of a saved profile, and
// the KIV_RURI code a link RDP or VNC session shows.
//
// Locks: ProjectSessions and profileRuriRecovery take the Runtime's source lock themselves; under
// it the session manager's, a reconnect cycle's and a stream connection's locks are taken briefly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/contract/desktopconnectv2/records.h"
#include "clients/contract/desktopconnectv2/state.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/ruri/outcome.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::desktop {

// Whether the session record belongs to the Document (the record's own Document without a
// retained session presentation, else the presentation owner's).
bool sessionBelongsTo(const std::shared_ptr<desktopstate::Document>& document,
                      const std::shared_ptr<desktopstate::sessionMeta>& record);

// A link session: provider "stream", or "rdp" or "vnc" over the link.
bool IsLinkSession(const desktopstate::sessionMeta& record);

// What one session list reads besides the Runtime and the Document.
struct SessionListView {
  bool canvas_host = false;               // a canvas host is installed
  bool audioControl = false;             // the DomainHost offers the "audio" action
  std::uint64_t diagnosticSequence = 0;  // the Document's projection pass number
};

// The Document's sessions, ordered by their diagnostic ordinal, then id. `prompts` are the
// Document's pending host-key prompts sorted by prompt id. Takes the Runtime's source lock.
std::vector<contract::desktopconnectv2::DesktopSessionProjection> ProjectSessions(
    desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
    const std::vector<contract::desktopconnectv2::DesktopHostKeyPrompt>& prompts, const SessionListView& view = {});

// The session's live handle for its owner, obtained at most once and only when asked for; null
// when it cannot be obtained.
using SessionHandleSource = std::function<std::shared_ptr<engine::Handle>()>;

// One entry of the list for the record under `key` with the manager's snapshot of it; none when
// the session is left out of this list (a connected VNC session without a VNC proxy handle).
std::optional<contract::desktopconnectv2::DesktopSessionProjection> ProjectSession(
    const std::string& key, const desktopstate::sessionMeta& record, const sessions::Snapshot& snapshot,
    const SessionHandleSource& handle, const std::vector<contract::desktopconnectv2::DesktopHostKeyPrompt>& prompts,
    const SessionListView& view);

// The link recovery of a session from its reconnect cycle (when it has one) and the manager's
// snapshot of it.
ruri::Recovery ruriRecovery(const desktopstate::sessionMeta& record, const sessions::Snapshot& snapshot);

// The link recovery of a saved profile in the Document: ("stopped", "none") with a pending stream
// resume offer for it, else ("unchecked", "none"), unless one of its link sessions decides (an
// active one before an inactive one, then the later ordinal, then the larger id). No origin.
// Takes the background lock, then the Runtime's source lock, one after the other.
contract::desktopconnectv2::DesktopRuriRecovery profileRuriRecovery(
    desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::Document>& document,
    const std::string& profile_id);

// The KIV_RURI code a link RDP or VNC session shows for its outcome and recovery, a link network
// failure code, or empty.
std::string projectedRDPRuriRecoveryCode(const engine::Outcome& outcome, const ruri::Recovery& recovery);

}  // namespace kiv::clients::desktop
