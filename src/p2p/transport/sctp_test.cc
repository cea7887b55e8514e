#include "p2p/transport/sctp.h"
#include "p2p/transport/sctp_joined_testing.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <array>
#include <condition_variable>
#include <random>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

namespace kiv::p2p::transport::sctp {

// Sends what a well-behaved association never would.
struct AssociationTesting {
  static void SendRaw(Association& a, std::uint16_t sid, std::uint32_t ppid, Bytes data) {
    int err = 0;
    a.SendRaw(sid, ppid, true, data, &err);
  }
  static void ResetStream(Association& a, std::uint16_t sid) { a.ResetStream(sid); }
  // Bounds SCTP's retransmission time-out (initial, least and most) to ms.
  static bool SetRetransmissionTimeout(Association& a, std::uint32_t ms) {
    sctp_rtoinfo rto{};
    rto.srto_initial = ms;
    rto.srto_min = ms;
    rto.srto_max = ms;
    return usrsctp_setsockopt(a.sock_.load(), IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto)) == 0;
  }
  static std::uint32_t RetransmissionTimeout(Association& a) {
    sctp_status status{};
    socklen_t len = sizeof(status);
    if (usrsctp_getsockopt(a.sock_.load(), IPPROTO_SCTP, SCTP_STATUS, &status, &len) < 0) return 0;
    return status.sstat_primary.spinfo_rto;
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
// The packet checksum is the CRC32c the stack itself would put in the header, by instruction and
// by table alike, whatever the checksum field held before, for every length around the word size
// and a full packet, at every alignment.
TEST(PacketChecksum, IsTheStacksOwnCrc32c) {
  std::mt19937 rng(36);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 12; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {64, 255, 1024, 1280, 65535});
  for (std::size_t n : lengths) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      Bytes storage(n + shift);
      for (auto& b : storage) b = static_cast<std::byte>(rng());
      ByteView packet(storage.data() + shift, n);
      Bytes zeroed(packet.begin(), packet.end());
      std::fill(zeroed.begin() + 8, zeroed.begin() + 12, std::byte{0});
      const std::uint32_t stack = usrsctp_crc32c(zeroed.data(), zeroed.size());
      std::byte want[4];
      std::memcpy(want, &stack, sizeof want);  // as the stack stores it in the header
      for (bool instruction : {true, false}) {
        const std::uint32_t got = PacketChecksumWith(packet, instruction);
        for (int i = 0; i < 4; ++i) {
          EXPECT_EQ(static_cast<std::byte>(got >> (8 * i)), want[i]) << "length " << n << " shift " << shift << " byte " << i
                                                                     << (instruction ? " by instruction" : " by table");
        }
      }
    }
  }
  EXPECT_EQ(PacketChecksum(Bytes(11)), 0u);
}

// A packet damaged on the way is dropped, not delivered: the message arrives only once SCTP sends
// it again undamaged, whole and once.
TEST(Association, DamagedPacketIsDroppedAndResent) {
  Joined j;
  ASSERT_TRUE(j.a.WaitEstablished());
  auto ch = j.a.assoc->CreateChannel("checked", true);
  ASSERT_TRUE(ch);
  auto peer = j.b.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  std::promise<void> opened;
  (*ch)->OnOpen([&] { opened.set_value(); });
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE((*ch)->Write(ToBytes("first")));
  EXPECT_EQ(ReadText(*peer), "first");

  j.a.corrupting = true;
  const std::uint64_t sent_before = j.a.packets.load();
  ASSERT_TRUE((*ch)->Write(ToBytes("second")));
  std::promise<std::string> got;
  std::future<std::string> arrival = got.get_future();
  std::thread reader([&] { got.set_value(ReadText(*peer)); });
  EXPECT_EQ(arrival.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_GT(j.a.packets.load(), sent_before);  // it was sent, damaged
  j.a.corrupting = false;
  const bool arrived = arrival.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!arrived) (void)peer->Close();  // wakes the reader
  reader.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrival.get(), "second");
  ASSERT_TRUE((*ch)->Write(ToBytes("third")));
  EXPECT_EQ(ReadText(*peer), "third");
}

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

