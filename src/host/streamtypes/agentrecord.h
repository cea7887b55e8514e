// The stream agent's control record "KIVSA004": 240 bytes a message on the agent's pipe, the
// broker's commands and the agent's replies, and the rules by which the broker judges a reply.
//
// Wire form, little-endian, no padding:
//   0   8  magic "KIVSA004"      112  4  desktop
//   8   4  operation             116  4  kind
//   12  4  flags                 120 24  args[0..5], 4 bytes each
//   16 16  nonce                 144  8  expires
//   32 16  boot                  152  8  controlEpoch
//   48 16  agent                 160 16  installation
//   64  8  revision              176 16  local
//   72  8  console               192 32  enrollment
//   80  8  desktopEpoch          224  4  runtime PID
//   88  8  sequence              228  4  reserved, 0
//   96 16  connection            232  8  runtime creation time
// On the wire `expires` comes before `controlEpoch`, the reverse of the record's own order.
//
// Sequence: the bootstrap (operation 1) carries 0; every later command carries the agent's
// counter after increment, so the first carries 1; no command is sent once the counter has
// reached kAgentSequenceLimit (the agent is fenced instead). A reply carries the sequence of the
// command it answers, with one exception: after a capture recovery (the agent answers a grant
// with 16, the broker confirms with 17) the final grant acknowledgement (10) carries the grant's
// sequence, not that of the 17.
//
// A record prints as "[native Stream agent control]" in every form; its contents never reach a
// log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/machineservice/peer.h"
#include "host/streamtypes/recordbytes.h"

namespace kiv::host::streamtypes {

inline constexpr size_t kAgentRecordSize = 240;
inline constexpr std::string_view kAgentRecordMagic = "KIVSA004";
inline constexpr std::string_view kAgentRecordText = "[native Stream agent control]";
inline constexpr uint64_t kAgentSequenceLimit = 18446744073709551614ull;  // 2^64 - 2

// Operation codes.
inline constexpr uint32_t kAgentOpBootstrap = 1;                 // broker -> agent
inline constexpr uint32_t kAgentOpReady = 2;                     // ready, or start-up refusal
inline constexpr uint32_t kAgentOpGrant = 3;                     // grant one connection
inline constexpr uint32_t kAgentOpInput = 4;                     // one input event
inline constexpr uint32_t kAgentOpRetire = 5;                    // retire one connection
inline constexpr uint32_t kAgentOpRetired = 6;                   // echo of 5
inline constexpr uint32_t kAgentOpQuiesce = 7;                   // never sent by the broker
inline constexpr uint32_t kAgentOpQuiesced = 8;
inline constexpr uint32_t kAgentOpGrantSecondForm = 9;           // accepted as 3, never sent
inline constexpr uint32_t kAgentOpGrantAcknowledged = 10;
inline constexpr uint32_t kAgentOpHold = 11;
inline constexpr uint32_t kAgentOpHoldAcknowledged = 12;
inline constexpr uint32_t kAgentOpRelease = 13;
inline constexpr uint32_t kAgentOpReleaseAcknowledged = 14;
inline constexpr uint32_t kAgentOpReadyNoGeometry = 15;
inline constexpr uint32_t kAgentOpCaptureRecoveryNeeded = 16;    // echo of the grant
inline constexpr uint32_t kAgentOpCaptureRecoveryConfirmed = 17;
inline constexpr uint32_t kAgentOpSASAuthorize = 18;
inline constexpr uint32_t kAgentOpSASAcknowledged = 19;
inline constexpr uint32_t kAgentOpCaptureTargetReplacement = 20;  // unprompted
inline constexpr uint32_t kAgentOpLast = 20;

// Grant flags (operations 3 and 9): the desktop bit alone, or with control or view-only.
inline constexpr uint32_t kGrantFlagDefaultDesktop = 1;
inline constexpr uint32_t kGrantFlagSecureDesktop = 2;
inline constexpr uint32_t kGrantFlagControl = 4;
inline constexpr uint32_t kGrantFlagViewOnly = 8;

// The desktop an agent works on.
inline constexpr uint32_t kAgentDesktopDefault = 1;  // WinSta0\Default
inline constexpr uint32_t kAgentDesktopSecure = 2;   // WinSta0\Winlogon

// Input kinds of operation 4.
inline constexpr uint32_t kAgentInputScanCode = 1;
inline constexpr uint32_t kAgentInputUnicode = 2;
inline constexpr uint32_t kAgentInputPointerMove = 3;
inline constexpr uint32_t kAgentInputPointerButton = 4;
inline constexpr uint32_t kAgentInputWheel = 5;

// Capture status of operation 15, args[0]: 0 frame captured ... 6 any other capture failure.
inline constexpr uint32_t kAgentCaptureStatusLast = 6;

// Frame geometry limits of the agent's capture.
inline constexpr uint32_t kMaxFrameWidth = 4096;
inline constexpr uint32_t kMaxFrameHeight = 2160;

// Start-up refusal steps (operation 2 with args[0] 0, the step in args[2]).
inline constexpr uint32_t kAgentStartupStepLast = 35;

struct AgentRecord {
  uint32_t operation = 0;
  uint32_t flags = 0;
  std::array<uint8_t, 16> nonce{};  // the launch nonce
  std::array<uint8_t, 16> boot{};   // the authority's epoch the stream generation runs under
  std::array<uint8_t, 16> agent{};  // drawn at launch
  uint64_t revision = 0;
  uint64_t console = 0;  // generation of the console snapshot the agent runs for
  uint64_t desktopEpoch = 0;  // the stream generation
  uint64_t sequence = 0;
  std::array<uint8_t, 16> connection{};  // native connection id; zero when none
  uint32_t desktop = 0;
  uint32_t kind = 0;
  std::array<uint32_t, 6> args{};
  uint64_t controlEpoch = 0;
  std::array<uint8_t, 16> installation{};
  std::array<uint8_t, 16> local{};  // local connection id
  std::array<uint8_t, 32> enrollment{};
  machineservice::Instance runtime;
  uint64_t expires = 0;  // tick deadline in milliseconds after which the grant is void; 0 none

