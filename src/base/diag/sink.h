// Where diagnostics lines go. A Sink writes one line at a time (without its newline); the
// Writer calls it from its single worker thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::diag {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Standard error, one write per line.
class StderrSink final : public Sink {
 public:
  void WriteLine(std::string_view line) override;
};

// Appends lines to a file, each with one write so concurrent appenders never interleave
// within a line.
class FileSink final : public Sink {
 public:
  // Opens (creating it if needed) for appending, and sets the file's mode to `mode`.
  static Result<std::unique_ptr<FileSink>> Open(const std::string& path, mode_t mode = 0600);
  ~FileSink() override;
  void WriteLine(std::string_view line) override;

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

// Keeps the lines in memory, for tests.
class RecordingSink final : public Sink {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Waits until at least n lines have been written, or fails with the context's error.
  Status WaitForLines(const Context& ctx, size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<std::string> lines_;
};

}  // namespace kiv::diag
