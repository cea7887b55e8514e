#include "p2p/transport/sctp.h"
#include "p2p/transport/sctp_joined_testing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace kiv::p2p::transport::sctp {

// Sends what a well-behaved association never would.
struct AssociationTesting {
  static void SendRaw(Association& a, std::uint16_t sid, std::uint32_t ppid, Bytes data) {
    int err = 0;
    a.SendRaw(sid, ppid, true, data, &err);
  }
};

namespace {

using testing::Joined;

std::string ReadText(DetachedChannel& ch) {
  std::byte buf[256];
  auto n = ch.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

// The establishment protocol: the client's channel takes an even stream, the peer learns its
// label, messages (an empty one too) cross both ways in order, and closing one end makes the
// other read the end of the stream after every earlier message.
TEST(Association, OpensChannelAndCarriesMessages) {
  Joined j;
  ASSERT_TRUE(j.a.WaitEstablished());
  auto ch = j.a.assoc->CreateChannel("label-x", true);
  ASSERT_TRUE(ch);
  EXPECT_EQ((*ch)->id() % 2, 0);
  auto peer = j.b.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->label(), "label-x");
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  (*ch)->OnOpen([&] {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; }));
  }
  ASSERT_TRUE((*ch)->Write(ToBytes("one")));
  ASSERT_TRUE((*ch)->Write(Bytes{}));
  ASSERT_TRUE(peer->Write(ToBytes("back")));
  EXPECT_EQ(ReadText(*peer), "one");
  EXPECT_EQ(ReadText(*peer), "");
  EXPECT_EQ(ReadText(**ch), "back");
  ASSERT_TRUE((*ch)->Write(ToBytes("last")));
  ASSERT_TRUE((*ch)->Close());
  EXPECT_EQ(ReadText(*peer), "last");
  EXPECT_EQ(ReadText(*peer), "error: EOF");
  EXPECT_EQ(ReadText(**ch), "error: transport: data channel closed");
  auto big = (*ch)->Write(Bytes(kMaxMessageBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrMessageTooLarge()));
}

struct Hostile {
  const char* name;
  std::uint16_t sid;
  std::uint32_t ppid;
  Bytes data;
};

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::byte>(x));
  return out;
}

// A peer that breaks the establishment protocol is aborted within a bounded time, on both ends.
TEST(Association, MalformedEstablishmentAborts) {
  const std::vector<Hostile> cases = {
      {"empty control message", 1, 50, Bytes{}},
      {"unknown message type", 1, 50, B({0x07})},
      {"open shorter than its header", 1, 50, B({0x03, 0x00, 0x00})},
      {"open whose label length overruns", 1, 50, B({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'})},
      {"open with an unknown channel type", 1, 50, B({0x03, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"open on a stream of the other side's parity", 2, 50, B({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ack for a channel never opened", 1, 50, B({0x02})},
      {"data on a stream never opened", 1, 53, B({'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    ASSERT_TRUE(j.a.WaitEstablished());
    ASSERT_TRUE(j.b.WaitEstablished());
    // b is the DTLS server: its streams are odd; a receives from it.
    j.b.loop.Run([&] { AssociationTesting::SendRaw(*j.b.assoc, c.sid, c.ppid, c.data); });
    ASSERT_TRUE(j.a.WaitFailed());
    EXPECT_TRUE(Is(*j.a.failed, ErrProtocol())) << j.a.failed->Text();
    EXPECT_TRUE(j.b.WaitFailed());
  }
}

}  // namespace
}  // namespace kiv::p2p::transport::sctp
