// The protected unattended-secret store gives back every descriptor it opens, on its successful
// paths and on each refusal: a swap that finds other bytes, a record that does not open, a
// record that is a directory, a state directory that is no longer protected.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "base/durable/test_dir.h"
#include "p2p/hostactivation/unattended_secret_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using testing::StateDir;

constexpr std::string_view kHost = "4kvettpbzr80kg1gtz55cz1ks943148m";

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(UnattendedSecretStoreDescriptors, EveryPathGivesBackWhatItOpened) {
  StateDir s;
  auto b = s.Backend();
  ASSERT_TRUE(b);
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 20; ++i) {
    const std::string cur = "record-" + std::to_string(i);
    const std::string next = "record-" + std::to_string(i + 1);
    if (i == 0) {
      ASSERT_TRUE(*b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes(cur)));
    }
    EXPECT_TRUE(b->LoadProtectedUnattendedSecret(kHost));
    auto other = b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes("not it"), AsBytes(next));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_FALSE(b->LoadProtectedUnattendedSecret("another-host"));
    EXPECT_FALSE(b->CompareAndSwapProtectedUnattendedSecret("another-host", AsBytes(cur), AsBytes(next)));
    ASSERT_TRUE(*b->CompareAndSwapProtectedUnattendedSecret(kHost, AsBytes(cur), AsBytes(next)));
  }
  EXPECT_EQ(OpenDescriptors(), before);

  ASSERT_EQ(chmod(s.dir.c_str(), 0701), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(b->LoadProtectedUnattendedSecret(kHost));
    EXPECT_FALSE(b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("x")));
  }
  ASSERT_EQ(chmod(s.dir.c_str(), 0700), 0);
  EXPECT_EQ(OpenDescriptors(), before);

  ASSERT_EQ(unlink(s.Path(kUnattendedSecretFile).c_str()), 0);
  ASSERT_EQ(mkdir(s.Path(kUnattendedSecretFile).c_str(), 0700), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(b->LoadProtectedUnattendedSecret(kHost));
    EXPECT_FALSE(b->CompareAndSwapProtectedUnattendedSecret(kHost, {}, AsBytes("x")));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
