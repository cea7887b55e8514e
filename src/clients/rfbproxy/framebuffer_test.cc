#include "clients/rfbproxy/framebuffer.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/rfbproxy/conn_testing.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {
namespace {

using testing::BytesConn;
using testing::Msg;

// An update body (after the type byte) of `count` rectangles; rectangles follow through Rect.
Msg Update(unsigned count) { return std::move(Msg().U8(0).U16(count)); }

Status Apply(retainedFrame& frame, Bytes body, std::size_t* consumed = nullptr) {
  BytesConn conn(std::move(body), 4096);
  Status result = frame.update(Context::Background(), conn);
  if (consumed) *consumed = conn.Consumed();
  return result;
}

// The colour byte of pixel (x, y) in a test pattern.
unsigned Shade(unsigned x, unsigned y, unsigned k) { return (x * 7 + y * 13 + k) & 0xff; }

Msg& RawPixels(Msg& m, unsigned x, unsigned y, unsigned w, unsigned h) {
  for (unsigned r = y; r < y + h; r++)
    for (unsigned c = x; c < x + w; c++) m.U8(Shade(c, r, 0)).U8(Shade(c, r, 1)).U8(Shade(c, r, 2)).U8(0);
  return m;
}

TEST(RetainedFrame, ResizeEdges) {
  ASSERT_EQ(framebufferBudget::Reserved(), 0);
  struct Case {
    int w, h;
    bool ok;
  };
  const Case cases[] = {{16384, 1024, true}, {16385, 1, false}, {8192, 4096, false}, {0, 1, false},
                        {1, 0, false},       {1, 16384, true},  {1, 16385, false},  {4096, 4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    retainedFrame frame;
    Status sized = frame.resize(c.w, c.h);
    if (!c.ok) {
      ASSERT_FALSE(sized);
      EXPECT_TRUE(Is(sized.error(), ErrInvalidProtocol()));
      EXPECT_EQ(frame.source, 0u);
      EXPECT_EQ(framebufferBudget::Reserved(), 0);
      continue;
    }
    ASSERT_TRUE(sized) << sized.error().Text();
    EXPECT_EQ(frame.allocation, RetainedFrameCost(c.w, c.h));
    EXPECT_EQ(framebufferBudget::Reserved(), frame.allocation);
    EXPECT_EQ(frame.committed.size(), std::size_t(c.w) * c.h * 4);
    EXPECT_TRUE(frame.HasBuffers());
  }
  EXPECT_EQ(framebufferBudget::Reserved(), 0);
  EXPECT_EQ(RetainedFrameCost(16384, 1024), framebufferBudget::kLimit);
}

TEST(RetainedFrame, LargestFrameTakesTheWholeBudget) {
  retainedFrame largest;
  ASSERT_TRUE(largest.resize(16384, 1024));
  EXPECT_EQ(framebufferBudget::Reserved(), framebufferBudget::kLimit);

  retainedFrame other;
  ASSERT_TRUE(other.resize(0, 0).has_value() == false);
  Status refused = other.resize(1, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrFramebufferBudgetExhausted()));
  EXPECT_EQ(other.source, 1u);  // moved on although refused
  EXPECT_FALSE(other.HasBuffers());
  EXPECT_EQ(other.allocation, 0);
  largest.clear();
  EXPECT_EQ(framebufferBudget::Reserved(), 0);
  EXPECT_TRUE(other.resize(1, 1));
}

// A refused resize keeps the old width and height with no buffers behind them: an update that
// follows must be refused, not written past the empty buffers.
TEST(RetainedFrame, RefusedResizeKeepsOldSizeAndRefusesRaw) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(10, 10));
  // Everything else of the budget is held elsewhere: the 10 × 10 frame's own share is too small
  // for 20 × 20.
  const int64_t rest = framebufferBudget::kLimit - framebufferBudget::Reserved();
  ASSERT_TRUE(framebufferBudget::Reserve(rest));
  Status refused = frame.resize(20, 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrFramebufferBudgetExhausted()));
  EXPECT_EQ(frame.width, 10);
  EXPECT_EQ(frame.height, 10);
  EXPECT_EQ(frame.source, 2u);
  EXPECT_FALSE(frame.HasBuffers());
  EXPECT_TRUE(frame.committed.empty());

  Msg m = Update(1);
  m.Rect(0, 0, 10, 10, kEncodingRaw);
  RawPixels(m, 0, 0, 10, 10);
  Status applied = Apply(frame, m.take());
  ASSERT_FALSE(applied);
  EXPECT_TRUE(Is(applied.error(), ErrInvalidProtocol()));
  EXPECT_EQ(frame.covered, 0);

  // The same refusal when the size arrives inside the update itself.
  Msg sized = Update(2);
  sized.Rect(0, 0, 20, 20, kEncodingDesktopSize).Rect(0, 0, 1, 1, kEncodingRaw).U32(0);
  applied = Apply(frame, sized.take());
  ASSERT_FALSE(applied);
  EXPECT_TRUE(Is(applied.error(), ErrFramebufferBudgetExhausted()));
  framebufferBudget::Return(rest);
}

