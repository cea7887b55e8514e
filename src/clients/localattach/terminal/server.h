// The terminal attach server: a loopback WebSocket server through which the desktop client's page
// attaches its terminal view to a live terminal session. The page redeems a one-shot ticket of
// the server's own broker in its first message; then binary messages carry standard input one
// way and output (standard output and error merged) the other, and text messages carry resize
// and close requests. An attachment lives no longer than its owner and closes the terminal when
// it ends. Output that the page does not take within 10 s ends it with the failure
// "output-stalled" and the close 1011 "terminal output stalled". At most 32 connections are
// admitted at once; one that has not yet presented its ticket yields its slot to a newcomer while
// a ticket waits to be redeemed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/engine/engine.h"
#include "clients/localattach/broker.h"
#include "clients/localattach/wsserver.h"

namespace kiv::clients::localattach::terminal {

inline constexpr std::string_view kSubprotocol = "kiv-terminal-v1";
inline constexpr std::size_t kMaxControlBytes = 4096;
inline constexpr std::size_t kMaxInputBytes = 65536;
inline constexpr std::size_t kOutputChunk = 32768;
inline constexpr std::size_t kOutputQueue = 32;
inline constexpr Duration kAuthTimeout = std::chrono::seconds(5);
inline constexpr Duration kStallTimeout = std::chrono::seconds(10);
inline constexpr Duration kStallCloseWait = std::chrono::seconds(6);
inline constexpr Duration kWriterWait = std::chrono::seconds(2);
inline constexpr Duration kCloseWait = std::chrono::seconds(2);
inline constexpr std::size_t kMaxAdmitted = 32;
inline constexpr std::uint16_t kStallCloseCode = 1011;
inline constexpr std::string_view kStallCloseReason = "terminal output stalled";

// "TERMINAL_PROTOCOL_ERROR"
const Error& ErrProtocol();

using Loss = std::string;
inline constexpr std::string_view kLossOutputStalled = "output-stalled";

using Lookup = std::function<Result<std::shared_ptr<engine::Streamable>>(const Owner&)>;
using Failure = std::function<void(const Owner&, const Loss&)>;

// A control message from the page.
struct control {
  std::int64_t V = 0;
  std::string Type;
  std::optional<std::int64_t> Cols;
  std::optional<std::int64_t> Rows;
};

// The strict reading of one control message (1 to 4,096 bytes, one flat object of at most five
// distinct members whose values are numbers or texts, nothing after it).
Result<control> decodeControl(ByteView message);
// decodeControl, then the rules of "resize" (cols and rows 1 to 1,000) and "close" (neither).
Result<control> parseControl(ByteView message);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  localattach::Broker& Broker();
  // "ws://" and the listener's address.
  std::string WebSocketOrigin() const;
  // Refuses new upgrades, ends every attachment and waits up to 2 s for them;
  // ErrUnavailable when some are still being served.
  Status Close();
  // Tests only: the first Close, once its own steps are done, answers `err` instead.
  void FailCloseForTesting(Error err);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> Listen(std::string_view, Lookup, std::vector<Failure>, Clock&);
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Only the first failure callback is used. The clock times every limit of the server.
Result<std::unique_ptr<Server>> Listen(std::string_view origin, Lookup lookup, std::vector<Failure> failures = {},
                                       Clock& clock = SystemClock());

}  // namespace kiv::clients::localattach::terminal
