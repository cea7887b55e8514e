#include "p2p/durablereplace/durablereplace.h"

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "base/durable/test_dir.h"

namespace kiv::p2p::durablereplace {
namespace {

using durable::testing::ReadWhole;
using durable::testing::TestDir;
using durable::testing::WriteWhole;

TEST(DurableReplace, CreatesOrReplacesTheTarget) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "a.tmp", "new"));
  ASSERT_TRUE(Replace(dir / "a.tmp", dir / "store"));
  std::string content;
  ASSERT_TRUE(ReadWhole(dir / "store", content));
  EXPECT_EQ(content, "new");
  ASSERT_TRUE(WriteWhole(dir / "b.tmp", "newer"));
  ASSERT_TRUE(Replace(dir / "b.tmp", dir / "store"));
  ASSERT_TRUE(ReadWhole(dir / "store", content));
  EXPECT_EQ(content, "newer");
  EXPECT_EQ(durable::testing::ListDir(dir.path()), std::vector<std::string>{"store"});
}

TEST(DurableReplace, AMissingSourceFailsNamingBothPaths) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "store", "old"));
  Status s = Replace(dir / "gone.tmp", dir / "store");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "rename " + (dir / "gone.tmp") + " " + (dir / "store") + ": No such file or directory");
  EXPECT_TRUE(durable::IsNotFound(s.error()));
  std::string content;
  ASSERT_TRUE(ReadWhole(dir / "store", content));
  EXPECT_EQ(content, "old");
}

TEST(DurableReplace, APathWithANulFails) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "a.tmp", "new"));
  Status s = Replace(dir / "a.tmp", std::string(dir / "st") + std::string(1, '\0') + "ore");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), durable::ErrInvalidPath()));
}

}  // namespace
}  // namespace kiv::p2p::durablereplace
