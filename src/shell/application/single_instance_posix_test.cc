#include "shell/application/single_instance_posix.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/application/single_instance.h"

namespace kiv::shell::application {
namespace {

class SingleInstancePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::function<bool(const std::string&)> Sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mu);
      received.push_back(text);
      return true;
    };
  }
  std::string dir;
  std::mutex mu;
  std::vector<std::string> received;
};

TEST_F(SingleInstancePosix, SecondStartIsRefusedAndHandsOverToTheFirst) {
  auto first = SingleInstanceLock::Acquire(dir, "app.one", Sink());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = SingleInstanceLock::Acquire(dir, "app.one", nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "application is already running");
  // Another id takes a lock of its own.
  auto other = SingleInstanceLock::Acquire(dir, "app.two", nullptr);
  EXPECT_TRUE(other);

  SecondInstanceData data{{"/usr/bin/prog", "file.txt"}, "/home/u", {{"k", "v"}}};
  auto message = SecondInstanceMessage(data, SingleInstanceKey{});
  ASSERT_TRUE(message);
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "app.one", *message));
  // Notify returns once the holder took the text.
  ASSERT_EQ(Received().size(), 1u);
  auto read = ReadSecondInstanceMessage(Received()[0], SingleInstanceKey{});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, data);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/dravo-app-app.one-siw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*first)->Release();
  (*first)->Release();
  auto notified = SingleInstanceLock::Notify(dir, "app.one", "x");
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error().Text(), "unable to notify other instance");
  auto again = SingleInstanceLock::Acquire(dir, "app.one", Sink());
  EXPECT_TRUE(again);
}

TEST_F(SingleInstancePosix, IdsThatCannotNameALockAreRefused) {
  auto empty = SingleInstanceLock::Acquire(dir, "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "UniqueID is required for single instance lock");
  for (const std::string& id : {std::string("../x"), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(SingleInstanceLock::Acquire(dir, id, nullptr));
    EXPECT_FALSE(SingleInstanceLock::Notify(dir, id, "x"));
  }
}

TEST_F(SingleInstancePosix, LargeHandOverArrivesWhole) {
  auto first = SingleInstanceLock::Acquire(dir, "big", Sink());
  ASSERT_TRUE(first);
  std::string text(300000, 'a');
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "big", text));
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], text);
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client of the same user that connects and then says nothing does not hold up the release.
TEST_F(SingleInstancePosix, ReleaseEndsWhileASilentClientIsConnected) {
  auto first = SingleInstanceLock::Acquire(dir, "silent", Sink());
  ASSERT_TRUE(first);
  int client = ConnectTo(dir + "/dravo-app-silent-siw");
  ASSERT_GE(client, 0);
  auto released = std::async(std::launch::async, [&] { (*first)->Release(); });
  bool ended = released.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  ::close(client);  // frees a stuck release so that the test can end
  released.wait();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Received().empty());
}

// A silent client neither keeps a later start waiting nor stays connected past the read limit.
TEST_F(SingleInstancePosix, ASilentClientDoesNotHoldUpTheNextHandOver) {
  auto first = SingleInstanceLock::Acquire(dir, "quiet", Sink(), std::chrono::milliseconds(300));
  ASSERT_TRUE(first);
  int silent = ConnectTo(dir + "/dravo-app-quiet-siw");
  ASSERT_GE(silent, 0);
  auto notified = std::async(std::launch::async, [&] { return SingleInstanceLock::Notify(dir, "quiet", "later start"); });
  bool returned = notified.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!returned) ::close(silent);  // frees a stuck listener so that the test can end
  ASSERT_TRUE(returned) << "the hand-over waited behind a silent client";
  EXPECT_TRUE(notified.get());
  EXPECT_EQ(Received(), std::vector<std::string>{"later start"});
  // The silent client is cut off once its time is up, unanswered.
  timeval tv{5, 0};
  ASSERT_EQ(::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  char b;
  EXPECT_EQ(::read(silent, &b, 1), 0);
  ::close(silent);
  EXPECT_EQ(Received().size(), 1u);
}

