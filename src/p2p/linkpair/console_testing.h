// A pipe standing for a console in the pairing tests: the test types into its write end, and
// reads what a command printed line by line from its read end.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::p2p::linkpair::testing {

struct ConsolePipe {
  int r = -1, w = -1;
  ConsolePipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~ConsolePipe() {
    if (r >= 0) ::close(r);
    CloseWrite();
  }
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;

  void Type(const std::string& text) const { ASSERT_EQ(::write(w, text.data(), text.size()), ssize_t(text.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // The next line written, without its line feed (what there is when the writer closes).
  std::string Line() const {
    std::string s;
    char c;
    while (::read(r, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  // Waits (10 s at most) until the reader has taken every byte written so far.
  bool Drained() const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
      int n = 0;
      if (::ioctl(r, FIONREAD, &n) == 0 && n == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

}  // namespace kiv::p2p::linkpair::testing