struct UpdateCase {
  const char* name;
  std::function<Msg()> body;
  const Error* want;  // null: success
};

TEST(RetainedFrame, UpdateRefusals) {
  const UpdateCase cases[] = {
      {"4097 rectangles", [] { return Update(4097); }, &ErrInvalidProtocol()},
      {"raw width 0", [] { return std::move(Update(1).Rect(0, 0, 0, 1, kEncodingRaw)); }, &ErrInvalidProtocol()},
      {"raw height 0", [] { return std::move(Update(1).Rect(0, 0, 1, 0, kEncodingRaw)); }, &ErrInvalidProtocol()},
      {"raw past the right edge", [] { return std::move(Update(1).Rect(1, 0, 64, 1, kEncodingRaw).Fill(256, 1)); },
       &ErrInvalidProtocol()},
      {"raw past the bottom edge", [] { return std::move(Update(1).Rect(0, 48, 1, 1, kEncodingRaw).Fill(4, 1)); },
       &ErrInvalidProtocol()},
      {"hextile", [] { return std::move(Update(1).Rect(0, 0, 1, 1, 5)); }, &ErrAuthenticationUnsupported()},
      {"short raw data", [] { return std::move(Update(1).Rect(0, 0, 2, 1, kEncodingRaw).Fill(7, 1)); },
       &ErrInvalidProtocol()},
      {"short header", [] { return std::move(Update(1).U16(0)); }, &ErrInvalidProtocol()},
      {"cursor 257 wide", [] { return std::move(Update(1).Rect(0, 0, 257, 1, kEncodingCursor)); },
       &ErrInvalidProtocol()},
      {"cursor hot spot outside", [] { return std::move(Update(1).Rect(32, 0, 32, 32, kEncodingCursor)); },
       &ErrInvalidProtocol()},
      {"cursor 0 wide with height", [] { return std::move(Update(1).Rect(0, 0, 0, 1, kEncodingCursor)); },
       &ErrInvalidProtocol()},
      {"cursor 0 wide off origin", [] { return std::move(Update(1).Rect(1, 0, 0, 0, kEncodingCursor)); },
       &ErrInvalidProtocol()},
      {"cursor with height 0", [] { return std::move(Update(1).Rect(0, 0, 4, 0, kEncodingCursor)); },
       &ErrInvalidProtocol()},
      {"desktop size off origin", [] { return std::move(Update(1).Rect(0, 1, 8, 8, kEncodingDesktopSize)); },
       &ErrInvalidProtocol()},
      {"desktop size too wide", [] { return std::move(Update(1).Rect(0, 0, 16385, 1, kEncodingDesktopSize)); },
       &ErrInvalidProtocol()},
      {"zero rectangles", [] { return Update(0); }, nullptr},
      {"cursor none", [] { return std::move(Update(1).Rect(0, 0, 0, 0, kEncodingCursor)); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    retainedFrame frame;
    ASSERT_TRUE(frame.resize(64, 48));
    Msg first = Update(1);
    first.Rect(0, 0, 64, 48, kEncodingRaw);
    RawPixels(first, 0, 0, 64, 48);
    ASSERT_TRUE(Apply(frame, first.take()));
    const Bytes before = frame.committed;
    frame.published = true;
    Status got = Apply(frame, c.body().take());
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_FALSE(frame.published);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
      EXPECT_TRUE(frame.published);  // a failed update leaves it
    }
    EXPECT_EQ(frame.committed, before);
  }
}

TEST(RetainedFrame, RawRectanglesLandAndCountOnce) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(32, 16));
  Msg m = Update(2);
  m.Rect(2, 3, 10, 10, kEncodingRaw);
  RawPixels(m, 2, 3, 10, 10);
  m.Rect(2, 3, 10, 10, kEncodingRaw);
  RawPixels(m, 2, 3, 10, 10);
  ASSERT_TRUE(Apply(frame, m.take()));
  EXPECT_EQ(frame.covered, 100);
  for (unsigned y = 0; y < 16; y++) {
    for (unsigned x = 0; x < 32; x++) {
      const std::byte* px = frame.committed.data() + (y * 32 + x) * 4;
      bool inside = x >= 2 && x < 12 && y >= 3 && y < 13;
      unsigned i = y * 32 + x;
      ASSERT_EQ(((frame.coverage[i / 8] >> (i % 8)) & 1) == 1, inside) << x << "," << y;
      for (unsigned k = 0; k < 3; k++) ASSERT_EQ(std::to_integer<unsigned>(px[k]), inside ? Shade(x, y, k) : 0u);
    }
  }
  // A later update starts from the committed frame: pixels outside its rectangle stay.
  Msg next = Update(1);
  next.Rect(0, 0, 1, 1, kEncodingRaw).U8(9).U8(9).U8(9).U8(0);
  ASSERT_TRUE(Apply(frame, next.take()));
  EXPECT_EQ(std::to_integer<unsigned>(frame.committed[(3 * 32 + 2) * 4]), Shade(2, 3, 0));
  EXPECT_EQ(std::to_integer<unsigned>(frame.committed[0]), 9u);
  EXPECT_EQ(frame.covered, 101);
  frame.resetCoverage();
  EXPECT_EQ(frame.covered, 0);
  EXPECT_EQ(frame.coverage, std::vector<uint8_t>(64, 0));
}

