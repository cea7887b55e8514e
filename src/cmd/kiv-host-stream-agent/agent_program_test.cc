// KIVHostStreamAgent and KIVHostSecureNotice as processes: a command line that breaks the
// grammar ends either with exit code 2 before the pipe is opened; a good one opens the pipe, and
// a server that is not the broker service gets nothing and the exit code 2. Both need only the
// system's libraries.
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

#if !defined(KIV_STREAM_AGENT) || !defined(KIV_SECURE_NOTICE)
#error "KIV_STREAM_AGENT and KIV_SECURE_NOTICE name the programs"
#endif

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr char kNonce[] = "00112233445566778899aabbccddeeff";

// One helper program: its image, its pipe option and its pipe names' prefix.
struct Helper {
  const char* image;
  std::string option;
  std::string prefix;
  std::string other_option;  // the other helper's
};
const Helper kHelpers[] = {
    {KIV_STREAM_AGENT, "--agent-pipe", "\\\\.\\pipe\\KIVHost.Service.Stream.Agent.", "--notice-pipe"},
    {KIV_SECURE_NOTICE, "--notice-pipe", "\\\\.\\pipe\\KIVHost.Service.Notice.", "--agent-pipe"},
};

void PrintTo(const Helper& h, std::ostream* os) { *os << h.option; }

// Starts the program with the arguments, the platform root and PATH as its environment.
pid_t Start(const char* image, const std::string& root, const std::vector<std::string>& args) {
  // Built before the fork: the child of a process with other threads must not allocate.
  std::vector<char*> argv{const_cast<char*>(image)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string root_var = "KIV_PLATFORM_ROOT=" + root;
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, root_var.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(image, argv.data(), envp);
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HelperProgramTest : public ::testing::TestWithParam<Helper> {
 protected:
  void SetUp() override {
    h_ = GetParam();
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    auto path = platform::PipePath(root_->roots().PipeNamespace(), h_.prefix + kNonce);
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

  Helper h_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::PipeInstance> server_;
  std::string broker_;
};

TEST_P(HelperProgramTest, ABrokenCommandLineEndsWithTwoBeforeThePipeIsOpened) {
  const std::string pipe = h_.prefix + kNonce;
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
      {"upper-case hex digits", {h_.option, h_.prefix + upper_nonce, "--broker", broker_, "--nonce", upper_nonce}},
      {"a pipe name of 69 characters", {h_.option, pipe.substr(0, pipe.size() - 1), "--broker", broker_, "--nonce", kNonce}},
      {"a pipe name of 71 characters", {h_.option, pipe + "0", "--broker", broker_, "--nonce", kNonce}},
      {"a nonce one character off the pipe name", {h_.option, pipe, "--broker", broker_, "--nonce", other_nonce}},
      {"a nonce of zeros", {h_.option, h_.prefix + std::string(32, '0'), "--broker", broker_, "--nonce",
                            std::string(32, '0')}},
      {"broker pid 0", {h_.option, pipe, "--broker", "0:1d9a", "--nonce", kNonce}},
      {"broker pid with a sign", {h_.option, pipe, "--broker", "+1:1d9a", "--nonce", kNonce}},
      {"creation time 0", {h_.option, pipe, "--broker", "1:0", "--nonce", kNonce}},
      {"creation time 2^64 - 1", {h_.option, pipe, "--broker", "1:ffffffffffffffff", "--nonce", kNonce}},
      {"no colon", {h_.option, pipe, "--broker", "1", "--nonce", kNonce}},
      {"options out of order", {"--broker", broker_, h_.option, pipe, "--nonce", kNonce}},
      {"the other helper's option", {h_.other_option, pipe, "--broker", broker_, "--nonce", kNonce}},
      {"an argument more", {h_.option, pipe, "--broker", broker_, "--nonce", kNonce, "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Wait(Start(h_.image, root_->path(), c.args)), 2);
    EXPECT_FALSE(Connected(50ms)) << "the pipe was opened";
  }
}

// The same command line with a good grammar opens the pipe; this server is no broker service
// (there is none on this machine), so the agent reads nothing from it and ends with 2.
TEST_P(HelperProgramTest, AGoodCommandLineOpensThePipeAndAnUnprovenServerEndsIt) {
  const pid_t pid = Start(h_.image, root_->path(), {h_.option, h_.prefix + kNonce, "--broker", broker_, "--nonce", kNonce});
  EXPECT_TRUE(Connected(10s)) << "the helper did not open the pipe";
  EXPECT_EQ(Wait(pid), 2);
}

// The program needs no library of its own: no run path, and every library it needs is the
// system's (under /lib or /usr/lib).
TEST_P(HelperProgramTest, OnlyTheSystemsLibrariesAreDynamicDependencies) {
  FILE* elf = ::popen((std::string("readelf -d ") + h_.image).c_str(), "r");
  ASSERT_NE(elf, nullptr);
  std::string dynamic;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), elf)) > 0;) dynamic.append(buf, n);
  ASSERT_EQ(::pclose(elf), 0);
  EXPECT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos);
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos);
  FILE* ldd = ::popen((std::string("ldd ") + h_.image).c_str(), "r");
  ASSERT_NE(ldd, nullptr);
  std::string line;
  int libraries = 0;
  for (int c; (c = std::fgetc(ldd)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    const size_t arrow = line.find("=> ");
    if (arrow != std::string::npos) {
      const std::string path = line.substr(arrow + 3);
      EXPECT_TRUE(path.rfind("/lib/", 0) == 0 || path.rfind("/usr/lib/", 0) == 0 || path.rfind("/lib64/", 0) == 0)
          << line;
      ++libraries;
    }
    line.clear();
  }
  EXPECT_EQ(::pclose(ldd), 0);
  EXPECT_GT(libraries, 0);
}

INSTANTIATE_TEST_SUITE_P(Helpers, HelperProgramTest, ::testing::ValuesIn(kHelpers),
                         [](const ::testing::TestParamInfo<Helper>& info) {
                           return info.index == 0 ? std::string("StreamAgent") : std::string("SecureNotice");
                         });

}  // namespace
}  // namespace kiv
