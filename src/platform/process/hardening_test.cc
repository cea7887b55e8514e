#include "platform/process/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

// Runs body in a child process (the flags last for the process) and returns its exit code.
template <class Body>
int InChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(DenyDumps, ClearsTheDumpableFlagAndBothCoreLimits) {
  int code = InChild([] {
    struct rlimit open {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &open) != 0 || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 10;
    DumpExposure before = ReadDumpExposure();
    if (!before.dumpable || !before.core_limit_open || !before.exposed()) return 11;
    if (!DenyDumps().has_value()) return 12;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 13;
    struct rlimit now {};
    if (::getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0) return 14;
    DumpExposure after = ReadDumpExposure();
    if (after.dumpable || after.core_limit_open || after.exposed()) return 15;
    // The /proc files of a non-dumpable process belong to root, not the process's account.
    struct stat st {};
    if (::stat("/proc/self/mem", &st) != 0 || st.st_uid != 0) return 16;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(DumpExposure, OnlyTheProcessStateCountsAndSuidDumpableTwoIsReported) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root.has_value());
  std::string sys = root->path() + "/sys";
  ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sys + "/fs").c_str(), 0755), 0);
  struct Case {
    const char* value;  // nullptr: no file
    bool reported;
  } cases[] = {{"2\n", true}, {"1\n", false}, {"0\n", false}, {"x\n", false}, {nullptr, false}};
  for (const auto& c : cases) {
    ::unlink((sys + "/fs/suid_dumpable").c_str());
    if (c.value != nullptr) std::ofstream(sys + "/fs/suid_dumpable") << c.value;
    int code = InChild([&] {
      if (!DenyDumps().has_value()) return 10;
      DumpExposure e = ReadDumpExposure(sys);
      if (e.exposed()) return 11;
      return e.suid_dumpable_root == c.reported ? 0 : 12;
    });
    EXPECT_EQ(code, 0) << (c.value ? c.value : "none");
  }
}

}  // namespace
}  // namespace kiv::platform