TEST(RetainedFrame, FailedUpdateKeepsCommittedAndCoverage) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(8, 8));
  Msg m = Update(2);
  m.Rect(0, 0, 8, 1, kEncodingRaw).Fill(32, 5);
  m.Rect(0, 1, 8, 1, kEncodingRaw).Fill(31, 5);  // one byte short
  ASSERT_FALSE(Apply(frame, m.take()));
  EXPECT_EQ(frame.covered, 8);
  EXPECT_EQ(frame.committed, Bytes(256, std::byte{0}));
}

// Random updates (whole-frame, whole-row and partial rectangles, cursor-only updates and
// updates cut short) against a plain model of the screen: after every update the committed
// frame holds the model's pixels, so a skipped or misplaced copy of the previous frame shows.
TEST(RetainedFrame, CommittedFollowsAModelOfTheScreen) {
  constexpr unsigned kW = 24, kH = 10;
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(kW, kH));
  Bytes model(kW * kH * 4, std::byte{0});
  std::mt19937 rng(7);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    const unsigned kind = pick(5);
    const unsigned count = kind == 3 ? 1 : 1 + pick(3);
    Msg m = Update(count);
    Bytes next = model;
    for (unsigned r = 0; r < count; r++) {
      if (kind == 3) {
        m.Rect(0, 0, 2, 2, kEncodingCursor).Fill(2 * 2 * 4 + 2, 0x11);
        continue;
      }
      unsigned x = 0, y = 0, w = kW, h = kH;
      if (kind == 1 || (kind == 0 && r > 0)) {  // whole rows
        y = pick(kH);
        h = 1 + pick(kH - y);
      } else if (kind >= 2) {  // any rectangle
        x = pick(kW);
        y = pick(kH);
        w = 1 + pick(kW - x);
        h = 1 + pick(kH - y);
      }
      m.Rect(x, y, w, h, kEncodingRaw);
      for (unsigned yy = y; yy < y + h; yy++) {
        for (unsigned xx = x; xx < x + w; xx++) {
          for (unsigned k = 0; k < 4; k++) {
            auto v = std::byte(rng() & 0xff);
            m.U8(std::to_integer<unsigned>(v));
            next[(yy * kW + xx) * 4 + k] = v;
          }
        }
      }
    }
    Bytes body = m.take();
    if (kind == 4 && body.size() > 20) {  // cut short: the update fails and nothing changes
      body.resize(body.size() - 1 - pick(static_cast<unsigned>(body.size() - 20)));
      ASSERT_FALSE(Apply(frame, body));
    } else {
      ASSERT_TRUE(Apply(frame, body));
      model = next;
    }
    ASSERT_EQ(frame.committed, model);
  }
}

