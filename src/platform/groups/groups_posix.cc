#include "platform/groups/groups.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/encoding/casefold.h"
#include "platform/identity/sid.h"
#include "platform/winerror/winerror.h"

extern char** environ;

namespace kiv::platform {

namespace detail {

int RunFixedProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The program begins as any program expects to: SIGPIPE at its default action (an ignored
  // signal stays ignored across exec, and this process ignores it) and no signal blocked.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  pid_t pid = 0;
  int started = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (started == 0) started = posix_spawnattr_setsigmask(&attr, &none);
  if (started == 0) started = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (started == 0) started = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (started != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

namespace {

int Run(std::vector<std::string> argv) { return detail::RunFixedProgram(std::move(argv)); }

class SystemGroups final : public LocalGroups {
 public:
  explicit SystemGroups(IdentityConfig ids) : ids_(std::move(ids)) {}

  uint32_t CreateGroup(std::string_view name, std::string_view) override {
    std::string linux_name = LinuxGroupName(name);
    if (getgrnam(linux_name.c_str()) != nullptr) return kErrorAliasExists;
    int rc = Run({"/usr/sbin/groupadd", "--", linux_name});
    if (rc == 9) return kErrorAliasExists;
    return rc == 0 ? 0 : kErrorGenFailure;
  }

  uint32_t AddMember(std::string_view name, std::string_view member_sid) override {
    std::string linux_name = LinuxGroupName(name);
    struct group* g = getgrnam(linux_name.c_str());
    if (!g) return kNerrGroupNotFound;
    // Members are users by uid: the SID's last sub-authority under this machine.
    std::string user;
    for (uid_t uid : CandidateUids(member_sid)) {
      if (UserSID(ids_, uid) == member_sid) {
        if (struct passwd* pw = getpwuid(uid)) user = pw->pw_name;
      }
    }
    if (user.empty()) return kErrorNoneMapped;
    for (char** m = g->gr_mem; m && *m; ++m) {
      if (user == *m) return kErrorMemberInAlias;
    }
    return Run({"/usr/bin/gpasswd", "-a", user, linux_name}) == 0 ? 0 : kErrorGenFailure;
  }

  Result<std::string> LookupSID(std::string_view name) override {
    struct group* g = getgrnam(LinuxGroupName(name).c_str());
    if (!g) return Fail(WinError("lookup " + std::string(name), kErrorNoneMapped));
    return GroupSID(ids_, g->gr_gid);
  }

  uint32_t DeleteGroup(std::string_view name) override {
    std::string linux_name = LinuxGroupName(name);
    if (getgrnam(linux_name.c_str()) == nullptr) return kNerrGroupNotFound;
    return Run({"/usr/sbin/groupdel", "--", linux_name}) == 0 ? 0 : kErrorGenFailure;
  }

  Result<std::vector<std::string>> Members(std::string_view name) override {
    const std::string linux_name = LinuxGroupName(name);
    // The reentrant lookups, each with a buffer that grows until the entry fits.
    std::vector<char> buf(4096);
    struct group g{};
    struct group* found = nullptr;
    for (;;) {
      int rc = getgrnam_r(linux_name.c_str(), &g, buf.data(), buf.size(), &found);
      if (rc == ERANGE && buf.size() < (1u << 24)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0) return Fail(ErrnoError("group lookup " + std::string(name), rc));
      break;
    }
    if (!found) return Fail(WinError("members of " + std::string(name), kNerrGroupNotFound));
    std::vector<std::string> sids;
    for (char** m = g.gr_mem; m && *m; ++m) {
      std::vector<char> pbuf(4096);
      struct passwd pw{};
      struct passwd* user = nullptr;
      int rc;
      while ((rc = getpwnam_r(*m, &pw, pbuf.data(), pbuf.size(), &user)) == ERANGE && pbuf.size() < (1u << 24)) {
        pbuf.resize(pbuf.size() * 2);
      }
      // A listed name that is no user is no member anyone can be.
      if (rc == 0 && user) sids.push_back(UserSID(ids_, user->pw_uid));
    }
    return sids;
  }

 private:
  // The uid a SID's last number names; the caller keeps it only when that uid's SID is the SID.
  static std::vector<uid_t> CandidateUids(std::string_view sid) {
    std::optional<ParsedSID> parsed = ParseSID(sid);
    if (!parsed) return {};
    const SIDNumber& last = parsed->sub_authorities.empty() ? parsed->authority : parsed->sub_authorities.back();
    if (!last.Fits32()) return {};
    return {static_cast<uid_t>(last.value)};
  }
  IdentityConfig ids_;
};

}  // namespace

std::string LinuxGroupName(std::string_view name) {
  std::string out = encoding::AsciiFold(name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

std::unique_ptr<LocalGroups> SystemLocalGroups(IdentityConfig ids) { return std::make_unique<SystemGroups>(std::move(ids)); }

uint32_t MemoryLocalGroups::CreateGroup(std::string_view name, std::string_view comment) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string key = encoding::AsciiFold(name);
  if (groups_.count(key)) return kErrorAliasExists;
  groups_[key] = Group{"S-1-5-21-1-2-3-" + std::to_string(next_rid_++), std::string(comment), {}};
  return 0;
}

uint32_t MemoryLocalGroups::AddMember(std::string_view name, std::string_view member_sid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(encoding::AsciiFold(name));
  if (it == groups_.end()) return kNerrGroupNotFound;
  return it->second.members.insert(std::string(member_sid)).second ? 0 : kErrorMemberInAlias;
}

Result<std::string> MemoryLocalGroups::LookupSID(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(encoding::AsciiFold(name));
  if (it == groups_.end()) return Fail(WinError("lookup " + std::string(name), kErrorNoneMapped));
  return it->second.sid;
}

uint32_t MemoryLocalGroups::DeleteGroup(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_delete_ != 0) return fail_delete_;
  return groups_.erase(encoding::AsciiFold(name)) ? 0 : kNerrGroupNotFound;
}

Result<std::vector<std::string>> MemoryLocalGroups::Members(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = groups_.find(encoding::AsciiFold(name));
  if (it == groups_.end()) return Fail(WinError("members of " + std::string(name), kNerrGroupNotFound));
  return std::vector<std::string>(it->second.members.begin(), it->second.members.end());
}

std::map<std::string, MemoryLocalGroups::Group> MemoryLocalGroups::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_;
}

}  // namespace kiv::platform
