#include "host/custody/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/custody/fixture_testing.h"

namespace kiv::host::custody {
namespace {

uint64_t Effective() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return 0;
  return data[0].effective | uint64_t{data[1].effective} << 32;
}

TEST(CustodyPrivileges, TheFunctionRunsWithOnlyBackupAndRestore) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  uint64_t before = Effective();
  if ((before & (uint64_t{1} << CAP_DAC_READ_SEARCH)) == 0) GTEST_SKIP() << "the test process lacks the rights";
  uint64_t inside = 0;
  pid_t tid = 0;
  Status s = WithCustodyMaintenancePrivileges(f->env, [&] {
    inside = Effective();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(inside, (uint64_t{1} << CAP_DAC_READ_SEARCH) | (uint64_t{1} << CAP_DAC_OVERRIDE) |
                        (uint64_t{1} << CAP_FOWNER) | (uint64_t{1} << CAP_CHOWN));
  EXPECT_NE(tid, static_cast<pid_t>(syscall(SYS_gettid))) << "on a thread of its own";
  EXPECT_EQ(Effective(), before) << "the caller's thread keeps its rights";
  // The function's error is the result.
  Status inner = WithCustodyMaintenancePrivileges(f->env, [] { return Fail(Error::New("inner")); });
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().Text(), "inner");
}

TEST(CustodyPrivileges, RefusedWithoutAMaintenanceToken) {
  auto f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  f->env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  bool ran = false;
  EXPECT_FALSE(WithCustodyMaintenancePrivileges(f->env, [&] {
    ran = true;
    return Ok();
  }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(WithCustodyMaintenancePrivileges(f->env, nullptr));
}

}  // namespace
}  // namespace kiv::host::custody
