#include "platform/tcptable/tcptable.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tcptable/held_listener_testing.h"
#include "platform/tcptable/no_socket_diag_testing.h"

namespace kiv::platform {
namespace {

// A TCP socket listening on a port of 127.0.0.1 the system picks: `s`, bound to `a`.
void ListenOnLoopback(int& s, sockaddr_in& a) {
  s = ::socket(AF_INET, SOCK_STREAM, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
}

uint64_t InodeOf(int s) {
  struct stat st {};
  return ::fstat(s, &st) == 0 ? st.st_ino : 0;
}

TEST(TcpTableTest, ParsesBothFamilies) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0D3D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4711 1 0 100 0 0 10 0\n"
      "   1: 00000000:170C 00000000:0000 01 00000000:00000000 00:00000000 00000000     0        0 4712 1 0 100 0 0 10 0\n";
  auto rows = ParseTcpTable(v4, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].port, 3389);
  EXPECT_EQ((*rows)[0].state, kTcpListen);
  EXPECT_EQ((*rows)[0].inode, 4711u);
  EXPECT_TRUE((TcpListener{(*rows)[0], {}}.Loopback4()));
  EXPECT_FALSE((TcpListener{(*rows)[1], {}}.Loopback4()));
  EXPECT_EQ((*rows)[1].port, 5900);

  const char* v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:170C 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n";
  auto rows6 = ParseTcpTable(v6, true);
  ASSERT_TRUE(rows6);
  ASSERT_EQ(rows6->size(), 1u);
  in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  EXPECT_EQ(std::memcmp((*rows6)[0].address.data(), &loop, 16), 0);
  EXPECT_FALSE((TcpListener{(*rows6)[0], {}}.Loopback4()));

