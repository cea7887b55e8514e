// Pieces of the client's v3 signalling channel that stand alone: the wait a service asks for in
// "Retry-After", and how a failed socket read or write is judged, a loss the owner may recover
// from by replacing the channel, or a fatal end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock/clock.h"

namespace kiv::p2p::ruriclient {

// The wait a "Retry-After" value asks for at `now`: a positive decimal count of seconds that fits
// in 32 bits, else the time until an HTTP date (IMF-fixdate, the obsolete RFC 850 form or the
// asctime form, tried in that order) that lies ahead; anything else is no wait.
Duration clientRetryAfterV3(std::string_view value, Time now);

// An HTTP date in one of its three forms, in whole seconds.
std::optional<Time> ParseHTTPDate(std::string_view value);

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

}  // namespace kiv::p2p::ruriclient
