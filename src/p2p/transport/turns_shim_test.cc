// The TURN-over-TLS shim's one place is the link's own: another local process that connects first
// (of another account, of the link's own, or one that closes at once) is closed without a relay
// dialled for it, and the link's own connection that comes after it is still joined to the relay.
// A connection that another account made and left before the shim looked at it is refused too,
// even when this process's own socket has since taken its address pair.
#include "p2p/transport/turns_shim.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/outbound/conn.h"
#include "platform/tcptable/no_socket_diag_testing.h"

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

// A shim for the relay listening on relay_port, counting in `dials` the relays it dials.
Result<std::unique_ptr<TurnsShim>> StartCountingDials(std::uint16_t relay_port, std::shared_ptr<std::atomic<int>> dials) {
  return TurnsShim::Start(
      [dials](std::string_view, std::string_view address) -> Result<std::unique_ptr<outbound::Conn>> {
        dials->fetch_add(1);
        return outbound::DialTCP(Context::Background(), address);
      },
      "127.0.0.1:" + std::to_string(relay_port), nullptr);
}

void RefusesOthersAndServesTheLinksOwn() {
  std::uint16_t relay_port = 0;
  const int relay = Listener(&relay_port);
  ASSERT_GE(relay, 0);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto shim = StartCountingDials(relay_port, dials);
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

TEST(TurnsShimTest, AnotherProcessConnectingFirstIsRefusedAndTheLinksOwnIsStillServed) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
  RefusesOthersAndServesTheLinksOwn();
}

// Where the kernel cannot be asked about one socket (here a filter refuses the netlink socket, as
// on a system without socket diagnostics), the TCP table decides, with the same refusals.
TEST(TurnsShimTest, WithoutSocketDiagnosticsTheTableDecidesTheSame) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the shim's threads start in a forked child, which ThreadSanitizer refuses";
#else
  const pid_t child = ::fork();
  if (child == 0) {
    if (!platform::testing::RefuseNetlinkSockets()) ::_exit(10);
    if (::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG) >= 0) ::_exit(11);
    RefusesOthersAndServesTheLinksOwn();  // its failures are printed here, and counted below
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the checks above failed; 10: no filter; 11: netlink not refused";
#endif
}

// The threads of this process.
std::set<pid_t> Threads() {
  std::set<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return out;
}

// Holds one thread of this process still until Release: a signal whose handler reports on one pipe
// and waits on another (system calls only, so it may stop the thread anywhere). The shim's accept
// thread held so stands for one that a busy machine keeps from its next accept for a while.
int g_held_fd = -1;     // the handler writes a byte here once holding
int g_release_fd = -1;  // and returns once a byte can be read here
void HoldHere(int) {
  const int saved = errno;
  char byte = 'h';
  (void)!::write(g_held_fd, &byte, 1);
  (void)!::read(g_release_fd, &byte, 1);
  errno = saved;
}

