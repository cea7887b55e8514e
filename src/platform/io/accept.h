// The rest an accept loop takes when the process is out of descriptors or memory.
//
// An accept that fails for want of descriptors or memory leaves the connection queued and the
// listener readable, so accepting again at once would only fail again, as fast as the loop can
// turn. The loop rests a little instead, and its stop descriptor (the one its Close makes
// readable) still ends the rest. Header-only, so that a library loaded into another program (the
// shadow server) can have it without linking the platform's.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace kiv::platform {

// Whether an accept that failed with `error` failed for want of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM).
inline bool AcceptShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

enum class AcceptRest {
  kNone,     // the failure was not one of want: the caller handles it
  kRested,   // rested the whole pause: look again
  kStopped,  // `stop` was readable, already or during the rest
};

inline constexpr std::chrono::milliseconds kAcceptRest{100};

// After an accept that failed with `error`: when it is one of want, waits `pause` or until `stop`
// is readable, whichever comes first (a negative `stop` waits the whole pause); otherwise returns
// kNone at once. A signal may end the rest early (kRested): the loop then only looks again
// sooner. errno is left as `error`.
inline AcceptRest RestAfterAcceptFailure(int error, int stop, std::chrono::milliseconds pause = kAcceptRest) {
  AcceptRest rest = AcceptRest::kNone;
  if (AcceptShortOfResources(error)) {
    pollfd p{stop, POLLIN, 0};
    rest = ::poll(&p, 1, static_cast<int>(pause.count())) > 0 ? AcceptRest::kStopped : AcceptRest::kRested;
  }
  errno = error;
  return rest;
}

}  // namespace kiv::platform
