// The Runtime's start of a link session's reconnect cycle: the user's retry of a session whose
// profile has a link target (a manual cycle), or the stream connection watch after a transient
// loss of a Stream session's stream (an automatic cycle, given the lost connection). The start
// checks the document, the profile, the session record and its generation, installs the cycle on
// the record, drains the old stream (automatic), captures the document's link for the cycle and
// starts the cycle's task on the Runtime's link session tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/profile/profile.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/ruri_endpoint.h"
#include "clients/streamsessions/stream_connection.h"
#include "clients/streamsessions/stream_watch.h"

namespace kiv::clients::streamsessions {

// "session generation is no longer current"
const Error& ErrReconnectGenerationNotCurrent();

// What the composition root answers around a start (it lives above this folder).
struct ReconnectStartParts {
  // The profile of the document at the expected revision; the resolution's error.
  std::function<Result<profile::ConnectionProfile>(const std::shared_ptr<desktopstate::Document>& document,
                                                   const std::string& profile_id, std::int64_t expected_revision)>
      resolveAny;
  // Whether the record's session belongs to the document; asked with the source lock held.
  std::function<bool(const std::shared_ptr<desktopstate::Document>& document,
                     const std::shared_ptr<desktopstate::sessionMeta>& record)>
      sessionBelongsTo;
  // The Runtime's retry of the session under the cycle: the new generation.
  std::function<Result<std::uint64_t>(const Context& ctx, const std::shared_ptr<desktopstate::Document>& document,
                                      const std::string& open_id, const std::string& session_id,
                                      std::uint64_t generation, const std::string& profile_id,
                                      std::int64_t expected_revision, const std::shared_ptr<ruzOzarReconnect>& cycle)>
      retrySession;
  // Follows the paired host while the cycle runs; none: the captured gate's TrackReconnect.
  ReconnectTracker track;
};

struct ReconnectStarted {
  std::string session;
  std::uint64_t generation = 0;
};

// Starts one cycle for the session. Refused with the admission's or the resolution's error;
// "ruri unavailable" for a profile without a link target or while a cycle of the same profile
// in the document still runs; "DOCUMENT_AUTHORITY_REVOKED" after the Runtime's close or while
// suspended, for a document no longer current, a profile being deleted, a session that is not
// the document's or of another profile, a stream being stopped or a connection no longer the
// session's; "session generation is no longer current" for a missing snapshot, another
// generation or one in the wrong state. A failed drain or link capture ends the cycle with its
// status and returns the error.
Result<ReconnectStarted> startRuzOzarReconnect(desktopstate::Runtime& runtime, const ReconnectStartParts& parts,
                                               const std::shared_ptr<desktopstate::Document>& document,
                                               const std::string& session_id, std::uint64_t generation,
                                               const std::string& profile_id, std::int64_t expected_revision,
                                               const std::shared_ptr<streamConnection>& connection = nullptr);

// The watch's start of an automatic cycle over startRuzOzarReconnect.
AutomaticReconnectStart RuntimeAutomaticReconnectStart(desktopstate::Runtime& runtime, ReconnectStartParts parts);

}  // namespace kiv::clients::streamsessions
