// Test support: the process's log lines, as written to standard error (where the diagnostics
// writer sends them), while a capture lives, so that a test can look for what must never be
// logged. One capture at a time; the lines still reach standard error once it ends.
//
//   StderrCapture log;
//   RunTheOpen();
//   EXPECT_EQ(log.Take().find(code), std::string::npos);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kiv::testing {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/kiv-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ >= 0) ::unlink(path);
    saved_ = ::dup(2);
    capturing_ = file_ >= 0 && saved_ >= 0 && ::dup2(file_, 2) == 2;
  }
  ~StderrCapture() { (void)Take(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture (standard error is restored and gets what was captured) and gives the text;
  // later calls give the same text.
  const std::string& Take() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    if (file_ >= 0) {
      char buf[4096];
      for (off_t at = 0;;) {
        const ssize_t n = ::pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        text_.append(buf, static_cast<std::size_t>(n));
        at += n;
      }
      ::close(file_);
      file_ = -1;
      if (!text_.empty()) (void)!::write(2, text_.data(), text_.size());
    }
    return text_;
  }
  // Whether the capture could be set up.
  bool Capturing() const { return capturing_; }

 private:
  bool capturing_ = false;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace kiv::testing
