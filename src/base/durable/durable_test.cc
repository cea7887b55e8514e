#include "base/durable/durable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/durable/test_dir.h"

namespace kiv::durable {
namespace {

using testing::ListDir;
using testing::ReadWhole;
using testing::TestDir;
using testing::WriteWhole;
using Names = std::vector<std::string>;

std::string Contents(const std::string& path) {
  std::string out;
  if (!ReadWhole(path, out)) return "<missing>";
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(umask(m)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicTest, CreatesAndReplacesWithExplicitMode) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {{077, 0644}, {0, 0600}, {022, 0640}, {0777, 0604}, {0, 0755}};
  for (const Case& c : cases) {
    TestDir dir;
    ASSERT_TRUE(dir.ok());
    UmaskScope scope(c.umask);
    std::string target = dir / "state.json";
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes("first"), FileOptions{c.mode}).has_value());
    EXPECT_EQ(Contents(target), "first");
    EXPECT_EQ(ModeOf(target), c.mode) << std::oct << c.umask << " " << c.mode;
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes("second, longer"), FileOptions{c.mode}).has_value());
    EXPECT_EQ(Contents(target), "second, longer");
    EXPECT_EQ(ModeOf(target), c.mode);
    EXPECT_EQ(ListDir(dir.path()), Names{"state.json"});
  }
}

TEST(WriteFileAtomicTest, ReplacesWithANewFileNotInPlace) {
  TestDir dir;
  std::string target = dir / "f";
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("old")).has_value());
  // A reader holding the old file keeps seeing the old content: the target was replaced, not
  // truncated and rewritten.
  int fd = open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes("new!")).has_value());
  char buf[8] = {};
  ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  close(fd);
  EXPECT_EQ(Contents(target), "new!");
}

TEST(WriteFileAtomicTest, EmptyAndLargeContent) {
  TestDir dir;
  std::string target = dir / "f";
  ASSERT_TRUE(WriteFileAtomic(target, ByteView()).has_value());
  EXPECT_EQ(Contents(target), "");
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_TRUE(WriteFileAtomic(target, AsBytes(big)).has_value());
  EXPECT_EQ(Contents(target), big);
}

TEST(WriteFileAtomicTest, SetsOwnerExplicitly) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  struct Case {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    uid_t want_uid;
    gid_t want_gid;
  };
  const Case cases[] = {
      {3'999'001, 3'999'002, 3'999'001, 3'999'002},
      {3'999'003, std::nullopt, 3'999'003, getegid()},
      {std::nullopt, 3'999'004, geteuid(), 3'999'004},
      {std::nullopt, std::nullopt, geteuid(), getegid()},
  };
  for (const Case& c : cases) {
    TestDir dir;
    for (auto write : {&WriteFileAtomic, &WriteFileWithBackup}) {
      std::string target = dir / "owned";
      FileOptions options{0640, c.uid, c.gid};
      ASSERT_TRUE(write(target, AsBytes("x"), options).has_value());
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.want_uid);
      EXPECT_EQ(st.st_gid, c.want_gid);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
}

TEST(WriteFileAtomicTest, RefusesInvalidPaths) {
  TestDir dir;
  for (std::string path : {std::string(), dir.path() + "/", dir / ".", dir / "..", std::string("a\0b", 3)}) {
    for (auto write : {&WriteFileAtomic, &WriteFileWithBackup}) {
      Status s = write(path, AsBytes("x"), {});
      ASSERT_FALSE(s.has_value()) << path;
      EXPECT_TRUE(Is(s.error(), ErrInvalidPath())) << path << ": " << s.error().Text();
    }
  }
  EXPECT_EQ(ListDir(dir.path()), Names{});
}

