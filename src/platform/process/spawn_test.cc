#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t pipe_only, mask_before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &mask_before), 0);
  struct Restore {
    struct sigaction action;
    sigset_t mask;
    ~Restore() {
      ::sigaction(SIGPIPE, &action, nullptr);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  } restore{before, mask_before};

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
  } cases[] = {
      {"a program", "/bin/true", false, nullptr, 0},
      {"a file without execute permission", write("plain", "#!/bin/sh\nexit 0\n", 0644), false, "exec", EACCES},
      {"an executable file that is no program", write("garbage", "no program here", 0755), false, "exec", ENOEXEC},
      {"a preparation that fails", "/bin/true", true, "start", ENOTDIR},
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  }
  std::remove((dir + "/plain").c_str());
  std::remove((dir + "/garbage").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kiv::platform
