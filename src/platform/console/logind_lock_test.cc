#include "platform/console/logind_lock.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/console/login_bus_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ConsoleLockSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    bus_.emplace(root_->path(), root_->path() + "/bus");
    ASSERT_TRUE(bus_->ready()) << "dbus-daemon or the login manager stand-in (python3-dbus, python3-gi) did not start";
  }

  std::optional<TempRoot> root_;
  std::optional<LoginBus> bus_;
};

const char* Name(SessionLock lock) {
  switch (lock) {
    case SessionLock::kLocked: return "locked";
    case SessionLock::kUnlocked: return "unlocked";
    case SessionLock::kUnknown: return "unknown";
  }
  return "?";
}

TEST_F(ConsoleLockSourceTest, ReadsEachSessionsHintAndFollowsItsChanges) {
  LogindLockSource source(bus_->address());
  // Session ids that are not plain numbers are escaped in their object's path; the read must not
  // depend on how.
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_TRUE(bus_->Tell("set c7 0"));
  struct Step {
    const char* command;  // applied before the reads, or null
    const char* session;
    SessionLock want;
  } steps[] = {
      {nullptr, "3", SessionLock::kLocked},    {nullptr, "c7", SessionLock::kUnlocked},
      {"set 3 0", "3", SessionLock::kUnlocked}, {"set 3 1", "3", SessionLock::kLocked},
      {"set c7 1", "c7", SessionLock::kLocked}, {nullptr, "4", SessionLock::kUnknown},  // no such session
      {"drop 3", "3", SessionLock::kUnknown},   {nullptr, "c7", SessionLock::kLocked},
  };
  for (const Step& s : steps) {
    if (s.command != nullptr) {
      ASSERT_TRUE(bus_->Tell(s.command)) << s.command;
    }
    EXPECT_STREQ(Name(source.Read(s.session)), Name(s.want))
        << "session " << s.session << " after " << (s.command ? s.command : "nothing");
  }
}

