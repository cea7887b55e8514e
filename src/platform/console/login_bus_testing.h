// For tests: a bus of the test's own with a login manager stand-in on it, which the test tells
// which sessions exist and whether they are locked (see LogindLockSource). The bus is dbus-daemon
// listening on a Unix socket the test names; the stand-in is a script run by /usr/bin/python3
// with python3-dbus and python3-gi. A missing program leaves the bus not ready, which the test
// asserts: it fails, never skips.
#pragma once

#include <memory>
#include <string>

namespace kiv::platform {

class LoginBusChild;

class LoginBus {
 public:
  // Writes the bus's configuration into `dir` and listens on `socket_path` (a path within the
  // 108 bytes of a Unix socket address).
  LoginBus(const std::string& dir, const std::string& socket_path);
  LoginBus(const LoginBus&) = delete;
  LoginBus& operator=(const LoginBus&) = delete;
  ~LoginBus();

  // Both programs run and the stand-in owns org.freedesktop.login1.
  bool ready() const { return ready_; }
  // The bus's address as dbus-daemon prints it.
  const std::string& address() const { return address_; }

  // Runs one command of the stand-in and waits until it is applied: "set <id> <0|1>" (the
  // session exists, unlocked or locked), "drop <id>" (the session is gone), "mute" (no call is
  // answered from now on), "shutdown <0|1>" (the manager signals PrepareForShutdown with false
  // or true).
  // A write to a stand-in that has ended fails the running test and returns false.
  bool Tell(const std::string& command);

  // Ends the stand-in, as a login manager that crashed or stopped: its name leaves the bus.
  void StopLoginManager();

 private:
  std::unique_ptr<LoginBusChild> daemon_;
  std::unique_ptr<LoginBusChild> login_;
  std::string address_;
  bool ready_ = false;
};

}  // namespace kiv::platform
