// The client end of one v3 signalling WebSocket: the dial, the one read task that accepts a
// frame only of the kind its owner armed, the send gates of each stage, and the judgement of a
// failed socket read or write as a loss the owner may recover from by replacing the channel, or a
// fatal end. The channel answers nothing itself; every refusal is "ruri: admission refused".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/signal.h"
#include "p2p/outbound/http.h"
#include "p2p/outbound/policy.h"
#include "p2p/outbound/websocket.h"
#include "p2p/ruriclient/retryafter.h"
#include "p2p/ruzozarwirev3/message.h"

namespace kiv::p2p::ruriclient {

// What a failed socket operation's error is.
enum class SocketErrorKind {
  kNetwork,     // a network error, end of stream, unexpected end of stream, a closed connection
  kCanceled,    // a cancellation or a passed deadline
  kTooBig,      // a message above the read limit
  kOther,
};

struct SocketFailure {
  SocketErrorKind kind = SocketErrorKind::kOther;
  std::optional<std::uint16_t> close_code;  // the WebSocket close status the error carries
  bool operation_ctx_ended = false;         // the failed operation's context had ended
};

// The channel's facts when the failure is judged.
struct ChannelFacts {
  bool fatal = false;
  bool owner_ended = false;
  bool closed = false;
  bool ctx_ended = false;
};

enum class LossVerdict { kNothing, kSocketLoss, kFatal };

// The judgement of one failure: fatal when the channel already is or its owner ended, for a
// message too big, a close code other than 1000 and 1001, or an error of no network or
// cancellation class; nothing on a closed channel; fatal when a context ended; a socket loss for
// a close of 1000 or 1001 or a network error; fatal otherwise.
LossVerdict ClassifySocketFailure(const ChannelFacts& channel, const SocketFailure& failure);

// How a channel has ended so far: still open, lost in a way its owner may recover from by
// replacing it, or ended for good. A fatal end is final; a loss is never recorded over it.
enum class ChannelEnd : std::uint8_t { kOpen, kLost, kFatal };
enum class ChannelEndEvent : std::uint8_t { kLoss, kFatal };
// The channel's one transition function.
ChannelEnd NextChannelEnd(ChannelEnd from, ChannelEndEvent event);

// "ruzozar: socket loss".
const Error& errSocketLoss();

// A dial the service turned away for now: "ruzozar: signaling temporarily unavailable", which
// is also errSocketLoss; `delay` (carried as the error's payload) is how long to wait before the
// next dial, zero when the service named none.
struct clientAvailabilityV3 {
  Duration delay = Duration::zero();
};
Error NewAvailabilityError(Duration delay);

inline constexpr std::size_t kChannelReadLimit = 16384;
inline constexpr std::size_t kChannelQueue = 32;

// Whether a failed dial is worth retrying: never after a certificate failure or a cancelled
// dial; with a reply only for 429, 502, 503 and 504; without one when the dial's deadline passed
// or the network failed beneath.
bool clientDialRetryableV3(const Context& dial_ctx, const outbound::Response* response, const Error& err);

class clientChannelV3 : public std::enable_shared_from_this<clientChannelV3> {
 public:
  ~clientChannelV3();
  clientChannelV3(const clientChannelV3&) = delete;
  clientChannelV3& operator=(const clientChannelV3&) = delete;

  // Announces the one kind expected next; `candidates` turns "candidate-v3" delivery on or off.
  Status arm(std::string_view kind, bool candidates);
  // Writes one frame of a kind the stage allows.
  Status send(const Context& ctx, const ruzozarwirev3::Message& frame);
  // The next queued frame, when it is of `kind`; a frame of another kind is consumed and refused.
  Result<ruzozarwirev3::Message> receive(const Context& ctx, std::string_view kind);
  // A fatal end, then the transport torn down.
  void close();
  // Tears the transport down once: the channel's context ended and the socket cut at once.
  void closeTransport();
  Status activateContinuation();
  Status beginResume();
  Status finishResume();
  bool lostSocket();
  void replaceTimedOutRenewal();
  void markSocketLoss(const Error& err, const Context& operation_ctx);
  void recordFatal();
  void rejectRead();

  // The admission proves an enrolled access device: "connect-ok-v3" is followed by its challenge.
  void SetAccessDevice(bool on);
  // The accepted frames, for the live-frame task; the channel's context; the read task's end.
  sync::BoundedQueue<ruzozarwirev3::Message>& In() { return in_; }
  const Context& ChannelContext() const { return ctx_; }
  sync::Signal& Done() { return *done_; }
  bool Fatal() const;
  bool Closed() const;

 private:
  friend Result<std::shared_ptr<clientChannelV3>> dialClientModeV3(const Context&, const Context&, std::string_view,
                                                                  std::shared_ptr<outbound::HttpClient>,
                                                                  const outbound::Policy&);
  clientChannelV3(std::unique_ptr<outbound::WebSocket> ws, const Context& owner);
  clientChannelV3(std::unique_ptr<outbound::WebSocket> ws, const Context& owner, std::pair<Context, Canceler> child);
  void ReadTask();
  void FatalLocked();

  std::unique_ptr<outbound::WebSocket> ws_;
  Context owner_;
  Context ctx_;
  Canceler cancel_;
  sync::BoundedQueue<ruzozarwirev3::Message> in_{kChannelQueue};
  mutable std::mutex mu_;
  std::mutex write_mu_;
  std::string next_ = "client-auth-ok-v3";
  bool transport_ = false;
  bool accessDevice_ = false;
  bool closed_ = false;
  bool continuation_ = false;
  bool resume_ = false;
  ChannelEnd end_ = ChannelEnd::kOpen;  // the socket loss and fatal marks, never both
  std::once_flag once_;
  // Fired by the read task's thread once it has let go of the channel, so that an owner that
  // waited for it holds the last reference.
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
};

// Dials the signalling URL ("https" becomes "wss", "http" becomes "ws", which only a literal
// loopback address may take) and starts the channel's read task under a child of `owner`. A dial
// the proxy policy refused is refused and is also its outbound error; one the service turned
// away for now, while the owner lives, is a clientAvailabilityV3 error; anything else is refused.
Result<std::shared_ptr<clientChannelV3>> dialClientModeV3(const Context& dial_ctx, const Context& owner,
                                                         std::string_view url,
                                                         std::shared_ptr<outbound::HttpClient> client,
                                                         const outbound::Policy& policy);

}  // namespace kiv::p2p::ruriclient
