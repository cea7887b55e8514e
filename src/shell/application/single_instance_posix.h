// The single-instance lock on POSIX: an open-file-description lock on "dravo-app-<id>-sim" in
// a folder of the user's, and a Unix socket "dravo-app-<id>-siw" beside it on which the first
// instance takes the hand-over texts of later starts from processes of the same user.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "shell/application/single_instance.h"

namespace kiv::shell::application {

class SingleInstanceLock {
 public:
  // How long a hand-over may take on either side before it is given up.
  static constexpr Duration kHandOverLimit = std::chrono::seconds(5);
  // Connections being read at once; one more is closed as soon as it is taken.
  static constexpr size_t kMaxPendingHandOvers = 16;

  ~SingleInstanceLock();
  // Takes the lock; "application is already running" when another holder has it, "UniqueID is
  // required for single instance lock" without an id. Each hand-over text goes to `on_message`
  // on the lock's own thread; the sender waits until it returns, and is answered only when it
  // returns true (the text was taken). Connections are served side by side, at most
  // kMaxPendingHandOvers: one whose text has not ended within `read_limit` of its connect is
  // dropped unread.
  static Result<std::unique_ptr<SingleInstanceLock>> Acquire(const std::string& dir, const std::string& unique_id,
                                                             std::function<bool(const std::string&)> on_message,
                                                             Duration read_limit = kHandOverLimit);
  // Hands a text to the holder and waits until it took it; "unable to notify other instance"
  // when nobody listens, or when the holder has not taken it within `limit` (for the connect,
  // the send and the answer each).
  static Status Notify(const std::string& dir, const std::string& unique_id, const std::string& message,
                       Duration limit = kHandOverLimit);
  // Gives the lock up and stops listening; again does nothing.
  void Release();

 private:
  SingleInstanceLock() = default;
  void Serve();
  // A connection the listener could not take for want of descriptors is taken and closed with
  // the descriptor kept in reserve; false when even that fails (the caller backs off).
  bool ShedPending();

  Duration read_limit_ = kHandOverLimit;
  int lock_fd_ = -1;
  int spare_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::string socket_path_;
  std::function<bool(const std::string&)> on_message_;
  std::thread thread_;
};

// "application is already running": the lock is held by another start of the program.
bool IsAlreadyRunning(const Error& err);

// The application's single-instance lock with its hand-over listener: texts the lock takes go
// through a queue of one to a listener task, which opens and decodes them and calls
// OnSecondInstanceLaunch; a text that does not open or decode is dropped.
class singleInstanceManager {
 public:
  struct Deps {
    std::string dir;  // where the lock and its socket live
    // Starts the listener, a task that runs until its context ends.
    std::function<void(std::function<void(const Context&)>)> start;
    std::function<void(std::exception_ptr)> on_panic;  // an exception of the callback
    // How long a hand-over waits for room in the queue before it is refused; the lock's
    // listener waits with it, so that a busy callback holds up later starts only this long.
    Duration queue_wait = SingleInstanceLock::kHandOverLimit;
  };
  ~singleInstanceManager();
  // Takes the lock and starts the listener. With "application is already running" the manager
  // comes too, for notifyFirstInstance; any other error comes alone.
  static std::pair<std::unique_ptr<singleInstanceManager>, Status> New(SingleInstanceOptions options, Deps deps);
  // Hands this process's command line, working folder and the options' extra data to the
  // first instance and waits until it took them.
  Status notifyFirstInstance();
  // Gives the lock up (at the end of the shutdown); again does nothing.
  void release();

 private:
  singleInstanceManager(SingleInstanceOptions options, Deps deps);
  singleInstanceManager(SingleInstanceOptions options, Deps deps, std::pair<Context, Canceler> ctx);
  void Listen(const Context& ctx);

  SingleInstanceOptions options_;
  Deps deps_;
  std::unique_ptr<SingleInstanceLock> lock_;
  sync::BoundedQueue<std::string> texts_{1};
  Context ctx_;  // ends with release: a hand-over waiting for the queue gives up
  Canceler cancel_;
};

}  // namespace kiv::shell::application
