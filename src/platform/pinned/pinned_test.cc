#include "platform/pinned/pinned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PinnedHandle, RefusesLinksOnTheWayAndAtTheEnd) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string r = root->path();
  ASSERT_EQ(mkdir((r + "/real").c_str(), 0755), 0);
  Write(r + "/real/f", "x");
  ASSERT_EQ(symlink("real", (r + "/alias").c_str()), 0);
  ASSERT_EQ(symlink("f", (r + "/real/lf").c_str()), 0);

  EXPECT_TRUE(PinnedHandle::Open(r + "/real/f", false));
  EXPECT_FALSE(PinnedHandle::Open(r + "/alias/f", false));
  EXPECT_FALSE(PinnedHandle::Open(r + "/real/lf", false));
  EXPECT_FALSE(PinnedHandle::Open(r + "/alias", true));
  EXPECT_FALSE(PinnedHandle::Open("real/f", false)) << "relative paths are refused";
  Result<PinnedHandle> missing = PinnedHandle::Open(r + "/real/none", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  // The kind is reported, not judged: callers compare it with what they expect.
  Result<PinnedHandle> folder = PinnedHandle::Open(r + "/real", false);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->opened().directory);
  EXPECT_FALSE(PinnedHandle::Open(r + "/real/f", true)) << "a file opened as a folder";
}

TEST(PinnedHandle, RecheckSeesASwappedName) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string f = root->path() + "/f";
  Write(f, "checked");
  Result<PinnedHandle> h = PinnedHandle::Open(f, false);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Recheck());
  Result<std::string> final_path = h->FinalPath();
  ASSERT_TRUE(final_path);
  EXPECT_EQ(*final_path, f);

  // Replace the name with another file: the handle still reads what was checked, and Recheck
  // reports the swap.
  Write(f + ".new", "swapped");
  ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
  Result<Bytes> bytes = h->ReadPrefix(100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(ToString(*bytes), "checked");
  Status s = h->Recheck();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrPinnedObjectChanged()));

  // A removed name fails as well.
  Result<PinnedHandle> g = PinnedHandle::Open(f, false);
  ASSERT_TRUE(g);
  ASSERT_EQ(unlink(f.c_str()), 0);
  EXPECT_FALSE(g->Recheck());
}

// An element opened inside a pinned folder, relative to its descriptor: one component only, no
// link, and named below the folder's name, by which it is rechecked.
TEST(PinnedHandle, OpenAtOpensOneComponentInsideThePinnedFolder) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string r = root->path();
  ASSERT_EQ(mkdir((r + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((r + "/d/sub").c_str(), 0755), 0);
  Write(r + "/d/f", "inside");
  Write(r + "/d/sub/g", "deeper");
  ASSERT_EQ(symlink("f", (r + "/d/link").c_str()), 0);
  Result<PinnedHandle> d = PinnedHandle::Open(r + "/d", true);
  ASSERT_TRUE(d);

  Result<PinnedHandle> f = PinnedHandle::OpenAt(*d, "f", false);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->path(), r + "/d/f");
  EXPECT_EQ(ToString(*f->ReadPrefix(100)), "inside");
  EXPECT_TRUE(f->Recheck());
  Result<PinnedHandle> sub = PinnedHandle::OpenAt(*d, "sub", true);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), r + "/d/sub");
  EXPECT_TRUE(PinnedHandle::OpenAt(*sub, "g", false));

  for (const char* bad : {"link", "sub/g", ".", "..", ""}) {
    EXPECT_FALSE(PinnedHandle::OpenAt(*d, bad, false)) << bad;
  }
  EXPECT_FALSE(PinnedHandle::OpenAt(*f, "x", false)) << "a file is no folder to open in";

  // Once the folder's name leads elsewhere, what was opened in it no longer passes its recheck.
  ASSERT_EQ(rename((r + "/d").c_str(), (r + "/moved").c_str()), 0);
  ASSERT_EQ(mkdir((r + "/d").c_str(), 0755), 0);
  Write(r + "/d/f", "inside");
  EXPECT_FALSE(f->Recheck());
}

TEST(PinnedHandle, ReadPrefixStopsAtTheLimit) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string f = root->path() + "/f";
  Write(f, std::string(70000, 'a'));
  Result<PinnedHandle> h = PinnedHandle::Open(f, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ReadPrefix(65537)->size(), 65537u);
  EXPECT_EQ(h->ReadPrefix(100000)->size(), 70000u);
}

TEST(PinnedHandle, ByteZeroLocksShareOrExclude) {
  Result<TempRoot> root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string f = root->path() + "/lifetime.lock";
  Write(f, "");
  Result<PinnedHandle> a = PinnedHandle::Open(f, false);
  Result<PinnedHandle> b = PinnedHandle::Open(f, false);
  Result<PinnedHandle> c = PinnedHandle::Open(f, false, PinnedHandle::Access::kReadWrite);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->LockByte0(false));
  ASSERT_TRUE(b->LockByte0(false)) << "shared holders do not exclude each other";
  Status x = c->LockByte0(true);
  ASSERT_FALSE(x);
  EXPECT_TRUE(IsWinError(x.error(), kErrorLockViolation));
  a->Close();
  EXPECT_FALSE(c->LockByte0(true)) << "one shared holder is left";
  ASSERT_TRUE(b->UnlockByte0());
  EXPECT_TRUE(c->LockByte0(true));
  EXPECT_FALSE(a->valid());
  Result<PinnedHandle> d = PinnedHandle::Open(f, false);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->LockByte0(false)) << "the exclusive holder excludes shared ones";
}

TEST(CleanPath, Forms) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"a/./b", "a/b"},
               {"", "."}, {"../a", "../a"}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::platform
