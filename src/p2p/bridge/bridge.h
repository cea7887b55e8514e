// The byte bridge: carries one link session's bytes between the open data channel and a local
// stream connection, one pump per direction.
//
// Every data-channel message is one frame: a kind byte (0 data, 1 FIN, 2 RST) and, in data frames
// only, up to 65,534 bytes of the stream. FIN half-closes the receiver's local connection; RST and
// any unknown kind (answered with RST) stop the bridge at once; an empty message is ignored.
// Reading the local connection waits while the channel's send buffer is above BufferCap, so a
// slow peer never makes the bridge queue more than the cap and one frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "p2p/bridge/conn.h"
#include "p2p/bridge/gate.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::bridge {

inline constexpr std::uint8_t kFrameData = 0;
inline constexpr std::uint8_t kFrameFIN = 1;
inline constexpr std::uint8_t kFrameRST = 2;
inline constexpr std::size_t kMaxFramePayload = 65'534;
inline constexpr std::uint64_t kDefaultBufferCap = 4'194'304;
inline constexpr Duration kDefaultCloseTimeout = std::chrono::seconds(2);

const Error& ErrBridgeStopped();        // "transport: bridge stopped"
const Error& ErrZeroAuthorization();    // "transport: bridge refused: invalid (zero) authorization"
const Error& ErrStaleAuthorization();   // "transport: bridge refused: stale authorization (...)"
const Error& ErrBridgeMissingParts();   // "transport: bridge requires non-nil dc, rwc, and conn"

struct BridgeConfig {
  std::uint64_t BufferCap = 0;  // 0: 4 MiB
  Duration CloseTimeout{0};     // 0: 2 s
};

// How the bridge ended: the first close observed, and the first reason seen on each side.
struct BridgeClose {
  std::string FirstSide;       // "ruri-peer" or "local-socket"
  std::string FirstOperation;  // "read", "write", "close-write", "write-fin", "fin", "rst", "frame"
  std::string FirstReason;     // "eof", "timeout", "closed", "reset", "io-error", "invalid-frame"
  std::int64_t FirstAfterMs = 0;
  std::int64_t DurationMs = 0;
  std::string LocalReason;
  std::string RuriReason;
  std::uint64_t EOFs = 0;
  std::uint64_t Timeouts = 0;
  std::uint64_t Errors = 0;
  bool operator==(const BridgeClose&) const = default;
  static const json::Table<BridgeClose>& JsonTable();
};

// The diagnosis as JSON, members in field order ("firstSide", ..., "errors").
std::string MarshalJSON(const BridgeClose& close);

struct BridgeStats {
  std::uint64_t ConnToChanBytes = 0;          // payload bytes written to the data channel
  std::uint64_t ChanToConnBytes = 0;          // payload bytes written to the local connection
  std::uint64_t HighWaterBufferedAmount = 0;  // the largest send buffer the backpressure check saw
  BridgeClose Close;
};

// The reason class of an error: "eof", "timeout", "closed", "reset" or "io-error".
std::string_view bridgeErrorClass(const Error& err);

// Runs the bridge under an authorization for the agent's current session id and generation, and
// blocks until both directions have ended. Once the pumps have started it always returns
// statistics; how the session ended is in their Close.
//
// A bridge that ends cleanly (both directions finished with FIN) waits for the channel's send
// buffer to drain before it closes the channel, so the stream's tail and the FIN reach the peer.
// Each wait lasts at most CloseTimeout; a whole CloseTimeout in which the buffer did not shrink
// ends the wait, so a stalled peer cannot hold the bridge open.
Result<BridgeStats> Bridge(const transport::AgentSession& agent, const BridgeAuthorization& auth,
                           transport::DataChannel* dc, transport::DetachedChannel* rwc, HalfClosableConn* conn,
                           const BridgeConfig& config, Clock& clock = SystemClock());

}  // namespace kiv::p2p::bridge
