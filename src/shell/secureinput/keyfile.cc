#include "shell/secureinput/keyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/secret/secret.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::shell::secureinput {

Result<Bytes> ReadKeyFile(const std::string& path) {
  const Error& failed = platform::secureinput::ErrNativeSecureInputFailed();
  if (path.empty() || path.find('\0') != std::string::npos) return Fail(failed);
  // O_NOFOLLOW opens no symbolic link; O_NONBLOCK keeps a pipe from holding the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(failed);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(failed);
  if (st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) return Fail(failed);
  // Room for one byte more than the limit, so a file that grew since it was measured shows.
  Bytes buffer(kMaxKeyFileBytes + 1);
  size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Wipe(buffer);
      return Fail(failed);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kMaxKeyFileBytes) {
    Wipe(buffer);
    return Fail(failed);
  }
  Bytes key(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  Wipe(buffer);
  return key;
}

}  // namespace kiv::shell::secureinput
