// For tests: a store's writer lock held by another process. The child takes the lock as it
// starts and holds it until it is let go or killed; the system drops the lock of a dead holder.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "p2p/directorystore/directorystore.h"

namespace kiv::p2p::directorystore::testing {

class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::string& path) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      Result<std::unique_ptr<Lock>> lock = AcquireLock(path);
      char c = lock ? 'y' : 'n';
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(done_[0], &c, 1);  // hold until let go or killed
      ::_exit(0);
    }
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
  ~LockHeldElsewhere() {
    if (child_ > 0) (void)Kill();
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The pipes were made and the child forked.
  bool Started() const { return child_ > 0; }
  // Waits for the child's word: true when it took the lock.
  bool Held() {
    char c = 0;
    return Started() && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  // Lets the child end and waits for it.
  bool LetGo() {
    char c = 0;
    if (!Started() || ::write(done_[1], &c, 1) != 1) return false;
    return Reap();
  }
  // Kills the child and waits for it.
  bool Kill() { return Started() && ::kill(child_, SIGKILL) == 0 && Reap(); }

 private:
  bool Reap() {
    int status = 0;
    const bool reaped = ::waitpid(child_, &status, 0) == child_;
    child_ = -1;
    return reaped;
  }

  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
};

}  // namespace kiv::p2p::directorystore::testing
