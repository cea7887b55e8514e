// Stream console observations, secure-notice evidence and the stream agent's secure-attention
// authorization: the records the broker's Stream supervision hands to the sharing authority.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/machineservice/consoleobservation.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtypes/agentrecord.h"

namespace kiv::host::streamtypes {

// The input desktop of the console session.
using DesktopClass = machineservice::DesktopClass;
inline constexpr DesktopClass kDesktopUnknown = DesktopClass::Unknown;
inline constexpr DesktopClass kDesktopDefault = DesktopClass::Default;
inline constexpr DesktopClass kDesktopSecure = DesktopClass::Secure;
inline constexpr DesktopClass kDesktopSecureSaver = DesktopClass::SecureSaver;
inline constexpr DesktopClass kDesktopAccessDenied = DesktopClass::AccessDenied;

// The console state of a stream observation.
using StreamConsoleState = uint8_t;
inline constexpr StreamConsoleState kConsoleStateNone = 0;
inline constexpr StreamConsoleState kConsoleStateNoSession = 1;
inline constexpr StreamConsoleState kConsoleStateSignIn = 2;
inline constexpr StreamConsoleState kConsoleStateLocked = 3;
inline constexpr StreamConsoleState kConsoleStateUnlocked = 4;

inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFFu;

struct StreamConsoleFacts {
  uint32_t session = 0;
  StreamConsoleState state = kConsoleStateNone;
  uint64_t logon = 0;                 // logon time of the session; 0 in states 1 and 2
  std::array<uint8_t, 32> userTag{};  // digest of the user name; zero in states 1 and 2

  // A session that is neither 0 nor the no-session id, in state 2, 3 or 4.
  bool ConsolePresent() const;
  bool operator==(const StreamConsoleFacts&) const = default;
};

// The facts that prove there is no console session.
StreamConsoleFacts AbsentConsoleFacts();

struct StreamConsoleSnapshot {
  StreamConsoleFacts facts;
  uint64_t generation = 0;  // tracker generation; 0 only in the zero snapshot
  Time observedAt;
  DesktopClass desktop = kDesktopUnknown;
  machineservice::Instance sensor;

  uint64_t Generation() const { return generation; }
  // The same selection: generation, every fact, desktop and both parts of the sensor equal. When
  // the observation was made is not part of it.
  bool operator==(const StreamConsoleSnapshot& o) const {
    return generation == o.generation && facts == o.facts && desktop == o.desktop && sensor == o.sensor;
  }
};

struct SecureNoticeBinding {
  std::array<uint8_t, 16> Boot{};  // the authority's epoch
  uint64_t Generation = 0;         // the authority's generation
  StreamConsoleSnapshot Console;   // the serving snapshot the notice shows for
  uint32_t Count = 0;              // devices shown, 1 to 64
  bool operator==(const SecureNoticeBinding&) const = default;
};

struct SecureNoticeEvidence {
  SecureNoticeBinding binding;
  machineservice::Instance helper;  // the notice process
  Time at;          // when the notice last painted its banner; zero before any evidence

  // The evidence holds for this notice process at `now`: its binding equals `expected`, its
  // helper equals `notice` and is not zero in either part, `at` is set and not after now, and
  // now - at is less than `window`.
  bool currentWithin(const machineservice::Instance& notice, Time now, Duration window,
                     const SecureNoticeBinding& expected) const;
  bool operator==(const SecureNoticeEvidence&) const = default;
};

struct StreamSASAuthorization {
  AgentRecord record;
  machineservice::Instance peer;                      // the agent process at authorisation
  StreamConsoleSnapshot observation;  // the agent's console selection at authorisation
  Time until;                         // authorisation time plus 1 s
};

// The stream worker's token: the virtual-account token rules against the service SID of
// "KIVHostStreamWorker". A refusal is the stream security boundary violation joined with the
// token refusal, in that order.
Status ValidateStreamWorkerToken(const machineservice::ServiceTokenDescription& token);

// The stream input trace (host/streamtrace) of a step without an input event: kind 0, sequence
// 0, the local connection id as the line's connection.
void traceStreamInputSequence(std::string_view stage, uint64_t generation, bool accepted,
                              const std::array<uint8_t, 16>& local);

}  // namespace kiv::host::streamtypes
