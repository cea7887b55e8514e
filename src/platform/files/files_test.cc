#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

using Names = std::vector<std::string>;

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A folder with one of each kind: real/{f, sub/, lf -> f, ld -> sub, fifo}, and alias -> real.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TempRoot> made = TempRoot::Make(false);
    ASSERT_TRUE(made);
    root_.emplace(std::move(*made));
    r_ = root_->path();
    ASSERT_EQ(mkdir((r_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r_ + "/real/sub").c_str(), 0755), 0);
    Write(r_ + "/real/f", "0123456789");
    ASSERT_EQ(symlink("f", (r_ + "/real/lf").c_str()), 0);
    ASSERT_EQ(symlink("sub", (r_ + "/real/ld").c_str()), 0);
    ASSERT_EQ(mkfifo((r_ + "/real/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("real", (r_ + "/alias").c_str()), 0);
  }

  std::optional<TempRoot> root_;
  std::string r_;
};

TEST_F(FilesTest, EntriesAreReportedWithoutFollowingTheLastLink) {
  durable::UniqueFd real(open((r_ + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());
  struct Case {
    std::string name;
    EntryKind kind;
  };
  const Case cases[] = {{"f", EntryKind::kFile},
                        {"sub", EntryKind::kFolder},
                        {"lf", EntryKind::kLink},
                        {"ld", EntryKind::kLink},
                        {"fifo", EntryKind::kOther}};
  for (const Case& c : cases) {
    const std::string path = r_ + "/real/" + c.name;
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    for (const Result<EntryInfo>& got : {EntryOf(path), EntryAt(real.get(), c.name, c.name)}) {
      ASSERT_TRUE(got) << path << ": " << got.error().Text();
      EXPECT_EQ(got->kind, c.kind) << path;
      EXPECT_EQ(got->device, st.st_dev) << path;
      EXPECT_EQ(got->inode, st.st_ino) << path;
    }
  }
  // A link earlier on the way is followed by name.
  Result<EntryInfo> through = EntryOf(r_ + "/alias/f");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->kind, EntryKind::kFile);

  Result<EntryInfo> missing = EntryOf(r_ + "/real/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsWinError(missing.error(), kErrorFileNotFound)) << missing.error().Text();
  EXPECT_TRUE(StartsWith(missing.error().Text(), "stat " + r_ + "/real/none: ")) << missing.error().Text();
  Result<EntryInfo> missing_at = EntryAt(real.get(), "none", "named/none");
  ASSERT_FALSE(missing_at);
  EXPECT_TRUE(IsWinError(missing_at.error(), kErrorFileNotFound));
  EXPECT_TRUE(StartsWith(missing_at.error().Text(), "stat named/none: ")) << missing_at.error().Text();
}

// Through a link: EntryOf reports the link, EntryOfTarget what it leads to, and ResolvedPath
// names that object's own path; a dangling link has no target.
TEST_F(FilesTest, LinksAreFollowedOnlyWhereAsked) {
  Write(r_ + "/real/target", "x");
  ASSERT_EQ(symlink((r_ + "/real/target").c_str(), (r_ + "/real/link").c_str()), 0);
  ASSERT_EQ(symlink((r_ + "/real/gone").c_str(), (r_ + "/real/dangling").c_str()), 0);
  Result<EntryInfo> link = EntryOf(r_ + "/real/link");
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->kind, EntryKind::kLink);
  Result<EntryInfo> target = EntryOfTarget(r_ + "/alias/link");
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(target->kind, EntryKind::kFile);
  Result<std::string> resolved = ResolvedPath(r_ + "/alias/./link");
  ASSERT_TRUE(resolved) << resolved.error().Text();
  Result<std::string> real = ResolvedPath(r_ + "/real");
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(*resolved, *real + "/target");
  for (const std::string& path : {r_ + "/real/dangling", r_ + "/real/none"}) {
    EXPECT_FALSE(EntryOfTarget(path)) << path;
    Result<std::string> none = ResolvedPath(path);
    ASSERT_FALSE(none) << path;
    EXPECT_TRUE(StartsWith(none.error().Text(), "realpath " + path + ": ")) << none.error().Text();
  }
}

// An object is reported with its owner, whether any of its execute bits is set and whether its
// group or others may write it, by name and through an open descriptor alike; the descriptor is
// what is asked, whatever the name holds now.
TEST_F(FilesTest, EntriesCarryTheirOwnerAndExecuteBits) {
  const uid_t other = geteuid() == 0 ? 4321 : geteuid();
  struct Case {
    mode_t mode;
    bool executable;
    bool shared_writable;
  };
  const Case cases[] = {{0600, false, false}, {0644, false, false}, {0700, true, false}, {0610, true, false},
                        {0601, true, false},  {0666, false, true},  {0620, false, true}, {0602, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = r_ + "/real/f";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(lchown(path.c_str(), other, static_cast<gid_t>(-1)), 0);
    durable::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    durable::UniqueFd real(open((r_ + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real.valid());
    for (const Result<EntryInfo>& got : {EntryOf(path), EntryAt(real.get(), "f", "f"), EntryOfOpen(fd.get(), "f")}) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->kind, EntryKind::kFile);
      EXPECT_EQ(got->owner, other);
      EXPECT_EQ(got->executable, c.executable);
      EXPECT_EQ(got->shared_writable, c.shared_writable);
    }
    // Replaced by name after the open: the descriptor still reports the object it holds.
    ASSERT_EQ(rename(path.c_str(), (r_ + "/real/held").c_str()), 0);
    Write(path, "new");
    ASSERT_EQ(chmod(path.c_str(), c.executable ? 0600 : 0755), 0);
    Result<EntryInfo> held = EntryOfOpen(fd.get(), "f");
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(held->executable, c.executable);
    ASSERT_EQ(rename((r_ + "/real/held").c_str(), path.c_str()), 0);
  }
  durable::UniqueFd sub(open((r_ + "/real/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub.valid());
  Result<EntryInfo> folder = EntryOfOpen(sub.get(), "sub");
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->kind, EntryKind::kFolder);
  Result<EntryInfo> closed = EntryOfOpen(-1, "named/closed");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(StartsWith(closed.error().Text(), "stat named/closed: ")) << closed.error().Text();
}

TEST_F(FilesTest, ExistsFollowsLinksAndTellsMissingFromFailure) {
  ASSERT_EQ(symlink("none", (r_ + "/real/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (r_ + "/real/loop").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {{r_ + "/real/f", true},          {r_ + "/alias/sub", true},    {r_ + "/real/lf", true},
                        {r_ + "/real/none", false},      {r_ + "/none/f", false},      {r_ + "/real/dangling", false},
                        {r_ + "/real/f/below", false}};
  for (const Case& c : cases) {
    Result<bool> got = Exists(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.exists) << c.path;
  }
  Result<bool> loop = Exists(r_ + "/real/loop");
  ASSERT_FALSE(loop) << "a link loop is a failure, not a missing file";
  EXPECT_TRUE(StartsWith(loop.error().Text(), "access " + r_ + "/real/loop: ")) << loop.error().Text();
}

TEST_F(FilesTest, OpenFolderAtRefusesALinkAndAFile) {
  durable::UniqueFd real(open((r_ + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());
  Result<durable::UniqueFd> sub = OpenFolderAt(real.get(), "sub", "real/sub");
  ASSERT_TRUE(sub) << sub.error().Text();
  struct stat want {}, got {};
  ASSERT_EQ(stat((r_ + "/real/sub").c_str(), &want), 0);
  ASSERT_EQ(fstat(sub->get(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  for (const char* name : {"ld", "f", "none"}) {
    Result<durable::UniqueFd> refused = OpenFolderAt(real.get(), name, std::string("real/") + name);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(StartsWith(refused.error().Text(), std::string("open real/") + name + ": ")) << refused.error().Text();
  }
}

TEST_F(FilesTest, FolderReaderListsEveryNameOnce) {
  const Names want = {"f", "fifo", "ld", "lf", "sub"};
  auto all = [](FolderReader& reader) {
    Names names;
    while (std::optional<std::string> name = reader.Next()) names.push_back(*name);
    std::sort(names.begin(), names.end());
    return names;
  };
  for (durable::Links links : {durable::Links::kRefuse, durable::Links::kFollow}) {
    Result<FolderReader> reader = FolderReader::Open(r_ + "/real", links);
    ASSERT_TRUE(reader) << reader.error().Text();
    EXPECT_EQ(all(*reader), want);
    EXPECT_FALSE(reader->Next()) << "the end stays the end";
  }
  // The folder open at a descriptor is read through one of its own: the caller's stays open and
  // can be read again.
  durable::UniqueFd real(open((r_ + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());
  for (int round = 0; round < 2; ++round) {
    Result<FolderReader> reader = FolderReader::OpenAt(real.get(), "real");
    ASSERT_TRUE(reader) << reader.error().Text();
    EXPECT_EQ(all(*reader), want);
  }
  EXPECT_NE(fcntl(real.get(), F_GETFD), -1);
  // An empty folder has no names.
  Result<FolderReader> empty = FolderReader::Open(r_ + "/real/sub");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Next());
}

TEST_F(FilesTest, FolderReaderRefusesLinksUnlessToldToFollow) {
  for (const std::string& path : {r_ + "/alias", r_ + "/alias/sub", r_ + "/real/ld"}) {
    Result<FolderReader> refused = FolderReader::Open(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(Is(refused.error(), durable::ErrSymlink())) << path << ": " << refused.error().Text();
    EXPECT_TRUE(FolderReader::Open(path, durable::Links::kFollow)) << path;
  }
  Result<FolderReader> missing = FolderReader::Open(r_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  Result<FolderReader> missing_followed = FolderReader::Open(r_ + "/none", durable::Links::kFollow);
  ASSERT_FALSE(missing_followed);
  EXPECT_TRUE(IsWinError(missing_followed.error(), kErrorFileNotFound));
  EXPECT_TRUE(StartsWith(missing_followed.error().Text(), "opendir " + r_ + "/none: "));
  Result<FolderReader> bad = FolderReader::OpenAt(-1, "gone");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsWinError(bad.error(), kErrorInvalidHandle));
  EXPECT_TRUE(StartsWith(bad.error().Text(), "open gone: ")) << bad.error().Text();
}

TEST_F(FilesTest, ReadAtReadsFromTheOffsetWithoutMovingTheFile) {
  durable::UniqueFd f(open((r_ + "/real/f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f.valid());
  struct Case {
    uint64_t offset;
    size_t size;
    std::string want;
  };
  const Case cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {9, 1, "9"}, {10, 4, ""}, {1000, 4, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    Bytes buf(c.size);
    Result<size_t> n = ReadAt(f.get(), c.offset, buf, "f");
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(ToString(ByteView(buf.data(), *n)), c.want) << c.offset;
  }
  EXPECT_EQ(lseek(f.get(), 0, SEEK_CUR), 0);
  Bytes buf(4);
  Result<size_t> bad = ReadAt(-1, 0, buf, "nothing");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsWinError(bad.error(), kErrorInvalidHandle));
  EXPECT_TRUE(StartsWith(bad.error().Text(), "read nothing: ")) << bad.error().Text();
}

TEST_F(FilesTest, SetModeSetsTheBitsOfWhatTheNameLeadsTo) {
  struct stat st {};
  for (mode_t mode : {mode_t(0600), mode_t(0755), mode_t(0640)}) {
    ASSERT_TRUE(SetMode(r_ + "/real/f", mode));
    ASSERT_EQ(stat((r_ + "/real/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // Through a link, the file it leads to.
  ASSERT_TRUE(SetMode(r_ + "/real/lf", 0700));
  ASSERT_EQ(stat((r_ + "/real/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Status missing = SetMode(r_ + "/real/none", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsWinError(missing.error(), kErrorFileNotFound));
  EXPECT_TRUE(StartsWith(missing.error().Text(), "chmod " + r_ + "/real/none: ")) << missing.error().Text();
}

TEST_F(FilesTest, RemoveFileAndFolder) {
  // A link is removed, not what it leads to.
  ASSERT_TRUE(RemoveFile(r_ + "/real/lf"));
  EXPECT_FALSE(EntryOf(r_ + "/real/lf"));
  EXPECT_EQ(Read(r_ + "/real/f"), "0123456789");
  ASSERT_TRUE(RemoveFile(r_ + "/real/f"));
  EXPECT_EQ(Read(r_ + "/real/f"), "<missing>");
  Status gone = RemoveFile(r_ + "/real/f");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsWinError(gone.error(), kErrorFileNotFound));
  EXPECT_TRUE(StartsWith(gone.error().Text(), "delete " + r_ + "/real/f: ")) << gone.error().Text();

  Write(r_ + "/real/sub/x", "x");
  Status full = RemoveFolder(r_ + "/real/sub");
  ASSERT_FALSE(full) << "a folder with entries stays";
  EXPECT_TRUE(StartsWith(full.error().Text(), "rmdir " + r_ + "/real/sub: ")) << full.error().Text();
  ASSERT_TRUE(RemoveFile(r_ + "/real/sub/x"));
  ASSERT_TRUE(RemoveFolder(r_ + "/real/sub"));
  EXPECT_FALSE(EntryOf(r_ + "/real/sub"));
}

TEST_F(FilesTest, RemoveFileIfPresentTakesAMissingNameAsDone) {
  ASSERT_EQ(symlink("none", (r_ + "/real/dangling").c_str()), 0);
  for (const char* name : {"real/f", "real/dangling", "real/f", "real/none", "missing/f"}) {
    Status s = RemoveFileIfPresent(r_ + "/" + name);
    EXPECT_TRUE(s) << name << ": " << s.error().Text();
    EXPECT_FALSE(EntryOf(r_ + "/" + name)) << name;
  }
  // Anything else is a failure, and the entry stays.
  Status folder = RemoveFileIfPresent(r_ + "/real/sub");
  ASSERT_FALSE(folder);
  ASSERT_NE(As<WinErrorCode>(folder.error()), nullptr);
  EXPECT_EQ(As<WinErrorCode>(folder.error())->errno_value, EISDIR) << folder.error().Text();
  EXPECT_TRUE(StartsWith(folder.error().Text(), "delete " + r_ + "/real/sub: ")) << folder.error().Text();
  EXPECT_TRUE(EntryOf(r_ + "/real/sub"));
}

TEST_F(FilesTest, RemoveIfStillRemovesOnlyThePinnedObject) {
  Result<PinnedHandle> file = PinnedHandle::Open(r_ + "/real/f", false);
  Result<PinnedHandle> sub = PinnedHandle::Open(r_ + "/real/sub", true);
  ASSERT_TRUE(file && sub);

  // The name now leads to another file: it is left, and the change is reported.
  Write(r_ + "/real/other", "other");
  ASSERT_EQ(rename((r_ + "/real/other").c_str(), (r_ + "/real/f").c_str()), 0);
  Status changed = RemoveIfStill(r_ + "/real/f", false, file->opened());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrPinnedObjectChanged())) << changed.error().Text();
  EXPECT_EQ(Read(r_ + "/real/f"), "other");

  // A folder on the way that is a link is refused, though it leads to the pinned object.
  Status linked = RemoveIfStill(r_ + "/alias/sub", true, sub->opened());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), durable::ErrSymlink())) << linked.error().Text();
  // A folder that is not empty stays.
  Write(r_ + "/real/sub/x", "x");
  Status full = RemoveIfStill(r_ + "/real/sub", true, sub->opened());
  ASSERT_FALSE(full);
  EXPECT_TRUE(StartsWith(full.error().Text(), "delete " + r_ + "/real/sub: ")) << full.error().Text();
  ASSERT_EQ(unlink((r_ + "/real/sub/x").c_str()), 0);
  ASSERT_TRUE(RemoveIfStill(r_ + "/real/sub", true, sub->opened()));
  EXPECT_FALSE(EntryOf(r_ + "/real/sub"));

  // The same object is removed; once gone, its name is not found.
  Result<PinnedHandle> other = PinnedHandle::Open(r_ + "/real/f", false);
  ASSERT_TRUE(other);
  ASSERT_TRUE(RemoveIfStill(r_ + "/real/f", false, other->opened()));
  EXPECT_EQ(Read(r_ + "/real/f"), "<missing>");
  Status missing = RemoveIfStill(r_ + "/real/f", false, other->opened());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsWinError(missing.error(), kErrorFileNotFound));
  EXPECT_TRUE(StartsWith(missing.error().Text(), "stat " + r_ + "/real/f: ")) << missing.error().Text();
}

}  // namespace
}  // namespace kiv::platform
