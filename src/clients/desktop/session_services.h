// Three small services of the Runtime: a canvas session's remote audio (read and switched at the
// page's request), the diagnostic identity of a document's session and the mark of the session
// whose canvas is under diagnosis, and the update idleness test by which the self-update decides
// that the program may be restarted now.
//
// Locks: the source lock is held only for reading or marking the session records and for the
// Runtime's own state; a pairing exposure's lock is never taken together with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "clients/desktop/session_runtime.h"
#include "clients/engine/diagnostic.h"
#include "clients/engine/engine.h"

namespace kiv::clients::desktop {

// (supported, enabled) of a handle's audio control; (false, false) without one.
std::pair<bool, bool> audioState(const std::shared_ptr<engine::Handle>& handle);
// Switches the handle's audio; "automation unavailable" without audio control or support.
Status setAudioEnabled(const std::shared_ptr<engine::Handle>& handle, bool enabled);

class SessionServices {
 public:
  explicit SessionServices(SessionControl& control) : control_(control), runtime_(control.runtime()) {}

  // Switches the remote audio of the Document's RDP or Stream session at the generation.
  Status SetSessionAudio(const std::shared_ptr<Document>& document, const std::string& session_id,
                         std::uint64_t generation, bool enabled);
  // The session's diagnostic identity when it is the Document's; a zero one otherwise.
  engine::SessionDiagnostic sessionDiagnostic(const std::shared_ptr<Document>& document,
                                              const std::string& session_id);
  // Marks the Document's session (only that one) when selected, unmarks all of them otherwise.
  void selectDiagnosticCanvas(const std::shared_ptr<Document>& document, const std::string& session_id,
                              bool selected);
  // Whether nothing update-sensitive is under way, so that the program may restart now.
  bool UpdateIdle();

 private:
  SessionControl& control_;
  Runtime& runtime_;
};

}  // namespace kiv::clients::desktop
