#include "platform/identity/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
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

namespace kiv::platform {

Status OpenThreadTokenForQuery() {
  int fd = ::open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(WinError("thread token", kErrorAccessDenied));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto all_equal = [&](std::string_view key) -> std::optional<bool> {
    size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t end = text.find('\n', at + 1);
    std::string_view line(text.data() + at + key.size(), (end == std::string::npos ? text.size() : end) - at - key.size());
    std::vector<std::string_view> ids;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) ids.push_back(line.substr(i, j - i));
      i = j;
    }
    if (ids.size() != 4) return std::nullopt;
    return ids[0] == ids[1] && ids[1] == ids[2] && ids[2] == ids[3];
  };
  auto uids = all_equal("\nUid:");
  auto gids = all_equal("\nGid:");
  if (!uids || !gids) return Fail(WinError("thread token", kErrorAccessDenied));
  if (*uids && *gids) return Fail(WinError("thread token", kErrorNoToken));
  return Ok();
}

}  // namespace kiv::platform
