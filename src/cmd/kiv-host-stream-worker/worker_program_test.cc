// KIVHostStreamWorker as a process: refused with exit code 2 outside the service manager or
// with an argument, and, started as the service, a failing start stage is event 606 naming its
// check and the service's exit code 2.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

#ifndef KIV_STREAM_WORKER
#error "KIV_STREAM_WORKER names the program"
#endif

namespace kiv {
namespace {

constexpr uint32_t kWorkerUid = 54323;

struct Ran {
  int code = -1;
  std::string output;  // standard output and error
};

// Runs the program with the arguments and only PATH in its environment.
Ran RunProgram(const std::vector<std::string>& args) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // Built before the fork: the child of a process with other threads must not allocate.
  std::vector<char*> argv{const_cast<char*>(KIV_STREAM_WORKER)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::execve(KIV_STREAM_WORKER, argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  Ran ran;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) ran.output.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST(StreamWorkerProgram, RefusesArgumentsAndAConsoleStartWithExit2) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool silent;
  };
  const Case cases[] = {
      {"one argument", {"--console"}, true},
      {"two arguments", {"KIVHostStreamWorker", "x"}, true},
      {"no argument, not a service", {}, false},
  };
  for (const Case& c : cases) {
    const Ran ran = RunProgram(c.args);
    EXPECT_EQ(ran.code, 2) << c.what;
    if (c.silent) {
      EXPECT_EQ(ran.output, "") << c.what;
    }
  }
}

TEST(StreamWorkerProgram, AFailedStartStageIsEvent606AndExit2) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_EQ(::chmod(root->path().c_str(), 0755), 0);
  const std::string services = root->path() + "/services";
  std::filesystem::create_directories(services);
  const std::string events = root->roots().EventLogStore();
  ASSERT_EQ(::chmod(events.c_str(), 0777), 0);  // the worker's account writes its own events
  platform::FileServiceManager manager(services);
  ASSERT_TRUE(manager.Install({"KIVHostStreamWorker", KIV_STREAM_WORKER, {}, kWorkerUid, kWorkerUid}));
  platform::SupervisorOptions options;
  options.control_path = root->path() + "/control";
  options.environment = {"KIV_PLATFORM_ROOT=" + root->path()};
  auto sup = platform::Supervisor::New(manager, root->path() + "/notify", options);
  ASSERT_TRUE(sup) << sup.error().Text();
  ASSERT_TRUE(platform::StartService(Context::Background(), options.control_path, "KIVHostStreamWorker"));
  platform::ServiceStatus last;
  for (int i = 0; i < 2000; ++i) {
    auto st = manager.QueryStatus("KIVHostStreamWorker");
    if (st) last = *st;
    if (st && st->state == static_cast<uint32_t>(platform::ServiceState::kStopped) && st->pid == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last.state, static_cast<uint32_t>(platform::ServiceState::kStopped));
  EXPECT_EQ(last.exit_code, 2);
  std::ifstream in(platform::EventLog(events).PathOf("KIVHostStreamWorker"));
  std::stringstream text;
  text << in.rdbuf();
  // The root holds no installed package: the arguments, library search, token and objects
  // stages pass, and the package's pointer file cannot be opened. The package's own check (the
  // first in the chain) names it.
  EXPECT_NE(text.str().find("\"id\":606,\"type\":\"error\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("off_path=stream-worker-failure"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("ipc_check=pin-open ipc_os=2"), std::string::npos) << text.str();
  sup->reset();
}

}  // namespace
}  // namespace kiv