// The broker's console queries run on several threads at once: each read keeps to its own
// connection and answers for its own session.
TEST_F(ConsoleLockSourceTest, ReadsOnSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
  LogindLockSource source(bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_TRUE(bus_->Tell("set 4 0"));
  // A read that runs past its time limit on a loaded machine answers "unknown", which is not an
  // answer for another session; what must never happen is the other session's state, nor an
  // "unknown" before the time is up (the manager answers every call, so an early one is a read
  // that failed, e.g. one turned away while another read held the context).
  std::atomic<int> wrong{0}, early{0}, right{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const bool odd = t % 2 == 1;
      for (int i = 0; i < 10; ++i) {
        const auto start = steady_clock::now();
        SessionLock got = source.Read(odd ? "4" : "3");
        const auto took = steady_clock::now() - start;
        if (got == (odd ? SessionLock::kUnlocked : SessionLock::kLocked)) {
          ++right;
        } else if (got != SessionLock::kUnknown) {
          ++wrong;
        } else if (took < kLockReadTimeout - milliseconds(10)) {
          ++early;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(early.load(), 0);
  EXPECT_GT(right.load(), 0);
}

// A login manager that takes the calls and never answers: the read ends as unknown once its
// time is up, not before (the answer is not some other failure) and not long after.
TEST_F(ConsoleLockSourceTest, AManagerThatNeverAnswersReadsAsUnknownInBoundedTime) {
  LogindLockSource source(bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_EQ(source.Read("3"), SessionLock::kLocked);
  ASSERT_TRUE(bus_->Tell("mute"));
  for (int round = 0; round < 2; ++round) {
    const auto start = steady_clock::now();
    EXPECT_EQ(source.Read("3"), SessionLock::kUnknown);
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, kLockReadTimeout - milliseconds(10)) << "round " << round;
    EXPECT_LT(took, kLockReadTimeout + milliseconds(1500)) << "round " << round;
  }
}

// The console source over the real state files and the stand-in: the lock step sees what the
// login manager says, and fails closed (unknown) for a session it does not know.
TEST_F(ConsoleLockSourceTest, TheConsoleSourceReportsTheLoginManagersLockState) {
  const std::string run = root_->path() + "/run";
  std::filesystem::create_directories(run + "/sessions");
  std::ofstream(run + "/sessions/3") << "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-3.scope\n";
  std::ofstream(run + "/sessions/5") << "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-5.scope\n";
  LogindConsole console(IdentityConfig{}, run, bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  struct Case {
    const char* command;
    uint32_t session;
    uint32_t want;
  } cases[] = {
      {nullptr, 3, 0},            // locked
      {"set 3 0", 3, 1},          // unlocked
      {nullptr, 5, 0xFFFFFFFF},   // the manager knows no such session
      {"set 5 1", 5, 0},
  };
  for (const Case& c : cases) {
    if (c.command != nullptr) {
      ASSERT_TRUE(bus_->Tell(c.command)) << c.command;
    }
    auto info = console.QuerySession(c.session);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->lock_flags, c.want) << "session " << c.session << " after " << (c.command ? c.command : "nothing");
    EXPECT_EQ(info->user, "root");
  }
}

// The console's input desktop follows the active session's lock state: the user's desktop while
// unlocked, the sign-in desktop while locked; with no active session, no user, or a lock state the
// manager does not know, none is known.
TEST_F(ConsoleLockSourceTest, TheInputDesktopIsTheActiveSessionsAsItsLockStateSays) {
  const std::string run = root_->path() + "/run";
  std::filesystem::create_directories(run + "/sessions");
  std::filesystem::create_directories(run + "/seats");
  std::ofstream(run + "/sessions/3") << "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-3.scope\n";
  std::ofstream(run + "/sessions/4") << "UID=0\nUSER=\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-4.scope\n";
  std::ofstream(run + "/sessions/5") << "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-5.scope\n";
  LogindConsole console(IdentityConfig{}, run, bus_->address());
  EXPECT_FALSE(console.InputDesktopName()) << "no seat: no active session";
  struct Case {
    const char* active;   // seat0's active session
    const char* command;  // told to the manager first
    std::optional<std::string> want;
  } cases[] = {
      {"3", "set 3 0", "Default"},
      {"3", "set 3 1", "Winlogon"},
      {"3", "drop 3", std::nullopt},  // the manager knows no such session
      {"4", "set 4 0", std::nullopt},  // nobody signed in
      {"5", "set 5 0", "Default"},
      {"6", nullptr, std::nullopt},  // no record of the active session
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("session ") + c.active + " after " + (c.command ? c.command : "nothing"));
    std::ofstream(run + "/seats/seat0") << "ACTIVE=" << c.active << "\n";
    if (c.command != nullptr) {
      ASSERT_TRUE(bus_->Tell(c.command));
    }
    Result<std::string> name = console.InputDesktopName();
    ASSERT_EQ(name.has_value(), c.want.has_value()) << (name ? *name : name.error().Text());
    if (c.want) {
      EXPECT_EQ(*name, *c.want);
    }
  }
}

int CountEntries(const char* dir) {
  int entries = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
  }
  return entries;
}

// Every read ends what it started, answered or timed out: after many reads the process holds the
// descriptors it held after the first, and no more threads than GLib's pool keeps idle.
TEST_F(ConsoleLockSourceTest, ReadsLeaveNoDescriptorOrThreadBehind) {
  LogindLockSource source(bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_EQ(source.Read("3"), SessionLock::kLocked);
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    const bool known = i % 2 == 0;
    ASSERT_EQ(source.Read(known ? "3" : "9"), known ? SessionLock::kLocked : SessionLock::kUnknown) << "read " << i;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << "after answered reads";
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2) << "after answered reads";
  ASSERT_TRUE(bus_->Tell("mute"));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(source.Read("3"), SessionLock::kUnknown) << "read " << i;
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << "after timed-out reads";
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2) << "after timed-out reads";
}

// Reads take turns; one waiting for its turn keeps to its own time as well, so readers meeting a
// manager that never answers all end in bounded time rather than one after another.
TEST_F(ConsoleLockSourceTest, ReadsOnSeveralThreadsAtAManagerThatNeverAnswersAllEndInBoundedTime) {
  LogindLockSource source(bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_TRUE(bus_->Tell("mute"));
  constexpr int kReaders = 6;
  std::vector<SessionLock> got(kReaders, SessionLock::kLocked);
  std::vector<steady_clock::duration> took(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      const auto start = steady_clock::now();
      got[t] = source.Read("3");
      took[t] = steady_clock::now() - start;
    });
  }
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < kReaders; ++t) {
    EXPECT_STREQ(Name(got[t]), "unknown") << "reader " << t;
    EXPECT_LT(took[t], kLockReadTimeout + kLockReadSettle + milliseconds(500))
        << "reader " << t << " took " << std::chrono::duration_cast<milliseconds>(took[t]).count() << " ms";
  }
}

