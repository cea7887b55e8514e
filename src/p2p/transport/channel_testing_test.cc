#include "p2p/transport/channel_testing.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kiv::p2p::transport::testing {
namespace {

Bytes Msg(std::string_view s) { return ToBytes(s); }

std::string ReadText(DetachedChannel& ch) {
  std::byte buf[64];
  auto n = ch.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

// The send buffer counts until the peer reads, the low event fires on the crossing only, and a
// closed end drops what it had not delivered.
TEST(FakeChannel, BufferLowEventAndCloseDrop) {
  auto [a, b] = NewFakeChannelPair();
  std::atomic<int> lows{0};
  a->SetBufferedAmountLowThreshold(3);
  a->OnBufferedAmountLow([&] { ++lows; });
  ASSERT_TRUE(a->Write(Msg("abcd")));
  ASSERT_TRUE(a->Write(Msg("ef")));
  ASSERT_TRUE(a->Write(Msg("")));
  EXPECT_EQ(a->BufferedAmount(), 6u);
  EXPECT_EQ(ReadText(*b), "abcd");
  EXPECT_EQ(a->BufferedAmount(), 2u);
  EXPECT_EQ(lows.load(), 1);
  EXPECT_EQ(ReadText(*b), "ef");
  EXPECT_EQ(ReadText(*b), "");
  EXPECT_EQ(lows.load(), 1);
  EXPECT_EQ(a->HighWater(), 6u);

  ASSERT_TRUE(a->Write(Msg("tail")));
  ASSERT_TRUE(b->Write(Msg("back")));
  b->SetBufferedAmountLowThreshold(1);
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(a->MessagesDropped(), 1u);
  EXPECT_EQ(b->MessagesDropped(), 1u);
  EXPECT_EQ(b->BufferedAmount(), 0u);
  EXPECT_EQ(b->LowEvents(), 1u);
  EXPECT_EQ(ReadText(*b), "error: EOF");
  EXPECT_EQ(ReadText(*a), "error: transport: data channel closed");
  EXPECT_FALSE(b->Write(Msg("x")));
}

TEST(FakeChannel, CapacityShortBufferAndInjectedFailures) {
  auto [a, b] = NewFakeChannelPair({.capacity = 5});
  ASSERT_TRUE(a->Write(Msg("abc")));
  auto full = a->Write(Msg("def"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrSendBufferFull()));
  std::byte small[2];
  auto r = b->Read(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer()));
  EXPECT_EQ(a->BufferedAmount(), 0u);

  const Error boom = Error::New("boom");
  b->FailNextRead(boom);
  EXPECT_EQ(ReadText(*b), "error: boom");
  a->FailNextWrite(boom);
  EXPECT_FALSE(a->Write(Msg("x")));
  EXPECT_TRUE(a->Write(Msg("y")));
  EXPECT_EQ(ReadText(*b), "y");
}

// A held reader and a latency on the fake clock both keep a message from being read; close of
// the reading end wakes a blocked read.
TEST(FakeChannel, HoldLatencyAndWake) {
  FakeClock clock;
  auto [a, b] = NewFakeChannelPair({.clock = &clock, .latency = 50ms});
  std::string got;
  std::thread reader([&, b = b] { got = ReadText(*b); });
  ASSERT_TRUE(a->Write(Msg("late")));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(a->BufferedAmount(), 4u);
  clock.Advance(50ms);
  reader.join();
  EXPECT_EQ(got, "late");

  b->HoldReads();
  ASSERT_TRUE(a->Write(Msg("held")));
  std::thread blocked([&, b = b] { got = ReadText(*b); });
  clock.Advance(1s);
  EXPECT_EQ(a->BufferedAmount(), 4u);
  ASSERT_TRUE(b->Close());
  blocked.join();
  EXPECT_EQ(got, "error: transport: data channel closed");
}

}  // namespace
}  // namespace kiv::p2p::transport::testing