TEST(WriteFileAtomicTest, FailuresLeaveTargetAndNoTemporaries) {
  TestDir dir;
  // The target's place is taken by a folder: the rename (and for the backup form, the link) fails.
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "target/inside", "kept"));
  for (auto write : {&WriteFileAtomic, &WriteFileWithBackup}) {
    Status s = write(dir / "target", AsBytes("new"), {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Errno(s.error()).has_value()) << s.error().Text();
    EXPECT_EQ(ListDir(dir.path()), Names{"target"});
    EXPECT_EQ(Contents(dir / "target/inside"), "kept");
  }
  // A missing folder is reported as not found.
  for (auto write : {&WriteFileAtomic, &WriteFileWithBackup}) {
    Status s = write(dir / "missing/file", AsBytes("new"), {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(IsNotFound(s.error())) << s.error().Text();
  }
}

// Runs body in a child process whose files cannot grow past 4096 bytes, a write past it failing
// with EFBIG rather than ending the process; the child must exit with body's 0.
void ExpectZeroUnderFileSizeLimit(const std::function<int()>& body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A write that runs out of room part way (here the file-size limit) fails, keeps the old
// content and removes its temporary file.
TEST(WriteFileAtomicTest, ShortWriteFailsCleanly) {
  TestDir dir;
  std::string target = dir / "f";
  ASSERT_TRUE(WriteWhole(target, "old content"));
  ASSERT_TRUE(WriteWhole(target + ".previous", "older"));
  ASSERT_NO_FATAL_FAILURE(ExpectZeroUnderFileSizeLimit([&] {
    std::string big(100000, 'n');
    int code = 0;
    Status a = WriteFileAtomic(target, AsBytes(big));
    if (a.has_value() || Errno(a.error()) != EFBIG) code |= 1;
    Status b = WriteFileWithBackup(target, AsBytes(big));
    if (b.has_value() || Errno(b.error()) != EFBIG) code |= 2;
    return code;
  }));
  EXPECT_EQ(Contents(target), "old content");
  EXPECT_EQ(Contents(target + ".previous"), "older");
  EXPECT_EQ(ListDir(dir.path()), (Names{"f", "f.previous"}));
}

TEST(WriteFileWithBackupTest, KeepsThePreviousVersion) {
  TestDir dir;
  std::string target = dir / "vault";
  UmaskScope scope(077);
  ASSERT_TRUE(WriteFileWithBackup(target, AsBytes("v1"), FileOptions{0644}).has_value());
  EXPECT_EQ(Contents(target), "v1");
  EXPECT_EQ(ListDir(dir.path()), Names{"vault"}) << "no backup of a target that did not exist";

  ASSERT_TRUE(WriteFileWithBackup(target, AsBytes("v2"), FileOptions{0644}).has_value());
  EXPECT_EQ(Contents(target), "v2");
  EXPECT_EQ(Contents(BackupPath(target)), "v1");
  EXPECT_EQ(ModeOf(target), 0644u);

  ASSERT_TRUE(WriteFileWithBackup(target, AsBytes("v3"), FileOptions{0644}).has_value());
  EXPECT_EQ(Contents(target), "v3");
  EXPECT_EQ(Contents(BackupPath(target)), "v2");
  EXPECT_EQ(ListDir(dir.path()), (Names{"vault", "vault.previous"}));

  // The backup is the old file itself (same inode), not a copy.
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  ASSERT_TRUE(WriteFileWithBackup(target, AsBytes("v4")).has_value());
  struct stat backup {};
  ASSERT_EQ(stat(BackupPath(target).c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);
}

// A write interrupted between its two renames leaves the backup as a second name of the target.
// The next write must still end with the right backup and no stray temporary name.
TEST(WriteFileWithBackupTest, BackupAlreadyLinkedToTarget) {
  TestDir dir;
  std::string target = dir / "vault";
  ASSERT_TRUE(WriteWhole(target, "current"));
  ASSERT_EQ(link(target.c_str(), BackupPath(target).c_str()), 0);
  ASSERT_TRUE(WriteFileWithBackup(target, AsBytes("next")).has_value());
  EXPECT_EQ(Contents(target), "next");
  EXPECT_EQ(Contents(BackupPath(target)), "current");
  EXPECT_EQ(ListDir(dir.path()), (Names{"vault", "vault.previous"}));
  struct stat st {};
  ASSERT_EQ(stat(BackupPath(target).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(WriteFileAtomicTest, BareNameWritesInWorkingFolder) {
  TestDir dir;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Status a = WriteFileAtomic("bare", AsBytes("b1"));
  Status b = WriteFileWithBackup("bare", AsBytes("b2"));
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(Contents(dir / "bare"), "b2");
  EXPECT_EQ(Contents(dir / "bare.previous"), "b1");
}

TEST(ReadFileBoundedTest, SizeBound) {
  struct Case {
    size_t size;
    size_t bound;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},          {0, 10, true},           {10, 10, true},          {11, 10, false},
      {10, 100, true},       {1, 0, false},           {100000, 100000, true},  {100001, 100000, false},
      {70000, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    TestDir dir;
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(WriteWhole(dir / "f", content));
    for (Links links : {Links::kFollow, Links::kRefuse}) {
      Result<Bytes> got = ReadFileBounded(dir / "f", c.bound, links);
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << c.size << "/" << c.bound << ": " << got.error().Text();
        EXPECT_EQ(ToString(*got), content);
      } else {
        ASSERT_FALSE(got.has_value()) << c.size << "/" << c.bound;
        EXPECT_TRUE(Is(got.error(), ErrTooLarge()));
      }
    }
  }
}

// The bound holds on what is read, not on the size seen at open: a file that is reported empty
// (as /proc files are) is still cut off at the bound.
TEST(ReadFileBoundedTest, BoundAppliesToBytesReadNotReportedSize) {
  Result<Bytes> small = ReadFileBounded("/proc/self/status", 16);
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(Is(small.error(), ErrTooLarge()));
  Result<Bytes> whole = ReadFileBounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_NE(ToString(*whole).find("Pid:"), std::string::npos);
}

TEST(ReadFileBoundedTest, RefusesWhatIsNotARegularFile) {
  TestDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir / "sub", dir / "fifo", std::string("/dev/null")}) {
    Result<Bytes> got = ReadFileBounded(path, 100);  // a FIFO with no writer must not block
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_TRUE(Is(got.error(), ErrNotRegular())) << path << ": " << got.error().Text();
  }
  Result<Bytes> missing = ReadFileBounded(dir / "none", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(ReadFileBoundedTest, SymbolicLinksFollowedOrRefused) {
  TestDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "real/f", "data"));
  ASSERT_EQ(symlink("f", (dir / "real/link").c_str()), 0);
  ASSERT_EQ(symlink("real", (dir / "dirlink").c_str()), 0);
  for (const std::string& path : {dir / "real/link", dir / "dirlink/f"}) {
    Result<Bytes> followed = ReadFileBounded(path, 100, Links::kFollow);
    ASSERT_TRUE(followed.has_value()) << path;
    EXPECT_EQ(ToString(*followed), "data");
    Result<Bytes> refused = ReadFileBounded(path, 100, Links::kRefuse);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_TRUE(Is(refused.error(), ErrSymlink())) << path << ": " << refused.error().Text();
  }
}


// The writes and reads in an open folder reach that folder after it was renamed, never a link
// or a folder put in its place, and refuse names that are not plain.
TEST(InOpenFolderTest, ReachTheFolderOpenedWhateverItsPathBecame) {
  TestDir dir;
  ASSERT_EQ(mkdir((dir / "key").c_str(), 0700), 0);
  for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
    SCOPED_TRACE(flags & O_PATH ? "path-only" : "readable");
    UniqueFd held(open((dir / "key").c_str(), flags | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(rename((dir / "key").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "key").c_str(), 0700), 0);
    if (!(flags & O_PATH)) {
      ASSERT_TRUE(WriteFileAtomicAt(held, "f", AsBytes(std::string_view("new")), {}, "key/f"));
      EXPECT_EQ(Contents(dir / "moved/f"), "new");
      EXPECT_EQ(Contents(dir / "key/f"), "<missing>");
      EXPECT_EQ(ListDir(dir / "moved"), (Names{"f"}));
    } else {
      ASSERT_TRUE(WriteWhole(dir / "moved/f", "new"));
    }
    Result<Bytes> read = ReadFileBoundedAt(held.get(), "f", 100, "key/f");
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(ToString(*read), "new");
    ASSERT_EQ(symlink("f", (dir / "moved/link").c_str()), 0);
    Result<Bytes> linked = ReadFileBoundedAt(held.get(), "link", 100, "key/link");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(Is(linked.error(), ErrSymlink())) << linked.error().Text();
    for (const char* name : {"", ".", "..", "a/f"}) {
      EXPECT_FALSE(ReadFileBoundedAt(held.get(), name, 100, name)) << name;
      if (!(flags & O_PATH)) {
        EXPECT_FALSE(WriteFileAtomicAt(held, name, AsBytes(std::string_view("x")), {}, name)) << name;
      }
    }
    std::filesystem::remove_all(dir / "moved");
    std::filesystem::remove_all(dir / "key");
    ASSERT_EQ(mkdir((dir / "key").c_str(), 0700), 0);
  }
}


// ---- The steps of a durable write ----------------------------------------------------------

// What a caller's error_of was asked to report.
struct Reported {
  std::string what;
  int e = 0;
};
std::vector<Reported>& ReportedCalls() {
  static std::vector<Reported> calls;
  return calls;
}
Error Record(std::string_view what, int e) {
  ReportedCalls().push_back({std::string(what), e});
  return Error::New("recorded " + std::string(what));
}

UniqueFd CreateNew(const std::string& path, int access = O_WRONLY) {
  return UniqueFd(open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(DurableStepsTest, WriteSyncCloseWritesEveryByteAndCloses) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  for (size_t size : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    std::string path = dir / ("f" + std::to_string(size));
    std::string content;
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 23));
    UniqueFd fd = CreateNew(path);
    ASSERT_TRUE(fd.valid());
    const int raw = fd.get();
    Status s = WriteSyncClose(std::move(fd), AsBytes(content), path);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_FALSE(IsOpen(raw)) << "the descriptor is consumed";
    EXPECT_EQ(Contents(path), content);
  }
}

TEST(DurableStepsTest, WriteSyncCloseReportsAFailedWriteAndStillCloses) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "readonly";
  ASSERT_TRUE(WriteWhole(path, "old"));
  // A descriptor that cannot be written: the write fails, the flush is not tried, the
  // descriptor is closed all the same.
  for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
    ReportedCalls().clear();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const int raw = fd.get();
    Status s = WriteSyncClose(std::move(fd), AsBytes("new"), path, error_of);
    ASSERT_FALSE(s.has_value());
    EXPECT_FALSE(IsOpen(raw));
    if (error_of == nullptr) {
      EXPECT_EQ(Errno(s.error()), EBADF) << s.error().Text();
      EXPECT_EQ(s.error().Text().rfind("write " + path + ": ", 0), 0u) << s.error().Text();
      EXPECT_TRUE(ReportedCalls().empty());
    } else {
      EXPECT_EQ(s.error().Text(), "recorded write " + path);
      ASSERT_EQ(ReportedCalls().size(), 1u);
      EXPECT_EQ(ReportedCalls()[0].what, "write " + path);
      EXPECT_EQ(ReportedCalls()[0].e, EBADF);
    }
    EXPECT_EQ(Contents(path), "old");
  }
}

// A write that runs out of room part way is an error, never a silently short file.
TEST(DurableStepsTest, WriteSyncCloseReportsAShortWrite) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "big";
  ExpectZeroUnderFileSizeLimit([&] {
    std::string big(100000, 'n');
    Status s = WriteSyncClose(CreateNew(path), AsBytes(big), path);
    return !s.has_value() && Errno(s.error()) == EFBIG ? 0 : 1;
  });
}

