// The TURN-over-TLS shim's one place is the link's own: another local process that connects first
// (of another account, of the link's own, or one that closes at once) is closed without a relay
// dialled for it, and the link's own connection that comes after it is still joined to the relay.
#include "p2p/transport/turns_shim.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "p2p/outbound/conn.h"

namespace kiv::p2p::transport::stack {
namespace {

constexpr uid_t kOtherUid = 54331;

int Listener(std::uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return s;
}

int ConnectTo(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return s;
}

// Reads until `want` bytes came, the peer ended, or 10 s passed without a byte.
std::string ReadUpTo(int fd, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

struct Intruder {
  const char* name;
  uid_t uid;           // taken on (with no groups) before connecting; 0 stays root
  bool close_at_once;  // sends its bytes and closes without waiting
};

// Another process connects to the port as the intruder says, sends a few bytes and reports on
// `report` whether the shim ended its connection ('c') or left it open for 5 s ('o'), 's' once
// it closed by itself, 'f' when it could not connect. It makes only system calls, so it may be
// forked beside the shim's thread.
pid_t OtherProcessConnects(const Intruder& who, std::uint16_t port, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  char verdict = 'f';
  if (who.uid == 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(who.uid, who.uid, who.uid) == 0 &&
                       ::setresuid(who.uid, who.uid, who.uid) == 0)) {
    const int s = ConnectTo(port);
    if (s >= 0) {
      (void)!::send(s, "intruder", 8, MSG_NOSIGNAL);
      pollfd p{s, POLLIN, 0};
      char byte;
      verdict = who.close_at_once                                      ? 's'
                : ::poll(&p, 1, 5'000) > 0 && ::recv(s, &byte, 1, 0) <= 0 ? 'c'
                                                                        : 'o';
    }
  }
  (void)!::write(report, &verdict, 1);
  ::_exit(0);
}

TEST(TurnsShimTest, AnotherProcessConnectingFirstIsRefusedAndTheLinksOwnIsStillServed) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
  std::uint16_t relay_port = 0;
  const int relay = Listener(&relay_port);
  ASSERT_GE(relay, 0);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto shim = TurnsShim::Start(
      [dials](std::string_view, std::string_view address) -> Result<std::unique_ptr<outbound::Conn>> {
        dials->fetch_add(1);
        return outbound::DialTCP(Context::Background(), address);
      },
      "127.0.0.1:" + std::to_string(relay_port), nullptr);
  ASSERT_TRUE(shim) << shim.error().Text();

  const Intruder intruders[] = {
      {"another account", kOtherUid, false},
      {"another process of the link's own account", 0, false},
      {"another process that closes at once", 0, true},
  };
  for (const Intruder& who : intruders) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t other = OtherProcessConnects(who, (*shim)->port(), report[1]);
    ASSERT_GT(other, 0);
    ::close(report[1]);
    char verdict = 0;
    EXPECT_EQ(::read(report[0], &verdict, 1), 1) << who.name;
    ::close(report[0]);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(verdict, who.close_at_once ? 's' : 'c')
        << who.name << ": its connection was not ended at once ('o': left open, 'f': it could not connect)";
  }
  EXPECT_EQ(dials->load(), 0) << "a relay was dialled for another process's connection";

  // The link's own connection, after it, is joined to the relay both ways.
  const int own = ConnectTo((*shim)->port());
  ASSERT_GE(own, 0);
  ASSERT_EQ(::send(own, "allocate", 8, MSG_NOSIGNAL), 8);
  pollfd p{relay, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 10'000), 0) << "the shim dialled no relay for the link's own connection";
  const int relayed = ::accept4(relay, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(relayed, 0);
  EXPECT_EQ(ReadUpTo(relayed, 8), "allocate");
  ASSERT_EQ(::send(relayed, "answered", 8, MSG_NOSIGNAL), 8);
  EXPECT_EQ(ReadUpTo(own, 8), "answered");
  EXPECT_EQ(dials->load(), 1);

  ::close(relayed);
  ::close(own);
  (*shim)->Stop();
  ::close(relay);
}

}  // namespace
}  // namespace kiv::p2p::transport::stack