class HeldThread {
 public:
  // True once `tid` is held.
  bool Hold(pid_t tid) {
    if (::pipe2(held_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return false;
    g_held_fd = held_[1];
    g_release_fd = release_[0];
    struct sigaction hold {};
    hold.sa_handler = HoldHere;
    ::sigemptyset(&hold.sa_mask);
    if (::sigaction(SIGUSR2, &hold, &before_) != 0) return false;
    installed_ = true;
    if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0) return false;
    pollfd p{held_[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 10'000) > 0 && ::read(held_[0], &byte, 1) == 1;
  }
  void Release() {
    if (release_[1] >= 0 && !released_) (void)!::write(release_[1], "r", 1);
    released_ = true;
  }
  ~HeldThread() {
    Release();
    if (installed_) ::sigaction(SIGUSR2, &before_, nullptr);
    // The pipes stay open: the handler may still be returning from its read.
  }

 private:
  int held_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  struct sigaction before_ {};
  bool installed_ = false;
  bool released_ = false;
};

// A socket bound to 127.0.0.1:from (0: any free port; the address reusable) and connected to `to`,
// or -1.
int ConnectFrom(std::uint16_t from, std::uint16_t to) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(from);
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  a.sin_port = htons(to);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A process of another account connects to the shim, sends its bytes and leaves (with an orderly
// close or a reset), before the shim's thread has accepted. Its port reported on `report`.
pid_t ConnectSendAndLeave(std::uint16_t port, bool reset, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
      ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
    ::_exit(1);
  }
  const int s = ConnectFrom(0, port);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (s < 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) ::_exit(2);
  if (::send(s, "intruder", 8, MSG_NOSIGNAL) != 8) ::_exit(3);
  const linger at_once{1, 0};
  if (reset && ::setsockopt(s, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) != 0) ::_exit(4);
  ::close(s);
  const std::uint16_t from = ntohs(a.sin_port);
  ::_exit(::write(report, &from, sizeof from) == static_cast<ssize_t>(sizeof from) ? 0 : 5);
}

// The shim's check looks the accepted connection's address pair up among the sockets: another
// account's connection whose socket left before that lookup, its pair then taken by this
// process's own socket, must not pass for this process's own.
TEST(TurnsShimTest, AConnectionLeftBeforeItsCheckIsRefusedThoughOurSocketTookItsPair) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
  struct Case {
    const char* leaves;
    bool reset;
  };
  for (const Case& c : {Case{"with a reset", true}, Case{"with an orderly close", false}}) {
    SCOPED_TRACE(c.leaves);
    std::uint16_t relay_port = 0;
    const int relay = Listener(&relay_port);
    ASSERT_GE(relay, 0);
    auto dials = std::make_shared<std::atomic<int>>(0);
    const std::set<pid_t> before = Threads();
    auto shim = StartCountingDials(relay_port, dials);
    ASSERT_TRUE(shim) << shim.error().Text();
    std::vector<pid_t> started;
    for (pid_t t : Threads()) {
      if (before.count(t) == 0) started.push_back(t);
    }
    ASSERT_EQ(started.size(), 1u) << "the shim's accept thread is not the one thread it started";
    HeldThread held;
    ASSERT_TRUE(held.Hold(started[0])) << "the shim's thread could not be held";

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t other = ConnectSendAndLeave((*shim)->port(), c.reset, report[1]);
    ASSERT_GT(other, 0);
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other account's process failed";
    std::uint16_t from = 0;
    ASSERT_EQ(::read(report[0], &from, sizeof from), static_cast<ssize_t>(sizeof from));
    ::close(report[0]);

    // This process's socket takes the same pair. After an orderly close the other end lingers a
    // second or so before its pair may be reused (the kernel reuses it on loopback by default).
    int own = -1;
    for (int tries = 0; own < 0 && tries < 100; ++tries) {
      own = ConnectFrom(from, (*shim)->port());
      if (own < 0) ::usleep(50'000);
    }
    ASSERT_GE(own, 0) << "this process's socket could not take the pair (is net.ipv4.tcp_tw_reuse 0?)";
    held.Release();

    ASSERT_EQ(::send(own, "allocate", 8, MSG_NOSIGNAL), 8);
    pollfd p{relay, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0) << "no relay dialled";
    const int relayed = ::accept4(relay, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(relayed, 0);
    EXPECT_EQ(ReadUpTo(relayed, 8), "allocate") << "the relay was given another account's connection";
    EXPECT_EQ(dials->load(), 1);
    ::close(relayed);
    ::close(own);
    (*shim)->Stop();
    ::close(relay);
  }
}

int64_t Nanos(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A process of another account that holds loopback connections to itself (both ends), as many as
// each number written to `ask` says, and answers each on `told` with how many it holds. It makes
// only system calls.
pid_t HoldConnectionsAs(uid_t uid, int ask, int told) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  rlimit files{};  // two descriptors a connection: as many as the hard limit lets it have
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(1);
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(1);
  }
  std::uint16_t port = 0;
  const int listener = Listener(&port);
  const linger reset{1, 0};  // ended with a reset: nothing left lingering in the table after
  std::uint32_t held = 0, want = 0;
  while (listener >= 0 && ::read(ask, &want, sizeof want) == static_cast<ssize_t>(sizeof want)) {
    while (held < want) {
      const int c = ConnectTo(port);
      const int a = c < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) break;
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::setsockopt(a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ++held;
    }
    if (::write(told, &held, sizeof held) != static_cast<ssize_t>(sizeof held)) break;
  }
  ::_exit(0);
}

constexpr int kRounds = 40;

// Another process of the link's own account that, for each byte written to `ask`, connects to the
// shim kRounds times one after another, each time waiting for the shim to end its connection, and
// answers on `told` with each round's wall time in nanoseconds (-1: not ended within 10 s, or it
// could not connect). It makes only system calls.
pid_t ProbeRefusals(std::uint16_t port, int ask, int told) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  char go = 0;
  while (::read(ask, &go, 1) == 1) {
    int64_t took[kRounds];
    for (int64_t& t : took) {
      const int64_t start = Nanos(CLOCK_MONOTONIC);
      const int s = ConnectTo(port);
      pollfd p{s, POLLIN, 0};
      char byte;
      t = s >= 0 && ::poll(&p, 1, 10'000) > 0 && ::recv(s, &byte, 1, 0) == 0 ? Nanos(CLOCK_MONOTONIC) - start : -1;
      if (s >= 0) ::close(s);
    }
    if (::write(told, took, sizeof took) != static_cast<ssize_t>(sizeof took)) break;
  }
  ::_exit(0);
}

// Kills and reaps the processes a test forked, however it ends.
struct Reaped {
  std::vector<pid_t> pids;
  ~Reaped() {
    for (pid_t p : pids) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
};

// The shim's check of a connecting socket asks about that socket alone: with thousands of
// connections that another account holds, each refusal costs this process about what it costs
// with none (processor time, which the load of the machine does not stretch; the wall time of a
// round is printed beside it).
TEST(TurnsShimTest, ARefusalCostsTheSameHoweverManyConnectionsOthersHold) {
  ASSERT_EQ(::geteuid(), 0u) << "the test makes another account's process: run it as root";
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
  const pid_t holder = HoldConnectionsAs(kOtherUid, to_holder[0], from_holder[1]);
  ASSERT_GT(holder, 0);
  Reaped reaped{{holder}};
  ::close(to_holder[0]);
  ::close(from_holder[1]);

  std::uint16_t relay_port = 0;
  const int relay = Listener(&relay_port);
  ASSERT_GE(relay, 0);
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto shim = StartCountingDials(relay_port, dials);
  ASSERT_TRUE(shim) << shim.error().Text();
  int to_prober[2], from_prober[2];
  ASSERT_EQ(::pipe2(to_prober, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_prober, O_CLOEXEC), 0);
  const pid_t prober = ProbeRefusals((*shim)->port(), to_prober[0], from_prober[1]);
  ASSERT_GT(prober, 0);
  reaped.pids.push_back(prober);
  ::close(to_prober[0]);
  ::close(from_prober[1]);

  struct Phase {
    std::uint32_t others;  // connections the holder holds
    std::uint32_t held = 0;
    int64_t cpu_per_check = 0;  // this process's processor time over a round, ns
    int64_t wall_median = 0;    // of the rounds, ns
    bool all_refused = false;
  };
  std::vector<Phase> phases = {{0}, {5000}};
  for (Phase& ph : phases) {
    ASSERT_EQ(::write(to_holder[1], &ph.others, sizeof ph.others), static_cast<ssize_t>(sizeof ph.others));
    ASSERT_EQ(::read(from_holder[0], &ph.held, sizeof ph.held), static_cast<ssize_t>(sizeof ph.held));
    ASSERT_EQ(ph.held, ph.others) << "the holder could not open its connections";
    int64_t took[kRounds];
    const int64_t cpu_before = Nanos(CLOCK_PROCESS_CPUTIME_ID);
    ASSERT_EQ(::write(to_prober[1], "g", 1), 1);
    ASSERT_EQ(::read(from_prober[0], took, sizeof took), static_cast<ssize_t>(sizeof took));
    ph.cpu_per_check = (Nanos(CLOCK_PROCESS_CPUTIME_ID) - cpu_before) / kRounds;
    ph.all_refused = std::none_of(std::begin(took), std::end(took), [](int64_t t) { return t < 0; });
    std::sort(std::begin(took), std::end(took));
    ph.wall_median = took[kRounds / 2];
    std::printf("%u connections held by another account: %.1f us of processor time a check, %.1f us a round "
                "(median of %d)\n",
                ph.others, static_cast<double>(ph.cpu_per_check) / 1e3, static_cast<double>(ph.wall_median) / 1e3,
                kRounds);
  }
  for (int fd : {to_prober[1], from_prober[0], to_holder[1], from_holder[0]}) ::close(fd);
  (*shim)->Stop();
  ::close(relay);

  for (const Phase& ph : phases) EXPECT_TRUE(ph.all_refused) << ph.others << ": a connection was not ended";
  EXPECT_EQ(dials->load(), 0);
  // Generous: twice the cost with none, and a millisecond besides, for what the machine's other
  // work adds.
  EXPECT_LE(phases[1].cpu_per_check, 2 * phases[0].cpu_per_check + 1'000'000)
      << "each check costs more the more connections others hold";
}

}  // namespace
}  // namespace kiv::p2p::transport::stack