  for (const char* bad : {"h\n 0: 0100007F:0D3D 00000000:0000 0A 0 0 0 0 0\n",
                          "h\n 0: 0100007:0D3D 00000000:0000 0A 0 0 0 0 0 1\n",
                          "h\n 0: 0100007F:10000 00000000:0000 0A 0 0 0 0 0 1\n",
                          "h\n 0: 0100007F:0D3D 00000000:0000 0A 0 0 0 0 0 x1\n"}) {
    EXPECT_FALSE(ParseTcpTable(bad, false)) << bad;
  }
}

TEST(TcpTableTest, ConnectedRowsCarryPeerAndOwner) {
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:D431 0200007F:0D3D 01 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n";
  auto rows = ParseTcpTable(v4, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const TcpRow& r = (*rows)[0];
  EXPECT_EQ(r.port, 0xD431);
  EXPECT_EQ(r.remote_port, 3389);
  EXPECT_EQ(r.remote_address[0], 127);
  EXPECT_EQ(r.remote_address[3], 2);
  EXPECT_EQ(r.uid, 1000u);
  for (const char* bad : {"h\n 0: 0100007F:0D3D 0000000:0000 01 0 0 0 0 0 1\n",
                          "h\n 0: 0100007F:0D3D 00000000:10000 01 0 0 0 0 0 1\n",
                          "h\n 0: 0100007F:0D3D 00000000:0000 01 0 0 0 -1 0 1\n"}) {
    EXPECT_FALSE(ParseTcpTable(bad, false)) << bad;
  }
}

TEST(TcpTableTest, ConnectedRowUidFindsThisProcessesSocket) {
  int s = -1;
  sockaddr_in a{};
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(s, a));
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len);
  std::array<uint8_t, 16> la{}, ra{};
  std::memcpy(la.data(), &mine.sin_addr, 4);
  std::memcpy(ra.data(), &a.sin_addr, 4);
  auto uid = ConnectedRowUid(false, la, ntohs(mine.sin_port), ra, ntohs(a.sin_port));
  ASSERT_TRUE(uid);
  ASSERT_TRUE(uid->has_value());
  EXPECT_EQ(**uid, ::geteuid());
  // A port pair nobody holds has no row.
  auto none = ConnectedRowUid(false, la, ntohs(mine.sin_port), ra, static_cast<uint16_t>(ntohs(a.sin_port) ^ 1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ::close(c);
  ::close(s);
}

// A child switched to "nobody" that connects to `a` and holds the connection until its peer
// ends it; `inode` is its socket's. -1 when it could not be made or could not connect (the child
// is then reaped).
pid_t ConnectAsNobody(const sockaddr_in& a, uint64_t& inode) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    struct stat st {};
    if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::fstat(c, &st) != 0) ::_exit(4);
    const uint64_t mine = st.st_ino;
    if (::write(ready[1], &mine, sizeof mine) != static_cast<ssize_t>(sizeof mine)) ::_exit(5);
    char b;
    (void)::read(c, &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  const bool told = child > 0 && ::read(ready[0], &inode, sizeof inode) == static_cast<ssize_t>(sizeof inode);
  ::close(ready[0]);
  if (child > 0 && !told) ::waitpid(child, nullptr, 0);
  return told ? child : -1;
}

// The kernel's answer for one socket agrees with its row in the table, for this process's socket
// and for a socket of another uid (a child switched to "nobody"); a pair nobody holds has none.
TEST(TcpTableTest, ConnectedSocketUidAgreesWithTheTable) {
  ASSERT_EQ(::geteuid(), 0u) << "the test switches a child to another uid";
  int s = -1;
  sockaddr_in a{};
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(s, a));
  uint64_t their_inode = 0;
  const pid_t child = ConnectAsNobody(a, their_inode);
  ASSERT_GT(child, 0) << "the child could not connect as nobody";
  const int theirs = ::accept(s, nullptr, nullptr);
  ASSERT_GE(theirs, 0);
  const int mine = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted_mine = ::accept(s, nullptr, nullptr);
  ASSERT_GE(accepted_mine, 0);
  // Each accepted socket's peer, looked up as the connecting end's own socket.
  struct Case {
    int accepted;
    uint32_t want;
  };
  for (const Case& tc : {Case{theirs, 65534u}, Case{accepted_mine, static_cast<uint32_t>(::geteuid())}}) {
    sockaddr_in here{}, peer{};
    socklen_t hl = sizeof here, pl = sizeof peer;
    ASSERT_EQ(::getsockname(tc.accepted, reinterpret_cast<sockaddr*>(&here), &hl), 0);
    ASSERT_EQ(::getpeername(tc.accepted, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
    std::array<uint8_t, 16> ha{}, pa{};
    std::memcpy(ha.data(), &here.sin_addr, 4);
    std::memcpy(pa.data(), &peer.sin_addr, 4);
    auto asked = ConnectedSocketUid(false, pa, ntohs(peer.sin_port), ha, ntohs(here.sin_port));
    auto row = ConnectedRowUid(false, pa, ntohs(peer.sin_port), ha, ntohs(here.sin_port));
    ASSERT_TRUE(asked) << asked.error().Text();
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(*asked, std::optional<uint32_t>(tc.want));
    EXPECT_EQ(*row, std::optional<uint32_t>(tc.want));
    auto none = ConnectedSocketUid(false, pa, static_cast<uint16_t>(ntohs(peer.sin_port) ^ 1), ha, ntohs(here.sin_port));
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value());
  }
  ::close(theirs);
  ::close(accepted_mine);
  ::close(mine);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(s);
}

// The row the kernel gives for one connecting socket is the one the text table holds (state,
// socket, account), for a socket of this process, one of another account (a child switched to
// "nobody", which reports its socket) and one whose peer has ended; this process is found to hold
// its own sockets and not the child's.
TEST(TcpTableTest, ConnectedSocketGivesTheTablesRowAndThisProcessKnowsItsOwn) {
  ASSERT_EQ(::geteuid(), 0u) << "the test switches a child to another uid";
  int s = -1;
  sockaddr_in a{};
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(s, a));
  uint64_t their_inode = 0;
  const pid_t child = ConnectAsNobody(a, their_inode);
  ASSERT_GT(child, 0) << "the child could not connect as nobody";
  const int theirs = ::accept(s, nullptr, nullptr);
  ASSERT_GE(theirs, 0);
  const int mine = ::socket(AF_INET, SOCK_STREAM, 0), ended = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted_mine = ::accept(s, nullptr, nullptr);
  ASSERT_EQ(::connect(ended, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted_ended = ::accept(s, nullptr, nullptr);
  ASSERT_GE(accepted_mine, 0);
  ASSERT_GE(accepted_ended, 0);
  ::close(accepted_ended);
  pollfd p{ended, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the peer's end never came";  // it is now waiting to close

  constexpr uint32_t kEstablished = 0x01, kCloseWait = 0x08;
  struct Case {
    const char* name;
    int accepted;  // the listener's end (-1: it was closed; the connecting end is `connecting`)
    int connecting;
    uint64_t inode;
    uint32_t uid, state;
    bool held_here;
  };
  const Case cases[] = {
      {"this process's", accepted_mine, mine, InodeOf(mine), ::geteuid(), kEstablished, true},
      {"another account's", theirs, -1, their_inode, 65534, kEstablished, false},
      {"one whose peer ended", -1, ended, InodeOf(ended), ::geteuid(), kCloseWait, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The connecting end: its own address, and its peer's (the listener's).
    sockaddr_in own{};
    socklen_t ol = sizeof own;
    if (tc.accepted >= 0) {
      ASSERT_EQ(::getpeername(tc.accepted, reinterpret_cast<sockaddr*>(&own), &ol), 0);
    } else {
      ASSERT_EQ(::getsockname(tc.connecting, reinterpret_cast<sockaddr*>(&own), &ol), 0);
    }
    const sockaddr_in& peer = a;
    std::array<uint8_t, 16> oa{}, pa{};
    std::memcpy(oa.data(), &own.sin_addr, 4);
    std::memcpy(pa.data(), &peer.sin_addr, 4);
    auto asked = ConnectedSocket(false, oa, ntohs(own.sin_port), pa, ntohs(peer.sin_port));
    auto row = ConnectedRow(false, oa, ntohs(own.sin_port), pa, ntohs(peer.sin_port));
    ASSERT_TRUE(asked) << asked.error().Text();
    ASSERT_TRUE(row) << row.error().Text();
    ASSERT_TRUE(asked->has_value());
    ASSERT_TRUE(row->has_value());
    for (const TcpRow& r : {**asked, **row}) {
      EXPECT_EQ(r.inode, tc.inode);
      EXPECT_EQ(r.uid, tc.uid);
      EXPECT_EQ(r.state, tc.state);
      EXPECT_EQ(r.address, oa);
      EXPECT_EQ(r.port, ntohs(own.sin_port));
      EXPECT_EQ(r.remote_address, pa);
      EXPECT_EQ(r.remote_port, ntohs(peer.sin_port));
    }
    auto held = ThisProcessHoldsSocket(tc.inode);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(*held, tc.held_here);
  }
  // A pair no socket has is none, as is the listener's own end asked as a connection.
  std::array<uint8_t, 16> lo{};
  std::memcpy(lo.data(), &a.sin_addr, 4);
  for (uint16_t remote_port : {uint16_t{1}, uint16_t{0}}) {
    auto none = ConnectedSocket(false, lo, ntohs(a.sin_port), std::array<uint8_t, 16>{}, remote_port);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value()) << remote_port;
  }
  auto held = ThisProcessHoldsSocket(0);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);

  for (int fd : {theirs, mine, accepted_mine, ended}) ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(s);
}

TEST(TcpTableTest, FindsRealListenersAndEveryHolder) {
  int s = -1;
  sockaddr_in a{};
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(s, a));
  const uint16_t port = ntohs(a.sin_port);
  // Another test may listen on the same port number at another loopback address (127.77.x.y):
  // only the listeners this test's processes hold are judged.
  pid_t child = -1;
  auto ours = [&](std::vector<TcpListener> all) {
    std::erase_if(all, [&](const TcpListener& t) {
      return std::none_of(t.owners.begin(), t.owners.end(), [&](pid_t p) { return p == ::getpid() || p == child; });
    });
    return all;
  };

