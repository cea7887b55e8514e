#include "host/streamtypes/framelayout.h"

#include <functional>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/streamtypes/framepublish.h"
#include "host/streamtypes/golden_testing.h"

namespace kiv::host::streamtypes {
namespace {

namespace ms = machineservice;

using testing::Put32;
using testing::Seq;

// The header of testdata/kivpx002_header.hex.
FrameHeader GoldenHeader() {
  FrameHeader h;
  h.counter = 6;
  h.width = 640;
  h.height = 480;
  h.stride = 2560;
  h.desktop = 2;
  h.console = 0x1112131415161718ull;
  h.desktopEpoch = 0x2122232425262728ull;
  h.revision = 0x0102030405060708ull;
  h.captureStart = 12345;
  h.cursorX = 10;
  h.cursorY = 20;
  h.cursorAttached = 1;
  h.agent = Seq<16>(0x30);
  h.boot = Seq<16>(0x20);
  h.pixelBytes = 1'228'800;
  h.pixelFormat = 1;
  h.cursorBytes = 40;
  h.cursorFormat = 1;
  h.publicationTick = 54482;
  return h;
}

TEST(FrameSectionLayout, SizesAndOffsets) {
  EXPECT_EQ(kFrameHeaderSize, 144u);
  EXPECT_EQ(kCursorBlockOffset, 35'389'584u);
  EXPECT_EQ(kFrameSectionSize, 144u + 4096u * 2160u * 4u + 51'224u);
  EXPECT_EQ(kFrameSectionSize, 35'440'808u);
  EXPECT_EQ(CursorColourStride(128), 384u);
  EXPECT_EQ(CursorMaskStride(128), 16u);
  EXPECT_EQ(CursorColourStride(1), 4u);
  EXPECT_EQ(CursorMaskStride(9), 2u);
  EXPECT_EQ(CursorMaskStride(17), 4u);
}

TEST(FrameSectionHeader, GoldenVectorBothWays) {
  const Bytes golden = testing::ReadGolden("kivpx002_header.hex");
  ASSERT_EQ(golden.size(), kFrameHeaderSize);
  Result<FrameHeader> h = DecodeFrameHeader(golden);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, GoldenHeader());
  std::array<std::byte, kFrameHeaderSize> out;
  out.fill(std::byte{0xee});
  EncodeFrameHeader(GoldenHeader(), out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), golden);
}

TEST(FrameSectionHeader, RefusesWhatNoPublishedFrameHolds) {
  const Bytes golden = testing::ReadGolden("kivpx002_header.hex");
  const testing::Mutation cases[] = {
      {"143 bytes", [](Bytes& b) { b.pop_back(); }},
      {"145 bytes", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"magic", [](Bytes& b) { b[95] = std::byte{'1'}; }},
      {"counter 0 (blank)", [](Bytes& b) { Put32(b, 0, 0); }},
      {"counter odd (being written)", [](Bytes& b) { Put32(b, 0, 7); }},
      {"width 0", [](Bytes& b) { Put32(b, 4, 0); }},
      {"width 4097", [](Bytes& b) { Put32(b, 4, 4097); Put32(b, 12, 4097 * 4); }},
      {"height 2161", [](Bytes& b) { Put32(b, 8, 2161); Put32(b, 112, 2161 * 2560); }},
      {"stride not width x 4", [](Bytes& b) { Put32(b, 12, 2564); }},
      {"pixel bytes", [](Bytes& b) { Put32(b, 112, 1'228'801); }},
      {"desktop 0", [](Bytes& b) { Put32(b, 16, 0); }},
      {"desktop 3", [](Bytes& b) { Put32(b, 16, 3); }},
      {"word at 20", [](Bytes& b) { Put32(b, 20, 1); }},
      {"word at 68", [](Bytes& b) { Put32(b, 68, 1); }},
      {"word at 136", [](Bytes& b) { b[143] = std::byte{1}; }},
      {"capture start 0", [](Bytes& b) { std::fill_n(b.begin() + 48, 8, std::byte{0}); }},
      {"zero agent", [](Bytes& b) { std::fill_n(b.begin() + 72, 16, std::byte{0}); }},
      {"zero boot", [](Bytes& b) { std::fill_n(b.begin() + 96, 16, std::byte{0}); }},
      {"zero console", [](Bytes& b) { std::fill_n(b.begin() + 24, 8, std::byte{0}); }},
      {"pixel format 2", [](Bytes& b) { Put32(b, 116, 2); }},
      {"cursor format 0", [](Bytes& b) { Put32(b, 124, 0); }},
      {"cursor flag 2", [](Bytes& b) { Put32(b, 64, 2); }},
      {"cursor x at the width", [](Bytes& b) { Put32(b, 56, 640); }},
      {"cursor y negative", [](Bytes& b) { Put32(b, 60, uint32_t(-1)); }},
      {"cursor bytes no shape has", [](Bytes& b) { Put32(b, 120, 41); }},
      {"cursor bytes over the block", [](Bytes& b) { Put32(b, 120, 51'232); }},
      {"no cursor but bytes", [](Bytes& b) { Put32(b, 64, 0); Put32(b, 56, 0); Put32(b, 60, 0); }},
      {"no cursor but x", [](Bytes& b) { Put32(b, 64, 0); Put32(b, 120, 0); }},
  };
  testing::ExpectEachRefused(golden, cases, [](const Bytes& b) { return DecodeFrameHeader(b); });
  // Without a shape every cursor field is zero; the largest frame and cursor fit.
  Bytes b = golden;
  for (size_t at : {56u, 60u, 64u, 120u}) Put32(b, at, 0);
  EXPECT_TRUE(DecodeFrameHeader(b));
  b = golden;
  Put32(b, 4, 4096);
  Put32(b, 8, 2160);
  Put32(b, 12, 16384);
  Put32(b, 112, 2160 * 16384);
  Put32(b, 120, 51'224);
  EXPECT_TRUE(DecodeFrameHeader(b));
}

TEST(FrameSectionCounter, States) {
  EXPECT_EQ(CounterState(0), FrameCounterState::kEmpty);
  EXPECT_EQ(CounterState(1), FrameCounterState::kWriting);
  EXPECT_EQ(CounterState(kFrameCounterWrap + 1), FrameCounterState::kWriting);
  EXPECT_EQ(CounterState(2), FrameCounterState::kPublished);
  EXPECT_EQ(CounterState(kFrameCounterWrap), FrameCounterState::kPublished);
}

// A reader copies a published frame out of a whole section; a span shorter than the section,
// whatever the header in it says, is refused before anything is read.
TEST(FrameSectionRead, ReadsAWholeSectionAndRefusesAShortSpan) {
  Bytes section(kFrameSectionSize);
  const FrameHeader h = GoldenHeader();
  const Bytes frame(h.pixelBytes, std::byte{0x5a});
  PublishFrame(section, h, frame, {}, 8);
  Bytes pixels;
  auto whole = ReadFrame(section, pixels);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  ASSERT_EQ(whole->state, platform::SeqlockReadResult::kCopied);
  EXPECT_EQ(whole->header.pixelBytes, h.pixelBytes);
  EXPECT_EQ(pixels, frame);
  for (size_t size : {size_t(0), size_t(3), kFrameHeaderSize - 1, kFrameHeaderSize,
                      kFramePixelsOffset + h.pixelBytes - 1, kFrameSectionSize - 1}) {
    pixels.assign(4, std::byte{1});
    auto r = ReadFrame(std::span<const std::byte>(section.data(), size), pixels);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_TRUE(Is(r.error(), ms::ErrAuthorityRefused())) << size;
    EXPECT_TRUE(pixels.empty()) << size;
  }
}

TEST(CursorBlock, GoldenVectorAndRefusals) {
  const Bytes golden = testing::ReadGolden("kivpx002_cursor_2x2.hex");
  ASSERT_EQ(golden.size(), 40u);
  Result<CursorShape> s = DecodeCursorBlock(golden);
  ASSERT_TRUE(s) << s.error().Text();
  const CursorShape want{2, 2, 1, 0, 12, 4};
  EXPECT_EQ(*s, want);
  std::array<std::byte, kCursorBlockHeaderSize> head;
  EncodeCursorBlockHead(want, head);
  EXPECT_EQ(Bytes(head.begin(), head.end()), Bytes(golden.begin(), golden.begin() + 24));

  const testing::Mutation cases[] = {
      {"shorter than its images", [](Bytes& b) { b.pop_back(); }},
      {"longer than its images", [](Bytes& b) { b.push_back(std::byte{0}); }},
      {"no head", [](Bytes& b) { b.resize(23); }},
      {"width 0", [](Bytes& b) { Put32(b, 0, 0); }},
      {"width 129", [](Bytes& b) { Put32(b, 0, 129); }},
      {"height 0", [](Bytes& b) { Put32(b, 4, 0); }},
      {"hot x at the width", [](Bytes& b) { Put32(b, 8, 2); }},
      {"hot y at the height", [](Bytes& b) { Put32(b, 12, 2); }},
      {"colour bytes", [](Bytes& b) { Put32(b, 16, 11); Put32(b, 20, 5); }},
      {"mask bytes", [](Bytes& b) { Put32(b, 20, 3); b.pop_back(); }},
      {"huge colour bytes", [](Bytes& b) { Put32(b, 16, 0xFFFFFFF0u); }},
  };
  testing::ExpectEachRefused(golden, cases, [](const Bytes& b) { return DecodeCursorBlock(b); });
  // The 128 x 128 cursor fills the block exactly.
  Bytes full(kCursorBlockCapacity, std::byte{0});
  Put32(full, 0, 128);
  Put32(full, 4, 128);
  Put32(full, 16, 384 * 128);
  Put32(full, 20, 16 * 128);
  EXPECT_TRUE(DecodeCursorBlock(full));
}

}  // namespace
}  // namespace kiv::host::streamtypes
