#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "base/durable/durable.h"
#include "base/durable/test_dir.h"

namespace kiv::durable {
namespace {

using testing::ReadWhole;
using testing::TestDir;
using testing::WriteWhole;

using OpenFn = Result<UniqueFd> (*)(int, const std::string&, int, mode_t);

struct Impl {
  const char* name;
  OpenFn open;
};

void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

Result<UniqueFd> ViaOpenat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  return OpenNoFollow(dirfd, path, flags, mode);
}

class NoFollowTest : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // dir/a/b/c/file, and beside each component a symbolic link to it.
    ASSERT_EQ(mkdir((dir_ / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "a/b/c").c_str(), 0755), 0);
    ASSERT_TRUE(WriteWhole(dir_ / "a/b/c/file", "content"));
    ASSERT_EQ(symlink("a", (dir_ / "la").c_str()), 0);
    ASSERT_EQ(symlink("b", (dir_ / "a/lb").c_str()), 0);
    ASSERT_EQ(symlink("c", (dir_ / "a/b/lc").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir_ / "a/b/c/lfile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir_ / "a/b/c/dangling").c_str()), 0);
    dirfd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override {
    if (dirfd_ >= 0) close(dirfd_);
  }

  std::string ReadFd(const UniqueFd& fd) {
    char buf[64];
    ssize_t n = pread(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

  TestDir dir_;
  int dirfd_ = -1;
};

TEST_P(NoFollowTest, OpensPlainPaths) {
  for (std::string rel : {"a/b/c/file", "a//b/./c/file", "a/b/../b/c/file"}) {
    Result<UniqueFd> fd = GetParam().open(dirfd_, rel, O_RDONLY, 0);
    ASSERT_TRUE(fd.has_value()) << rel << ": " << fd.error().Text();
    EXPECT_EQ(ReadFd(*fd), "content");
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    Result<UniqueFd> abs = GetParam().open(AT_FDCWD, dir_ / rel, O_RDONLY, 0);
    ASSERT_TRUE(abs.has_value()) << rel;
    EXPECT_EQ(ReadFd(*abs), "content");
  }
  Result<UniqueFd> folder = GetParam().open(dirfd_, "a/b/c/", O_RDONLY, 0);
  ASSERT_TRUE(folder.has_value());
  Result<UniqueFd> root = GetParam().open(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(root.has_value());
}

TEST_P(NoFollowTest, RefusesASymlinkAtAnyComponent) {
  const char* paths[] = {"la/b/c/file", "a/lb/c/file", "a/b/lc/file", "a/b/c/lfile", "a/b/c/dangling",
                         "la", "a/b/lc/"};
  for (const char* rel : paths) {
    for (int flags : {O_RDONLY, O_RDONLY | O_PATH, O_WRONLY | O_APPEND}) {
      Result<UniqueFd> fd = GetParam().open(dirfd_, rel, flags, 0);
      ASSERT_FALSE(fd.has_value()) << rel << " flags " << flags;
      EXPECT_TRUE(Is(fd.error(), ErrSymlink())) << rel << ": " << fd.error().Text();
      Result<UniqueFd> abs = GetParam().open(AT_FDCWD, dir_ / rel, flags, 0);
      ASSERT_FALSE(abs.has_value()) << rel;
      EXPECT_TRUE(Is(abs.error(), ErrSymlink())) << rel << ": " << abs.error().Text();
    }
  }
  std::string content;
  ASSERT_TRUE(ReadWhole(dir_ / "a/b/c/file", content));
  EXPECT_EQ(content, "content") << "a refused open for writing touched the file";
}

TEST_P(NoFollowTest, CreatesOnlyThroughPlainPaths) {
  Result<UniqueFd> made = GetParam().open(dirfd_, "a/b/c/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a/b/c/new").c_str(), &st), 0);

  // Through a linked folder, or onto a dangling link: refused, and nothing made at the link's target.
  for (const char* rel : {"la/b/c/other", "a/b/c/dangling"}) {
    Result<UniqueFd> fd = GetParam().open(dirfd_, rel, O_WRONLY | O_CREAT, 0640);
    ASSERT_FALSE(fd.has_value()) << rel;
    EXPECT_TRUE(Is(fd.error(), ErrSymlink())) << rel << ": " << fd.error().Text();
  }
  EXPECT_NE(stat((dir_ / "a/b/c/other").c_str(), &st), 0);
  EXPECT_NE(stat((dir_ / "a/b/c/nowhere").c_str(), &st), 0);
}

TEST_P(NoFollowTest, ReportsOtherErrorsAsTheyAre) {
  Result<UniqueFd> missing = GetParam().open(dirfd_, "a/b/none/file", O_RDONLY, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  EXPECT_FALSE(Is(missing.error(), ErrSymlink()));
  Result<UniqueFd> through_file = GetParam().open(dirfd_, "a/b/c/file/x", O_RDONLY, 0);
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(Errno(through_file.error()), ENOTDIR) << through_file.error().Text();
  Result<UniqueFd> empty = GetParam().open(dirfd_, "", O_RDONLY, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), ErrInvalidPath()));
}

// On a kernel without openat2, OpenNoFollow walks the path instead. A seccomp filter in a child
// process makes openat2 answer ENOSYS there, as such a kernel would.
TEST_F(NoFollowTest, FallsBackToTheWalkWithoutOpenat2) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      _exit(10);
    }
    if (syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS) _exit(11);
    int code = 0;
    Result<UniqueFd> plain = OpenNoFollow(dirfd_, "a/b/c/file", O_RDONLY);
    if (!plain.has_value() || ReadFd(*plain) != "content") code |= 1;
    Result<UniqueFd> linked = OpenNoFollow(dirfd_, "a/lb/c/file", O_RDONLY);
    if (linked.has_value() || !Is(linked.error(), ErrSymlink())) code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, NoFollowTest,
                         ::testing::Values(Impl{"openat2", &ViaOpenat2},
                                           Impl{"walk", &internal::OpenNoFollowByWalking}),
                         [](const ::testing::TestParamInfo<Impl>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv::durable
