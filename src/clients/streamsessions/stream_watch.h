// The watch of a Stream session's control connection, and the drain of its old stream before an
// automatic reconnect. The watch follows the session and its connection until one of them ends
// and decides: the host stopped sharing (the generation fails with "KIV_RURI_SHARING_STOPPED"),
// a transient loss (an automatic reconnect begins), or nothing to do. The drain retires the old
// stream, fails its generation and waits until the session manager proves its handle finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/streamsessions/stream_connection.h"

namespace kiv::clients::streamsessions {

// How often the drain proof is looked at, and how long the drain and its proof may take.
inline constexpr Duration kDrainProofTick = std::chrono::milliseconds(1);
inline constexpr Duration kDrainLimit = std::chrono::seconds(120);

// What a canvas host may offer a Stream session; each is optional (asked by dynamic_cast of the
// Runtime's canvas host).
class StreamSurfaceRetirer {
 public:
  virtual ~StreamSurfaceRetirer() = default;
  virtual Status RetireStream(const std::shared_ptr<desktopstate::Document>& document, const std::string& session,
                              std::uint64_t generation) = 0;
};
class StreamSurfaceReadiness {
 public:
  virtual ~StreamSurfaceReadiness() = default;
  virtual bool StreamSurfaceReady(const std::shared_ptr<desktopstate::Document>& document, const std::string& session,
                                  std::uint64_t generation) = 0;
};
class StreamKeyboardRecovery {
 public:
  virtual ~StreamKeyboardRecovery() = default;
  virtual void PrepareKeyboardRecovery(const std::shared_ptr<desktopstate::Document>& document,
                                       const std::string& session, std::uint64_t generation) = 0;
};

const Error& ErrNativeCanvasUnavailable();  // "native RDP canvas unavailable"

// Starts an automatic reconnect of the record's session for the connection's generation, with
// the connection as its source (the Runtime's start of a reconnect cycle).
using AutomaticReconnectStart = std::function<void(const std::shared_ptr<desktopstate::sessionMeta>& record,
                                                   const std::shared_ptr<streamConnection>& connection)>;

// The session manager's owner of the record's sessions.
sessions::Owner SessionOwnerOf(const std::shared_ptr<desktopstate::Document>& document);

// Subscribes to the session manager's changes and starts the watch task; returns at once, with
// the signal the task fires when it ends (fired already when there was nothing to watch).
std::shared_ptr<const sync::Signal> watchStreamConnection(desktopstate::Runtime& runtime,
                                                          std::shared_ptr<desktopstate::sessionMeta> record,
                                                          std::shared_ptr<streamConnection> connection,
                                                          AutomaticReconnectStart start);
// Starts an automatic reconnect unless one is already running; an older reconnect of another
// kind is stopped first and awaited for at most 120 s.
void beginAutomaticStreamReconnect(desktopstate::Runtime& runtime,
                                   const std::shared_ptr<desktopstate::sessionMeta>& record,
                                   const std::shared_ptr<streamConnection>& connection,
                                   const AutomaticReconnectStart& start);
// Ok without a canvas host; the host's RetireStream when it has one; else "native RDP canvas
// unavailable".
Status retireStreamSurface(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                           std::uint64_t generation);
// Retires the old stream (connection, surface) and fails its generation if still connected,
// waiting at most 120 s and no longer than the cycle's context.
Status drainStream(desktopstate::Runtime& runtime, const std::shared_ptr<desktopstate::sessionMeta>& record,
                   const ruzOzarReconnect& cycle, const std::shared_ptr<streamConnection>& connection);
// The session manager shows the generation's handle closed and done, or no trace of it.
bool streamDrainProved(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                       std::uint64_t generation);
// Waits, polling every 1 ms for at most 120 s, until the cycle's generation is proved drained;
// false on a failed snapshot, a failed close or done of the old handle, the limit or the end of
// the cycle.
bool awaitStreamDrain(desktopstate::Runtime& runtime, const desktopstate::sessionMeta& record,
                      const ruzOzarReconnect& cycle);

}  // namespace kiv::clients::streamsessions
