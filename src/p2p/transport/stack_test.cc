#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "p2p/transport/stack.h"

namespace kiv::p2p::transport::stack {
namespace {

using S = PeerState;

// The numbers the agent's owner is told are the standard's.
TEST(PeerStateTest, StatesKeepTheStandardNumbers) {
  EXPECT_EQ(static_cast<int>(S::kNew), 1);
  EXPECT_EQ(static_cast<int>(S::kConnecting), 2);
  EXPECT_EQ(static_cast<int>(S::kConnected), 3);
  EXPECT_EQ(static_cast<int>(S::kDisconnected), 4);
  EXPECT_EQ(static_cast<int>(S::kFailed), 5);
  EXPECT_EQ(static_cast<int>(S::kClosed), 6);
}

// Every pair of states: closed is final, failed gives way only to closed, a change to the state
// the connection is in is not taken (so it is not reported twice), and any other change is.
TEST(PeerStateTest, TransitionTable) {
  const S all[] = {S::kNew, S::kConnecting, S::kConnected, S::kDisconnected, S::kFailed, S::kClosed};
  for (S from : all) {
    for (S to : all) {
      bool taken = from != to && from != S::kClosed && (from != S::kFailed || to == S::kClosed);
      std::optional<S> next = PeerTransition(from, to);
      SCOPED_TRACE(::testing::Message() << static_cast<int>(from) << " -> " << static_cast<int>(to));
      EXPECT_EQ(next.has_value(), taken);
      if (next) {
        EXPECT_EQ(*next, to);
      }
    }
  }
}

// Datagrams sent together arrive as they were sent, each whole and in order, whether the kernel
// segments the runs of one size or refuses to (a socket without UDP checksums cannot segment):
// then the sender stops trying and every datagram still goes out.
TEST(SendUDP, DatagramsArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    bool checksums;
    bool still_segmenting;
  };
  const Case cases[] = {{"segmenting", true, true}, {"refused", false, false}};
  // Runs of one size with a shorter last one, a lone size between, and a run past the kernel's
  // segment limit.
  std::vector<std::size_t> sizes = {1200, 1200, 1200, 700, 1200, 300, 1300, 1300, 90};
  for (int i = 0; i < 70; ++i) sizes.push_back(800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int big = 4 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Loopback delivers within the send, or soon after on a loaded machine: a wide bound.
    timeval wait{10, 0};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int no_check = c.checksums ? 0 : 1;
    ASSERT_EQ(::setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
    sockaddr_storage to{};
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(in), sizeof *in), 0);
    socklen_t len = sizeof *in;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(in), &len), 0);
    std::vector<Bytes> out;
    std::size_t total = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      out.emplace_back(sizes[k], static_cast<std::byte>(k));
      total += sizes[k];
    }
    bool segmenting = true;
    std::atomic<std::uint64_t> sent{0};
    EXPECT_EQ(SendUDP(tx, to, sizeof(sockaddr_in), out, 0, out.size(), segmenting, sent), out.size());
    EXPECT_EQ(segmenting, c.still_segmenting);
    EXPECT_EQ(sent.load(), total);
    Bytes buf(2000);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(sizes[k])) << "datagram " << k;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), out[k]) << "datagram " << k;
    }
    EXPECT_LT(::recv(rx, buf.data(), buf.size(), MSG_DONTWAIT), 0);
    ::close(rx);
    ::close(tx);
  }
}

}  // namespace
}  // namespace kiv::p2p::transport::stack
