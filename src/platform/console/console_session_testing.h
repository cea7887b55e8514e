// A console session as the login manager keeps it, for tests of the programs that look at the
// console: its leader (a process of the user's in the session's scope under the user's slice),
// seat0's active session and the session's record under the platform root, and the test's own bus
// with the login manager at the system bus socket under that root, saying the session is unlocked.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/console/login_bus_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/roots/roots.h"

namespace kiv::platform::testing {

class ConsoleSessionStandIn {
 public:
  ConsoleSessionStandIn() = default;
  ConsoleSessionStandIn(const ConsoleSessionStandIn&) = delete;
  ConsoleSessionStandIn& operator=(const ConsoleSessionStandIn&) = delete;
  ~ConsoleSessionStandIn() { Stop(); }

  // Fails the test (call it through ASSERT_NO_FATAL_FAILURE) when a step cannot be taken.
  void Start(const Roots& roots, uid_t user, uint32_t session) {
    auto mount = UnifiedCgroupMount();
    ASSERT_TRUE(mount.has_value()) << "the test needs the unified cgroup hierarchy";
    const std::string slice = "/user.slice/user-" + std::to_string(user) + ".slice";
    scope_ = slice + "/session-" + std::to_string(session) + ".scope";
    for (const std::string& level : {std::string("/user.slice"), slice, scope_}) {
      const std::string dir = *mount + level;
      if (::mkdir(dir.c_str(), 0755) == 0) {
        made_cgroups_.insert(made_cgroups_.begin(), dir);
      } else {
        ASSERT_EQ(errno, EEXIST) << dir;
      }
    }
    const std::string procs = *mount + scope_ + "/cgroup.procs";
    leader_ = ::fork();
    ASSERT_GE(leader_, 0);
    if (leader_ == 0) {
      const int fd = ::open(procs.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(2);
      ::close(fd);
      if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(3);
      for (;;) ::pause();
    }
    bool placed = false;
    for (int i = 0; i < 500 && !placed; ++i) {
      std::ifstream in(procs);
      for (std::string pid; !placed && in >> pid;) placed = pid == std::to_string(leader_);
      if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(placed) << "the leader is in the session's scope";

    // seat0's active session, local, with a user, as the login manager's files say.
    const std::string run = roots.Under("/run/systemd");
    std::filesystem::create_directories(run + "/seats");
    std::filesystem::create_directories(run + "/sessions");
    std::ofstream(run + "/seats/seat0") << "ACTIVE=" << session << "\n";
    std::ofstream(run + "/sessions/" + std::to_string(session))
        << "UID=" << user << "\nUSER=kivowner\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-" << session
        << ".scope\nLEADER=" << leader_ << "\nREALTIME=1766800000000000\n";
    // Its lock state from the login manager on the system bus where the programs look for it.
    const std::string bus_socket = roots.Under(kSystemBusSocket);
    std::filesystem::create_directories(std::filesystem::path(bus_socket).parent_path());
    std::filesystem::create_directories(roots.Under("/bus-config"));
    bus_ = std::make_unique<LoginBus>(roots.Under("/bus-config"), bus_socket);
    ASSERT_TRUE(bus_->ready()) << "the test's own bus and login manager run";
    ASSERT_TRUE(bus_->Tell("set " + std::to_string(session) + " 0"));
  }

  // The bus, the leader, then the groups this made (innermost first): call it once the programs
  // that made jobs inside the session's scope have ended.
  void Stop() {
    bus_.reset();
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
      leader_ = -1;
    }
    // A group stays busy while processes that were in it are still ending.
    for (const std::string& dir : made_cgroups_) {
      for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    made_cgroups_.clear();
  }

  LoginBus& bus() { return *bus_; }
  pid_t leader() const { return leader_; }
  // The session's scope below the hierarchy's mount.
  const std::string& scope() const { return scope_; }

 private:
  std::unique_ptr<LoginBus> bus_;
  std::string scope_;
  std::vector<std::string> made_cgroups_;
  pid_t leader_ = -1;
};

}  // namespace kiv::platform::testing