  auto l = ListenersOnPort(port, false);
  ASSERT_TRUE(l);
  *l = ours(*l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_TRUE((*l)[0].Loopback4());
  EXPECT_EQ((*l)[0].owners, std::vector<pid_t>{::getpid()});
  auto none6 = ListenersOnPort(port, true);
  ASSERT_TRUE(none6);
  EXPECT_TRUE(none6->empty());

  child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  l = ListenersOnPort(port, false);
  ASSERT_TRUE(l);
  *l = ours(*l);
  ASSERT_EQ(l->size(), 1u);
  std::vector<pid_t> owners = (*l)[0].owners;
  std::sort(owners.begin(), owners.end());
  std::vector<pid_t> want = {::getpid(), child};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(owners, want);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(s);
  l = ListenersOnPort(port, false);
  ASSERT_TRUE(l);
  EXPECT_TRUE(ours(*l).empty());
}

// The right to inspect another process, for the checks below: on (as held), held but off, or
// not held at all; the answer is this thread's effective set after the change.
enum class Right { kOn, kOff, kNone };
bool SetInspectRight(Right r, bool& effective_after) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  const uint32_t bit = 1u << CAP_SYS_PTRACE;
  if (r != Right::kOn) d[0].effective &= ~bit;
  if (r == Right::kNone) d[0].permitted &= ~bit;
  if (::syscall(SYS_capset, &h, d) != 0) return false;
  effective_after = (d[0].effective & bit) != 0;
  return true;
}

