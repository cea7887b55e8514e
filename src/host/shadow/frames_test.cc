#include "host/shadow/frames.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/shadow/frames_testing.h"

namespace kiv::host::shadow {
namespace {

using testing::Pattern;
using testing::SectionWriter;

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(writer.valid()); }
  const std::byte* section() const { return writer.bytes().data(); }
  SectionWriter writer;
};

TEST_F(FramesTest, APublishedFrameIsCopiedExactly) {
  Frame f;
  EXPECT_EQ(ReadFrame(section(), f), FrameRead::kEmpty);
  const auto pixels = Pattern(33, 17, 4);
  writer.Publish(6, 33, 17, pixels);
  ASSERT_EQ(ReadFrame(section(), f), FrameRead::kCopied);
  EXPECT_EQ(f.sequence, 6U);
  EXPECT_EQ(f.width, 33U);
  EXPECT_EQ(f.height, 17U);
  EXPECT_EQ(f.pixels, pixels);
  // The largest frame the section holds.
  const auto largest = Pattern(kMaxFrameWidth, kMaxFrameHeight, 9);
  writer.Publish(8, kMaxFrameWidth, kMaxFrameHeight, largest);
  ASSERT_EQ(ReadFrame(section(), f), FrameRead::kCopied);
  EXPECT_EQ(f.pixels, largest);
  // Withdrawn: nothing.
  writer.Clear();
  EXPECT_EQ(FrameSequence(section()), 0U);
  EXPECT_EQ(ReadFrame(section(), f), FrameRead::kEmpty);
}

TEST_F(FramesTest, AFrameBeingWrittenIsNotTaken) {
  Frame f;
  const auto pixels = Pattern(8, 8, 1);
  writer.Publish(2, 8, 8, pixels, [&] { EXPECT_EQ(ReadFrame(section(), f), FrameRead::kWriting); });
  EXPECT_EQ(ReadFrame(section(), f), FrameRead::kCopied);
}

// The word changes between the first read and the second: the copy may mix two frames and is
// dropped, whichever way the word moved.
TEST_F(FramesTest, AFrameChangingDuringTheCopyIsDropped) {
  const auto a = Pattern(16, 4, 1), b = Pattern(16, 4, 2);
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"the next frame published", [&] { writer.Publish(4, 16, 4, b); }},
      {"the next frame begun", [&] { platform::SeqlockBegin(writer.bytes(), 3); }},
      {"the header cleared", [&] { writer.Clear(); }},
      {"a frame of another size", [&] { writer.Publish(4, 8, 8, Pattern(8, 8, 3)); }},
  };
  for (const Case& c : cases) {
    writer.Publish(2, 16, 4, a);
    Frame f;
    EXPECT_EQ(ReadFrame(section(), f, c.meanwhile), FrameRead::kWriting) << c.name;
  }
}

TEST_F(FramesTest, ACompletePublicationThatIsNoFrameHeaderIsMalformed) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  struct Case {
    std::string name;
    size_t at;
    std::string bytes;
  } cases[] = {
      {"magic", 88, "KIVPX001"},
      {"width 0", 4, u32(0)},
      {"width past 4096", 4, u32(4097)},
      {"height 0", 8, u32(0)},
      {"height past 2160", 8, u32(2161)},
      {"stride not width x 4", 12, u32(16 * 4 + 4)},
      {"pixel bytes", 112, u32(16 * 4 * 4 - 4)},
      {"pixel format", 116, u32(2)},
  };
  for (const Case& c : cases) {
    writer.Publish(2, 16, 4, Pattern(16, 4, 1), [&] { writer.Poke(c.at, c.bytes.data(), c.bytes.size()); });
    Frame f;
    EXPECT_EQ(ReadFrame(section(), f), FrameRead::kMalformed) << c.name;
  }
  // The same header unchanged is a frame.
  writer.Publish(2, 16, 4, Pattern(16, 4, 1));
  Frame f;
  EXPECT_EQ(ReadFrame(section(), f), FrameRead::kCopied);
}

// A writer publishes frames whose every pixel holds the frame's sequence while a reader keeps
// reading: every frame taken is one publication, never parts of two. The writer goes bottom row
// first, against the reader's direction, so that a copy it overlaps is mixed.
TEST_F(FramesTest, ConcurrentPublicationsAreNeverTakenMixed) {
  constexpr uint32_t kWidth = 320, kHeight = 240;
  constexpr uint32_t kFrames = 3000;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    std::vector<uint8_t> pixels(size_t{kWidth} * kHeight * 4);
    for (uint32_t i = 1; i <= kFrames; ++i) {
      const uint32_t sequence = i * 2;
      for (size_t p = 0; p < pixels.size(); p += 4) std::memcpy(pixels.data() + p, &sequence, 4);
      writer.Publish(sequence, kWidth, kHeight, pixels, {}, true);
    }
    done = true;
  });
  size_t copied = 0, mixed = 0;
  Frame f;
  while (!done.load()) {
    if (ReadFrame(section(), f) != FrameRead::kCopied) continue;
    ++copied;
    for (size_t p = 0; p < f.pixels.size(); p += 4) {
      uint32_t v;
      std::memcpy(&v, f.pixels.data() + p, 4);
      if (v != f.sequence) {
        ++mixed;
        break;
      }
    }
  }
  publisher.join();
  ASSERT_EQ(ReadFrame(section(), f), FrameRead::kCopied);
  EXPECT_EQ(f.sequence, kFrames * 2);
  EXPECT_EQ(mixed, 0U) << "of " << copied << " frames taken";
}

}  // namespace
}  // namespace kiv::host::shadow