  // Writes the wire form. Never fails.
  void encode(std::span<std::byte, kAgentRecordSize> out) const;
  // Every field; the reserved word of the runtime is not part of the record.
  bool operator==(const AgentRecord&) const = default;

  friend std::ostream& operator<<(std::ostream& os, const AgentRecord&) { return os << kAgentRecordText; }
};

using AgentRecordBytes = RecordBytes<kAgentRecordSize>;
// The wire form in a buffer that wipes itself.
AgentRecordBytes EncodeAgentRecord(const AgentRecord& record);

// The bootstrap arguments of operation 1: the section and fence event handles as the agent's
// process knows them (args 0 and 1, 2 and 3: low and high 32 bits), the console session
// (args 4; neither 0 nor 0xFFFFFFFF) and the launch flag (args 5; 0 or 1).
struct AgentBootstrapArgs {
  uint64_t section = 0;
  uint64_t fence = 0;
  uint32_t session = 0;
  uint32_t launch = 0;
  bool operator==(const AgentBootstrapArgs&) const = default;
};
std::array<uint32_t, 6> BootstrapArgsWords(const AgentBootstrapArgs& a);
// The arguments of the words, or the refusal for a session of 0 or 0xFFFFFFFF or a launch flag
// other than 0 and 1.
Result<AgentBootstrapArgs> BootstrapArgsOf(const std::array<uint32_t, 6>& words);

// Grant flags allowed on an agent's desktop: the desktop bit alone, or with control (4) or
// view-only (8): 1, 5, 9 on desktop 1 and 2, 6, 10 on desktop 2.
bool ValidGrantFlags(uint32_t flags, uint32_t desktop);

// An echo: the command with only `operation` replaced.
AgentRecord AgentEcho(const AgentRecord& command, uint32_t operation);

// "Stream capture target requires replacement": the agent has lost its desktop.
const Error& ErrStreamCaptureTargetReplacement();

// A record only when: exactly 240 bytes beginning with the magic; the reserved word at 228 zero;
// operation 1 to 20; nonce, boot and agent not all zero; revision, console and desktopEpoch
// non-zero; desktop 1 or 2. Anything else is "machine sharing authority refused".
Result<AgentRecord> decodeAgentRecord(ByteView bytes);

// The reply decoder of every exchange. A read error that is the refusal (an empty message) or
// ERROR_MORE_DATA (a message over 240 bytes) becomes the native protocol violation joined with
// it; other read errors come back unchanged. A record that does not decode is the violation
// joined with the decoding error. An operation-20 record that equals the base with operation 20
// and zero args is ErrStreamCaptureTargetReplacement, any other operation 20 the violation.
// The received bytes are wiped before this returns.
Result<AgentRecord> decodeStreamAgentReply(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                           const AgentRecord& base);

struct AgentGeometry {
  uint32_t width = 0;  // 0 with height 0: ready, no geometry yet
  uint32_t height = 0;
  bool operator==(const AgentGeometry&) const = default;
};

// The answer to the bootstrap: a start-up refusal, ready without geometry (operation 15 with a
// capture status 0 to 6), or ready with a width 1..4096 and height 1..2160; anything else is the
// native protocol violation. Every form equals the base record apart from operation and args.
Result<AgentGeometry> streamAgentBootstrapReply(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                                const AgentRecord& base);

// The check name of a start-up refusal step 1..35, or empty for any other step.
std::string_view AgentStartupStepCheck(uint32_t step);

// A start-up refusal: the base with operation 2 and args {0, e, s, 0, 0, 0}, s 1..35. Gives the
// IPC failure with the step's check name caused by the Windows error e; for steps 1, 3, 4, 5, 6
// and 8 with e = 0 the cause is the boundary refusal. Anything else is no refusal.
std::optional<Error> agentStartupRefusal(const AgentRecord& reply, const AgentRecord& base);

// A retirement acknowledgement must equal `expected` exactly (the base with operation 6, the
// retired connection, zero args and the retire command's sequence); otherwise the violation.
Status validateStreamRetirementACK(std::span<std::byte> bytes, const std::optional<Error>& read_error,
                                   const AgentRecord& expected, const AgentRecord& base);

}  // namespace kiv::host::streamtypes

template <>
struct fmt::formatter<kiv::host::streamtypes::AgentRecord> {
  // Any format options are accepted and ignored: the text is fixed.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const kiv::host::streamtypes::AgentRecord&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", kiv::host::streamtypes::kAgentRecordText);
  }
};
