#include "platform/console/login_bus_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kiv::platform {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A program the test starts with its stdin on a socket and its stdout on a pipe; killed and reaped
// at the end.
class LoginBusChild {
 public:
  // The program's stdin is a socket rather than a pipe so that a write to a program that has
  // ended fails (EPIPE) without raising SIGPIPE, which would end the whole test binary.
  explicit LoginBusChild(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The program ends with the test process (with the thread that made the bus, as the test's
      // own set-up is), so a test binary that dies leaves no bus behind holding its output open.
      // It inherits nothing else of the test's either: a death test's status pipe held open by a
      // bus would leave the test waiting for ever. Only calls safe after fork until exec.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
      ::close_range(3, ~0U, 0);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  LoginBusChild(const LoginBusChild&) = delete;
  LoginBusChild& operator=(const LoginBusChild&) = delete;
  ~LoginBusChild() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    Kill();
  }

  bool started() const { return pid_ > 0; }

  // Ends the program (its pipes stay open on this side) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // The next line the program prints, or nothing when it prints none within 10 s.
  std::optional<std::string> ReadLine() {
    const auto end = steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Writes `line` to the program's stdin; a write that fails (the program has ended) is a failure
  // of the running test.
  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(to_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "writing \"" << line << "\" to the login manager stand-in failed: "
                      << (n < 0 ? std::strerror(errno) : "nothing written");
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

LoginBus::LoginBus(const std::string& dir, const std::string& socket_path) {
  const std::string config = dir + "/bus.conf";
  std::ofstream(config) << fmt::format(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path={}</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n",
      socket_path);
  daemon_ = std::make_unique<LoginBusChild>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address"});
  if (!daemon_->started()) return;
  auto address = daemon_->ReadLine();
  if (!address || address->empty()) return;
  address_ = *address;
  login_ = std::make_unique<LoginBusChild>(
      std::vector<std::string>{"/usr/bin/python3", KIV_CONSOLE_TESTDATA "/fake_login1.py", address_});
  if (!login_->started()) return;
  ready_ = login_->ReadLine() == std::optional<std::string>("ready");
}

LoginBus::~LoginBus() = default;

void LoginBus::StopLoginManager() {
  if (login_ != nullptr) login_->Kill();
}

bool LoginBus::Tell(const std::string& command) {
  return login_ != nullptr && login_->WriteLine(command) && login_->ReadLine() == std::optional<std::string>("ok");
}

}  // namespace kiv::platform
