#include "clients/rfbproxy/framebuffer.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/secret/secret.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {
namespace {

std::atomic<int64_t> reserved{0};

constexpr int kMaxSide = 16'384;
constexpr int64_t kMaxPixels = 16'777'216;
constexpr int64_t kSlack = 2'097'152;
constexpr int kCursorMaxSide = 256;

template <class T>
void WipeDrop(std::vector<T>& v) {
  if (!v.empty()) Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(v.data()), v.size() * sizeof(T)));
  std::vector<T>().swap(v);
}

}  // namespace

bool framebufferBudget::Reserve(int64_t n) {
  if (n < 0) return false;
  int64_t current = reserved.load();
  do {
    if (n > kLimit - current) return false;
  } while (!reserved.compare_exchange_weak(current, current + n));
  return true;
}

void framebufferBudget::Return(int64_t n) {
  if (n > 0) reserved.fetch_sub(n);
}

int64_t framebufferBudget::Reserved() { return reserved.load(); }

int64_t RetainedFrameCost(int64_t w, int64_t h) { return (w * h + 7) / 8 + 8 * w * h + kSlack; }

retainedFrame::~retainedFrame() { clear(); }

bool retainedFrame::HasBuffers() const {
  if (width <= 0 || height <= 0) return false;
  auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return committed.size() == pixels * 4 && staging.size() == pixels * 4 && coverage.size() == (pixels + 7) / 8;
}

void retainedFrame::DropLocked() {
  published = false;
  WipeDrop(committed);
  WipeDrop(staging);
  WipeDrop(coverage);
  WipeDrop(cursor);
  covered = 0;
  framebufferBudget::Return(allocation);
  allocation = 0;
}

Status retainedFrame::resize(int w, int h) {
  if (w < 1 || w > kMaxSide || h < 1 || h > kMaxSide || int64_t{w} * h > kMaxPixels) {
    return Fail(ErrInvalidProtocol());
  }
  std::lock_guard lock(mu);
  DropLocked();
  source++;
  int64_t cost = RetainedFrameCost(w, h);
  if (!framebufferBudget::Reserve(cost)) return Fail(ErrFramebufferBudgetExhausted());
  allocation = cost;
  width = w;
  height = h;
  auto pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  committed.assign(pixels * 4, std::byte{0});
  staging.assign(pixels * 4, std::byte{0});
  coverage.assign((pixels + 7) / 8, 0);
  covered = 0;
  return Ok();
}

void retainedFrame::clear() {
  std::lock_guard lock(mu);
  DropLocked();
}

void retainedFrame::resetCoverage() {
  std::lock_guard lock(mu);
  published = false;
  std::fill(coverage.begin(), coverage.end(), uint8_t{0});
  covered = 0;
}

void retainedFrame::cover(int64_t first, int64_t count) {
  int64_t i = first;
  int64_t end = first + count;
  // Whole coverage bytes at a time where the range spans them (a full row is mostly that).
  while (i < end && i % 8 != 0) {
    auto& byte = coverage[static_cast<std::size_t>(i / 8)];
    auto bit = static_cast<uint8_t>(1u << (i % 8));
    if ((byte & bit) == 0) covered++;
    byte = static_cast<uint8_t>(byte | bit);
    i++;
  }
  for (; end - i >= 8; i += 8) {
    auto& byte = coverage[static_cast<std::size_t>(i / 8)];
    if (byte != 0xFF) {
      covered += byte == 0 ? 8 : 8 - std::popcount(byte);
      byte = 0xFF;
    }
  }
  while (i < end) {
    auto& byte = coverage[static_cast<std::size_t>(i / 8)];
    int bit = static_cast<int>(i % 8);
    int span = static_cast<int>(std::min<int64_t>(8 - bit, end - i));
    auto mask = static_cast<uint8_t>(((1u << span) - 1u) << bit);
    covered += std::popcount(static_cast<uint8_t>(mask & ~byte));
    byte = static_cast<uint8_t>(byte | mask);
    i += span;
  }
}

Status retainedFrame::update(const Context& ctx, Conn& conn) {
  resized = false;
  // Staging is brought level with committed only when a rectangle needs the pixels around it:
  // an update that opens with a Raw rectangle of the whole frame overwrites every pixel anyway.
  synced_ = !HasBuffers();
  std::array<std::byte, 3> head{};
  if (auto got = payload(ctx, conn, head); !got) return got;
  uint16_t count = Be16(head.data() + 1);
  if (count > kMaxRectangles) return Fail(ErrInvalidProtocol());
  uint64_t total = 0;
  for (uint16_t i = 0; i < count; i++) {
    if (auto done = rectangle(ctx, conn, total); !done) return done;
  }
  SyncStaging();
  std::lock_guard lock(mu);
  published = false;
  committed.swap(staging);
  return Ok();
}

