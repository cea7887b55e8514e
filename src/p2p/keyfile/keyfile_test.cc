#include "p2p/keyfile/keyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"

namespace kiv::p2p::keyfile {
namespace {

using durable::testing::TestDir;
using durable::testing::WriteWhole;

TEST(KeyFile, CreateExclusiveMakesANewFileOnlyTheOwnerMayUse) {
  TestDir dir;
  const mode_t old = umask(0);
  Result<durable::UniqueFd> fd = createExclusive(dir / "key");
  umask(old);
  ASSERT_TRUE(fd) << fd.error().Text();
  struct stat st {};
  ASSERT_EQ(stat((dir / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_TRUE(verifyProtectedPath(dir / "key", false));
  // Opened for writing only.
  char c;
  EXPECT_EQ(read(fd->get(), &c, 1), -1);

  Result<durable::UniqueFd> again = createExclusive(dir / "key");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  Result<durable::UniqueFd> missing = createExclusive(dir / "no/such/key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("create " + (dir / "no/such/key") + ": ", 0), 0u) << missing.error().Text();
  Result<durable::UniqueFd> nul = createExclusive(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text().rfind("encode path: ", 0), 0u);
}

TEST(KeyFile, VerifyProtectedPathRefusals) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "open", "x"));
  ASSERT_EQ(chmod((dir / "open").c_str(), 0644), 0);
  ASSERT_TRUE(WriteWhole(dir / "closed", "x"));
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "closed").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool directory;
    std::string want;  // empty: accepted; else the start of the error text
  };
  const Case cases[] = {
      {dir / "closed", false, ""},
      {dir.path(), true, ""},
      {dir / "missing", false, "stat protected path " + (dir / "missing") + ": "},
      {dir.path(), false, "protected path " + dir.path() + " is not a regular file"},
      {dir / "closed", true, "protected path " + (dir / "closed") + " is not a directory"},
      {dir / "link", false, "protected path " + (dir / "link") + " is not a regular file"},
      {dir / "open", false, dir / "open" + std::string(": access list grants S-1-5-32-545")},
  };
  for (const Case& c : cases) {
    Status s = verifyProtectedPath(c.path, c.directory);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.path << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().Text().rfind(c.want, 0), 0u) << s.error().Text();
    }
  }
  // An owner that is neither the current account, SYSTEM nor the Administrators.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "closed").c_str(), 4242, 4242), 0);
    Status s = verifyProtectedPath(dir / "closed", false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("is not current user, SYSTEM, or Administrators"), std::string::npos)
        << s.error().Text();
  }
}

}  // namespace
}  // namespace kiv::p2p::keyfile
