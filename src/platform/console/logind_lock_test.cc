#include "platform/console/logind_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const bool odd = t % 2 == 1;
      for (int i = 0; i < 10; ++i) {
        if (source.Read(odd ? "4" : "3") != (odd ? SessionLock::kUnlocked : SessionLock::kLocked)) ++wrong;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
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
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(silent.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, silent.c_str(), silent.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 8), 0);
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

}  // namespace
}  // namespace kiv::platform