TEST(DurableStepsTest, ReplaceWriteThroughMovesOverTheTarget) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  // Over an existing target, and where there is none yet.
  ASSERT_TRUE(WriteWhole(dir / "target", "old"));
  for (const std::string& target : {dir / "target", dir / "fresh"}) {
    ASSERT_TRUE(WriteWhole(dir / ".new", "new " + target));
    Status s = ReplaceWriteThrough(dir / ".new", target);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(Contents(target), "new " + target);
  }
  EXPECT_EQ(ListDir(dir.path()), (Names{"fresh", "target"}));
}

TEST(DurableStepsTest, ReplaceWriteThroughFailureKeepsBothNames) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "target").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "target/inside", "kept"));
  ASSERT_TRUE(WriteWhole(dir / ".new", "new"));
  for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
    ReportedCalls().clear();
    Status s = ReplaceWriteThrough(dir / ".new", dir / "target", error_of);
    ASSERT_FALSE(s.has_value());
    if (error_of == nullptr) {
      EXPECT_EQ(Errno(s.error()), EISDIR) << s.error().Text();
      EXPECT_EQ(s.error().Text().rfind("rename " + dir / "target" + ": ", 0), 0u) << s.error().Text();
    } else {
      ASSERT_EQ(ReportedCalls().size(), 1u);
      EXPECT_EQ(ReportedCalls()[0].what, "rename " + dir / "target");
      EXPECT_EQ(ReportedCalls()[0].e, EISDIR);
    }
    EXPECT_FALSE(Replaced(s.error())) << "a failed rename left the target as it was";
    EXPECT_EQ(Contents(dir / ".new"), "new");
    EXPECT_EQ(Contents(dir / "target/inside"), "kept");
  }
}

