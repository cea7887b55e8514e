// A session's cgroup made for a test, as the login manager makes one: the launches into the
// session place their jobs in cgroups below it, and the test counts and ends what runs there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error/error.h"
#include "platform/console/console.h"

namespace kiv::host::machineservice::testing {

struct SessionCgroup {
  std::string base;         // <mount>/<name>, the session's parent
  std::string session_rel;  // /<name>/session-<n>.scope, as /proc/<pid>/cgroup names it
  std::string session;      // <mount><session_rel>

  // Makes <mount>/<name> and the session's scope below it on the unified hierarchy.
  static Result<SessionCgroup> Make(std::string_view name, uint32_t session_number) {
    Result<std::string> mount = platform::UnifiedCgroupMount();
    if (!mount) return Fail(Error::New("no unified cgroup hierarchy"));
    SessionCgroup c;
    c.base = *mount + "/" + std::string(name);
    c.session_rel = "/" + std::string(name) + "/session-" + std::to_string(session_number) + ".scope";
    c.session = *mount + c.session_rel;
    if (::mkdir(c.base.c_str(), 0755) != 0) return Fail(Error::New("cannot make a session cgroup here"));
    if (::mkdir(c.session.c_str(), 0755) != 0) {
      ::rmdir(c.base.c_str());
      return Fail(Error::New("cannot make a session cgroup here"));
    }
    return c;
  }

  // Every process in the session's cgroup or in a cgroup directly below it (a job's).
  std::vector<pid_t> Members() const {
    std::vector<std::string> dirs = {session};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session, ec)) {
      if (entry.is_directory()) dirs.push_back(entry.path());
    }
    std::vector<pid_t> out;
    for (const std::string& d : dirs) {
      std::ifstream procs(d + "/cgroup.procs");
      for (pid_t pid; procs >> pid;) out.push_back(pid);
    }
    return out;
  }

  // Removes the cgroups below the session's, the session's and the base, each empty by then.
  void Remove() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session, ec)) {
      if (entry.is_directory()) ::rmdir(entry.path().c_str());
    }
    ::rmdir(session.c_str());
    ::rmdir(base.c_str());
  }
};

}  // namespace kiv::host::machineservice::testing