bool InspectRightOn() {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  return ::syscall(SYS_capget, &h, d) == 0 && (d[0].effective & (1u << CAP_SYS_PTRACE)) != 0;
}

// A listener held only by a process of another account (one with more capabilities than a
// reader without the right to inspect it). A reader that holds the right, on or off, finds that
// process as the owner, the right off again after; one without it finds the listener with its
// owner unknown: no pid at all, never its own or a default.
TEST(TcpTableTest, AnotherAccountsListenerIsAttributedOnlyWithTheRightToInspectIt) {
  ASSERT_EQ(::geteuid(), 0u) << "the test holds a listener as another account";
  int s = -1;
  sockaddr_in a{};
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(s, a));
  const uint16_t port = ntohs(a.sin_port);
  struct stat st {};
  ASSERT_EQ(::fstat(s, &st), 0);
  const uint64_t inode = st.st_ino;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    constexpr uid_t kOther = 4242;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(s);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the holder could not change its account";
  ::close(ready[0]);

  const struct {
    Right right;
    bool attributed;
  } cases[] = {{Right::kOn, true}, {Right::kOff, true}, {Right::kNone, false}};
  for (const auto& tc : cases) {
    // Each reader in a process of its own: a right given up cannot be taken back.
    const pid_t reader = ::fork();
    if (reader == 0) {
      bool on = false;
      if (!SetInspectRight(tc.right, on)) ::_exit(10);
      auto l = ListenersOnPort(port, false);
      if (!l) ::_exit(11);
      int found = 0;
      for (const TcpListener& t : *l) {
        if (t.row.inode != inode) continue;
        ++found;
        const std::vector<pid_t> want = tc.attributed ? std::vector<pid_t>{holder} : std::vector<pid_t>{};
        if (t.owners != want) ::_exit(12);
      }
      if (found != 1) ::_exit(13);
      if (InspectRightOn() != on) ::_exit(14);  // the right as it was before the read
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status)) << static_cast<int>(tc.right);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "right " << static_cast<int>(tc.right)
                                      << " (10 setup, 11 read, 12 owners, 13 row, 14 right left on)";
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A listening socket of this process on one address of port (0: one the system picks), shared
// with this process's other shared listeners of the port when `shared`; -1 when it cannot be made.
int ListenOn(const char* address, uint16_t port, bool shared = false) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (shared) ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a4->sin_addr);
    len = sizeof *a4;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

