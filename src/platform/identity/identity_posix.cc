#include "platform/identity/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<std::array<uint32_t, 3>> ReadMachineSubAuthorities(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("read " + path, e));
  return MachineSubAuthorities(std::string_view(buf, static_cast<size_t>(n)));
}

Result<Account> LookupAccount(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail(WinError(fmt::format("account lookup uid {}", uid), kErrorNoneMapped));
  }
  Account account{uid, pw.pw_gid, {}};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      return Fail(WinError(fmt::format("account groups uid {}", uid), kErrorNoneMapped));
    }
  }
  groups.resize(static_cast<size_t>(count));
  account.groups = std::move(groups);
  return account;
}

bool ProcessElevated() { return ::geteuid() == 0; }

}  // namespace kiv::platform
