#include "platform/process/process.h"

#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"

namespace kiv::platform {
namespace {

TEST(ProcessTest, SelfIsPinnedWithItsStartTick) {
  auto self = Process::Self();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->pid(), ::getpid());
  auto tick = ReadStartTick(::getpid());
  ASSERT_TRUE(tick);
  EXPECT_EQ(self->start(), *tick);
  EXPECT_NE(self->start(), 0u);
  EXPECT_TRUE(self->Alive());
  auto facts = self->Facts();
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_EQ(facts->euid, ::geteuid());
  EXPECT_EQ(facts->egid, ::getegid());
  EXPECT_EQ(facts->ppid, ::getppid());
  EXPECT_EQ(facts->pgid, ::getpgrp());
  auto image = self->ImagePath();
  ASSERT_TRUE(image);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*image, std::string(buf, static_cast<size_t>(n)));
}

// The image of a process of the caller's own account is behind the kernel's ptrace read check,
// which compares the caller's effective capabilities with the process's permitted ones. A caller
// whose effective set is narrowed to its enabled privileges (as a service's is) but that holds the
// process's capabilities in its permitted set still reads it, and its set is narrowed again after.
TEST(ProcessTest, ImageOfAProcessWhoseCapabilitiesTheCallerHoldsButHasNotEnabled) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root: the child holds capabilities the caller must hold too";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string expected(buf, static_cast<size_t>(n));

  struct Seen {
    int raw_errno = 0;                 // a plain readlink with the narrowed set
    std::optional<std::string> image;  // ImagePath
    bool image_file = false;           // Image
    uint32_t effective_after = ~0u;    // the thread's effective set afterwards
  } seen;
  std::thread narrowed([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective = data[1].effective = 0;
    if (::syscall(SYS_capset, &header, data) != 0) return;
    char raw[4096];
    seen.raw_errno = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), raw, sizeof raw) < 0 ? errno : 0;
    if (Result<Process> p = Process::Open(child)) {
      if (Result<std::string> image = p->ImagePath()) seen.image = *image;
      seen.image_file = static_cast<bool>(p->Image());
    }
    __user_cap_data_struct after[2] = {};
    if (::syscall(SYS_capget, &header, after) == 0) seen.effective_after = after[0].effective | after[1].effective;
  });
  narrowed.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(seen.raw_errno, EACCES) << "the narrowed set does not meet the kernel's check";
  ASSERT_TRUE(seen.image);
  EXPECT_EQ(*seen.image, expected);
  EXPECT_TRUE(seen.image_file);
  EXPECT_EQ(seen.effective_after, 0u);
}

TEST(ProcessTest, RefusesNoProcessAndExitedProcess) {
  EXPECT_FALSE(Process::Open(0));
  EXPECT_FALSE(Process::Open(-1));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Not reaped yet: the child is a zombie, which is an exited process.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(fd);
  auto opened = Process::Open(child);
  EXPECT_FALSE(opened);
  // Its parent can still open it: the pid is the child's until it is reaped.
  auto own = Process::OpenChild(child);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_FALSE(own->Alive());
  EXPECT_GT(own->start(), 0u);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(Process::Open(child));
  EXPECT_FALSE(Process::OpenChild(child));
}

// A child that exits once its parent closes the gate: the pid and the gate's write end.
struct GatedChild {
  pid_t pid = -1;
  int gate = -1;
};
GatedChild ForkGatedChild() {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  return {child, gate[1]};
}

TEST(ProcessTest, ExitAfterOpenIsSeenByEveryReading) {
  const auto [child, gate] = ForkGatedChild();
  ASSERT_GE(child, 0);
  auto p = Process::Open(child);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->Alive());
  ASSERT_TRUE(p->Facts());
  ::close(gate);
  pollfd w{p->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&w, 1, 10'000), 1);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->Facts());
  EXPECT_FALSE(p->ImagePath());
  ::waitpid(child, nullptr, 0);
  // The pidfd still names the old instance: a signal reaches nobody else.
  EXPECT_FALSE(p->Signal(0));
}