uint16_t PortOf(int s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Listeners of one port on 127.0.0.1, 0.0.0.0 and :: are each found once, in their own family,
// with their address, account, socket and holder; a listener on another port is in neither list.
TEST(TcpTableTest, ListenersOnEachAddressOfThePortAreEachFoundOnce) {
  const int loopback = ListenOn("127.0.0.1", 0, true);
  ASSERT_GE(loopback, 0);
  const uint16_t port = PortOf(loopback);
  const int any4 = ListenOn("0.0.0.0", port, true), any6 = ListenOn("::", port, true);
  ASSERT_GE(any4, 0);
  ASSERT_GE(any6, 0) << "no IPv6 listener on port " << port;
  const int elsewhere = ListenOn("127.0.0.1", 0);
  ASSERT_GE(elsewhere, 0);
  std::array<uint8_t, 16> lo{}, zero{};
  lo[0] = 127;
  lo[3] = 1;
  const struct {
    int s;
    bool ipv6;
    std::array<uint8_t, 16> address;
    bool loopback;
  } cases[] = {{loopback, false, lo, true}, {any4, false, zero, false}, {any6, true, zero, false}};
  auto v4 = ListenersOnPort(port, false), v6 = ListenersOnPort(port, true);
  ASSERT_TRUE(v4) << v4.error().Text();
  ASSERT_TRUE(v6) << v6.error().Text();
  for (const auto& tc : cases) {
    const uint64_t inode = InodeOf(tc.s);
    SCOPED_TRACE("socket " + std::to_string(inode) + (tc.ipv6 ? " (IPv6)" : " (IPv4)"));
    const auto& own = tc.ipv6 ? *v6 : *v4;
    const auto& other = tc.ipv6 ? *v4 : *v6;
    const auto found = std::count_if(own.begin(), own.end(), [&](const TcpListener& l) { return l.row.inode == inode; });
    ASSERT_EQ(found, 1);
    const TcpListener& l = *std::find_if(own.begin(), own.end(), [&](const TcpListener& t) { return t.row.inode == inode; });
    EXPECT_EQ(l.row.ipv6, tc.ipv6);
    EXPECT_EQ(l.row.address, tc.address);
    EXPECT_EQ(l.row.port, port);
    EXPECT_EQ(l.row.state, kTcpListen);
    EXPECT_EQ(l.row.uid, ::geteuid());
    EXPECT_EQ(l.Loopback4(), tc.loopback);
    EXPECT_EQ(l.owners, std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(std::none_of(other.begin(), other.end(), [&](const TcpListener& t) { return t.row.inode == inode; }));
  }
  for (const auto* list : {&*v4, &*v6}) {
    for (const TcpListener& l : *list) {
      EXPECT_EQ(l.row.port, port);
      EXPECT_NE(l.row.inode, InodeOf(elsewhere));
    }
  }
  for (int s : {loopback, any4, any6, elsewhere}) ::close(s);
}

// A listener of another account is listed with that account and its holder (this reader may
// inspect it), not this process's.
TEST(TcpTableTest, AnotherAccountsListenerCarriesItsAccountAndHolder) {
  ASSERT_EQ(::geteuid(), 0u) << "the test holds a listener as another account";
  const testing::HeldListener held = testing::HoldListenerAs(4242);
  ASSERT_GT(held.pid, 0);
  ASSERT_NE(held.port, 0) << "the holder could not listen";
  auto l = ListenersOnPort(held.port, false);
  ::kill(held.pid, SIGKILL);
  ::waitpid(held.pid, nullptr, 0);
  ASSERT_TRUE(l) << l.error().Text();
  const auto it = std::find_if(l->begin(), l->end(), [&](const TcpListener& t) { return t.row.inode == held.inode; });
  ASSERT_NE(it, l->end());
  EXPECT_EQ(it->row.uid, 4242u);
  EXPECT_TRUE(it->Loopback4());
  EXPECT_EQ(it->owners, std::vector<pid_t>{held.pid});
}

// How many of inodes the text table /proc/net/tcp lists as listening on port, each counted
// once a row (the way this table's listeners were once read); `read` false when it could not be.
size_t TextTableRowsFor(const std::set<uint64_t>& inodes, uint16_t port, bool& read) {
  auto rows = ReadTcpTable(false);
  read = rows.has_value();
  if (!rows) return 0;
  return static_cast<size_t>(std::count_if(rows->begin(), rows->end(), [&](const TcpRow& r) {
    return r.state == kTcpListen && r.port == port && inodes.count(r.inode) != 0;
  }));
}

// A port shared by many listeners of this process (`stay`, open throughout) while other threads
// open and close listeners on the same port and thousands of loopback connections elsewhere:
// every read of the port's listeners finds each of those that stay exactly once. (The text
// table, read in pieces while its rows move, does not always: how often it misses is printed
// beside.)
TEST(TcpTableTest, EveryReadFindsEachListenerWhileSocketsComeAndGo) {
  const int target = ListenOn("127.0.0.1", 0);
  ASSERT_GE(target, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOf(target));
  for (const size_t stay : {size_t{1}, size_t{150}}) {
    SCOPED_TRACE(std::to_string(stay) + " listeners stay");
    std::vector<int> stayed = {ListenOn("127.0.0.1", 0, true)};
    ASSERT_GE(stayed[0], 0);
    const uint16_t port = PortOf(stayed[0]);
    while (stayed.size() < stay) {
      stayed.push_back(ListenOn("127.0.0.1", port, true));
      ASSERT_GE(stayed.back(), 0);
    }
    std::set<uint64_t> inodes;
    for (int s : stayed) inodes.insert(InodeOf(s));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> connections{0}, listeners{0};
    std::vector<std::thread> churn;
    churn.emplace_back([&] {  // the accepting side, closing each connection at once
      pollfd p{target, POLLIN, 0};
      while (!stop.load()) {
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
    for (int t = 0; t < 3; ++t) {
      churn.emplace_back([&] {
        const linger reset{1, 0};  // closed with a reset: no lingering state, the ports reused
        while (!stop.load()) {
          const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          // A full backlog drops the handshake and a blocking connect would retry it for minutes,
          // past the end of the run: each attempt gives up after 200 ms.
          const timeval bound{0, 200'000};
          ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          if (::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) connections.fetch_add(1);
          ::close(c);
        }
      });
    }
    churn.emplace_back([&] {  // listeners coming and going on the same port
      while (!stop.load()) {
        const int s = ListenOn("127.0.0.1", port, true);
        if (s >= 0) listeners.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::close(s);
      }
    });
    size_t reads = 0, wrong = 0, text_reads = 0, text_wrong = 0;
    std::string first_wrong;
    const auto start = std::chrono::steady_clock::now();
    // At least 3 s, and on a loaded machine as long as it takes (within 30 s) for enough reads and
    // enough churn to judge.
    while (std::chrono::steady_clock::now() < start + std::chrono::seconds(3) ||
           ((connections.load() < 2000 || reads <= 50) &&
            std::chrono::steady_clock::now() < start + std::chrono::seconds(30))) {
      auto l = ListenersOnPort(port, false);
      ++reads;
      size_t found = 0;
      if (l) {
        for (const TcpListener& t : *l) {
          found += inodes.count(t.row.inode) != 0 && t.owners == std::vector<pid_t>{::getpid()} ? 1 : 0;
        }
      }
      if (found != stay && wrong++ == 0) {
        first_wrong = l ? "found " + std::to_string(found) : l.error().Text();
      }
      bool read = false;
      const size_t text = TextTableRowsFor(inodes, port, read);
      if (read) {
        ++text_reads;
        text_wrong += text != stay ? 1 : 0;
      }
    }
    stop = true;
    for (std::thread& t : churn) t.join();
    for (int s : stayed) ::close(s);
    std::printf("%zu listeners stay: %zu reads, %llu connections and %llu listeners made meanwhile; the text table "
                "missed or repeated one in %zu of %zu reads\n",
                stay, reads, static_cast<unsigned long long>(connections.load()),
                static_cast<unsigned long long>(listeners.load()), text_wrong, text_reads);
    EXPECT_GE(connections.load(), 1000u) << "too little churn to judge";
    EXPECT_GE(listeners.load(), 1000u) << "too little churn to judge";
    EXPECT_GT(reads, 50u);
    EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
  }
  ::close(target);
}

// A port with more listeners than the kernel answers in one piece is refused, not answered with
// a list that could leave one out.
TEST(TcpTableTest, APortWithMoreListenersThanOneAnswerHoldsIsRefused) {
  std::vector<int> held = {ListenOn("127.0.0.1", 0, true)};
  ASSERT_GE(held[0], 0);
  const uint16_t port = PortOf(held[0]);
  while (held.size() < 1000) {
    held.push_back(ListenOn("127.0.0.1", port, true));
    ASSERT_GE(held.back(), 0);
  }
  auto l = ListenersOnPort(port, false);
  for (int s : held) ::close(s);
  ASSERT_FALSE(l) << l->size() << " listeners answered";
  EXPECT_FALSE(Is(l.error(), ErrDiagUnavailable())) << l.error().Text();
}

// Where the socket diagnostics cannot be asked (here a filter refuses the netlink socket, as on a
// system without them), the listeners' read fails; it never answers an empty list.
TEST(TcpTableTest, WithoutSocketDiagnosticsTheReadFailsRatherThanFindingNone) {
  const int s = ListenOn("127.0.0.1", 0);
  ASSERT_GE(s, 0);
  const uint16_t port = PortOf(s);
  const pid_t reader = ::fork();
  if (reader == 0) {
    if (!testing::RefuseNetlinkSockets()) ::_exit(10);
    for (bool ipv6 : {false, true}) {
      auto l = ListenersOnPort(port, ipv6);
      if (l) ::_exit(11);
      if (!Is(l.error(), ErrDiagUnavailable())) ::_exit(12);
    }
    // The text table still lists the listener: the refusal is the diagnostics', not a lack of one.
    // (Read in pieces, it can miss a row while other sockets come and go: a few reads are asked.)
    bool listed = false;
    for (int i = 0; i < 50 && !listed; ++i) {
      bool read = false;
      listed = TextTableRowsFor({InodeOf(s)}, port, read) == 1 && read;
    }
    if (!listed) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 filter, 11 an answer, 12 another error, 13 text table";
  ::close(s);
}

}  // namespace
}  // namespace kiv::platform
