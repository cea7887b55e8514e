#include "native/streamagent/frame.h"

#include <gtest/gtest.h>

#include "native/golden_testing.h"
#include "native/wire.h"

namespace kiv::native::streamagent {
namespace {

std::vector<uint8_t> Golden() { return testing::ReadGolden(std::string(KIV_NATIVE_TESTDATA) + "/frame_header.hex"); }

FrameHeader GoldenHeader() {
  FrameHeader h;
  h.sequence = 16;
  h.width = 1920;
  h.height = 1080;
  h.stride = 1920 * 4;
  h.desktop = 2;
  h.console = 0x1112131415161718;
  h.desktop_epoch = 0x2122232425262728;
  h.revision = 0x0102030405060708;
  h.frame_tick = 0x0000000A0B0C0D0E;
  h.pointer_x = -5;
  h.pointer_y = 1079;
  h.pointer_present = 1;
  for (uint8_t i = 0; i < 16; ++i) {
    h.agent[i] = static_cast<uint8_t>(0x30 + i);
    h.boot[i] = static_cast<uint8_t>(0x20 + i);
  }
  h.pixel_bytes = 1920 * 1080 * 4;
  h.shape_bytes = 24 + 96 * 32 + 4 * 32;
  h.publish_tick = 0x0000000A0B0C0D1F;
  return h;
}

TEST(FrameHeader, EncodesTheGoldenVectorAndDecodesItBack) {
  auto golden = Golden();
  ASSERT_EQ(golden.size(), kFrameHeaderSize);
  auto bytes = EncodeFrameHeader(GoldenHeader());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), golden);
  auto back = DecodeFrameHeader(golden);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, GoldenHeader());
}

TEST(FrameHeader, RefusesAHeaderOutOfRule) {
  auto golden = Golden();
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"zero at 20", 20, 1},       {"zero at 68", 68, 1},          {"zero at 136", 136, 1},
      {"one at 116", 116, 0},      {"one at 124", 124, 2},         {"stride", 12, 1920 * 4 + 4},
      {"pixel bytes", 112, 1},     {"width 4097", 4, 4097},        {"height 2161", 8, 2161},
      {"shape bytes", 120, 51225}, {"magic", 88, 0x5356494b},
  };
  for (const auto& c : cases) {
    auto b = golden;
    StoreLe<uint32_t>(b, c.at, c.value);
    EXPECT_FALSE(DecodeFrameHeader(b).has_value()) << c.what;
  }
}

TEST(PointerShape, RowsRunBottomUpPaddedToEvenBytesWithTheMaskWhereAlphaIsZero) {
  // 3 × 2: top row red, transparent, blue; bottom row green, white, transparent.
  std::vector<uint32_t> argb = {0xffff0000, 0x00000000, 0xff0000ff, 0xff00ff00, 0xffffffff, 0x00123456};
  auto shape = RenderPointerShape(3, 2, 1, 1, argb);
  ASSERT_TRUE(shape.has_value());
  // colour row 9 bytes → 10; mask row 1 byte → 2.
  std::vector<uint8_t> want = {
      3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 4, 0, 0, 0,
      0x00, 0xff, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00,  // bottom row first
      0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00,  // top row
      0x20, 0x00,                                                  // bottom: third pixel masked
      0x40, 0x00,                                                  // top: second pixel masked
  };
  EXPECT_EQ(*shape, want);
}

TEST(PointerShape, RefusesSizesHotspotsAndImagesOutOfLimits) {
  std::vector<uint32_t> big(129 * 32, 0xff000000);
  EXPECT_FALSE(RenderPointerShape(129, 32, 0, 0, big).has_value());
  std::vector<uint32_t> square(128 * 128, 0xff000000);
  auto largest = RenderPointerShape(128, 128, 127, 127, square);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 24u + 384u * 128u + 16u * 128u);
  EXPECT_FALSE(RenderPointerShape(128, 128, 128, 0, square).has_value());
  EXPECT_FALSE(RenderPointerShape(128, 128, 0, 128, square).has_value());
  EXPECT_FALSE(RenderPointerShape(0, 1, 0, 0, {}).has_value());
  EXPECT_FALSE(RenderPointerShape(2, 2, 0, 0, std::vector<uint32_t>(3)).has_value());
}

TEST(FrameCounter, SequencesAreEvenAndRestartAtTwoAfterTheLastCounter) {
  FrameCounter c;
  EXPECT_EQ(c.Advance().sequence, 2u);
  EXPECT_EQ(c.Advance().sequence, 4u);
  c.SetForTest(2'147'483'645);
  auto last = c.Advance();
  EXPECT_EQ(last.sequence, 4'294'967'292u);
  EXPECT_FALSE(last.wrapped);
  auto wrapped = c.Advance();
  EXPECT_EQ(wrapped.sequence, 2u);
  EXPECT_TRUE(wrapped.wrapped);
  EXPECT_EQ(c.Advance().sequence, 4u);
}

TEST(FrameHeader, ClearingZeroesTheWholeSectionAndLeavesNoFrame) {
  std::vector<uint8_t> section(4096, 0xab);
  ClearFrameHeader(section);
  for (uint8_t b : section) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace kiv::native::streamagent