TEST(ProcessTest, ParsesStatWithHostileCommand) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t start;
    char state;
  } cases[] = {
      {"12 (a) b) c) S 1 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 777 0 0", true, 777, 'S'},
      {"12 (sh) R 1 12 12 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", true, 5, 'R'},
      {"12 (sh) R 1 12 12 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", false, 0, 0},
      {"12 (sh) R 1 12 12 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 x9", false, 0, 0},
      {"12 sh R 1 12 12", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    ProcessFacts f;
    auto st = ParseStat(c.text, f);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (c.ok && st) {
      EXPECT_EQ(f.start, c.start) << c.text;
      EXPECT_EQ(f.state, c.state) << c.text;
      EXPECT_EQ(f.ppid, 1);
      EXPECT_EQ(f.pgid, 12);
    }
  }
}

TEST(ProcessTest, ParsesStatusAndCgroup) {
  ProcessFacts f;
  ASSERT_TRUE(ParseStatus("Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t7\t8\t9\t10\n"
                          "Groups:\t27 100 \nCapPrm:\t0000000000200080\nCapEff:\t0000000000000080\nNoNewPrivs:\t1\n",
                          f));
  EXPECT_EQ(f.ruid, 1000u);
  EXPECT_EQ(f.euid, 1001u);
  EXPECT_EQ(f.suid, 1002u);
  EXPECT_EQ(f.egid, 8u);
  EXPECT_EQ(f.groups, (std::vector<gid_t>{27, 100}));
  EXPECT_EQ(f.cap_permitted, 0x200080u);
  EXPECT_EQ(f.cap_effective, 0x80u);
  EXPECT_TRUE(f.no_new_privs);
  ProcessFacts g;
  EXPECT_FALSE(ParseStatus("Uid:\t1\t1\t1\t1\nGroups:\t\n", g));  // no Gid line
  EXPECT_FALSE(ParseStatus("Uid:\t1\t1\nGid:\t1\t1\t1\t1\nGroups:\t\n", g));
  EXPECT_EQ(ParseUnifiedCgroup("4:memory:/x\n0::/a/session-3.scope\n"), "/a/session-3.scope");
  EXPECT_EQ(ParseUnifiedCgroup("4:memory:/x\n"), "/");
}

TEST(ProcessTest, ParsesAuditIds) {
  struct Case {
    const char* text;
    std::optional<uint32_t> id;
  } cases[] = {
      {"4294967295", kUnsetAuditId}, {"54321", 54321u}, {"0", 0u},
      {"", std::nullopt}, {"01", std::nullopt}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
      {"7\n", std::nullopt}, {" 7", std::nullopt}, {"7x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = ParseAuditId(c.text);
    EXPECT_EQ(id.has_value(), c.id.has_value()) << c.text;
    if (id && c.id) {
      EXPECT_EQ(*id, *c.id) << c.text;
    }
  }
}

TEST(ProcessTest, FactsCarryTheIdsALoginWrote) {
  HeldChild login([] { return WriteLoginUid(54321); });
  ASSERT_EQ(login.setup_error(), 0);
  auto process = Process::Open(login.pid());
  ASSERT_TRUE(process);
  auto facts = process->Facts();
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_EQ(facts->login_uid, 54321u);
  auto session = ReadAuditId(login.pid(), "sessionid");
  ASSERT_TRUE(session);
  EXPECT_NE(*session, kUnsetAuditId);
  EXPECT_EQ(facts->audit_session, *session);

  HeldChild service([] { return 0; });  // no login: the test's own ids, inherited
  ASSERT_EQ(service.setup_error(), 0);
  auto unlogged = Process::Open(service.pid());
  ASSERT_TRUE(unlogged);
  auto inherited = unlogged->Facts();
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->login_uid, *ReadAuditId(::getpid(), "loginuid"));
  EXPECT_EQ(inherited->audit_session, *ReadAuditId(::getpid(), "sessionid"));
  EXPECT_NE(inherited->audit_session, facts->audit_session);
}

