#include "clients/rfbproxy/png.h"

#include <gtest/gtest.h>

#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {
namespace {

Bytes Noise(std::size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = std::byte(x >> 24);
  }
  return b;
}

// The output never passes its limit: an image whose encoding needs exactly the limit passes,
// one byte less is the budget's refusal; an ended context is its own error.
TEST(RFBScreenshotPNG, LimitAndCancellation) {
  const Bytes pixels = Noise(32 * 16 * 4);
  auto full = EncodePNG(Context::Background(), pixels, 32, 16, 1 << 20);
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_GT(full->size(), 8u);
  EXPECT_EQ(Bytes(full->begin(), full->begin() + 8),
            (Bytes{std::byte{0x89}, std::byte{'P'}, std::byte{'N'}, std::byte{'G'}, std::byte{'\r'}, std::byte{'\n'},
                   std::byte{0x1a}, std::byte{'\n'}}));
  auto exact = EncodePNG(Context::Background(), pixels, 32, 16, full->size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, *full);
  auto short_by_one = EncodePNG(Context::Background(), pixels, 32, 16, full->size() - 1);
  ASSERT_FALSE(short_by_one);
  EXPECT_TRUE(Is(short_by_one.error(), ErrFramebufferBudgetExhausted())) << short_by_one.error().Text();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = EncodePNG(ended, pixels, 32, 16, 1 << 20);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(*ended.Err()));
  auto mismatched = EncodePNG(Context::Background(), pixels, 32, 15, 1 << 20);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(Is(mismatched.error(), ErrScreenshotEncoding()));
}

}  // namespace
}  // namespace kiv::clients::rfbproxy