TEST(RetainedFrame, CursorShapes) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(64, 64));
  Msg none = Update(1);
  none.Rect(0, 0, 0, 0, kEncodingCursor);
  ASSERT_TRUE(Apply(frame, none.bytes()));
  EXPECT_EQ(frame.cursor, Bytes(none.bytes().begin() + 3, none.bytes().end()));

  Msg shape = Update(1);
  shape.Rect(31, 31, 32, 32, kEncodingCursor).Fill(4224, 0x5a);
  ASSERT_TRUE(Apply(frame, shape.bytes()));
  EXPECT_EQ(frame.cursor.size(), 12u + 4224u);
  EXPECT_EQ(frame.cursor, Bytes(shape.bytes().begin() + 3, shape.bytes().end()));
  EXPECT_EQ(frame.covered, 0);
}

TEST(RetainedFrame, DesktopSizeThenFullRaw) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(64, 64));
  uint64_t source = frame.source;
  Msg m = Update(2);
  m.Rect(0, 0, 800, 600, kEncodingDesktopSize);
  m.Rect(0, 0, 800, 600, kEncodingRaw);
  RawPixels(m, 0, 0, 800, 600);
  ASSERT_TRUE(Apply(frame, m.take()));
  EXPECT_TRUE(frame.resized);
  EXPECT_EQ(frame.width, 800);
  EXPECT_EQ(frame.height, 600);
  EXPECT_EQ(frame.source, source + 1);
  EXPECT_EQ(frame.covered, 800 * 600);
  EXPECT_EQ(std::to_integer<unsigned>(frame.committed[(599 * 800 + 799) * 4 + 1]), Shade(799, 599, 1));
  EXPECT_EQ(frame.allocation, RetainedFrameCost(800, 600));
  ASSERT_TRUE(Apply(frame, Update(0).take()));
  EXPECT_FALSE(frame.resized);
}

// 64 MiB of rectangle data is the most one update may carry: the rectangle that crosses it is
// refused after its header, before any of its data is read.
TEST(RetainedFrame, UpdateDataLimit) {
  retainedFrame frame;
  ASSERT_TRUE(frame.resize(4096, 4096));
  Msg m = Update(3);
  m.Rect(0, 0, 4096, 2048, kEncodingRaw).Fill(4096u * 2048 * 4, 1);
  m.Rect(0, 2048, 4096, 2048, kEncodingRaw).Fill(4096u * 2048 * 4, 2);
  m.Rect(0, 0, 1, 1, kEncodingRaw);
  const std::size_t header_end = m.size();
  m.U32(0);
  std::size_t consumed = 0;
  Status got = Apply(frame, m.take(), &consumed);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrInvalidProtocol()));
  EXPECT_EQ(consumed, header_end);
  EXPECT_EQ(frame.covered, 4096 * 4096);
}

TEST(FramebufferBudget, ReservationsUnderContentionStayWithinTheLimit) {
  ASSERT_EQ(framebufferBudget::Reserved(), 0);
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::uniform_int_distribution<int64_t> size(1, framebufferBudget::kLimit / 3);
      for (int i = 0; i < 20000; i++) {
        int64_t n = size(rng);
        if (!framebufferBudget::Reserve(n)) continue;
        int64_t now = held.fetch_add(n) + n;
        int64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();  // hold it a moment, so that others contend
        held.fetch_sub(n);
        framebufferBudget::Return(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(highest.load(), framebufferBudget::kLimit);
  EXPECT_EQ(framebufferBudget::Reserved(), 0);
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
