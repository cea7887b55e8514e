#include "platform/console/login_testing.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {

HeldChild::HeldChild(const std::function<int()>& setup) {
  int answer[2], hold[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(answer[0]);
    ::close(answer[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(answer[0]);
    ::close(hold[1]);
    int e = setup();
    if (::write(answer[1], &e, sizeof e) != static_cast<ssize_t>(sizeof e)) ::_exit(2);
    char c;
    while (::read(hold[0], &c, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  ::close(hold[0]);
  hold_ = hold[1];
  int e = -1;
  if (pid_ > 0 && ::read(answer[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) setup_error_ = e;
  ::close(answer[0]);
}

HeldChild::~HeldChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (hold_ >= 0) ::close(hold_);
}

int WriteLoginUid(uid_t uid) noexcept {
  char text[16];
  auto [end, ec] = std::to_chars(text, text + sizeof text, uid);
  if (ec != std::errc()) return EINVAL;
  int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text, static_cast<size_t>(end - text));
  int e = n == end - text ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

int BecomeUser(uid_t uid, gid_t gid) noexcept {
  if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return errno;
  return 0;
}

int EnterCgroup(const char* folder) noexcept {
  if (::mkdir(folder, 0755) != 0 && errno != EEXIST) return errno;
  char procs[4096];
  auto r = fmt::format_to_n(procs, sizeof procs - 1, "{}/cgroup.procs", folder);
  if (r.size >= sizeof procs) return ENAMETOOLONG;
  *r.out = '\0';
  return JoinCgroupFromChild(procs);
}

Result<int> RunTestsUnderLogin(std::string_view filter, uid_t uid) {
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return Fail(ErrnoError("open /proc/self/exe", errno));
  SpawnSpec spec;
  spec.image_fd = self;
  spec.argv = {"under-login", fmt::format("--gtest_filter={}", filter)};
  for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.env.emplace_back("KIV_TEST_UNDER_LOGIN=1");
  spec.prepare = [uid](int) -> int32_t {
    if (int e = WriteLoginUid(uid); e != 0) {
      errno = e;
      return 1;
    }
    return 0;
  };
  Result<SpawnedChild> child = Spawn(spec);
  ::close(self);
  if (!child) return Fail(child.error());
  Status started = child->WaitExec(Context::Background(), "tests under a login");
  int status = 0;
  while (::waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
  }
  if (!started) return Fail(started.error());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool RunningUnderTestLogin() { return std::getenv("KIV_TEST_UNDER_LOGIN") != nullptr; }

void ExpectPassesUnderLogin(uid_t uid) {
  if (RunningUnderTestLogin()) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  std::string name = fmt::format("{}.{}", test->test_suite_name(), test->name());
  Result<int> code = RunTestsUnderLogin(name, uid);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 0) << name << " fails when run under login uid " << uid;
}

Result<uint32_t> ReadAuditId(pid_t pid, const char* name) {
  std::string path = fmt::format("/proc/{}/{}", pid, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("read " + path, e));
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, v);
  if (ec != std::errc() || p == buf) return Fail(Error::New("malformed " + path));
  return v;
}

Result<DelegatedCgroup> DelegatedCgroup::Make(std::string_view tag, uid_t uid, gid_t gid) {
  auto mount = UnifiedCgroupMount();
  if (!mount) return Fail(mount.error());
  std::string relative = fmt::format("/kiv-{}-{}", tag, ::getpid());
  std::string path = *mount + relative;
  if (::mkdir(path.c_str(), 0755) != 0) return Fail(ErrnoError("mkdir " + path, errno));
  DelegatedCgroup out(path, relative);
  for (const char* file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
    std::string p = path + file;
    if (::chown(p.c_str(), uid, gid) != 0) return Fail(ErrnoError("chown " + p, errno));
  }
  return out;
}

DelegatedCgroup::DelegatedCgroup(DelegatedCgroup&& other) noexcept
    : path_(std::move(other.path_)), relative_(std::move(other.relative_)) {
  other.path_.clear();
}

DelegatedCgroup::~DelegatedCgroup() {
  if (path_.empty()) return;
  // Deepest folders first: a cgroup folder goes only once it holds no other.
  std::error_code ec;
  std::vector<std::string> folders;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ::rmdir(f->c_str());
  ::rmdir(path_.c_str());
}

}  // namespace kiv::platform
