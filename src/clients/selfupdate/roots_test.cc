#include "clients/selfupdate/roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "clients/vault/privatefile/privatefile.h"
#include "p2p/updatefeed/feed.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;

struct Tree {
  platform::TempRoot root = platform::TempRoot::Make(false).value();
  std::string Dir(const std::string& rel, mode_t mode = 0755) {
    std::string path = root.path() + "/" + rel;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
};

// The folders from "/" down to an absolute path: "/a/b" is "/", "/a" and "/a/b".
size_t Components(const std::string& path) {
  size_t n = 1;
  for (char c : path) n += c == '/' ? 1 : 0;
  return n;
}

TEST(OpenRoots, RootsThatAreNotLocalOrOverlapAreRefused) {
  Tree t;
  const std::string base = t.Dir("u");
  struct Case {
    const char* name;
    std::string install, data;
  } cases[] = {
      {"relative install root", "Programs/KivConnect", base + "/data"},
      {"network install root", "//server/share/KivConnect", base + "/data"},
      {"data root inside the install root", base + "/inst", base + "/inst/data"},
      {"install root inside the data root", base + "/data/inst", base + "/data"},
      {"the same folder", base + "/inst", base + "//inst/"},
  };
  for (const Case& c : cases) {
    Result<Roots> r = OpenRoots(c.install, c.data, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), uf::ErrPackageMismatch())) << c.name << ": " << r.error().Text();
  }
  // Case matters on this file system: these are two folders.
  EXPECT_TRUE(OpenRoots(base + "/Inst", base + "/inst", false));
}

TEST(OpenRoots, EveryExistingAncestorIsHeldAndAMissingTailIsFine) {
  Tree t;
  const std::string base = t.Dir("u");
  t.Dir("u/share");
  const std::string install = base + "/share/Programs/KivConnect";  // Programs does not exist yet
  const std::string data = base + "/data";                           // neither does data
  Result<Roots> r = OpenRoots(install, data, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Install, install);
  // "/" ... base/share for the install root, "/" ... base for the data root.
  EXPECT_EQ(r->held().size(), Components(base + "/share") + Components(base));
  struct stat st {};
  EXPECT_NE(::lstat(install.c_str(), &st), 0);
  r->Close();
  EXPECT_TRUE(r->held().empty());
  r->Close();

  Result<Roots> prepared = OpenRoots(install, data, true);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  ASSERT_EQ(::lstat(install.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(prepared->held().size(), Components(base + "/share") + Components(base));
}

TEST(OpenRoots, ALinkOrAnUnsafeFolderOnTheWayIsRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "the owner case makes a folder of another user";
  struct Case {
    const char* name;
    mode_t mode;
    bool link;
    uid_t owner;
  } cases[] = {
      {"a link", 0755, true, 0},
      {"a folder anyone may write", 0777, false, 0},
      {"a folder of another user", 0755, false, 12345},
  };
  for (const Case& c : cases) {
    Tree t;
    const std::string base = t.Dir("u");
    const std::string real = t.Dir("u/real", c.mode);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(real.c_str(), c.owner, 0), 0);
    }
    std::string way = real;
    if (c.link) {
      way = base + "/link";
      ASSERT_EQ(::symlink(real.c_str(), way.c_str()), 0);
    }
    t.Dir("u/real/Programs");
    Result<Roots> r = OpenRoots(way + "/Programs/KivConnect", base + "/data", false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), uf::ErrMetadataAuthentication())) << c.name << ": " << r.error().Text();
  }
}

TEST(VaultDisk, CreatePinAndPublish) {
  Tree t;
  VaultDisk disk;
  const std::string dir = t.root.path() + "/inst/versions";
  Result<platform::PinnedHandle> folder = disk.PinDirectory(dir);
  ASSERT_TRUE(folder) << folder.error().Text();
  Result<durable::UniqueFd> made = disk.Create(dir + "/bundle.zip.part");
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(::write(made->get(), "zip", 3), 3);
  EXPECT_FALSE(disk.Create(dir + "/bundle.zip.part"));
  ASSERT_TRUE(disk.Publish(dir + "/bundle.zip.part", dir + "/bundle.zip"));
  Result<platform::PinnedHandle> pinned = disk.PinFile(dir + "/bundle.zip");
  ASSERT_TRUE(pinned) << pinned.error().Text();
  Result<Bytes> bytes = pinned->ReadPrefix(16);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 3u);
  // Not private, a second name, a link: refused.
  std::ofstream(dir + "/open") << "x";
  ASSERT_EQ(::chmod((dir + "/open").c_str(), 0644), 0);
  EXPECT_FALSE(disk.PinFile(dir + "/open"));
  ASSERT_EQ(::link((dir + "/bundle.zip").c_str(), (dir + "/second").c_str()), 0);
  EXPECT_FALSE(disk.PinFile(dir + "/bundle.zip"));
  ASSERT_EQ(::unlink((dir + "/second").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/bundle.zip").c_str(), (dir + "/alias").c_str()), 0);
  EXPECT_FALSE(disk.PinFile(dir + "/alias"));
  EXPECT_TRUE(disk.PinFile(dir + "/bundle.zip"));
  // Publish never replaces.
  Result<durable::UniqueFd> other = disk.Create(dir + "/other.part");
  ASSERT_TRUE(other);
  EXPECT_FALSE(disk.Publish(dir + "/other.part", dir + "/bundle.zip"));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
