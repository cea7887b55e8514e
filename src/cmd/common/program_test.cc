#include "cmd/common/child_output_testing.h"
#include "cmd/common/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "contract/boundary/state.h"
#include "platform/groups/groups.h"

namespace kiv::cmd {
namespace {

// The exit codes of the child below, one per broken promise.
enum : int { kBegun = 0, kRefused = 10, kPipeNotIgnored, kNoContracts, kChildSignals };

// In a child of its own (the test process keeps its state), as a main would: after BeginProgram
// SIGPIPE is ignored, the contract set is loaded, a program it starts has SIGPIPE at its default
// again, and a diagnostics line written just before exit reaches standard error as one line.
TEST(ProgramEntry, BeginProgramSetsUpWhatEveryMainNeeds) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    if (BeginProgram("kiv-entry-test")) ::_exit(kRefused);
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) ::_exit(kPipeNotIgnored);
    if (contract::boundary::ProcessSecuritySchemas().empty()) ::_exit(kNoContracts);
    const int child = platform::detail::RunFixedProgram(
        {"/bin/sh", "-c",
         "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); exit $(( (0x$ign >> 12) & 1 ))"});
    if (child != 0) ::_exit(kChildSignals);
    Diagnostics().Write("KIV_ENTRY_TEST step=begun\nforged=1");
    std::exit(kBegun);
  }
  ::close(err[1]);
  const auto [text, status] = testing::ReadUntilExit(err[0], pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kBegun) << text;
  EXPECT_NE(text.find("KIV_ENTRY_TEST step=begun\\nforged=1\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kiv::cmd
