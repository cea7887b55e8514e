// The single-instance lock on POSIX: an open-file-description lock on "dravo-app-<id>-sim" in
// a folder of the user's, and a Unix socket "dravo-app-<id>-siw" beside it on which the first
// instance takes the hand-over texts of later starts from processes of the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"

namespace kiv::shell::application {

class SingleInstanceLock {
 public:
  ~SingleInstanceLock();
  // Takes the lock; "application is already running" when another holder has it, "UniqueID is
  // required for single instance lock" without an id. Each hand-over text goes to `on_message`
  // on the lock's own thread; the sender waits until it returns.
  static Result<std::unique_ptr<SingleInstanceLock>> Acquire(const std::string& dir, const std::string& unique_id,
                                                             std::function<void(const std::string&)> on_message);
  // Hands a text to the holder and waits until it took it; "unable to notify other instance"
  // when nobody listens.
  static Status Notify(const std::string& dir, const std::string& unique_id, const std::string& message);
  // Gives the lock up and stops listening; again does nothing.
  void Release();

 private:
  SingleInstanceLock() = default;
  void Serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::string socket_path_;
  std::function<void(const std::string&)> on_message_;
  std::thread thread_;
};

}  // namespace kiv::shell::application
