#include "host/streamtypes/prepareblock.h"

#include <gtest/gtest.h>

#include "host/streamtypes/golden_testing.h"

namespace kiv::host::streamtypes {
namespace {

StreamPrepareBlock GoldenBlock() {
  StreamPrepareBlock b;
  b.section = 28;
  for (uint8_t i = 0; i < 16; ++i) b.pixels.agent[i] = uint8_t(0xA0 + i);
  for (uint8_t i = 0; i < 16; ++i) b.epoch[i] = uint8_t(0x10 + i);
  b.pixels.console = 0x0102030405060708;
  b.pixels.desktop = 2;
  b.pixels.width = 1920;
  b.pixels.height = 1080;
  b.desktopEpoch = 7;
  b.revision = 42;
  for (size_t i = 0; i < kStreamWorkerCallbackCount; ++i) b.callbacks[i] = 0x00007F0000001000 + 0x10 * (i + 1);
  return b;
}

TEST(StreamPrepareBlock, MatchesTheGoldenVector) {
  const Bytes golden = testing::ReadGolden("prepare_block.hex");
  ASSERT_EQ(golden.size(), kStreamPrepareBlockSize);
  RecordBytes<kStreamPrepareBlockSize> out = EncodeStreamPrepareBlock(GoldenBlock());
  EXPECT_EQ(Bytes(out.View().begin(), out.View().end()), golden);
}

// Each field lands at its own offset: changing one changes only its bytes.
TEST(StreamPrepareBlock, EachFieldOwnsItsBytes) {
  const RecordBytes<kStreamPrepareBlockSize> base = EncodeStreamPrepareBlock(GoldenBlock());
  struct Case {
    const char* name;
    void (*change)(StreamPrepareBlock&);
    size_t from, to;
  };
  const Case cases[] = {
      {"width", [](StreamPrepareBlock& b) { b.pixels.width = 4096; }, 8, 12},
      {"height", [](StreamPrepareBlock& b) { b.pixels.height = 2160; }, 12, 16},
      {"section", [](StreamPrepareBlock& b) { b.section = 0x1122334455667788; }, 16, 24},
      {"agent", [](StreamPrepareBlock& b) { b.pixels.agent[15] ^= 0xFF; }, 39, 40},
      {"epoch", [](StreamPrepareBlock& b) { b.epoch[0] ^= 0xFF; }, 40, 41},
      {"console", [](StreamPrepareBlock& b) { b.pixels.console = 9; }, 56, 64},
      {"desktop epoch", [](StreamPrepareBlock& b) { b.desktopEpoch = ~uint64_t{0}; }, 64, 72},
      {"revision", [](StreamPrepareBlock& b) { b.revision = 1; }, 72, 80},
      {"desktop", [](StreamPrepareBlock& b) { b.pixels.desktop = 1; }, 80, 84},
      {"callback 1", [](StreamPrepareBlock& b) { b.callbacks[0] = 1; }, 88, 96},
      {"callback 8", [](StreamPrepareBlock& b) { b.callbacks[7] = 1; }, 144, 152},
  };
  for (const Case& c : cases) {
    StreamPrepareBlock b = GoldenBlock();
    c.change(b);
    const RecordBytes<kStreamPrepareBlockSize> out = EncodeStreamPrepareBlock(b);
    bool changed = false;
    for (size_t i = 0; i < kStreamPrepareBlockSize; ++i) {
      const bool inside = i >= c.from && i < c.to;
      if (inside) {
        changed = changed || out.data()[i] != base.data()[i];
      } else {
        EXPECT_EQ(out.data()[i], base.data()[i]) << c.name << " at " << i;
      }
    }
    EXPECT_TRUE(changed) << c.name;
  }
}

}  // namespace
}  // namespace kiv::host::streamtypes
