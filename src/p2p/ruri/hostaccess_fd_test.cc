// Host access transactions when the process runs out of descriptors.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/hostaccess.h"
#include "p2p/ruri/hostaccess_testing.h"
#include "p2p/ruri/paired.h"

namespace kiv::p2p::ruri {
namespace {

using testing::HostFixture;
using registry::testing::Principal;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the listing's own
}

// The folder's files, a temporary file's dot name included.
std::size_t Entries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' || std::string(e->d_name).find(".tmp") != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

// With only a few descriptors to spare, a transaction (an enrollment, a migration of the first
// form, an append to it) fails or succeeds; either way it leaves no descriptor open, a failure
// leaves no temporary file and the store as it was, and the lock is free for the next.
TEST(HostAccessDescriptors, ATransactionShortOfDescriptorsLeavesNothingHeld) {
  enum class Op { kEnroll, kMigrate, kAppend };
  for (Op op : {Op::kEnroll, Op::kMigrate, Op::kAppend}) {
    for (int spare = 0; spare <= 8; ++spare) {
      SCOPED_TRACE("operation " + std::to_string(static_cast<int>(op)) + ", spare " + std::to_string(spare));
      HostFixture f;
      if (op == Op::kEnroll) {
        ASSERT_TRUE(f.Init());
      } else {
        ASSERT_TRUE(AppendPairedEntry(f.path, Principal(2), registry::testing::DevicePub(9), "Old", 1700000000, ""));
      }
      const std::string before = f.Bytes();
      const std::size_t entries = Entries(f.dir.path());
      const registry::HostAccessEvent e = f.Enroll(Principal(1), 1);
      const std::size_t open_before = OpenDescriptors();
      rlimit old{};
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
      // Every descriptor number below the limit taken, then `spare` of them given back.
      std::vector<int> filler;
      for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        if (fd >= 1024) {
          close(fd);
          break;
        }
        filler.push_back(fd);
      }
      ASSERT_FALSE(filler.empty());
      rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(filler.back() + 1);
      for (int i = 0; i < spare; ++i) {
        close(filler.back());
        filler.pop_back();
      }
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
      Status got = Ok();
      if (op == Op::kEnroll) {
        Result<PairedStore> r = f.store.CommitEnrollment(0, "", e, "", {});
        if (!r) got = Fail(r.error());
      } else if (op == Op::kMigrate) {
        Result<PairedStore> r = f.store.MigrateV1(f.h.key.priv, {});
        if (!r) got = Fail(r.error());
      } else {
        auto r = AppendPairedEntry(f.path, Principal(3), registry::testing::DevicePub(8), "New", 1700000001, "");
        if (!r) got = Fail(r.error());
      }
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
      for (int fd : filler) close(fd);
      EXPECT_EQ(OpenDescriptors(), open_before);
      if (!got) {
        EXPECT_EQ(Entries(f.dir.path()), entries) << got.error().Text();
        EXPECT_EQ(f.Bytes(), before) << got.error().Text();
      }
      Result<PairedStore> next =
          op == Op::kEnroll ? f.store.CommitEnrollment(0, "", e, "", {}) : f.store.MigrateV1(f.h.key.priv, {});
      EXPECT_TRUE(next) << next.error().Text();
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
