// For tests that depend on the SIGPIPE state, for the object's lifetime (the previous action and
// the calling thread's previous mask come back afterwards):
// - DefaultSigpipe, for writers whose reader may end first: SIGPIPE at its default action (which
//   ends the process) and unblocked, so that a write that raises it ends the test process;
// - IgnoredAndBlockedSigpipe, for what a started program begins with: SIGPIPE ignored (as every
//   program of the system ignores it) and blocked, neither of which a child may inherit.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace kiv::platform::testing {

class SigpipeState {
 public:
  SigpipeState(const SigpipeState&) = delete;
  SigpipeState& operator=(const SigpipeState&) = delete;
  ~SigpipeState() { Restore(); }

  // Whether both were taken on.
  bool ok() const { return ok_; }
  // Puts the previous action and mask back now (once).
  void Restore() {
    if (!set_) return;
    set_ = false;
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &action_, nullptr);
  }

 protected:
  SigpipeState(void (*handler)(int), int how) {
    struct sigaction next {};
    next.sa_handler = handler;
    sigemptyset(&next.sa_mask);
    ok_ = ::sigaction(SIGPIPE, &next, &action_) == 0;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ok_ = pthread_sigmask(how, &pipe_only, &mask_) == 0 && ok_;
  }

 private:
  struct sigaction action_ {};
  sigset_t mask_{};
  bool ok_ = false;
  bool set_ = true;
};

class DefaultSigpipe final : public SigpipeState {
 public:
  DefaultSigpipe() : SigpipeState(SIG_DFL, SIG_UNBLOCK) {}
};

class IgnoredAndBlockedSigpipe final : public SigpipeState {
 public:
  IgnoredAndBlockedSigpipe() : SigpipeState(SIG_IGN, SIG_BLOCK) {}
};

}  // namespace kiv::platform::testing