TEST(DurableStepsTest, SyncFolderRefusesLinksAndPassesOnOpenErrors) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "real/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "file", "x"));
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  enum class Want { kOk, kSymlink, kNotFound, kNotFolder };
  struct Case {
    std::string folder;
    Want want;
  };
  const Case cases[] = {
      {dir.path(), Want::kOk},           {dir / "real/sub", Want::kOk},
      {dir / "link", Want::kSymlink},    {dir / "link/sub", Want::kSymlink},
      {dir / "missing", Want::kNotFound}, {dir / "file", Want::kNotFolder},
  };
  for (const Case& c : cases) {
    ReportedCalls().clear();
    // The open's errors are passed on as they are, whatever error_of would make of a call.
    Status s = SyncFolder(c.folder, &Record);
    EXPECT_TRUE(ReportedCalls().empty()) << c.folder;
    if (c.want == Want::kOk) {
      EXPECT_TRUE(s.has_value()) << c.folder << ": " << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.folder;
    EXPECT_EQ(Is(s.error(), ErrSymlink()), c.want == Want::kSymlink) << c.folder;
    EXPECT_EQ(IsNotFound(s.error()), c.want == Want::kNotFound) << c.folder;
    EXPECT_EQ(Errno(s.error()) == ENOTDIR, c.want == Want::kNotFolder) << c.folder;
  }
  // A move through a linked folder happens, but its folder is not synced through the link.
  ASSERT_TRUE(WriteWhole(dir / "real/.new", "new"));
  Status s = ReplaceWriteThrough(dir / "real/.new", dir / "link/moved");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrSymlink())) << s.error().Text();
  EXPECT_TRUE(Replaced(s.error())) << "the failure came after the move, which stays";
  EXPECT_EQ(Contents(dir / "real/moved"), "new");
}

