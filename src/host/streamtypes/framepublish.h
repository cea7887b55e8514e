// Frames in a mapped frame section: the agent's publication and a reader's consistent copy,
// through the section's sequence lock (platform/framesection).
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/streamtypes/framelayout.h"
#include "platform/framesection/framesection.h"

namespace kiv::host::streamtypes {

// Writes one frame: the counter made odd (even - 1), the header (its counter field aside), the
// pixels (header.pixelBytes of them), the cursor block when the header names one, the
// publication tick, and then the counter `even`. The section must be kFrameSectionSize bytes.
void PublishFrame(std::span<std::byte> section, const FrameHeader& header, ByteView pixels, ByteView cursor_block,
                  uint32_t even);
// The next even counter after `even`: 2, 4, ... up to kFrameCounterWrap, then 2 again.
uint32_t NextFrameCounter(uint32_t even);
// Blanks the section: counter 1, every byte after it zero, then counter 0.
void BlankSection(std::span<std::byte> section);

struct FrameCopy {
  platform::SeqlockReadResult state = platform::SeqlockReadResult::kEmpty;
  FrameHeader header;  // valid when state is kCopied
};
// Copies one consistent frame's pixels into `pixels` (resized to the frame's pixel bytes) and
// decodes its header. A copy of a consistent frame whose header breaks the header rules is the
// refusal, and so is a span shorter than kFrameSectionSize (nothing of it is read); an empty
// section or one being written gives the state and no frame.
Result<FrameCopy> ReadFrame(std::span<const std::byte> section, Bytes& pixels);

}  // namespace kiv::host::streamtypes