// Every packet of a message many packets long, the handshake's and the acknowledgements' too,
// fits one DTLS record in a link datagram, and the data packets are filled up to that size.
TEST(Association, PacketsFitTheLinkDatagram) {
  Joined j;
  ASSERT_TRUE(j.a.WaitEstablished());
  auto ch = j.a.assoc->CreateChannel("big", true);
  ASSERT_TRUE(ch);
  auto peer = j.b.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  std::promise<void> open;
  (*ch)->OnOpen([&] { open.set_value(); });
  ASSERT_EQ(open.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::size_t size = 200000;
  Bytes message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::byte>(i * 7);
  ASSERT_TRUE((*ch)->Write(message));
  Bytes got(size + 1);
  auto n = peer->Read(got);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, size);
  got.resize(size);
  EXPECT_EQ(got, message);
  EXPECT_LE(j.a.largest.load(), kMaxPacketBytes);
  EXPECT_LE(j.b.largest.load(), kMaxPacketBytes);
  EXPECT_GT(j.a.largest.load(), kMaxPacketBytes - 32);
}

// Whether the packet carries the last DATA chunk of a message (its E bit).
bool EndsAMessage(ByteView p) {
  std::size_t at = 12;
  while (at + 4 <= p.size()) {
    const auto type = std::to_integer<int>(p[at]);
    const auto flags = std::to_integer<int>(p[at + 1]);
    if (type == 0 && (flags & 0x01) != 0) return true;
    const std::size_t length = (std::to_integer<std::size_t>(p[at + 2]) << 8) | std::to_integer<std::size_t>(p[at + 3]);
    if (length < 4) return false;
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}

// Every acknowledgement of a message's last packets is lost, and SCTP's own retransmission does
// not come (its time-out set beyond the test here, as when it expires with every chunk in flight
// too young to resend and arms no timer again): the peer has the whole message, the sender still
// holds it and nothing moves. The stall watch, after a round with no progress, sends the last
// packet of data again; the peer acknowledges the duplicate and the sender learns that all of it
// arrived. While nothing is outstanding the watch sends nothing.
TEST(Association, StallWatchResendsTheLastDataWhenAcknowledgementsStop) {
  Joined j;
  ASSERT_TRUE(j.a.WaitEstablished());
  auto ch = j.a.assoc->CreateChannel("watched", true);
  ASSERT_TRUE(ch);
  auto peer = j.b.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  std::promise<void> opened;
  (*ch)->OnOpen([&] { opened.set_value(); });
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  constexpr std::uint32_t kBeyondTheTest = 120'000;
  bool set = false;
  j.a.loop.Run([&] { set = AssociationTesting::SetRetransmissionTimeout(*j.a.assoc, kBeyondTheTest); });
  ASSERT_TRUE(set);
  // A message across and acknowledged: SCTP measures the round trip and takes the time-out anew.
  std::mutex m;
  std::condition_variable cv;
  bool low = false;
  (*ch)->SetBufferedAmountLowThreshold(0);
  (*ch)->OnBufferedAmountLow([&] {
    std::lock_guard lock(m);
    low = true;
    cv.notify_all();
  });
  auto await_low = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    const bool got = cv.wait_for(lock, limit, [&] { return low; });
    low = false;
    return got;
  };
  ASSERT_TRUE((*ch)->Write(ToBytes("measure")));
  EXPECT_EQ(ReadText(*peer), "measure");
  ASSERT_TRUE(await_low(std::chrono::seconds(10)));
  std::uint32_t rto = 0;
  j.a.loop.Run([&] { rto = AssociationTesting::RetransmissionTimeout(*j.a.assoc); });
  ASSERT_GE(rto, kBeyondTheTest);

  // Nothing outstanding: rounds of the watch send nothing.
  const std::uint64_t idle = j.a.packets.load();
  for (int round = 0; round < 3; ++round) j.a.loop.Run([&] { j.a.assoc->WatchProgress(); });
  EXPECT_EQ(j.a.packets.load(), idle);

  // From the packet that ends the message on, whatever the peer sends is lost.
  std::atomic<bool> losing{false};
  {
    std::lock_guard lock(j.a.filter_mu);
    j.a.lose = [&](ByteView p) {
      if (EndsAMessage(p)) losing = true;
      return false;
    };
  }
  {
    std::lock_guard lock(j.b.filter_mu);
    j.b.lose = [&](ByteView) { return losing.load(); };
  }
  const std::size_t size = 60000;
  Bytes message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::byte>(i * 13);
  ASSERT_TRUE((*ch)->Write(message));
  Bytes got(size + 1);
  auto n = peer->Read(got);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, size);
  got.resize(size);
  EXPECT_EQ(got, message);
  {
    std::lock_guard lock(j.b.filter_mu);
    j.b.lose = nullptr;
  }
  {
    std::lock_guard lock(j.a.filter_mu);
    j.a.lose = nullptr;
  }
  ASSERT_TRUE(losing.load());
  // The path works again, but the sender has not learnt that the message arrived.
  EXPECT_GT((*ch)->BufferedAmount(), 0u);

  // A round sees the state, the next one with no progress since acts.
  const std::uint64_t stalled = j.a.packets.load();
  for (int round = 0; round < 2; ++round) j.a.loop.Run([&] { j.a.assoc->WatchProgress(); });
  EXPECT_TRUE(await_low(std::chrono::seconds(10))) << "still buffered: " << (*ch)->BufferedAmount();
  EXPECT_EQ((*ch)->BufferedAmount(), 0u);
  EXPECT_GT(j.a.packets.load(), stalled);
  ASSERT_TRUE((*ch)->Write(ToBytes("after")));
  EXPECT_EQ(ReadText(*peer), "after");
}

