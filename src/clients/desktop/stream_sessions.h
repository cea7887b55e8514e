// The composition root's share of the link Stream sessions: the profile answers the sealed stream
// engine asks of the session operations, the parts of the Runtime's start of a reconnect cycle
// (the profile, a session's owner, the retry under a cycle), and the seams a test fills in place
// of the link, the native engine and the host tracker. Both paths run only while a native session
// engine is eligible, which it never is in the product.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/engine/engine.h"
#include "clients/profile/profile.h"
#include "clients/streamsessions/reconnect_start.h"
#include "clients/streamsessions/stream_engine_open.h"

namespace kiv::clients::desktop {

class SessionControl;

// What stands in for the link's own parts (none: the real ones).
struct StreamSessionSeams {
  std::shared_ptr<streamsessions::SealedStreamLink> link;
  streamsessions::NativeEngineFactory native;
  // Follows the paired host while a reconnect cycle runs; none: the link gate's own tracking.
  streamsessions::ReconnectTracker track;
  // Whether a saved stream profile must be saved again (none: the device library's answer).
  std::function<bool(const std::string& profile_id)> resave_required;
};

// The refusal of a Stream profile's resolution while a native engine is eligible: the
// stream-credential code "STREAM_CREDENTIAL_UNSUPPORTED" for a profile that is no Stream over the
// link or needs saving again; while Stream is unavailable the open error of this process's local
// custody code ("STREAM_CREDENTIAL_CUSTODY_UNREADABLE" when that is no custody outcome); none
// when the profile may open.
std::optional<Error> StreamProfileRefusal(SessionControl& control, const Context& ctx,
                                          const profile::ConnectionProfile& profile);

// The sealed stream engine's profile answers over the session operations.
streamsessions::SealedStreamProfiles SealedStreamProfilesOf(SessionControl& control);
// Everything the sealed stream engine takes of the composition root.
streamsessions::SealedStreamParts SealedStreamPartsOf(SessionControl& control, const StreamSessionSeams& seams);
// What the reconnect start takes of the composition root.
streamsessions::ReconnectStartParts ReconnectStartPartsOf(SessionControl& control, const StreamSessionSeams& seams);

}  // namespace kiv::clients::desktop
