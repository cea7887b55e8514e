// The retained framebuffer of one VNC session, and the process-wide byte budget that every
// retained frame and every screenshot encoding draws on.
//
// The frame decodes the server's FramebufferUpdate messages itself (Raw rectangles and the
// Cursor and DesktopSize pseudo-encodings only) into a staging copy, and swaps staging and
// committed only once the whole update has arrived, so a reader of `committed` under `mu` always
// sees a complete frame. Pixels are in the relay pixel format: 4 bytes each (red, green, blue,
// one byte without colour), row after row without gaps.
//
// A refused resize leaves the frame without buffers while `width` and `height` keep their old
// values, so every reader checks that a buffer holds width × height pixels (HasBuffers) before
// indexing it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/rfbproxy/wire.h"

namespace kiv::clients::rfbproxy {

class ViewerAttachment;

// The process-wide budget: reservations are all or nothing and never take the counter past the
// limit, even under contention.
class framebufferBudget {
 public:
  static constexpr int64_t kLimit = 138'412'032;  // 132 MiB
  // True when n bytes were reserved (n ≥ 0).
  static bool Reserve(int64_t n);
  static void Return(int64_t n);
  static int64_t Reserved();
};

// Bytes a retained frame of w × h pixels holds of the budget.
int64_t RetainedFrameCost(int64_t w, int64_t h);

// The pseudo-encodings and the one real encoding the frame understands.
inline constexpr int32_t kEncodingRaw = 0;
inline constexpr int32_t kEncodingCursor = -239;
inline constexpr int32_t kEncodingDesktopSize = -223;
// Most rectangles in one update.
inline constexpr uint16_t kMaxRectangles = 4096;

class retainedFrame {
 public:
  retainedFrame() = default;
  ~retainedFrame();
  retainedFrame(const retainedFrame&) = delete;
  retainedFrame& operator=(const retainedFrame&) = delete;

  // Sizes the frame to W × H (each 1 to 16,384, at most 16,777,216 pixels, else "vnc invalid
  // protocol" and nothing changes). Drops the old buffers (wiped) and their budget, moves `source`
  // on, then reserves the new size's cost: "VNC framebuffer budget exhausted" leaves the frame
  // empty with its old width and height.
  Status resize(int w, int h);
  // Drops the buffers (wiped) and returns the budget.
  void clear();
  // Empties the coverage.
  void resetCoverage();
  // Decodes the body of one FramebufferUpdate (the type byte already read) from conn. Each body
  // read waits at most 30 s. A failure leaves `committed` and `published` as they were.
  Status update(const Context& ctx, Conn& conn);

  // Whether committed, staging and coverage hold the current width × height. Call under mu.
  bool HasBuffers() const;

  // Guards published, publication, presented and the swap of committed and staging.
  std::mutex mu;
  bool published = false;
  const ViewerAttachment* publication = nullptr;
  uint64_t source = 0;
  uint64_t presented = 0;
  int width = 0;
  int height = 0;
  std::vector<std::byte> committed;
  std::vector<std::byte> staging;
  std::vector<uint8_t> coverage;
  int64_t covered = 0;
  const ViewerAttachment* epoch = nullptr;
  std::vector<std::byte> cursor;
  bool resized = false;
  int64_t allocation = 0;

 private:
  // Wipes and drops the buffers and returns the allocation; under mu.
  void DropLocked();
  // Sets the coverage bits of pixels [first, first + count) and counts those newly set.
  void cover(int64_t first, int64_t count);
  Status rectangle(const Context& ctx, Conn& conn, uint64_t& total);
  // Copies committed into staging unless this update has already done so (or need not).
  void SyncStaging();
  // Reads h whole rows from row y straight into staging.
  Status ReadRows(const Context& ctx, Conn& conn, int y, int h);
  bool synced_ = false;  // staging holds committed's pixels, or will be overwritten whole
  class RowSink;
};

}  // namespace kiv::clients::rfbproxy
