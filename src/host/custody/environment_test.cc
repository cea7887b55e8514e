#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/custody/custody.h"
#include "platform/identity/identity.h"

namespace kiv::host::custody {
namespace {

constexpr uid_t kServiceUid = 54321;

// The process token of a service process reads as its virtual service account: the accounts
// given to the environment are the ones its token function uses. Runs in a child that takes the
// service's uid (when started as root) so the parent keeps its own.
TEST(CustodyEnvironment, TheProcessTokenReadsAsTheServiceAccountItWasGiven) {
  const Result<std::string> service_sid = platform::ServiceSID("KIVHostStreamWorker");
  ASSERT_TRUE(service_sid);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::getuid() == 0 && (::setresgid(kServiceUid, kServiceUid, kServiceUid) != 0 ||
                            ::setresuid(kServiceUid, kServiceUid, kServiceUid) != 0)) {
      ::_exit(20);
    }
    Result<Environment> env = ProcessEnvironment(nullptr, {{::getuid(), "KIVHostStreamWorker"}});
    if (!env) ::_exit(21);
    Result<platform::TokenFacts> token = env->process_token();
    if (!token) ::_exit(22);
    const std::string& sid = token->user_sid;
    if (::write(out[1], sid.data(), sid.size()) != static_cast<ssize_t>(sid.size())) ::_exit(23);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string read;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) read.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read, *service_sid);
}

}  // namespace
}  // namespace kiv::host::custody
