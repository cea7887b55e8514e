// The 128-byte broker pipe frame and the short raw records that may follow a request.
//
// Wire layout, every integer little-endian:
//   0   4  magic "KH3B"           64  8  Revision
//   4   4  version 1              72  8  Generation
//   8   4  Operation              80  8  Sequence
//   12  4  Mode                   88  8  Value
//   16 16  Epoch                  96  8  Window
//   32 16  Challenge              104 4  Flags
//   48 16  RequestID              108 20 reserved, all zero
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/machineservice/operations.h"

namespace kiv::host::machineservice {

inline constexpr size_t kFrameSize = 128;
inline constexpr uint32_t kFrameMagic = 0x4233484B;  // "KH3B" read little-endian
inline constexpr uint32_t kFrameVersion = 1;

// Status bits of hellos and replies (Flags).
inline constexpr uint32_t kFlagServing = 0x00000001;
inline constexpr uint32_t kFlagResumeNativeRDP = 0x00000002;
inline constexpr uint32_t kFlagPairingAllowed = 0x00000004;
inline constexpr uint32_t kFlagPending = 0x00000010;
inline constexpr uint32_t kFlagForwardingBlocked = 0x00000020;
inline constexpr uint32_t kFlagDrainStaleGeneration = 0x00000040;
inline constexpr uint32_t kFlagNativeRDPPreference = 0x00000080;
inline constexpr uint32_t kFlagStatusFrame = 0x00000100;
inline constexpr uint32_t kFlagRefused = 0x80000000;

// A 16-byte random value (epoch, challenge, request id).
using Nonce = std::array<uint8_t, 16>;
bool IsZero(std::span<const uint8_t> bytes);

struct Frame {
  machineservice::Operation Operation = 0;
  machineservice::Mode Mode = 0;
  Nonce Epoch{};
  Nonce Challenge{};
  Nonce RequestID{};
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  uint64_t Value = 0;
  uint64_t Window = 0;
  uint32_t Flags = 0;

  // Writes the wire layout into out. Never fails; the reserved bytes are zero.
  void Encode(std::span<std::byte, kFrameSize> out) const;
  std::array<std::byte, kFrameSize> Encode() const;

  bool operator==(const Frame&) const = default;
};

// The local connection id the link runtime names a connection by in a request: Sequence
// (bytes 0-7) then Value (bytes 8-15), both little-endian.
Nonce LocalConnectionID(const Frame& request);

// Accepts exactly 128 bytes with the magic, version 1, all reserved bytes zero and an operation
// from 1 to 55 (Mode is not checked). Anything else is a boundary refusal (BoundaryRefusal()).
Result<Frame> Decode(ByteView bytes);

// The stream grant request sent as the 72-byte "KIVSG002" record after an operation-34 frame.
struct StreamGrantRequest {
  std::array<uint8_t, 16> Local{};        // local connection id
  std::array<uint8_t, 16> Native{};       // native connection id
  std::array<uint8_t, 32> Enrollment{};   // enrolment digest
  bool operator==(const StreamGrantRequest&) const = default;
};

inline constexpr size_t kGrantRecordSize = 72;
inline constexpr size_t kEnrollmentDigestSize = 32;

std::array<std::byte, kGrantRecordSize> EncodeGrantRecord(const StreamGrantRequest& grant);
// Exactly 72 bytes, the magic, and none of the three parts all zero; else ErrAuthorityRefused.
Result<StreamGrantRequest> DecodeGrantRecord(ByteView bytes);
// The raw enrolment digest after an operation-15 Stream request: exactly 32 bytes, not all
// zero; else ErrAuthorityRefused.
Result<std::array<uint8_t, 32>> DecodeEnrollmentDigest(ByteView bytes);

}  // namespace kiv::host::machineservice