// A login manager that has stopped: a read answers unknown at once (nothing starts the manager
// for it), and telling the stand-in anything fails the running test instead of ending the binary.
TEST_F(ConsoleLockSourceTest, AStoppedManagerReadsAsUnknownAndTellingItFailsTheTest) {
  LogindLockSource source(bus_->address());
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_EQ(source.Read("3"), SessionLock::kLocked);
  bus_->StopLoginManager();
  const auto start = steady_clock::now();
  EXPECT_EQ(source.Read("3"), SessionLock::kUnknown);
  EXPECT_LT(steady_clock::now() - start, kLockReadTimeout);

  // GIO ignores SIGPIPE once it has made a socket; a test binary that has made none does not, and
  // the write must not depend on which.
  struct sigaction by_default {}, before{};
  by_default.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &by_default, &before), 0);
  ::testing::TestPartResultArray failures;
  bool told = true;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    told = bus_->Tell("set 3 0");
  }
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_FALSE(told);
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("to the login manager stand-in failed"),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
}

// The bus's programs hold none of the test's descriptors: a death test's status pipe held open by
// a bus that outlives its test process would leave the test waiting for ever.
TEST(LoginBusTest, TheBusProgramsInheritNoDescriptorOfTheTest) {
  int status[2];
  ASSERT_EQ(::pipe(status), 0);  // inheritable, as a death test's status pipe is
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  {
    LoginBus bus(root->path(), root->path() + "/bus");
    ASSERT_TRUE(bus.ready());
    ::close(status[1]);
    pollfd p{status[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the pipe's write end is held open by the bus's programs";
    char c = 0;
    EXPECT_EQ(::read(status[0], &c, 1), 0);
  }
  ::close(status[0]);
}

// Whether the Unix socket at `path` refuses connections (its listener is gone), waiting up to 5 s
// for it to.
bool RefusedWithin5s(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  const auto end = steady_clock::now() + std::chrono::seconds(5);
  while (steady_clock::now() < end) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                         (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(milliseconds(10));  // the bus's programs are outside processes
  }
  return false;
}

// A Unix socket listening at `path` with room for `backlog` connections in its queue, which
// nothing here accepts; -1 (errno set) when it cannot be made.
int ListenAt(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Ends the processes whose command line names `dir` (a bus left running by a failed test).
void KillProcessesNaming(const std::string& dir) {
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return;
  while (dirent* e = ::readdir(procs)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(dir) != std::string::npos) ::kill(pid, SIGKILL);
  }
  ::closedir(procs);
}

// The bus's programs end with the test process: a test binary that dies with its bus running
// leaves no bus behind, holding its output open or running on for ever.
TEST(LoginBusDeathTest, TheBusEndsWithATestProcessThatDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process is this one's child and makes its bus in a folder named by this one's id
  // (it runs this body up to the statement as well, so nothing before it makes anything).
  const auto folder = [](pid_t test) {
    return (std::filesystem::temp_directory_path() / ("kiv-loginbus-" + std::to_string(test))).string();
  };
  const std::string dir = folder(::getpid());
  EXPECT_DEATH(
      {
        const std::string mine = folder(::getppid());
        std::filesystem::remove_all(mine);
        if (!std::filesystem::create_directory(mine)) ::_exit(4);
        LoginBus bus(mine, mine + "/bus");
        if (!bus.ready()) ::_exit(3);
        std::abort();
      },
      "");
  const bool gone = RefusedWithin5s(dir + "/bus");
  EXPECT_TRUE(gone) << "the bus of the process that died still runs";
  if (!gone) KillProcessesNaming(dir);
  std::filesystem::remove_all(dir);
}

// No bus at all, and a socket whose owner accepts connections but never speaks: unknown, and
// the silent one within the read's bounded time.
TEST(ConsoleLockSourceNoBusTest, NoBusOrASilentOneReadsAsUnknown) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string missing = root->path() + "/no-bus";
  auto start = steady_clock::now();
  EXPECT_EQ(LogindLockSource(UnixBusAddress(missing)).Read("3"), SessionLock::kUnknown);
  EXPECT_LT(steady_clock::now() - start, kLockReadTimeout + milliseconds(1500));

  const std::string silent = root->path() + "/silent";
  int listener = ListenAt(silent, 8);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  for (int round = 0; round < 2; ++round) {
    start = steady_clock::now();
    EXPECT_EQ(LogindLockSource(UnixBusAddress(silent)).Read("3"), SessionLock::kUnknown);
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, kLockReadTimeout - milliseconds(10)) << "round " << round;
    EXPECT_LT(took, kLockReadTimeout + milliseconds(1500)) << "round " << round;
  }
  ::close(listener);
}

