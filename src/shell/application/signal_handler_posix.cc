#include "shell/application/signal_handler_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv::shell::application {
namespace {

// Write end of the pipe the signal handler wakes the watcher through; -1 while none listens.
std::atomic<int> g_signal_fd{-1};
struct sigaction g_previous {};

void OnInterrupt(int) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalHandler::SignalHandler(std::function<void()> cleanup, LogSink logger, std::string exit_message)
    : cleanup_(std::move(cleanup)), logger_(std::move(logger)), exit_message_(std::move(exit_message)) {}

SignalHandler::~SignalHandler() { Stop(); }

Status SignalHandler::Start() {
  std::lock_guard lock(mu_);
  if (watcher_.joinable()) return Ok();
  int signal_pipe[2];
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::New(std::string("signal pipe: ") + std::strerror(errno)));
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    return Fail(Error::New(std::string("signal pipe: ") + std::strerror(errno)));
  }
  int expected = -1;
  if (!g_signal_fd.compare_exchange_strong(expected, signal_pipe[1])) {
    for (int fd : {signal_pipe[0], signal_pipe[1], stop_pipe[0], stop_pipe[1]}) ::close(fd);
    return Fail(Error::New("another signal handler is listening"));
  }
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_previous);
  stop_fd_ = stop_pipe[1];
  watcher_ = std::thread([this, signal_read = signal_pipe[0], stop_read = stop_pipe[0]] {
    pollfd fds[2] = {{signal_read, POLLIN, 0}, {stop_read, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        char buf[16];
        while (::read(signal_read, buf, sizeof buf) > 0) {
        }
        if (logger_) logger_(kLevelInfo, exit_message_);
        if (cleanup_) cleanup_();
      }
    }
    ::close(signal_read);
    ::close(stop_read);
  });
  return Ok();
}

void SignalHandler::Stop() {
  std::lock_guard lock(mu_);
  if (!watcher_.joinable()) return;
  ::sigaction(SIGINT, &g_previous, nullptr);
  int fd = g_signal_fd.exchange(-1);
  char byte = 1;
  (void)!::write(stop_fd_, &byte, 1);
  watcher_.join();
  ::close(stop_fd_);
  stop_fd_ = -1;
  if (fd >= 0) ::close(fd);
}

}  // namespace kiv::shell::application