// The step names and sync sides a test hook saw, with whether each name existed at that moment.
struct Seen {
  std::string what;
  bool temp_there = false;
  bool path_there = false;
};
std::vector<Seen>& SeenSteps() {
  static std::vector<Seen> seen;
  return seen;
}
std::string watched_temp, watched_path;
bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}
void SeeStep(std::string_view step) {
  SeenSteps().push_back({"step " + std::string(step), Present(watched_temp), Present(watched_path)});
}
void SeeSync(internal::SyncPoint point, std::string_view path) {
  using internal::SyncPoint;
  const char* side = point == SyncPoint::kBeforeFileSync     ? "before file "
                     : point == SyncPoint::kAfterFileSync    ? "after file "
                     : point == SyncPoint::kBeforeFolderSync ? "before folder "
                                                             : "after folder ";
  SeenSteps().push_back({side + std::string(path), Present(watched_temp), Present(watched_path)});
}
class ObserveScope {
 public:
  ObserveScope() {
    SeenSteps().clear();
    internal::SetStepObserverForTest(SeeStep);
    internal::SetSyncObserverForTest(SeeSync);
  }
  ~ObserveScope() {
    internal::SetStepObserverForTest(nullptr);
    internal::SetSyncObserverForTest(nullptr);
  }
};

