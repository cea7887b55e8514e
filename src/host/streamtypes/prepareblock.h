// The prepare block the stream worker hands the shadow-server library's
// kiv_stream_worker_prepare: the pixel section, the binding it serves and the worker's eight
// connection callbacks. 152 bytes, little-endian:
//   0  4 152 (the block's size)     56  8 console
//   4  4 version 1                  64  8 desktop epoch
//   8  4 width                      72  8 policy revision
//   12 4 height                     80  4 desktop (1 default, 2 Winlogon)
//   16 8 read-only section handle   84  4 zero
//   24 16 agent id                  88 64 callback addresses: begin, end, consume,
//   40 16 binding Epoch                   authenticated, closed, view, input, current
// The block is valid only during the call.
#pragma once

#include <array>
#include <cstdint>

#include "host/streamtypes/recordbytes.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::host::streamtypes {

inline constexpr size_t kStreamPrepareBlockSize = 152;
inline constexpr uint32_t kStreamPrepareBlockVersion = 1;
inline constexpr size_t kStreamWorkerCallbackCount = 8;

struct StreamPrepareBlock {
  uint64_t section = 0;                // the read-only pixel section's handle
  StreamPixelBinding pixels;           // agent id, console, desktop, width, height
  std::array<uint8_t, 16> epoch{};     // the binding frame's Epoch
  uint64_t desktopEpoch = 0;           // the binding frame's Generation
  uint64_t revision = 0;               // the binding frame's Revision
  // The callback addresses in the library's order: 1 begin, 2 end, 3 consume, 4 authenticated,
  // 5 closed, 6 view, 7 input, 8 current.
  std::array<uint64_t, kStreamWorkerCallbackCount> callbacks{};
  bool operator==(const StreamPrepareBlock&) const = default;
};

// Writes the 152-byte block. Never fails.
RecordBytes<kStreamPrepareBlockSize> EncodeStreamPrepareBlock(const StreamPrepareBlock& block);

}  // namespace kiv::host::streamtypes