// Closed from another thread while its loop is inside SCTP with the peer's stream (a packet's
// input, a receive, a flush): the socket is freed once, the reader wakes with the end, and the
// peer learns of it. Each round closes mid-stream at a different point.
TEST(Association, CloseDuringThePeersStreamFreesTheSocketOnce) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Joined j;
    ASSERT_TRUE(j.a.WaitEstablished());
    auto ch = j.a.assoc->CreateChannel("busy", true);
    ASSERT_TRUE(ch);
    auto peer = j.b.WaitIncoming();
    ASSERT_NE(peer, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> read{0};
    std::thread writer([&] {
      const Bytes message(16384, std::byte{7});
      while (!stop.load()) {
        if (peer->BufferedAmount() > (1u << 20)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (!peer->Write(message)) return;
      }
    });
    std::thread reader([&] {
      Bytes buf(kMaxMessageBytes);
      while (auto n = (*ch)->Read(buf)) read.fetch_add(*n);
    });
    const std::uint64_t until = 64 * 1024 + static_cast<std::uint64_t>(round) * 16384;
    for (int i = 0; i < 10'000 && read.load() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(read.load(), until);
    j.a.assoc->Close();
    reader.join();  // the close ends the read
    EXPECT_TRUE(j.b.WaitFailed()) << "the peer did not learn of the close";
    stop = true;
    writer.join();
  }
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

// A peer that opens channels of partial reliability (limited retransmissions or lifetime, ordered
// or not) has each refused alone: the stream is reset, what the peer sent on it is passed over,
// and the association carries the reliable channel the peer opens next.
TEST(Association, PartiallyReliableOpenIsRefusedAlone) {
  Joined j;
  ASSERT_TRUE(j.a.WaitEstablished());
  ASSERT_TRUE(j.b.WaitEstablished());
  // b is the DTLS server: its streams are odd. Each open has the label "partial"; stream 1 stays
  // free for b's own channel below.
  const std::uint8_t types[] = {0x01, 0x81, 0x02, 0x82};
  std::uint16_t sid = 3;
  for (std::uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    j.b.loop.Run([&] {
      AssociationTesting::SendRaw(*j.b.assoc, sid, 50,
                                  B({0x03, type, 0, 0, 0, 0, 0, 3, 0, 7, 0, 0, 'p', 'a', 'r', 't', 'i', 'a', 'l'}));
      AssociationTesting::SendRaw(*j.b.assoc, sid, 53, ToBytes("sent before the refusal"));
    });
    sid = static_cast<std::uint16_t>(sid + 2);
  }
  auto ch = j.b.assoc->CreateChannel("kiv", true);
  ASSERT_TRUE(ch);
  auto peer = j.a.WaitIncoming();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->label(), "kiv");
  ASSERT_TRUE(peer->Write(ToBytes("reliable")));
  EXPECT_EQ(ReadText(**ch), "reliable");
  ASSERT_TRUE((*ch)->Write(ToBytes("back")));
  EXPECT_EQ(ReadText(*peer), "back");
  EXPECT_FALSE(j.a.failed.has_value()) << j.a.failed->Text();
  EXPECT_FALSE(j.b.failed.has_value()) << j.b.failed->Text();
  std::lock_guard lock(j.a.mu);
  EXPECT_EQ(j.a.incoming.size(), 1u);
}

// A stream is the peer's again once both ends have reset it: a peer that takes the lowest free
// stream for its next channel reuses the stream of a channel this end refused (reset by this end,
// then by the peer) or of a reliable channel both ends closed, and a channel of partial
// reliability on such a stream is refused alone. An open on a stream whose channel is still
// open aborts.
TEST(Association, PeerReusesAStreamOnceBothEndsResetIt) {
  enum class First { kRefused, kClosed, kOpen };
  struct Case {
    const char* name;
    First first;
    bool second_partial;
    bool aborts;
  };
  const Case cases[] = {
      {"reliable open after a refused channel", First::kRefused, false, false},
      {"reliable open after a closed channel", First::kClosed, false, false},
      {"partial open after a closed channel", First::kClosed, true, false},
      {"reliable open on an open channel", First::kOpen, false, true},
  };
  const Bytes open_partial = B({0x03, 0x01, 0, 0, 0, 0, 0, 3, 0, 6, 0, 0, 's', 'e', 'c', 'o', 'n', 'd'});
  const Bytes open_reliable = B({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 's', 'e', 'c', 'o', 'n', 'd'});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joined j;
    ASSERT_TRUE(j.a.WaitEstablished());
    ASSERT_TRUE(j.b.WaitEstablished());
    const std::uint16_t sid = 1;  // b is the DTLS server: its first stream
    std::size_t before = 0;       // channels a has from b before the second open
    if (c.first == First::kRefused) {
      j.b.loop.Run([&] {
        AssociationTesting::SendRaw(*j.b.assoc, sid, 50, B({0x03, 0x01, 0, 0, 0, 0, 0, 3, 0, 5, 0, 0, 'f', 'i', 'r', 's', 't'}));
        AssociationTesting::SendRaw(*j.b.assoc, sid, 53, ToBytes("passed over"));
        AssociationTesting::ResetStream(*j.b.assoc, sid);  // b's side of the refused channel
      });
    } else {
      auto mine = j.b.assoc->CreateChannel("first", true);
      ASSERT_TRUE(mine);
      ASSERT_EQ((*mine)->id(), sid);
      auto first = j.a.WaitIncoming();
      ASSERT_NE(first, nullptr);
      before = 1;
      ASSERT_TRUE(first->Write(ToBytes("on the first channel")));
      EXPECT_EQ(ReadText(**mine), "on the first channel");
      if (c.first == First::kClosed) {
        ASSERT_TRUE((*mine)->Close());
        EXPECT_EQ(ReadText(*first), "error: EOF");
      }
    }
    // Both resets are done within a round trip or two of the joined loops; a peer waits for the
    // reset of its incoming side, which the test cannot see, before it takes the stream again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::shared_ptr<Channel> mine;  // b's end of the second channel, when b has one
    if (c.first == First::kRefused) {
      // b's own next channel takes the stream (b has no channel yet): a's acknowledgement finds it.
      auto ch = j.b.assoc->CreateChannel("second", true);
      ASSERT_TRUE(ch);
      mine = *ch;
      ASSERT_EQ(mine->id(), sid);
    } else {
      // b's own channels never take a stream again: the open is b's by hand, and a's
      // acknowledgement meets b's closed first channel.
      j.b.loop.Run([&] {
        AssociationTesting::SendRaw(*j.b.assoc, sid, 50, c.second_partial ? open_partial : open_reliable);
        AssociationTesting::SendRaw(*j.b.assoc, sid, 53, ToBytes("on the second channel"));
      });
    }
    if (c.aborts) {
      ASSERT_TRUE(j.a.WaitFailed());
      EXPECT_TRUE(Is(*j.a.failed, ErrProtocol())) << j.a.failed->Text();
      continue;
    }
    if (c.second_partial) {
      // The refusal shows as a's reset of the stream; a reliable channel after it still comes.
      auto next = j.b.assoc->CreateChannel("third", true);
      ASSERT_TRUE(next);
      ASSERT_TRUE(j.a.Wait([&] { return j.a.incoming.size() == before + 1 || j.a.failed.has_value(); }));
      ASSERT_FALSE(j.a.failed.has_value()) << j.a.failed->Text();
      std::lock_guard lock(j.a.mu);
      EXPECT_EQ(j.a.incoming.back()->label(), "third");
      continue;
    }
    ASSERT_TRUE(j.a.Wait([&] { return j.a.incoming.size() == before + 1 || j.a.failed.has_value(); }));
    ASSERT_FALSE(j.a.failed.has_value()) << j.a.failed->Text();
    std::shared_ptr<Channel> second;
    {
      std::lock_guard lock(j.a.mu);
      second = j.a.incoming.back();
    }
    EXPECT_EQ(second->label(), "second");
    EXPECT_EQ(second->id(), sid);
    if (mine) {
      ASSERT_TRUE(second->Write(ToBytes("to b")));
      EXPECT_EQ(ReadText(*mine), "to b");
      ASSERT_TRUE(mine->Write(ToBytes("on the second channel")));
    }
    EXPECT_EQ(ReadText(*second), "on the second channel");
    EXPECT_FALSE(j.a.failed.has_value()) << j.a.failed->Text();
    EXPECT_FALSE(j.b.failed.has_value()) << j.b.failed->Text();
  }
}