TEST(DurableStepsTest, SyncCloseFlushesWhatTheCallerWroteAndCloses) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "written";
  UniqueFd fd = CreateNew(path);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(write(fd.get(), "abc", 3), 3);
  const int raw = fd.get();
  Status s;
  {
    ObserveScope observe;
    s = SyncClose(std::move(fd), path);
    ASSERT_EQ(SeenSteps().size(), 2u);
    EXPECT_EQ(SeenSteps()[0].what, "before file " + path);
    EXPECT_EQ(SeenSteps()[1].what, "after file " + path);
  }
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(Contents(path), "abc");

  // A pipe cannot be synced: the failure is reported and the descriptor closed all the same.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reading(ends[0]);
  for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
    ReportedCalls().clear();
    const int writing = error_of == nullptr ? ends[1] : dup(ends[0]);
    Status failed = SyncClose(UniqueFd(writing), "pipe", error_of);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(IsOpen(writing));
    if (error_of == nullptr) {
      EXPECT_EQ(Errno(failed.error()), EINVAL) << failed.error().Text();
      EXPECT_EQ(failed.error().Text().rfind("fsync pipe: ", 0), 0u) << failed.error().Text();
    } else {
      ASSERT_EQ(ReportedCalls().size(), 1u);
      EXPECT_EQ(ReportedCalls()[0].what, "fsync pipe");
      EXPECT_EQ(ReportedCalls()[0].e, EINVAL);
    }
  }
}

// The unsynced replace does what WriteFileAtomic does (a new file with its mode set whatever the
// umask, renamed over the target, no temporary name left), without a sync of file or folder.
TEST(DurableStepsTest, ReplaceFileUnsyncedReplacesAtomicallyWithoutASync) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir / "record.json";
  UmaskScope scope(077);
  {
    ObserveScope observe;
    ASSERT_TRUE(WriteFileAtomic(target, AsBytes("old"), FileOptions{0640}).has_value());
    EXPECT_EQ(SeenSteps().size(), 4u) << "the durable write syncs file and folder";
  }
  const int old = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  {
    ObserveScope observe;
    Status s = ReplaceFileUnsynced(target, AsBytes("new, longer"), FileOptions{0640});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_TRUE(SeenSteps().empty()) << SeenSteps().front().what;
  }
  char buf[16] = {};
  EXPECT_EQ(pread(old, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old") << "replaced in place";
  close(old);
  EXPECT_EQ(Contents(target), "new, longer");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ListDir(dir.path()), Names{"record.json"});
  // A folder that is not there fails, leaving nothing behind.
  EXPECT_FALSE(ReplaceFileUnsynced(dir / "none/record.json", AsBytes("x")).has_value());
  EXPECT_EQ(ListDir(dir.path()), Names{"record.json"});
}

