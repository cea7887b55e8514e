#include "host/streamtarget/secretpolicy.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/streamtrace/inputtrace.h"
#include "platform/roots/roots.h"

namespace kiv::host::streamtarget {
namespace {

TEST(SecretPolicyTest, ScrubbedNames) {
  for (const char* n : {"SSLKEYLOGFILE", "sslkeylogfile", "KIV_PLATFORM_ROOT", "kiv_x", "WLOG_LEVEL", "WINPR_X",
                        "FREERDP_Y", "OPENSSL_CONF", "Openssl_modules"}) {
    EXPECT_TRUE(ScrubbedVariable(n)) << n;
  }
  for (const char* n : {"PATH", "SSLKEYLOGFILE2", "XKIV_A", "KIV", "OPENSSL", "HOME"}) {
    EXPECT_FALSE(ScrubbedVariable(n)) << n;
  }
}

// One process, one scrub: the values it needs are read before (the platform root once, the rest
// kept for StartupValue), every matching variable leaves the environment, later calls do
// nothing, and the dump policy line is written when the policy exposes the process.
TEST(SecretPolicyTest, TheScrubRunsOnceAndKeepsWhatTheProcessRead) {
  ASSERT_EQ(::setenv("KIV_PLATFORM_ROOT", "/kiv-root", 1), 0);
  ASSERT_EQ(::setenv("SSLKEYLOGFILE", "/tmp/keys", 1), 0);
  ASSERT_EQ(::setenv("openssl_conf", "/x", 1), 0);
  ASSERT_EQ(::setenv("KIV_STREAM_INPUT_TRACE", "1", 1), 0);
  ASSERT_EQ(::setenv("KIVX_KEEP", "kept", 1), 0);
  const auto& roots = platform::ProcessRoots();  // read once, before the scrub, as a program does
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(StartupValue("KIV_STREAM_INPUT_TRACE"), "1");

  // The platform root leads to no registry: the settings cannot be read, which warns.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(CheckServiceSecretPolicy([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kDumpExposureLine)});
  // The process's memory is withheld from then on: no core file, no attaching.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  struct rlimit core {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);
  EXPECT_EQ(core.rlim_max, 0u);
  for (const char* gone : {"KIV_PLATFORM_ROOT", "SSLKEYLOGFILE", "openssl_conf", "KIV_STREAM_INPUT_TRACE"}) {
    EXPECT_EQ(std::getenv(gone), nullptr) << gone;
  }
  EXPECT_STREQ(std::getenv("KIVX_KEEP"), "kept");
  EXPECT_EQ(platform::ProcessRoots()->Under("/x"), "/kiv-root/x");
  EXPECT_EQ(StartupValue("KIV_STREAM_INPUT_TRACE"), "1");
  EXPECT_EQ(StartupValue("KIV_PLATFORM_ROOT"), "/kiv-root");
  EXPECT_EQ(StartupValue("KIV_NEVER_SET"), std::nullopt);
  // The input trace's gate is one of the scrubbed variables; the trace still reads it.
  EXPECT_EQ(streamtrace::ReadInputTraceEnvironment(), "1");

  // Later calls return at once: a variable set since stays, and nothing more is logged.
  ASSERT_EQ(::setenv("KIV_LATER", "1", 1), 0);
  ASSERT_TRUE(CheckServiceSecretPolicy([&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_STREQ(std::getenv("KIV_LATER"), "1");
  EXPECT_EQ(lines.size(), 1u);
}

TEST(SecretPolicyTest, DumpPolicyOfANonDumpableProcess) {
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  DumpPolicy p = ReadDumpPolicy();
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  // Not dumpable: exposed only where the machine lets any process of the account trace another.
  if (p.readable) {
    std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
    int scope = -1;
    yama >> scope;
    EXPECT_EQ(p.exposed, scope < 1);
  } else {
    EXPECT_TRUE(p.exposed);
  }
  EXPECT_TRUE(ReadDumpPolicy().exposed);  // dumpable again
}

}  // namespace
}  // namespace kiv::host::streamtarget
