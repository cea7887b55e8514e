// Screenshots as PNG images, encoded into a buffer sized once and never grown: the encoder's
// output may not pass a limit, so a screenshot never holds more than its budget allowed.
#pragma once

#include <cstddef>
#include <span>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::clients::rfbproxy {

// The encoder failed for a reason of its own.
const Error& ErrScreenshotEncoding();  // "vnc screenshot encoding failed"

// Encodes w × h pixels of 4 bytes each (red, green, blue, alpha; rows of 4·w bytes, no gaps) as
// an 8-bit RGBA PNG with the encoder's default settings. The output buffer is reserved at
// `limit` bytes up front; a write that would take it past the limit fails with "VNC framebuffer
// budget exhausted", and a write after ctx has ended fails with ctx's error. On every failure
// the bytes written so far are wiped.
Result<Bytes> EncodePNG(const Context& ctx, std::span<const std::byte> rgba, int w, int h, std::size_t limit);

}  // namespace kiv::clients::rfbproxy
