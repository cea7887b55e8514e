// For tests of writers whose reader may end first: SIGPIPE at its default action (which ends the
// process) and unblocked on the calling thread for the object's lifetime, so that a write that
// raises it ends the test process; the previous action and mask come back afterwards.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kiv::platform::testing {

class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ok_ = ::sigaction(SIGPIPE, &dfl, &action_) == 0;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ok_ = pthread_sigmask(SIG_UNBLOCK, &pipe_only, &mask_) == 0 && ok_;
  }
  ~DefaultSigpipe() {
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &action_, nullptr);
  }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

  // Whether both were taken on.
  bool ok() const { return ok_; }

 private:
  struct sigaction action_ {};
  sigset_t mask_{};
  bool ok_ = false;
};

}  // namespace kiv::platform::testing
