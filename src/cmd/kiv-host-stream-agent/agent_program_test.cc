// KIVHostStreamAgent as a process: a command line that breaks the grammar ends it with exit
// code 2 before the pipe is opened; a good one opens the pipe, and a server that is not the
// broker service gets nothing and the exit code 2.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/roots/temp_root_testing.h"

#ifndef KIV_STREAM_AGENT
#error "KIV_STREAM_AGENT names the program"
#endif

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr char kPrefix[] = "\\\\.\\pipe\\KIVHost.Service.Stream.Agent.";
constexpr char kNonce[] = "00112233445566778899aabbccddeeff";

// Starts the program with the arguments, the platform root and PATH as its environment.
pid_t Start(const std::string& root, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KIV_STREAM_AGENT)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string root_var = "KIV_PLATFORM_ROOT=" + root;
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, root_var.data(), nullptr};
    ::execve(KIV_STREAM_AGENT, argv.data(), envp);
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StreamAgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    auto path = platform::PipePath(root_->roots().PipeNamespace(), std::string(kPrefix) + kNonce);
    ASSERT_TRUE(path.has_value());
    platform::PipeServerOptions o;
    o.path = *path;
    o.access = platform::PipeAccess{0, 0, {}, {}, false};
    auto server = platform::PipeInstance::Create(o);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    auto self = platform::Process::Self();
    ASSERT_TRUE(self.has_value());
    broker_ = std::to_string(self->pid()) + ":" + fmt::format("{:x}", self->start());
  }
  // Whether a client connected to the pipe within the limit.
  bool Connected(Duration limit) { return server_->Accept(Context::Background(), limit).has_value(); }

  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> server_;
  std::string broker_;
};

TEST_F(StreamAgentProgramTest, ABrokenCommandLineEndsWithTwoBeforeThePipeIsOpened) {
  const std::string pipe = std::string(kPrefix) + kNonce;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  std::string upper_nonce = kNonce;
  upper_nonce[20] = 'A';  // "a" in upper case, in the pipe name and the nonce alike
  std::string other_nonce = kNonce;
  other_nonce[31] = 'e';
  const std::vector<Case> cases = {
      {"no arguments", {}},
      {"upper-case hex digits", {"--agent-pipe", std::string(kPrefix) + upper_nonce, "--broker", broker_, "--nonce", upper_nonce}},
      {"a pipe name of 69 characters", {"--agent-pipe", pipe.substr(0, pipe.size() - 1), "--broker", broker_, "--nonce", kNonce}},
      {"a pipe name of 71 characters", {"--agent-pipe", pipe + "0", "--broker", broker_, "--nonce", kNonce}},
      {"a nonce one character off the pipe name", {"--agent-pipe", pipe, "--broker", broker_, "--nonce", other_nonce}},
      {"a nonce of zeros", {"--agent-pipe", std::string(kPrefix) + std::string(32, '0'), "--broker", broker_, "--nonce",
                            std::string(32, '0')}},
      {"broker pid 0", {"--agent-pipe", pipe, "--broker", "0:1d9a", "--nonce", kNonce}},
      {"broker pid with a sign", {"--agent-pipe", pipe, "--broker", "+1:1d9a", "--nonce", kNonce}},
      {"creation time 0", {"--agent-pipe", pipe, "--broker", "1:0", "--nonce", kNonce}},
      {"creation time 2^64 - 1", {"--agent-pipe", pipe, "--broker", "1:ffffffffffffffff", "--nonce", kNonce}},
      {"no colon", {"--agent-pipe", pipe, "--broker", "1", "--nonce", kNonce}},
      {"options out of order", {"--broker", broker_, "--agent-pipe", pipe, "--nonce", kNonce}},
      {"the notice's option", {"--notice-pipe", pipe, "--broker", broker_, "--nonce", kNonce}},
      {"an argument more", {"--agent-pipe", pipe, "--broker", broker_, "--nonce", kNonce, "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Wait(Start(root_->path(), c.args)), 2);
    EXPECT_FALSE(Connected(50ms)) << "the pipe was opened";
  }
}

// The same command line with a good grammar opens the pipe; this server is no broker service
// (there is none on this machine), so the agent reads nothing from it and ends with 2.
TEST_F(StreamAgentProgramTest, AGoodCommandLineOpensThePipeAndAnUnprovenServerEndsIt) {
  const pid_t pid = Start(root_->path(), {"--agent-pipe", std::string(kPrefix) + kNonce, "--broker", broker_, "--nonce", kNonce});
  EXPECT_TRUE(Connected(10s)) << "the agent did not open the pipe";
  EXPECT_EQ(Wait(pid), 2);
}

}  // namespace
}  // namespace kiv