TEST(DurableStepsTest, SyncEntrySyncsAFileOrFolderAndRefusesALinkInItsPlace) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "real/file", "x"));
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("real/file", (dir / "filelink").c_str()), 0);
  struct Case {
    std::string path;
    bool folder;
    int want;  // 0, or the errno of the failed open
  };
  const Case cases[] = {
      {dir / "real/file", false, 0},
      {dir / "real", true, 0},
      // Only the last component is judged: a link on the way is followed.
      {dir / "link/file", false, 0},
      {dir / "filelink", false, ELOOP},
      // A link where a folder is wanted is no folder to the system.
      {dir / "link", true, ENOTDIR},
      {dir / "real/file", true, ENOTDIR},
      {dir / "missing/file", false, ENOENT},
  };
  for (const Case& c : cases) {
    ReportedCalls().clear();
    Status s;
    {
      ObserveScope observe;
      s = SyncEntry(c.path, c.folder, &Record);
      if (c.want == 0) {
        const std::string side = c.folder ? "folder " : "file ";
        ASSERT_EQ(SeenSteps().size(), 2u) << c.path;
        EXPECT_EQ(SeenSteps()[0].what, "before " + side + c.path);
        EXPECT_EQ(SeenSteps()[1].what, "after " + side + c.path);
      } else {
        EXPECT_TRUE(SeenSteps().empty()) << c.path;
      }
    }
    if (c.want == 0) {
      EXPECT_TRUE(s.has_value()) << c.path << ": " << s.error().Text();
      EXPECT_TRUE(ReportedCalls().empty()) << c.path;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.path;
    ASSERT_EQ(ReportedCalls().size(), 1u) << c.path;
    EXPECT_EQ(ReportedCalls()[0].what, "open " + c.path);
    EXPECT_EQ(ReportedCalls()[0].e, c.want) << c.path;
  }
  Status plain = SyncEntry(dir / "missing/file", false);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(IsNotFound(plain.error())) << plain.error().Text();
  EXPECT_EQ(plain.error().Text().rfind("open " + dir / "missing/file" + ": ", 0), 0u) << plain.error().Text();
}

TEST(DurableStepsTest, RenameNoReplaceMovesToAFreeNameOnly) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "building").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "building/inside", "new"));
  ASSERT_TRUE(WriteWhole(dir / "file", "old"));
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  // Every name that is taken refuses, an empty folder and a link to nothing included.
  for (const char* taken : {"file", "empty", "dangling"}) {
    for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
      ReportedCalls().clear();
      Status s = RenameNoReplace(dir / "building", dir / taken, error_of);
      ASSERT_FALSE(s.has_value()) << taken;
      if (error_of == nullptr) {
        EXPECT_EQ(Errno(s.error()), EEXIST) << s.error().Text();
        EXPECT_EQ(s.error().Text().rfind("rename " + dir / "building" + ": ", 0), 0u) << s.error().Text();
      } else {
        ASSERT_EQ(ReportedCalls().size(), 1u);
        EXPECT_EQ(ReportedCalls()[0].what, "rename " + dir / "building");
        EXPECT_EQ(ReportedCalls()[0].e, EEXIST);
      }
    }
  }
  EXPECT_EQ(Contents(dir / "building/inside"), "new");
  EXPECT_EQ(Contents(dir / "file"), "old");
  EXPECT_EQ(ListDir(dir / "empty"), Names{});
  EXPECT_EQ(ListDir(dir.path()), (Names{"building", "dangling", "empty", "file"}));

  // Into a missing folder: ENOENT, nothing moved.
  Status lost = RenameNoReplace(dir / "building", dir / "missing/payload");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(IsNotFound(lost.error())) << lost.error().Text();
  EXPECT_EQ(Contents(dir / "building/inside"), "new");

  Status s = RenameNoReplace(dir / "building", dir / "payload");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(Contents(dir / "payload/inside"), "new");
  EXPECT_EQ(ListDir(dir.path()), (Names{"dangling", "empty", "file", "payload"}));
}

TEST(DurableStepsTest, PublishByLinkNamesTheFileThenDropsTheTemporaryThenSyncsTheFolder) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  watched_temp = dir / "copy.partial";
  watched_path = dir / "copy";
  ASSERT_TRUE(WriteWhole(watched_temp, "whole"));
  Status s;
  {
    ObserveScope observe;
    s = PublishByLink(watched_temp, watched_path, "copy-linked");
    // At the step both names are there; the temporary is gone before the folder is synced.
    ASSERT_EQ(SeenSteps().size(), 3u);
    EXPECT_EQ(SeenSteps()[0].what, "step copy-linked");
    EXPECT_TRUE(SeenSteps()[0].temp_there && SeenSteps()[0].path_there);
    EXPECT_EQ(SeenSteps()[1].what, "before folder " + dir.path());
    EXPECT_FALSE(SeenSteps()[1].temp_there);
    EXPECT_TRUE(SeenSteps()[1].path_there);
    EXPECT_EQ(SeenSteps()[2].what, "after folder " + dir.path());
  }
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(Contents(watched_path), "whole");
  EXPECT_EQ(ListDir(dir.path()), Names{"copy"});
}

