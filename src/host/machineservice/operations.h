// Broker operation numbers, pipe endpoints and sharing modes.
#pragma once

#include <cstdint>

namespace kiv::host::machineservice {

// A broker operation number, 1 to 55 on the wire.
using Operation = uint32_t;

inline constexpr Operation kMinOperation = 1;
inline constexpr Operation kMaxOperation = 55;

// Operation numbers the pipe code itself refers to; the full table of meanings lives with the
// dispatcher and the authority.
inline constexpr Operation kOpHello = 1;
inline constexpr Operation kOpStatusQuery = 2;
inline constexpr Operation kOpStartSharing = 3;
inline constexpr Operation kOpStopSharing = 4;
inline constexpr Operation kOpRuntimePoll = 5;
inline constexpr Operation kOpLeaseAck = 6;
inline constexpr Operation kOpDrainAck = 7;
inline constexpr Operation kOpVisibilityProof = 8;
inline constexpr Operation kOpBeginMigration = 10;
inline constexpr Operation kOpConnectionAdmission = 15;
inline constexpr Operation kOpLinkSync = 26;
inline constexpr Operation kOpStreamGrant = 34;
inline constexpr Operation kOpConsoleUserStatus = 36;
inline constexpr Operation kOpStreamDesktopSignal = 37;

// The role of a pipe. 0 is no endpoint and is never admitted; 5 is both the Ruri pipe and the
// Ruri.Management pipe.
enum class Endpoint : uint8_t {
  None = 0,
  Status = 1,
  Control = 2,
  Stop = 3,
  Admin = 4,
  Ruri = 5,
  Session = 6,
  Admission = 7,
};

// Sharing mode as carried in a frame: 0 none, 1 native RDP, 2 Stream, 3 local VNC.
using Mode = uint32_t;
inline constexpr Mode kModeNone = 0;
inline constexpr Mode kModeNativeRDP = 1;
inline constexpr Mode kModeStream = 2;
inline constexpr Mode kModeLocalVNC = 3;

// True for the operations whose request is followed by exactly one PublicDetail message:
// 5, 10, 11, 12, 13, 14, 18, 20, 21, 22, 24, 25, 28, 29 and 38 to 54.
constexpr bool HasPublicBody(Operation op) {
  switch (op) {
    case 5: case 10: case 11: case 12: case 13: case 14: case 18: case 20: case 21: case 22:
    case 24: case 25: case 28: case 29:
      return true;
    default:
      return op >= 38 && op <= 54;
  }
}

}  // namespace kiv::host::machineservice