int g_exit_report = -1;

// A child is reaped through its own pidfd, only once it has ended, and only once.
TEST(ProcessTest, ReapIfEndedReapsOnlyAnEndedChild) {
  const auto [child, gate] = ForkGatedChild();
  ASSERT_GE(child, 0);
  auto p = Process::OpenChild(child);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(p->ReapIfEnded()) << "a running child is not waited for";
  EXPECT_TRUE(p->Alive());
  ::close(gate);
  pollfd w{p->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&w, 1, 10'000), 1);
  EXPECT_TRUE(p->ReapIfEnded());
  errno = 0;
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was left a zombie";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(p->ReapIfEnded());
}

// What a forked child reads of itself, sent back through a pipe: its id and the tick it took.
struct ChildReading {
  uint32_t pid = 0;
  uint64_t tick = 0;
  int dumpable_cleared = -1;  // SelfDumpable after PR_SET_DUMPABLE 0: 1 true, 0 false, 2 error
  int dumpable_set = -1;      // the same after PR_SET_DUMPABLE 1
  bool variable_gone = false;
};

TEST(ProcessTest, SelfReadingsBelongToTheCallingProcess) {
  ::setenv("KIV_PROCESS_TEST_VARIABLE", "value", 1);
  const uint64_t before = TickCount64();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ChildReading r;
    r.pid = CurrentProcessId();
    r.tick = TickCount64();
    auto judge = [] {
      Result<bool> d = SelfDumpable();
      return d ? int(*d) : 2;
    };
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    r.dumpable_cleared = judge();
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    r.dumpable_set = judge();
    RemoveEnvironmentVariable("KIV_PROCESS_TEST_VARIABLE");
    RemoveEnvironmentVariable("KIV_PROCESS_TEST_NEVER_SET");
    r.variable_gone = ::getenv("KIV_PROCESS_TEST_VARIABLE") == nullptr;
    (void)!::write(report[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(report[1]);
  ChildReading r;
  ssize_t n;
  while ((n = ::read(report[0], &r, sizeof r)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const uint64_t after = TickCount64();
  ::unsetenv("KIV_PROCESS_TEST_VARIABLE");
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
  EXPECT_EQ(r.pid, static_cast<uint32_t>(child));
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(::getpid()));
  // One clock for every process, in milliseconds: the child's tick lies between the parent's.
  EXPECT_LE(before, r.tick);
  EXPECT_LE(r.tick, after);
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
  EXPECT_LE(after, ms);
  EXPECT_LT(ms - after, 60'000u);
  EXPECT_EQ(r.dumpable_cleared, 0);
  EXPECT_EQ(r.dumpable_set, 1);
  EXPECT_TRUE(r.variable_gone);
}

// A process ended at once runs none of its exit handlers and flushes none of its buffered
// output: the report pipe's reader sees its end without a byte, and the exit code is the one
// given.
TEST(ProcessTest, EndProcessNowRunsNoExitHandlersAndFlushesNothing) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    g_exit_report = report[1];
    std::atexit([] { (void)!::write(g_exit_report, "h", 1); });
    FILE* buffered = ::fdopen(::dup(report[1]), "w");
    if (buffered == nullptr) ::_exit(1);
    std::fputs("buffered", buffered);
    EndProcessNow(70);
  }
  ::close(report[1]);
  char buf[16];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 70);
  EXPECT_EQ(n, 0) << "the child wrote " << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

// A root thread without CAP_SYS_PTRACE (a service that holds only its required privileges) reads
// the image of another user's process, as the process's own user; a process whose ids differ is
// still refused.
TEST(ProcessTest, ReadsTheImageOfAnotherUsersProcessWithoutTheDebugCapability) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  struct Case {
    const char* what;
    uid_t real, effective;
    bool readable;
  };
  const Case cases[] = {{"a user's own process", 1000, 1000, true}, {"a set-id process", 1000, 1001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int gate[2], ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      ::close(ready[0]);
      if (::setresgid(1000, 1000, 1000) != 0 || ::setresuid(c.real, c.effective, c.real) != 0) ::_exit(1);
      // A process whose ids changed is not dumpable until it says so, as one that ran a program is.
      ::prctl(PR_SET_DUMPABLE, 1);
      const char up = 1;
      (void)!::write(ready[1], &up, 1);
      char b;
      (void)::read(gate[0], &b, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    // Read only once the child holds its ids and has said it may be read.
    char up = 0;
    ASSERT_EQ(::read(ready[0], &up, 1), 1) << "the child ended before it was ready";
    ::close(ready[0]);
    bool read = false, refused_before = false;
    std::thread([&] {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[0].effective &= ~(1u << CAP_SYS_PTRACE);
      data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
      char buf[256];
      refused_before = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf) < 0;
      auto p = Process::Open(child);
      ASSERT_TRUE(p) << p.error().Text();
      read = static_cast<bool>(p->ImagePath()) && static_cast<bool>(p->Image());
      // The thread's ids are its own again.
      EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
      EXPECT_EQ(::syscall(SYS_setfsgid, -1), 0);
    }).join();
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(refused_before) << "the kernel let the thread read the link itself";
    EXPECT_EQ(read, c.readable);
  }
}

// A process that keeps its memory to itself (not dumpable) hides its image link from a caller
// without CAP_SYS_PTRACE, even of its own account. The caller that launched it names its image
// from its record of the launch, for that very instance only; where the kernel shows the link,
// the link is what counts.
TEST(ProcessTest, ALaunchersRecordNamesTheImageOfItsChildThatHidesItsOwn) {
  if (::geteuid() != 0) GTEST_FAIL() << "needs root";
  struct Case {
    const char* what;
    bool dumpable;
    std::optional<int> record_start_offset;  // the record's start tick against the child's; none: no record
    std::optional<std::string> path;          // what ImagePath gives; none: refused
  };
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const Case cases[] = {
      {"no record", false, std::nullopt, std::nullopt},
      {"the record of this instance", false, 0, "/launched/image"},
      {"a record of another instance of the pid", false, 1, std::nullopt},
      {"a process whose link the kernel shows", true, 0, std::string(self)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int gate[2], ready[2];
    ASSERT_EQ(::pipe(gate), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      ::close(ready[0]);
      if (c.dumpable) {
        // Holding no capability beyond the reader's, so nothing but its dumpable flag decides.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (::syscall(SYS_capset, &header, none) != 0) ::_exit(1);
      }
      if (::prctl(PR_SET_DUMPABLE, c.dumpable ? 1 : 0) != 0) ::_exit(1);
      const char up = 1;
      (void)!::write(ready[1], &up, 1);
      char b;
      (void)::read(gate[0], &b, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    ASSERT_GT(child, 0);
    // Read only once the child has set its dumpable flag.
    char up = 0;
    ASSERT_EQ(::read(ready[0], &up, 1), 1) << "the child ended before it was ready";
    ::close(ready[0]);
    std::optional<std::string> path;
    std::optional<ImageFile> image;
    std::thread([&] {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
      data[0].effective &= ~(1u << CAP_SYS_PTRACE);
      data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
      ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
      auto p = Process::Open(child);
      ASSERT_TRUE(p) << p.error().Text();
      if (c.record_start_offset) {
        RecordLaunchedImage(child, p->start() + static_cast<uint64_t>(*c.record_start_offset),
                            ImageFile{"/launched/image", 7, 9});
      }
      if (Result<std::string> got = p->ImagePath()) path = *got;
      if (Result<ImageFile> got = p->Image()) image = *got;
    }).join();
    ::close(gate[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(path, c.path);
    ASSERT_EQ(image.has_value(), c.path.has_value());
    if (image) {
      EXPECT_EQ(image->path, *c.path);
      if (!c.dumpable) {
        EXPECT_EQ(image->device, 7u);
        EXPECT_EQ(image->inode, 9u);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::platform