void retainedFrame::SyncStaging() {
  if (synced_) return;
  synced_ = true;
  if (HasBuffers()) std::memcpy(staging.data(), committed.data(), committed.size());
}

Status retainedFrame::ReadRows(const Context& ctx, Conn& conn, int y, int h) {
  // Whole rows lie back to back in staging: the data is read straight into place, each read
  // bounded by 30 s, and rows are covered as they complete.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::byte* base = staging.data() + static_cast<std::size_t>(y) * row;
  const std::size_t total = row * static_cast<std::size_t>(h);
  std::size_t done = 0, rows_done = 0;
  while (done < total) {
    std::size_t want = std::min(total - done, kCopyBuffer);
    auto [bounded, cancel] = WithTimeout(ctx, kBodyTimeout);
    auto got = conn.Read(bounded, std::span(base + done, want));
    if (!got) return Fail(TransportFailure(got.error()));
    if (*got == 0) return Fail(TransportFailure(ErrUnexpectedEndOfStream()));
    done += *got;
    for (; rows_done < done / row; rows_done++) cover(int64_t(y + int(rows_done)) * width, width);
  }
  return Ok();
}

// Streams a Raw rectangle's rows into staging, one slice writer per row; a completed row's
// pixels are marked covered.
class retainedFrame::RowSink final : public ByteSink {
 public:
  RowSink(retainedFrame& frame, int x, int y, int w) : frame_(frame), x_(x), row_(y), w_(w), slice_(Row()) {}
  Result<std::size_t> Write(const Context& ctx, ByteView data) override {
    std::size_t taken = 0;
    while (taken < data.size()) {
      auto n = slice_.Write(ctx, data.subspan(taken));
      taken += *n;
      if (slice_.Left() == 0) {
        frame_.cover(First(), w_);
        row_++;
        slice_ = sliceWriter(Row());
      }
      if (*n == 0) break;
    }
    return taken;
  }

 private:
  int64_t First() const { return int64_t(row_) * frame_.width + x_; }
  std::span<std::byte> Row() {
    if (row_ >= frame_.height) return {};
    return std::span(frame_.staging.data() + First() * 4, static_cast<std::size_t>(w_) * 4);
  }
  retainedFrame& frame_;
  int x_, row_, w_;
  sliceWriter slice_;
};

Status retainedFrame::rectangle(const Context& ctx, Conn& conn, uint64_t& total) {
  std::array<std::byte, 12> header{};
  if (auto got = payload(ctx, conn, header); !got) return got;
  int x = Be16(header.data());
  int y = Be16(header.data() + 2);
  int w = Be16(header.data() + 4);
  int h = Be16(header.data() + 6);
  auto encoding = static_cast<int32_t>(Be32(header.data() + 8));
  switch (encoding) {
    case kEncodingCursor: {
      if (w > kCursorMaxSide || h > kCursorMaxSide) return Fail(ErrInvalidProtocol());
      if (w == 0 ? (h != 0 || x != 0 || y != 0) : (h == 0 || x >= w || y >= h)) return Fail(ErrInvalidProtocol());
      uint64_t size = uint64_t(w) * h * 4 + uint64_t((w + 7) / 8) * h;
      total += size;
      if (total > kMaxCopy) return Fail(ErrInvalidProtocol());
      std::vector<std::byte> data(static_cast<std::size_t>(size));
      if (auto got = payload(ctx, conn, data); !got) {
        WipeDrop(data);
        return got;
      }
      WipeDrop(cursor);
      cursor.reserve(header.size() + data.size());
      cursor.insert(cursor.end(), header.begin(), header.end());
      cursor.insert(cursor.end(), data.begin(), data.end());
      WipeDrop(data);
      return Ok();
    }
    case kEncodingDesktopSize: {
      if (x != 0 || y != 0) return Fail(ErrInvalidProtocol());
      if (auto sized = resize(w, h); !sized) return sized;
      synced_ = true;  // both buffers start out zero
      resized = true;
      epoch = nullptr;
      return Ok();
    }
    case kEncodingRaw: {
      if (w == 0 || h == 0 || x + w > width || y + h > height) return Fail(ErrInvalidProtocol());
      // After a refused resize the frame has no buffers though width and height remain.
      if (!HasBuffers()) return Fail(ErrInvalidProtocol());
      total += uint64_t(w) * h * 4;
      if (total > kMaxCopy) return Fail(ErrInvalidProtocol());
      if (!synced_ && !(x == 0 && y == 0 && w == width && h == height)) SyncStaging();
      synced_ = true;
      if (w == width) return ReadRows(ctx, conn, y, h);
      // One stream for the whole rectangle, each row landing through a slice writer of its own
      // and counted as covered once it is whole.
      RowSink sink(*this, x, y, w);
      return copyExactly(ctx, sink, conn, uint64_t(w) * h * 4);
    }
    default:
      return Fail(ErrAuthenticationUnsupported());
  }
}

}  // namespace kiv::clients::rfbproxy
