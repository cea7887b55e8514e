#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"
#include "platform/io/sigpipe_testing.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The hexadecimal mask of one "Sig...:" line of a /proc status text.
uint64_t SignalMask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in " << status;
  return ~uint64_t{0};
}

constexpr uint64_t kPipeBit = uint64_t{1} << (SIGPIPE - 1);

// A parent that ignores and blocks SIGPIPE (as every program of the system ignores it) starts a
// child that reads its own signal state: SIGPIPE is neither ignored nor blocked there.
TEST(Spawn, TheChildStartsWithSIGPIPEAtItsDefault) {
  testing::IgnoredAndBlockedSigpipe pipe_signal;
  ASSERT_TRUE(pipe_signal.ok());

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int cat = ::open("/bin/cat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cat, 0);
  SpawnSpec spec;
  spec.image_fd = cat;
  spec.argv = {"cat", "/proc/self/status"};
  const int write_end = out[1];
  spec.prepare = [write_end](int) -> int32_t { return ::dup2(write_end, 1) < 0 ? 1 : 0; };
  Result<SpawnedChild> child = Spawn(spec);
  ::close(out[1]);
  ::close(cat);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_TRUE(child->WaitExec(Context::Background(), "cat"));
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(WaitStatus(child->pid()), 0);
  EXPECT_EQ(SignalMask(status, "SigIgn") & kPipeBit, 0u) << status;
  EXPECT_EQ(SignalMask(status, "SigBlk") & kPipeBit, 0u) << status;
}

// Whatever keeps the child from running the image reaches the parent as a failure with its step
// and errno; a start that ran the image is reported only once exec succeeded.
TEST(Spawn, AStartThatDidNotExecIsReportedAsFailed) {
  char dir_template[] = "/tmp/kiv-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  struct Case {
    const char* name;
    std::string image;
    bool fail_preparation;
    const char* step;  // nullptr: runs
    int err;
    int exit_code;  // 127 when exec failed, 126 when a step before it did
  } cases[] = {
      {"a program", "/bin/true", false, nullptr, 0, 0},
      {"a file without execute permission", write("plain", "#!/bin/sh\nexit 0\n", 0644), false, "exec", EACCES, 127},
      {"an executable file that is no program", write("garbage", "no program here", 0755), false, "exec", ENOEXEC,
       127},
      {"a preparation that fails", "/bin/true", true, "start", ENOTDIR, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int image = ::open(c.image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(image, 0);
    SpawnSpec spec;
    spec.image_fd = image;
    spec.argv = {"x"};
    spec.discard_output = true;
    if (c.fail_preparation) {
      spec.prepare = [](int) -> int32_t {
        errno = ENOTDIR;
        return 3;
      };
    }
    Result<SpawnedChild> child = Spawn(spec);
    ::close(image);
    ASSERT_TRUE(child) << child.error().Text();
    Status started = child->WaitExec(Context::Background(), "spawn test");
    int status = WaitStatus(child->pid());
    if (c.step == nullptr) {
      EXPECT_TRUE(started) << started.error().Text();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text().rfind(std::string("spawn test: ") + c.step, 0), 0u) << started.error().Text();
    const WinErrorCode* code = As<WinErrorCode>(started.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->errno_value, c.err) << started.error().Text();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
  }
  std::remove((dir + "/plain").c_str());
  std::remove((dir + "/garbage").c_str());
  ::rmdir(dir.c_str());
}

// Runs image (by descriptor) with argv under spec's steps and returns what it wrote to its
// standard output, after it exited 0.
std::string OutputOf(const char* image, SpawnSpec spec) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int fd = ::open(image, O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  spec.image_fd = fd;
  const int write_end = out[1];
  spec.prepare = [write_end](int) -> int32_t { return ::dup2(write_end, 1) < 0 ? 1 : 0; };
  Result<SpawnedChild> child = Spawn(spec);
  ::close(out[1]);
  ::close(fd);
  if (!child) {
    ADD_FAILURE() << child.error().Text();
    ::close(out[0]);
    return {};
  }
  Status started = child->WaitExec(Context::Background(), "test");
  EXPECT_TRUE(started) << started.error().Text();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(WaitStatus(child->pid()), 0);
  return text;
}

// A child asked to leave the login it descends from runs with no login uid; one not asked keeps
// the login it inherited. Holds from a login's shell too, where the test's own login uid is set.
TEST(Spawn, AChildThatLeavesItsLoginHasNone) {
  ExpectPassesUnderLogin(54329);
  Result<uint32_t> own = ReadAuditId(::getpid(), "loginuid");
  ASSERT_TRUE(own) << own.error().Text();
  if (RunningUnderTestLogin()) {
    ASSERT_EQ(*own, 54329u);
  }
  SpawnSpec spec;
  spec.argv = {"cat", "/proc/self/loginuid"};
  EXPECT_EQ(OutputOf("/bin/cat", spec), std::to_string(*own));
  spec.clear_login = true;
  EXPECT_EQ(OutputOf("/bin/cat", spec), std::to_string(kUnsetAuditId));
}

// In a tester process: starts /bin/true from spec (given its image and argv here) and returns the
// tester's exit code: 0 when the start failed at the step named by `step` (the error's text
// begins with it) with EPERM and the child ended with 126; 3 no start at all; 4 the child ran;
// 5 another failure; 6 another exit.
int RefusedTrueStart(SpawnSpec spec, const char* step) {
  int image = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  if (image < 0) return 3;
  spec.image_fd = image;
  spec.argv = {"true"};
  Result<SpawnedChild> child = Spawn(spec);
  if (!child) return 3;
  Status started = child->WaitExec(Context::Background(), "test");
  int status = WaitStatus(child->pid());
  if (started) return 4;
  const WinErrorCode* code = As<WinErrorCode>(started.error());
  if (started.error().Text().rfind(step, 0) != 0 || code == nullptr || code->errno_value != EPERM) return 5;
  return WIFEXITED(status) && WEXITSTATUS(status) == 126 ? 0 : 6;
}

// A child that must leave its login but may not (the kernel refuses a process without the
// audit-control capability to change a set login uid) is not started: it never runs under
// someone's login.
TEST(Spawn, AChildThatCannotLeaveItsLoginIsNotStarted) {
  pid_t tester = ::fork();
  if (tester == 0) {
    // A login of an account that may not change login uids (dumpable again after the account
    // change, so its /proc files are its own and the write itself is what the kernel refuses).
    if (WriteLoginUid(54329) != 0 || BecomeUser(65534, 65534) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(2);
    SpawnSpec spec;
    spec.clear_login = true;
    ::_exit(RefusedTrueStart(std::move(spec), "test: clear the login"));
  }
  ASSERT_GT(tester, 0);
  int status = WaitStatus(tester);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 2: no login could be made here; 4: the child ran; 5: another failure; 6: another exit.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The "key:<tabs>value" and "key=value" lines of the capability probe's output.
std::map<std::string, std::string> ProbeLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find_first_of(":=");
    if (at == std::string::npos) continue;
    size_t value = line.find_first_not_of(" \t", at + 1);
    out[line.substr(0, at)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// A child started with every capability dropped holds none, under uid 0 as under another
// account: its five capability sets are empty, its securebits are locked, no_new_privs is set,
// and neither a uid change, a capability raise, unlocking the securebits, the ambient set nor a
// set-uid-root image gives any back. The same start without the drop does gain root from the
// set-uid image, so the image is one the kernel honours here.
TEST(Spawn, AChildWithEveryCapabilityDroppedCannotRegainOne) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root) << root.error().Text();
  const std::string setuid_probe = root->path() + "/probe";
  {
    std::ifstream from(KIV_CAP_PROBE, std::ios::binary);
    std::ofstream(setuid_probe, std::ios::binary) << from.rdbuf();
  }
  ASSERT_EQ(::chown(setuid_probe.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(setuid_probe.c_str(), 04755), 0);
  constexpr uid_t kUser = 54321;

  auto run = [&](std::optional<SpawnAccount> account, bool drop, std::vector<std::string> args) {
    SpawnSpec spec;
    spec.argv = {"probe"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.account = std::move(account);
    spec.drop_all_capabilities = drop;
    return ProbeLines(OutputOf(KIV_CAP_PROBE, spec));
  };
  const std::string eperm = std::to_string(EPERM);
  struct Case {
    const char* name;
    std::optional<SpawnAccount> account;
    uid_t uid;
  } cases[] = {
      {"uid 0", std::nullopt, 0},
      {"another account", SpawnAccount{kUser, kUser, {kUser}}, kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> st = run(c.account, true, {"status"});
    EXPECT_EQ(st["Euid"], std::to_string(c.uid));
    EXPECT_EQ(st["Securebits"], "ef") << "locked: no root, no fixup, no keep-capabilities, no ambient raise";
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
      EXPECT_EQ(st[set], "0000000000000000") << set;
    }
    EXPECT_EQ(st["NoNewPrivs"], "1");

    std::map<std::string, std::string> tried = run(c.account, true, {"regain"});
    if (c.uid != 0) {
      EXPECT_EQ(tried["setuid0"], eperm);
    }
    EXPECT_EQ(tried["setuid1"], eperm);
    EXPECT_EQ(tried["raise"], eperm);
    EXPECT_EQ(tried["unlock"], eperm);
    EXPECT_EQ(tried["ambient"], eperm);
    EXPECT_EQ(tried["bounding"], "0");

    std::map<std::string, std::string> exec = run(c.account, true, {"exec", setuid_probe, "status"});
    EXPECT_EQ(exec["Euid"], std::to_string(c.uid)) << "the set-uid bit gave nothing";
    EXPECT_EQ(exec["CapEff"], "0000000000000000");
    EXPECT_EQ(exec["CapPrm"], "0000000000000000");
  }
  std::map<std::string, std::string> control =
      run(SpawnAccount{kUser, kUser, {kUser}}, false, {"exec", setuid_probe, "status"});
  EXPECT_EQ(control["Euid"], "0");
  EXPECT_NE(control["CapEff"], "0000000000000000");
}

// A child whose starter may not lock the securebits (it lacks CAP_SETPCAP) is not started: it
// never runs with less taken away than asked.
TEST(Spawn, AChildWhoseCapabilitiesCannotBeDroppedIsNotStarted) {
  pid_t tester = ::fork();
  if (tester == 0) {
    if (BecomeUser(54321, 54321) != 0) ::_exit(2);
    SpawnSpec spec;
    spec.drop_all_capabilities = true;
    ::_exit(RefusedTrueStart(std::move(spec), "test: lock securebits"));
  }
  ASSERT_GT(tester, 0);
  int status = WaitStatus(tester);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 2: could not become the account; 4: the child ran; 5: another failure; 6: another exit.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A descriptor the parent left open across exec passes on unless the child is told to close
// what it inherited; the working folder is the one whose descriptor it was given.
TEST(Spawn, InheritedDescriptorsAndTheFolder) {
  int open_across_exec = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(open_across_exec, 3);
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(open_across_exec) + " && echo held; pwd";
  SpawnSpec spec;
  spec.argv = {"sh", "-c", probe};
  spec.cwd_fd = root;
  EXPECT_EQ(OutputOf("/bin/sh", spec), "held\n/\n");
  spec.close_descriptors = true;
  EXPECT_EQ(OutputOf("/bin/sh", spec), "/\n");
  ::close(root);
  ::close(open_across_exec);
}

std::string ReadAll(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// The child's standard output and error go to the descriptors given, each apart from the other;
// with discard_output only the one not given is discarded.
TEST(Spawn, StandardOutputAndErrorToGivenDescriptors) {
  struct Case {
    const char* name;
    bool discard;
    bool give_error;
    std::string out, err;
  };
  const Case cases[] = {
      {"both given", false, true, "to out\n", "to err\n"},
      {"both given over discard", true, true, "to out\n", "to err\n"},
      {"output given, error discarded", true, false, "to out\n", ""},
  };
  for (const Case& c : cases) {
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int sh = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sh, 0);
    SpawnSpec spec;
    spec.image_fd = sh;
    spec.argv = {"sh", "-c", "echo to out; echo to err >&2"};
    spec.null_input = true;
    spec.discard_output = c.discard;
    spec.output_fd = out[1];
    spec.error_fd = c.give_error ? err[1] : -1;
    auto child = Spawn(spec);
    ::close(sh);
    ASSERT_TRUE(child) << child.error().Text();
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(ReadAll(out[0]), c.out) << c.name;
    EXPECT_EQ(ReadAll(err[0]), c.err) << c.name;
    ::close(out[0]);
    ::close(err[0]);
    EXPECT_EQ(WaitStatus(child->pid()), 0) << c.name;
  }
}

// A child forked to wait on a gate until the test closes the gate's write end; it then exits.
pid_t GatedChild(int gate[2]) {
  if (::pipe(gate) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  return child;
}

// Whether pid is a child of this process that nobody has reaped yet (running or ended).
bool Unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A child that runs on is left alone; once it has ended it is reaped, and only once.
TEST(Reap, AChildIsReapedWithoutWaitingOnlyOnceItHasEnded) {
  int gate[2];
  pid_t child = GatedChild(gate);
  ASSERT_GT(child, 0);
  Result<Process> pinned = Process::Open(child);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_FALSE(ReapChildIfEnded(child)) << "still running";
  EXPECT_TRUE(Unreaped(child));
  ::close(gate[1]);
  ASSERT_TRUE(pinned->WaitExit(Context::Background()));
  EXPECT_TRUE(Unreaped(child)) << "ended, not yet reaped";
  EXPECT_TRUE(ReapChildIfEnded(child));
  EXPECT_FALSE(Unreaped(child));
  EXPECT_FALSE(ReapChildIfEnded(child)) << "no child left to reap";
}

// Reap waits for a child that is still running when it is called.
TEST(Reap, ReapChildWaitsForTheChildToEnd) {
  int gate[2];
  pid_t child = GatedChild(gate);
  ASSERT_GT(child, 0);
  std::promise<bool> running;
  std::future<bool> was_running = running.get_future();
  std::thread reaper([&] {
    running.set_value(Unreaped(child) && !ReapChildIfEnded(child));
    ReapChild(child);
  });
  const bool ran = was_running.get();
  ::close(gate[1]);  // the child ends only once the reaper found it running
  reaper.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Unreaped(child));
}

// A running child killed before it was reaped ends by SIGKILL, and its wait says so; a process
// free to make processes makes one and leaves no child behind.
TEST(Reap, AKilledChildEndsBySigkillAndAProbeLeavesNoChild) {
  int gate[2];
  pid_t child = GatedChild(gate);
  ASSERT_GT(child, 0);
  KillChild(child);
  Result<int> status = WaitChild(child);
  ::close(gate[1]);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_FALSE(Unreaped(child));
  EXPECT_EQ(ProbeProcessCreation(), 0);
  // No ended child left unreaped: none at all (ECHILD), or none ended (pid 0).
  siginfo_t info{};
  const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE((rc != 0 && errno == ECHILD) || (rc == 0 && info.si_pid == 0)) << "a child left: " << info.si_pid;
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

// A child limited to one process starts no other (a uid-0 child included, which the process
// count alone would not hold) but still starts threads; placed descriptors arrive at their
// numbers, whatever number the parent held them under, and nothing else of the parent's does.
TEST(Spawn, PlacedDescriptorsAndTheOneProcessLimit) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "a", 1), 1);
  ASSERT_EQ(::write(b[1], "b", 1), 1);
  struct Case {
    const char* name;
    bool limit;
    const char* fork;
  } cases[] = {{"limited", true, "11"}, {"unlimited", false, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnSpec spec;
    // Swapped on purpose: b's read end lands where the parent holds a's, and the other way round.
    spec.argv = {"probe", "limits", std::to_string(a[0]), std::to_string(b[0]), std::to_string(a[1])};
    spec.place = {{b[0], a[0]}, {a[0], b[0]}};
    spec.no_new_processes = c.limit;
    spec.drop_all_capabilities = true;
    std::map<std::string, std::string> got = ProbeLines(OutputOf(KIV_CAP_PROBE, spec));
    EXPECT_EQ(got["fork"], c.fork);
#if defined(__x86_64__)
    // An x32 fork is refused by the filter itself (EAGAIN), not left to a kernel that may run it
    // (or answer ENOSYS without x32 support).
    if (c.limit) {
      EXPECT_EQ(got["x32fork"], std::to_string(EAGAIN));
    }
#endif
    EXPECT_EQ(got["thread"], "0");
    EXPECT_EQ(got["fd" + std::to_string(a[0])], "b");
    EXPECT_EQ(got["fd" + std::to_string(b[0])], "a");
    EXPECT_EQ(got["fd" + std::to_string(a[1])], std::to_string(EBADF));  // never placed
    ASSERT_EQ(::write(a[1], "a", 1), 1);
    ASSERT_EQ(::write(b[1], "b", 1), 1);
  }
  SpawnSpec bad;
  bad.argv = {"probe"};
  bad.image_path = "/bin/true";
  bad.place = {{a[0], 2}};
  EXPECT_FALSE(Spawn(bad).has_value());
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace kiv::platform
