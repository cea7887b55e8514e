// The stream pipes' one read primitive: a single message, bounded in size, bound to a context's
// deadline, ended the moment the context ends, and closing the pipe on any failure, so a
// half-read pipe is never read again. The stream endpoint's pipes, the worker's hand-off and the
// bootstrap frame are read with it.
#pragma once

#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "platform/pipe/pipe.h"

namespace kiv::host::machineservice {

inline constexpr size_t kMaxStreamMessage = 16'384;

// One message of 1 to max_length bytes. Refused ("machine sharing authority refused") when the
// context has no deadline, when max_length is outside 1 to 16,384, when the deadline lies more
// than max_wait ahead (a ceiling the caller puts on the deadline, not a time-out of its own), and
// when the pipe is closed. An ended context gives its own error, a passed deadline the
// deadline-exceeded error (even when bytes arrived), a message longer than max_length the pipe's
// ERROR_MORE_DATA. Every failure closes the pipe.
Result<Bytes> readStreamMessage(platform::PipeHandle& pipe, const Context& ctx, size_t max_length, Duration max_wait);

// One 128-byte "KH3B" frame before `deadline`, which must lie at most 5 s ahead; decoding errors
// come back as they are.
Result<Frame> readBootstrapFrame(platform::PipeHandle& pipe, const Context& ctx, MonoTime deadline);

}  // namespace kiv::host::machineservice