// Silent clients hold at most so many descriptors; one more is closed at once, and the room
// comes back as they leave.
TEST_F(SingleInstancePosix, PendingConnectionsAreCapped) {
  auto first = SingleInstanceLock::Acquire(dir, "crowd", Sink());
  ASSERT_TRUE(first);
  const std::string path = dir + "/dravo-app-crowd-siw";
  std::vector<int> silent;
  for (size_t i = 0; i < SingleInstanceLock::kMaxPendingHandOvers; ++i) {
    silent.push_back(ConnectTo(path));
    ASSERT_GE(silent.back(), 0);
  }
  int extra = ConnectTo(path);
  ASSERT_GE(extra, 0);
  timeval tv{3, 0};
  ASSERT_EQ(::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  char b;
  EXPECT_EQ(::read(extra, &b, 1), 0) << "the connection past the cap was not closed at once";
  ::close(extra);
  // A client still pending stays connected: it is not cut off by the newcomer.
  timeval short_wait{0, 200'000};
  ASSERT_EQ(::setsockopt(silent[0], SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof(short_wait)), 0);
  EXPECT_EQ(::read(silent[0], &b, 1), -1);
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(SingleInstanceLock::Notify(dir, "crowd", "after the crowd", std::chrono::seconds(3)));
  // Each silent client that hung up handed over an empty text; the refused one handed none.
  std::vector<std::string> got = Received();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "after the crowd");
  EXPECT_EQ(got.size(), SingleInstanceLock::kMaxPendingHandOvers + 1);
}

// With the listener busy the queue stays full: a hand-over waits for room only so long, is
// refused, and the lock goes on taking connections meanwhile.
TEST_F(SingleInstancePosix, AFullQueueRefusesAHandOverInsteadOfStallingTheListener) {
  SingleInstanceOptions options;
  options.UniqueID = "busy";
  singleInstanceManager::Deps deps;
  deps.dir = dir;
  deps.queue_wait = std::chrono::milliseconds(200);  // no listener is started: nothing drains the queue
  auto [manager, acquired] = singleInstanceManager::New(options, deps);
  ASSERT_TRUE(acquired);
  EXPECT_TRUE(SingleInstanceLock::Notify(dir, "busy", "fills the queue", std::chrono::seconds(3)));
  auto start = std::chrono::steady_clock::now();
  auto refused = SingleInstanceLock::Notify(dir, "busy", "finds it full", std::chrono::seconds(4));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unable to notify other instance");
  EXPECT_LT(took, std::chrono::seconds(2)) << "the hand-over waited for the sender's own limit";
  // The listener is free again for the next one.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SingleInstanceLock::Notify(dir, "busy", "again", std::chrono::seconds(4)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  manager->release();
}

// A holder that takes the connection but never answers does not keep a later start waiting.
TEST_F(SingleInstancePosix, NotifyGivesUpOnAHolderThatNeverAnswers) {
  std::string path = dir + "/dravo-app-mute-siw";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto start = std::chrono::steady_clock::now();
  auto notified = std::async(std::launch::async,
                             [&] { return SingleInstanceLock::Notify(dir, "mute", "args", std::chrono::milliseconds(300)); });
  bool returned = notified.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  if (!returned) ::close(listener);
  ASSERT_TRUE(returned) << "Notify waited on a holder that never answers";
  Status st = notified.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unable to notify other instance");
  ::close(listener);
}

double CpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// With every descriptor in use, a pending connection is shed rather than polled for in a loop.
TEST_F(SingleInstancePosix, RunningOutOfDescriptorsDoesNotSpinTheListener) {
  auto first = SingleInstanceLock::Acquire(dir, "full", Sink());
  ASSERT_TRUE(first);
  // The listener is running before the descriptors run out (the sanitizers need some of their
  // own on its first steps).
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "full", "before"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/dravo-app-full-siw";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  double cpu0 = CpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // measures the listener's real CPU use
  double cpu = CpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_LT(cpu / wall, 0.3) << cpu << " s of CPU in " << wall << " s";
  // The shed client is told at once; the listener then serves as before.
  timeval tv{5, 0};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
  char b;
  EXPECT_EQ(::read(client, &b, 1), 0);
  ::close(client);
  ASSERT_TRUE(SingleInstanceLock::Notify(dir, "full", "after"));
  EXPECT_EQ(Received(), (std::vector<std::string>{"before", "after"}));
}

// A socket at the hand-over's name that another user listens on is not handed the text.
TEST_F(SingleInstancePosix, AHandOverIsNotSentToASocketAnotherUserServes) {
  ASSERT_EQ(::getuid(), 0u) << "the test makes another user's socket and must run as root";
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::string path = dir + "/dravo-app-theirs-siw";
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's holder: takes a connection, reports what it read and answers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[256];
    ssize_t n = ::read(conn, buf, sizeof buf);
    (void)!::write(got[1], buf, n > 0 ? static_cast<size_t>(n) : 0);
    (void)!::write(conn, "", 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(got[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's holder did not start";
  Status sent = SingleInstanceLock::Notify(dir, "theirs", "secret args");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  char buf[256];
  ssize_t n = ::read(got[0], buf, sizeof buf);
  ::close(ready[0]);
  ::close(got[0]);
  EXPECT_FALSE(sent);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "");
}

}  // namespace
}  // namespace kiv::shell::application
