// The broker requests the link runtime makes for Stream sessions, each one exchange on an
// Admission pipe client: admission of a stream connection (operation 15), the grant of a
// connection to the stream agent (operation 34) and the desktop signal or secure attention
// request (operation 37); and the bounded read of one message on a stream pipe.
//
// None takes a caller context: each exchange is bounded by the pipe's own limits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::linkpipes {

inline constexpr Duration kStreamMessageWait = std::chrono::seconds(120);

// Operation 15, mode 2: the connection id as Sequence and Value (little-endian halves) and the
// 32-byte enrolment digest as its own raw message; an all-zero digest is refused before anything
// is written.
Status AdmitStream(host::machineservice::Client& client, const host::machineservice::Nonce& connection,
                   const host::machineservice::Digest& enrollment);

// Operation 34, mode 2, Flags 1 when renewing, with the "KIVSG002" record. The reply must carry
// Window 0 and Value 1 (or 2 when renewing); fresh is Value 1.
Result<bool> StreamGrantConnection(host::machineservice::Client& client, bool renew,
                                   const host::machineservice::StreamGrantRequest& grant);

// What operation 37 gives: the broker's desktop signal and secure-attention outcome, and the
// exchange's error, which a refused reply carries together with its signal and outcome.
struct StreamControlAnswer {
  bool accepted = false;
  std::string outcome;
  host::authority::StreamDesktopSignal signal;
  std::optional<Error> error;
};

// Operation 37, mode 2, the connection id as Sequence and Value, Flags 1 to ask for the secure
// attention sequence (0 for the desktop signal only).
StreamControlAnswer StreamControl(host::machineservice::Client& client, uint32_t flag,
                                  const host::machineservice::Nonce& connection);

// One message of 1 to size bytes (size 1 to 16,384) before the context's deadline, which must lie
// at most 120 s ahead. Any failure closes the pipe.
Result<Bytes> ReadStreamMessage(platform::PipeHandle& pipe, const Context& ctx, size_t size);

}  // namespace kiv::host::linkpipes
