// Writes to a descriptor whose reading end another process holds.
//
// A write to a pipe or socket whose reading end is closed fails, and on POSIX it also raises
// SIGPIPE, whose default action ends the writer. Where the reader is another process (a child
// that already runs under another user's identity, a peer), that reader could end the writer just
// by dying at the right moment. These writes report the closed end as EPIPE and raise nothing
// that outlives the call: the calling thread's signal mask is as it was, and a SIGPIPE that was
// pending before the call is still pending after it.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiv::platform {

// One write of up to size bytes to fd: the count written, or -1 with errno (EPIPE where the
// reading end is closed; EINTR, EAGAIN and the rest as write() gives them).
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size);

}  // namespace kiv::platform