TEST(DurableStepsTest, PublishByLinkNeverReplacesAnExistingName) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  watched_temp = dir / "copy.partial";
  watched_path = dir / "copy";
  for (OnExisting existing : {OnExisting::kFail, OnExisting::kKeep}) {
    ASSERT_TRUE(WriteWhole(watched_path, "there first"));
    ASSERT_TRUE(WriteWhole(watched_temp, "later"));
    Status s;
    {
      ObserveScope observe;
      s = PublishByLink(watched_temp, watched_path, "copy-linked", existing);
      if (existing == OnExisting::kKeep) {
        // The steps go on as if the link was made.
        ASSERT_EQ(SeenSteps().size(), 3u);
        EXPECT_EQ(SeenSteps()[0].what, "step copy-linked");
      } else {
        EXPECT_TRUE(SeenSteps().empty()) << "no step after a failed link";
      }
    }
    if (existing == OnExisting::kFail) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(Errno(s.error()), EEXIST) << s.error().Text();
      EXPECT_EQ(s.error().Text().rfind("link " + watched_path + ": ", 0), 0u) << s.error().Text();
    } else {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    }
    EXPECT_EQ(Contents(watched_path), "there first");
    EXPECT_EQ(ListDir(dir.path()), Names{"copy"}) << "the temporary is dropped either way";
  }
  // A folder that is missing: the link fails, and nothing is left behind.
  for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
    ReportedCalls().clear();
    ASSERT_TRUE(WriteWhole(watched_temp, "later"));
    Status s = PublishByLink(watched_temp, dir / "missing/copy", "copy-linked", OnExisting::kKeep, error_of);
    ASSERT_FALSE(s.has_value());
    if (error_of == nullptr) {
      EXPECT_TRUE(IsNotFound(s.error())) << s.error().Text();
    } else {
      ASSERT_EQ(ReportedCalls().size(), 1u);
      EXPECT_EQ(ReportedCalls()[0].what, "link " + dir / "missing/copy");
      EXPECT_EQ(ReportedCalls()[0].e, ENOENT);
    }
    EXPECT_EQ(ListDir(dir.path()), Names{"copy"});
  }
}

TEST(DurableStepsTest, EntryExistsDoesNotFollowTheLastComponent) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWhole(dir / "file", "x"));
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {
      {dir / "file", true},     {dir / "folder", true},   {dir / "dangling", true},
      {dir / "link", true},     {dir / "missing", false}, {dir / "missing/deeper", false},
  };
  for (const Case& c : cases) {
    Result<bool> got = EntryExists(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(*got, c.exists) << c.path;
  }
  // A file on the way is no folder: that is an error, not "missing".
  for (SysErrorOf error_of : {SysErrorOf{nullptr}, &Record}) {
    ReportedCalls().clear();
    Result<bool> got = EntryExists(dir / "file/inside", error_of);
    ASSERT_FALSE(got);
    if (error_of == nullptr) {
      EXPECT_EQ(Errno(got.error()), ENOTDIR) << got.error().Text();
      EXPECT_EQ(got.error().Text().rfind("stat " + dir / "file/inside" + ": ", 0), 0u) << got.error().Text();
    } else {
      ASSERT_EQ(ReportedCalls().size(), 1u);
      EXPECT_EQ(ReportedCalls()[0].what, "stat " + dir / "file/inside");
      EXPECT_EQ(ReportedCalls()[0].e, ENOTDIR);
    }
  }
}

}  // namespace
}  // namespace kiv::durable
