// The records of a Stream session's pipes beside the broker frames: "KIVSE001" (broker to the
// link runtime on the control pipe), "KIVSP001" (broker to the stream worker, once, on the
// supervision pipe) and "KIVSW001" (worker to broker after each worker request frame), and the
// binding rule the broker, the link runtime and the worker apply to the same frames.
//
// "KIVSE001", 32 bytes:
//   0  8 magic   8 16 the session instance (its hex digits complete the ingress pipe's name)
//   24 8 zero
// "KIVSP001", 240 bytes, little-endian:
//   0   128 the binding frame        168  8 set-up deadline tick (milliseconds)
//   128   4 link runtime PID         176  8 magic
//   132   4 zero                     184  8 pixel section handle in the worker
//   136   8 link runtime creation    192 16 pixel binding: agent id
//   144   8 ingress server handle    208  8 pixel binding: console
//            in the worker           216  4 pixel binding: desktop 1 or 2
//   152  16 RequestID of the hello   220  4 width 1..4096   224 4 height 1..2160
//                                    228 12 zero
// "KIVSW001", 40 bytes, little-endian:
//   0 8 magic   8 16 target   24 4 input kind   28 4, 32 4, 36 4 input arguments 1 to 3
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::streamtypes {

// Session frames carry Operation 1 and Mode 2; Flags names the frame's role.
inline constexpr uint32_t kStreamFrameOperation = 1;
inline constexpr uint32_t kStreamFrameMode = 2;
inline constexpr uint32_t kStreamFlagLinkRequest = 0;
inline constexpr uint32_t kStreamFlagBinding = 4;
inline constexpr uint32_t kStreamFlagRefresh = 6;
inline constexpr uint32_t kStreamFlagSupervision = 7;  // the worker hello, the lease renewal
inline constexpr uint32_t kStreamFlagWorkerRequest = 8;
inline constexpr uint32_t kStreamFlagRelease = 9;
inline constexpr uint64_t kStreamBindingWindowMax = 5000;  // milliseconds

// A link request: Operation 1, Mode 2, Epoch and RequestID not all zero, Revision and Generation
// non-zero, Challenge all zero, Sequence, Value, Window and Flags zero.
bool IsStreamLinkRequest(const machineservice::Frame& request);
// The binding rule: the request is a link request; the binding equals it in every field but
// Challenge, Sequence, Value, Window and Flags; Flags is 4; Challenge is not all zero, Sequence
// lies in 1..4,294,967,295 (a process id), Value is non-zero and Window lies in 1..5000.
bool streamBindingMatches(const machineservice::Frame& request, const machineservice::Frame& binding);
// The link request a binding answers: the binding with Challenge, Sequence, Value, Window and
// Flags zero.
machineservice::Frame StreamLinkRequestOf(const machineservice::Frame& binding);

inline constexpr size_t kStreamEndpointRecordSize = 32;
inline constexpr std::string_view kStreamEndpointRecordMagic = "KIVSE001";
RecordBytes<kStreamEndpointRecordSize> EncodeStreamEndpointRecord(const std::array<uint8_t, 16>& instance);
// Exactly 32 bytes, the magic, bytes 24 to 31 zero and an instance not all zero; else the
// refusal.
Result<std::array<uint8_t, 16>> DecodeStreamEndpointRecord(ByteView bytes);

// The capture binding handed to the worker with the pixel section.
struct StreamPixelBinding {
  std::array<uint8_t, 16> agent{};  // the stream agent's identifier
  uint64_t console = 0;             // the console value of the agent's records
  uint32_t desktop = 0;             // 1 default, 2 Winlogon
  uint32_t width = 0;               // of the agent's capture, 1..4096
  uint32_t height = 0;              // 1..2160
  bool operator==(const StreamPixelBinding&) const = default;
};

inline constexpr size_t kStreamWorkerBootstrapSize = 240;
inline constexpr std::string_view kStreamWorkerBootstrapMagic = "KIVSP001";
struct StreamWorkerBootstrap {
  machineservice::Frame binding;
  machineservice::Instance link;             // the authenticated control peer
  uint64_t ingress = 0;      // the ingress pipe's server end, valid in the worker
  machineservice::Nonce hello{};             // the RequestID of the worker's hello
  uint64_t deadline = 0;     // set-up deadline tick, milliseconds
  uint64_t section = 0;      // the pixel section, valid in the worker
  StreamPixelBinding pixels;
  bool operator==(const StreamWorkerBootstrap&) const = default;
};
// Writes the 240-byte record; the binding frame is the broker frame's own encoding. Never fails.
RecordBytes<kStreamWorkerBootstrapSize> encodeStreamWorkerBootstrap(const StreamWorkerBootstrap& record);
// The worker's reading: exactly 240 bytes, the magic, bytes 132 to 135 and 228 to 239 zero, a
// frame that decodes, and the record valid for `worker` (its process) at `now_tick`: the binding
// satisfies the binding rule against its own link request and its Sequence and Value are the
// worker's PID and creation time; the hello is `hello`; the deadline lies after now and at most
// 5,000 ms ahead; both handles, the link runtime's PID and creation time, the agent id and the
// console are non-zero; the desktop is 1 or 2 and the geometry within 4096 x 2160. Else the
// refusal.
Result<StreamWorkerBootstrap> DecodeStreamWorkerBootstrap(ByteView bytes, const machineservice::Instance& worker,
                                                          const machineservice::Nonce& hello,
                                                          uint64_t now_tick);

// Worker request kinds (the request frame's Value).
inline constexpr uint64_t kWorkerRequestView = 1;
inline constexpr uint64_t kWorkerRequestInput = 2;
inline constexpr uint64_t kWorkerRequestDrain = 3;
inline constexpr uint64_t kWorkerRequestPrepare = 4;
inline constexpr uint64_t kWorkerRequestFailClosed = 5;
inline constexpr uint64_t kWorkerRequestConfirm = 6;

inline constexpr size_t kStreamWorkerRequestSize = 40;
inline constexpr std::string_view kStreamWorkerRequestMagic = "KIVSW001";
struct StreamWorkerRequest {
  // Kinds 1 to 3: the connection's native id; kinds 4 to 6: the binding's Challenge.
  std::array<uint8_t, 16> target{};
  uint32_t inputKind = 0;             // kind 2 only
  std::array<uint32_t, 3> input{};    // kind 2 only
  bool operator==(const StreamWorkerRequest&) const = default;
};
RecordBytes<kStreamWorkerRequestSize> EncodeStreamWorkerRequest(const StreamWorkerRequest& request);
// Exactly 40 bytes, the magic and a target not all zero; else the refusal. The received bytes
// are wiped before this returns.
Result<StreamWorkerRequest> DecodeStreamWorkerRequest(std::span<std::byte> bytes);
// The record fits its request kind: kind 1..6; for every kind but 2 the input kind and the
// arguments are zero; for kinds 4, 5 and 6 the target is the binding's Challenge. Else the
// refusal.
Status CheckStreamWorkerRequest(const StreamWorkerRequest& request, uint64_t kind,
                                const machineservice::Nonce& challenge);

}  // namespace kiv::host::streamtypes
