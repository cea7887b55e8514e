#include "base/diag/sink.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::diag {

namespace {

void WriteAll(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing diagnostics stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void StderrSink::WriteLine(std::string_view line) { WriteAll(STDERR_FILENO, line); }

Result<std::unique_ptr<FileSink>> FileSink::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::New("open " + path + ": " + ::strerror(errno)));
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::New("chmod " + path + ": " + ::strerror(err)));
  }
  return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::WriteLine(std::string_view line) { WriteAll(fd_, line); }

void RecordingSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  cv_.notify_all();
}

std::vector<std::string> RecordingSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

Status RecordingSink::WaitForLines(const Context& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(lock, cv_, [&] { return lines_.size() >= n; });
}

}  // namespace kiv::diag