// A seeded run of a peer's channel life cycles: reliable channels opened, used and closed by
// either end, with channels of partial reliability opened (and some written on, some closed by
// the peer) in between on streams of their own. The association never fails, every reliable
// channel arrives under its label and carries messages both ways, and none of the refused ones
// ever shows up.
TEST(Association, SeededChannelLifeCyclesWithRefusalsKeepTheAssociation) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Joined j;
    ASSERT_TRUE(j.a.WaitEstablished());
    ASSERT_TRUE(j.b.WaitEstablished());
    struct Open {
      std::shared_ptr<Channel> mine, theirs;  // b's and a's ends
    };
    std::vector<Open> open;
    std::size_t created = 0;
    std::uint16_t next_partial = 301;  // b's streams of partial channels, never its own channels'
    for (int step = 0; step < 40; ++step) {
      const int op = static_cast<int>(rng() % 4);
      if (op == 0 || open.empty()) {
        const std::string label = "r" + std::to_string(created);
        auto ch = j.b.assoc->CreateChannel(label, rng() % 2 == 0);
        ASSERT_TRUE(ch);
        ++created;
        ASSERT_TRUE(j.a.Wait([&] { return j.a.incoming.size() == created || j.a.failed.has_value(); }));
        ASSERT_FALSE(j.a.failed.has_value()) << j.a.failed->Text();
        std::shared_ptr<Channel> theirs;
        {
          std::lock_guard lock(j.a.mu);
          theirs = j.a.incoming.back();
        }
        EXPECT_EQ(theirs->label(), label);
        EXPECT_EQ(theirs->id(), (*ch)->id());
        open.push_back(Open{*ch, theirs});
      } else if (op == 1) {
        const std::uint16_t sid = next_partial;
        next_partial = static_cast<std::uint16_t>(next_partial + 2);
        const auto type = static_cast<int>(std::array<int, 4>{0x01, 0x81, 0x02, 0x82}[rng() % 4]);
        const bool write = rng() % 2 == 0, reset = rng() % 2 == 0;
        j.b.loop.Run([&] {
          AssociationTesting::SendRaw(*j.b.assoc, sid, 50, B({0x03, type, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 'p'}));
          if (write) AssociationTesting::SendRaw(*j.b.assoc, sid, 53, ToBytes("passed over"));
          if (reset) AssociationTesting::ResetStream(*j.b.assoc, sid);
        });
      } else if (op == 2) {
        Open& o = open[rng() % open.size()];
        const std::string there = "to a " + std::to_string(step), back = "to b " + std::to_string(step);
        // a first: b's end is open once a's acknowledgement, which comes first, has arrived.
        ASSERT_TRUE(o.theirs->Write(ToBytes(back)));
        EXPECT_EQ(ReadText(*o.mine), back);
        ASSERT_TRUE(o.mine->Write(ToBytes(there)));
        EXPECT_EQ(ReadText(*o.theirs), there);
      } else {
        const std::size_t i = rng() % open.size();
        Open o = open[i];
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        const bool by_b = rng() % 2 == 0;
        ASSERT_TRUE((by_b ? o.mine : o.theirs)->Close());
        EXPECT_EQ(ReadText(by_b ? *o.theirs : *o.mine), "error: EOF");
      }
      ASSERT_FALSE(j.a.failed.has_value()) << "step " << step << ": " << j.a.failed->Text();
      ASSERT_FALSE(j.b.failed.has_value()) << "step " << step << ": " << j.b.failed->Text();
    }
    std::lock_guard lock(j.a.mu);
    EXPECT_EQ(j.a.incoming.size(), created);
  }
}

}  // namespace
}  // namespace kiv::p2p::transport::sctp
