// For tests: logins and cgroups made as a login manager makes them, with real processes.
//
// A login is a forked child that writes its own login uid (/proc/self/loginuid): the kernel then
// gives it a fresh audit session id, which its children inherit. A delegated cgroup is a folder
// of the unified hierarchy handed to a user, as a login manager hands a user their own tree: the
// user may make cgroups below it and move their processes between them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error/error.h"

namespace kiv::platform {

// A child forked from the test that runs `setup` (0 or an errno) and then idles until this
// object kills and reaps it.
class HeldChild {
 public:
  explicit HeldChild(const std::function<int()>& setup);
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild();

  pid_t pid() const { return pid_; }
  // The setup's result: 0, the errno it failed with, or -1 when the child never answered.
  int setup_error() const { return setup_error_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int setup_error_ = -1;
};

// Steps for a child's setup, async-signal-safe; each returns 0 or an errno.
// Writes the calling process's login uid, as a login does.
int WriteLoginUid(uid_t uid) noexcept;
// Takes on uid and gid (and gid as the only supplementary group).
int BecomeUser(uid_t uid, gid_t gid) noexcept;
// Makes the cgroup folder (if absent) and moves the calling process into it.
int EnterCgroup(const char* folder) noexcept;

// Runs the tests `filter` names (a --gtest_filter pattern) of this test program again, in a child
// whose login uid is `uid`: what they see when run from a login's shell. Returns the run's exit
// code (0 when every test passed; 128 + signal when one ended it). The run finds
// KIV_TEST_UNDER_LOGIN in its environment (RunningUnderTestLogin).
Result<int> RunTestsUnderLogin(std::string_view filter, uid_t uid);
bool RunningUnderTestLogin();
// For a test that must hold from a login's shell as well: outside a run under a login, runs the
// current test again under login uid `uid` and expects it to pass (a gtest expectation).
void ExpectPassesUnderLogin(uid_t uid);

// One audit id of a process ("loginuid" or "sessionid"), as the kernel prints it.
Result<uint32_t> ReadAuditId(pid_t pid, const char* name);

// A cgroup "/kiv-<tag>-<pid>" under the unified hierarchy, delegated to uid/gid: the folder and
// its cgroup.procs, cgroup.threads and cgroup.subtree_control belong to them. Removed, with the
// folders below it, when the value goes; its processes must have ended by then.
class DelegatedCgroup {
 public:
  static Result<DelegatedCgroup> Make(std::string_view tag, uid_t uid, gid_t gid);
  DelegatedCgroup(DelegatedCgroup&& other) noexcept;
  DelegatedCgroup& operator=(DelegatedCgroup&&) = delete;
  ~DelegatedCgroup();

  const std::string& path() const { return path_; }          // the folder
  const std::string& relative() const { return relative_; }  // as /proc/<pid>/cgroup names it

 private:
  DelegatedCgroup(std::string path, std::string relative) : path_(std::move(path)), relative_(std::move(relative)) {}
  std::string path_, relative_;
};

}  // namespace kiv::platform