TEST(ConsoleLockSourceNoBusTest, AnAddressEscapesItsPath) {
  EXPECT_EQ(UnixBusAddress("/run/dbus/system_bus_socket"), kSystemBusAddress);
  EXPECT_EQ(UnixBusAddress("/tmp/a b,c=d;e"), "unix:path=/tmp/a%20b%2Cc%3Dd%3Be");
}

// A bus stand-in that takes the client's authentication as a message bus does, then never
// answers anything: not the Hello every bus client sends first, nor any call after it.
class AuthThenSilentBus {
 public:
  explicit AuthThenSilentBus(const std::string& path) {
    listener_ = ListenAt(path, 8);
    bound_ = listener_ >= 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~AuthThenSilentBus() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  bool bound() const { return bound_; }
  int authenticated() const { return authenticated_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      clients_.push_back(fd);
      std::string line;
      char c = 0;
      bool begun = false;
      while (!begun && ::read(fd, &c, 1) == 1) {
        if (c == '\0') continue;
        if (c != '\n') {
          line += c;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string reply;
        if (line.rfind("AUTH EXTERNAL", 0) == 0 && line.size() > std::strlen("AUTH EXTERNAL ")) {
          reply = "OK 0123456789abcdef0123456789abcdef\r\n";
        } else if (line.rfind("AUTH", 0) == 0) {
          reply = line == "AUTH EXTERNAL" ? "DATA\r\n" : "REJECTED EXTERNAL\r\n";
        } else if (line.rfind("DATA", 0) == 0) {
          reply = "OK 0123456789abcdef0123456789abcdef\r\n";
        } else if (line == "NEGOTIATE_UNIX_FD") {
          reply = "AGREE_UNIX_FD\r\n";
        } else if (line == "BEGIN") {
          begun = true;
          ++authenticated_;
        } else {
          reply = "ERROR\r\n";
        }
        line.clear();
        if (!reply.empty() && ::write(fd, reply.data(), reply.size()) < 0) break;
      }
      // From here on the connection is held open and nothing is answered.
    }
  }

  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> authenticated_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// A bus that authenticates the client and then answers nothing, not even the Hello: the read is
// still bounded by its one deadline and answers unknown.
TEST(ConsoleLockSourceNoBusTest, ABusThatNeverAnswersHelloReadsAsUnknownInBoundedTime) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string path = root->path() + "/mute-bus";
  AuthThenSilentBus bus(path);
  ASSERT_TRUE(bus.bound()) << std::strerror(errno);
  const auto start = steady_clock::now();
  EXPECT_EQ(LogindLockSource(UnixBusAddress(path)).Read("3"), SessionLock::kUnknown);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(bus.authenticated(), 1) << "the stand-in did not get as far as the Hello";
  EXPECT_LT(took, kLockReadTimeout + milliseconds(1500))
      << "the read took " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

// What such a read started ends with it: its connection's descriptor is closed rather than held
// by a connection set-up still waiting for the Hello (the stand-in keeps its own end of each).
TEST(ConsoleLockSourceNoBusTest, ReadsAtABusThatNeverAnswersHelloLeaveNoDescriptorBehind) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string path = root->path() + "/mute-bus";
  AuthThenSilentBus bus(path);
  ASSERT_TRUE(bus.bound()) << std::strerror(errno);
  LogindLockSource source(UnixBusAddress(path));
  ASSERT_EQ(source.Read("3"), SessionLock::kUnknown);
  const int fds = CountEntries("/proc/self/fd");
  constexpr int kReads = 4;
  for (int i = 0; i < kReads; ++i) ASSERT_EQ(source.Read("3"), SessionLock::kUnknown) << "read " << i;
  EXPECT_EQ(bus.authenticated(), kReads + 1);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds + kReads);
}

