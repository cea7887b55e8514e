// The developer program end to end, as a script uses it: a supervisor served by the program, a
// service recorded, started, controlled and stopped through it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/spawn.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

struct Ran {
  int exit_code = -1;
  std::string output;  // standard output and error
};

Ran RunProgram(const std::string& arguments) {
  Ran r;
  std::string command = std::string(KIV_SERVICE_MANAGER) + " " + arguments + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(ServiceManagerProgram, RunsAServiceFromInstallToStop) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root) << root.error().Text();
  const std::string records = root->path() + "/services", notify = root->path() + "/notify",
                    control = root->path() + "/control";
  ASSERT_EQ(::mkdir(records.c_str(), 0755), 0);
  const std::string at_records = "--records " + records, at_control = "--control " + control;

  Ran installed = RunProgram("install " + at_records + " --name KIVHostBroker --image " + KIV_FAKE_SERVICE +
                      " --privilege SeTcbPrivilege -- dispatch=KIVHostBroker stopexit=2");
  ASSERT_EQ(installed.exit_code, 0) << installed.output;

  SpawnSpec spec;
  spec.image_path = KIV_SERVICE_MANAGER;
  spec.argv = {"kiv-service-manager", "serve", "--records", records, "--notify", notify, "--control", control};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.null_input = true;
  auto served = Spawn(spec);
  ASSERT_TRUE(served) << served.error().Text();
  ASSERT_TRUE(served->WaitExec(Context::Background(), "serve"));
  for (int i = 0; i < 2000 && ::access(control.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Ran started = RunProgram("start " + at_control + " KIVHostBroker");
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_NE(started.output.find("\"state\":2"), std::string::npos) << started.output;
  Ran running = RunProgram("query " + at_records + " KIVHostBroker --wait running --timeout 10");
  EXPECT_EQ(running.exit_code, 0) << running.output;
  EXPECT_NE(running.output.find("\"controls_accepted\":453"), std::string::npos) << running.output;

  Ran suspend = RunProgram("control " + at_control + " KIVHostBroker 13 4");
  EXPECT_EQ(suspend.exit_code, 0) << suspend.output;
  struct Refused {
    std::string arguments;
    int exit_code;
    const char* says;
  } refusals[] = {
      {"control " + at_control + " KIVHostBroker x", 2, "numbers"},
      {"control " + at_control + " Missing 4", 1, "ERROR_SERVICE_DOES_NOT_EXIST"},
      {"control " + at_control + " KIVHostBroker 2", 1, "ERROR_INVALID_SERVICE_CONTROL"},
      {"query " + at_records + " KIVHostBroker --wait sleeping", 2, "--wait takes"},
      {"start " + at_control + " KIVHostBroker", 1, "ERROR_SERVICE_ALREADY_RUNNING"},
      {"launch", 2, "unknown verb"},
  };
  for (const Refused& r : refusals) {
    Ran got = RunProgram(r.arguments);
    EXPECT_EQ(got.exit_code, r.exit_code) << r.arguments << ": " << got.output;
    EXPECT_NE(got.output.find(r.says), std::string::npos) << r.arguments << ": " << got.output;
  }

  Ran stop = RunProgram("control " + at_control + " KIVHostBroker 1");
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  Ran stopped = RunProgram("query " + at_records + " KIVHostBroker --wait stopped --timeout 10");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("\"exit_code\":2"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("\"service_exit_code\":2"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("\"text\":\"control=1,0,0\""), std::string::npos) << stopped.output;

  ASSERT_EQ(::kill(served->pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(served->pid(), &status, 0), served->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kiv::platform
