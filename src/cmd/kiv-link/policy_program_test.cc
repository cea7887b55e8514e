// kiv-link policy install-required as a process, on a snapshot "file" that never ends: a FIFO no
// one writes, or a pipe whose writer stays. The command refuses it unread, at once, and leaves
// the state folder's runtime lock free for the next command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "base/encoding/encoding.h"
#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/linkcompose/v3.h"

extern char** environ;

namespace {

using kiv::durable::testing::TestDir;
namespace golden = kiv::p2p::ruzozarcontrolv1::testing;

constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A development configuration whose policy key is the service's.
void WriteConfig(const std::string& path, const std::string& state) {
  const std::string policy_pub = kiv::encoding::Base64Encode(golden::Hex(golden::kServerPubHex));
  std::ofstream(path) << R"({"servingBaseline":"v3","v3":{"frameKid":"f1","framePubBase64":")" << kKey
                      << R"(","activationKid":"a1","activationPubBase64":")" << kKey << R"(","policyKid":")"
                      << golden::kKid << R"(","policyPubBase64":")" << policy_pub
                      << R"(","reauthAuthorizationUrls":[]},"signalUrl":"wss://signal.example/ws","stateDir":")"
                      << state << R"(","environment":"dev","targets":{"rdp":3389},"enabledTargets":["rdp"],)"
                      << R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" << kKey << "\"}}";
}

// Runs kiv-link with `input` as its standard input; its exit code (-1: still running after 20 s,
// then killed) and what it wrote to standard error.
std::pair<int, std::string> RunLink(const std::vector<std::string>& args, int input) {
  int err_pipe[2];
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  std::string program = KIV_LINK;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  int code = -1, status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    pollfd p{err_pipe[0], POLLIN, 0};
    (void)::poll(&p, 1, 50);
  }
  if (status != -1) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string err;
  char buf[1024];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(err_pipe[0]);
  return {code, err};
}

TEST(KivLinkPolicy, ASnapshotThatNeverEndsIsRefusedAndTheLockIsFree) {
  TestDir dir;
  const std::string state = dir / "state";
  const std::string config = dir / "ruzozar.json";
  WriteConfig(config, state);
  const std::string fifo = dir / "snapshot.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);  // the test keeps its write end open throughout
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_input, 0);
  struct Case {
    const char* name;
    std::string snapshot;
    int input;
  };
  const Case cases[] = {
      {"a FIFO no one writes", fifo, null_input},
      {"a pipe whose writer stays", "/dev/stdin", pipe_fds[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, err] = RunLink({"policy", "install-required", "--config", config, "--snapshot", c.snapshot}, c.input);
    EXPECT_EQ(code, 2) << err;
    const std::string want = "kiv-link policy: not a regular file: " + c.snapshot + "\n";
    ASSERT_GE(err.size(), want.size()) << err;
    EXPECT_EQ(err.substr(err.size() - want.size()), want) << err;
    auto lock = kiv::p2p::linkcompose::acquireCommandRuntimeLock(nullptr, state);
    EXPECT_TRUE(lock) << "the runtime lock is held: " << lock.error().Text();
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], null_input}) ::close(fd);
}

}  // namespace