// Fills the process's descriptor table: the limit is lowered to a few numbers above the highest
// open descriptor and every free number below it is taken (the numbers taken are added to
// `taken`, at least those few whatever holes the table had). Returns whether a new descriptor is
// refused.
bool FillDescriptorTable(std::vector<int>* taken = nullptr) {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  constexpr rlim_t kAbove = 8;
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + kAbove;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
    if (taken != nullptr) taken->push_back(fd);
  }
  return errno == EMFILE;
}

// A broker out of descriptors cannot reach the bus: the read answers unknown (so the lock step
// fails closed) and the process goes on, rather than ending inside the read. The bus is missing,
// so the earlier read answers unknown too.
TEST(ConsoleLockSourceNoBusDeathTest, AReadWithNoDescriptorLeftAnswersUnknownAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string address = UnixBusAddress(root->path() + "/bus");
  EXPECT_EXIT(
      {
        // An earlier read, as the broker has made before it runs short.
        if (LogindLockSource(address).Read("3") != SessionLock::kUnknown) ::_exit(5);
        if (!FillDescriptorTable()) ::_exit(3);
        const SessionLock lock = LogindLockSource(address).Read("3");
        ::_exit(lock == SessionLock::kUnknown ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

class ConsoleLockSourceDeathTest : public ConsoleLockSourceTest {};

// A source made while descriptors are plentiful reads the bus with as little as one descriptor
// left, the socket's: all else a read needs was made with the source. With none left the read
// answers unknown. The process goes on either way.
//
// Each case runs in a new process with its own bus and stand-in, whose first answers can take
// longer than a read's time on a loaded machine: a read that answered unknown is tried again a
// few times. A read that cannot get what it needs answers unknown every time, so the retries hide
// no such fault.
TEST_F(ConsoleLockSourceDeathTest, AReadWithFewDescriptorsLeftStillReadsTheBus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  const struct Case {
    size_t left;
    SessionLock want;
  } cases[] = {{0, SessionLock::kUnknown}, {1, SessionLock::kLocked}, {2, SessionLock::kLocked},
               {3, SessionLock::kLocked}};
  constexpr int kTries = 6;
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          LogindLockSource source(bus_->address());
          std::vector<int> taken;
          if (!FillDescriptorTable(&taken) || taken.size() < c.left) ::_exit(3);
          for (size_t i = 0; i < c.left; ++i) {
            ::close(taken.back());
            taken.pop_back();
          }
          SessionLock lock = source.Read("3");
          for (int i = 1; i < kTries && lock == SessionLock::kUnknown && c.want != SessionLock::kUnknown; ++i) {
            lock = source.Read("3");
          }
          for (int fd : taken) ::close(fd);
          bus_.reset();  // ends this process's own bus and stand-in
          root_.reset();
          ::_exit(lock == c.want ? 0 : 10 + static_cast<int>(lock));
        },
        ::testing::ExitedWithCode(0), "")
        << c.left << " descriptors left";
  }
}

// A read at a bus that accepts nothing (the connection waits in the listener's queue and its
// authentication is never answered) gives up, and what it gave up on leaves the shared context
// fit for the next read: reads at the login manager's bus between such reads still get their
// answers, in time, and the process holds no more descriptors than before.
TEST_F(ConsoleLockSourceTest, ReadsAfterReadsAtABusThatNeverAuthenticatesStillAnswerAndLeaveNothing) {
  const std::string path = root_->path() + "/deaf-bus";
  const int listener = ListenAt(path, 64);
  ASSERT_GE(listener, 0) << std::strerror(errno);

  LogindLockSource good(bus_->address());
  LogindLockSource deaf(UnixBusAddress(path));
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_EQ(good.Read("3"), SessionLock::kLocked);
  ASSERT_EQ(deaf.Read("3"), SessionLock::kUnknown);
  ASSERT_EQ(good.Read("3"), SessionLock::kLocked);
  const int fds = CountEntries("/proc/self/fd");
  for (int i = 0; i < 8; ++i) {
    const auto start = steady_clock::now();
    EXPECT_EQ(deaf.Read("3"), SessionLock::kUnknown) << "round " << i;
    EXPECT_LT(steady_clock::now() - start, kLockReadTimeout + kLockReadSettle + milliseconds(200)) << "round " << i;
    ASSERT_TRUE(bus_->Tell(i % 2 == 0 ? "set 3 0" : "set 3 1"));
    const auto next = steady_clock::now();
    EXPECT_EQ(good.Read("3"), i % 2 == 0 ? SessionLock::kUnlocked : SessionLock::kLocked) << "round " << i;
    EXPECT_LT(steady_clock::now() - next, kLockReadTimeout + kLockReadSettle + milliseconds(200)) << "round " << i;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds) << "descriptors left behind by the reads that gave up";
  ::close(listener);
}

// Threads reading at the deaf bus and at the login manager's at once: a read at the good bus
// answers what the manager says or, when its turn did not come in time, unknown; never the other
// state, and every read ends in bounded time.
TEST_F(ConsoleLockSourceTest, MixedReadsOnSeveralThreadsNeverGiveAWrongAnswer) {
  const std::string path = root_->path() + "/deaf-bus";
  const int listener = ListenAt(path, 256);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  LogindLockSource good(bus_->address());
  LogindLockSource deaf(UnixBusAddress(path));
  ASSERT_TRUE(bus_->Tell("set 3 1"));
  ASSERT_TRUE(bus_->Tell("set 4 0"));
  std::atomic<int> wrong{0}, slow{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const auto start = steady_clock::now();
        SessionLock got;
        if (t % 3 == 0) {
          got = deaf.Read("3");
          if (got != SessionLock::kUnknown) ++wrong;
        } else {
          const bool three = (t + i) % 2 == 0;
          got = good.Read(three ? "3" : "4");
          const SessionLock want = three ? SessionLock::kLocked : SessionLock::kUnlocked;
          if (got != want && got != SessionLock::kUnknown) ++wrong;
        }
        if (steady_clock::now() - start > kLockReadTimeout + kLockReadSettle + milliseconds(300)) ++slow;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(slow.load(), 0);
  // Reads take turns on the one context, so while the silent bus's reads hold their turns the
  // others may all end unknown; how many were answered depends on the machine's timing. Once the
  // silent bus is left alone, every read at the good bus is answered again.
  EXPECT_EQ(good.Read("3"), SessionLock::kLocked) << "the reads leave the context fit for the next";
  EXPECT_EQ(good.Read("4"), SessionLock::kUnlocked) << "the reads leave the context fit for the next";
  ::close(listener);
}

}  // namespace
}  // namespace kiv::platform
