// `kiv-link service` as the service manager stand-in starts it: RUZOzar recorded under a uid of
// its own (its virtual account), the supervisor a real kiv-service-manager on a machine root
// with no installed package. The service passes its dispatcher, arguments, service context,
// token (event 603) and identity-query stages, and the missing package refuses stage 7: event
// 602, the runtime exit diagnostic, and the supervisor's record of the stop with 270207.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace {

struct Ran {
  int code = -1;
  std::string out;
};

Ran Sh(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

uid_t UnusedUid() {
  uid_t uid = 61900;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LinkServiceProgram, StartedByTheSupervisorItPassesItsStagesUpToTheMissingPackage) {
  ASSERT_EQ(::geteuid(), 0u) << "the supervisor runs services under their own uid: the test runs as root";
  auto root = kiv::platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  const std::string r = root->path();
  const std::string records = r + "/services";
  const std::string run = r + "/supervisor";
  const std::string events = root->roots().EventLogStore();
  const uid_t uid = UnusedUid();
  ASSERT_EQ(::mkdir(records.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  // The runtime's account writes its own events.
  ASSERT_EQ(::chown(events.c_str(), uid, uid), 0);

  const std::string manager = KIV_SERVICE_MANAGER;
  const std::string ids = std::to_string(uid);
  ASSERT_EQ(Sh(manager + " install --records " + records + " --name RUZOzar --image " KIV_LINK " --uid " + ids +
               " --gid " + ids + " -- service")
                .code,
            0);

  // Built before the fork: the child of a process with other threads must not allocate.
  const std::string env = "KIV_PLATFORM_ROOT=" + r;
  const std::string notify = run + "/notify.sock", control = run + "/control.sock";
  const pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    ::execl(manager.c_str(), manager.c_str(), "serve", "--records", records.c_str(), "--notify", notify.c_str(),
            "--control", control.c_str(), "--env", env.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct stat st {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::stat((run + "/control.sock").c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const Ran started = Sh(manager + " start --control " + run + "/control.sock RUZOzar");
  const Ran stopped = Sh(manager + " query --records " + records + " RUZOzar --wait stopped --timeout 30");
  ::kill(supervisor, SIGTERM);
  int status = 0;
  ::waitpid(supervisor, &status, 0);

  ASSERT_EQ(started.code, 0) << started.out;
  ASSERT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_NE(stopped.out.find("\"win32_exit_code\":1066"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("\"service_exit_code\":270207"), std::string::npos) << stopped.out;

  const std::vector<std::string> lines = Lines(events + "/RUZOzar.events");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"id\":603,\"type\":\"information\",\"text\":\"RUZOzar service token accepted: "
                          "legacy_refusal_mask=0 elevation=false service_sid_attributes=15\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"id\":602,\"type\":\"error\",\"text\":\"RUZOzar startup refused: stage=protected-package "
                          "reason=os-error os_code=2 service_exit=270207 ipc_check=pin-open ipc_os=2\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"id\":606,\"type\":\"error\",\"text\":\"KIVHost OFF transition: off_path=runtime-exit "
                          "off_exit=270207"),
            std::string::npos)
      << lines[2];
}

}  // namespace
