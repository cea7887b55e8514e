// The developer program end to end, as a script uses it: a supervisor served by the program, a
// service recorded, started, controlled and stopped through it.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "platform/process/spawn.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/service.h"

namespace kiv::platform {
namespace {

struct Ran {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// The program with these arguments; `as` runs it under another account first (a setpriv
// command line, say).
Ran RunProgram(const std::string& arguments, const std::string& as = "") {
  Ran r;
  std::string command = as + std::string(KIV_SERVICE_MANAGER) + " " + arguments + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A records folder, the supervisor's sockets beside it, and the program serving them.
class Served {
 public:
  void SetUp() {
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    records = root_->path() + "/services";
    control = root_->path() + "/control";
    at_records = "--records " + records;
    at_control = "--control " + control;
    ASSERT_EQ(::mkdir(records.c_str(), 0755), 0);
  }
  // Serves with the extra arguments, the descriptors placed as given; returns once the control
  // socket is there.
  void Serve(std::vector<std::string> extra = {}, std::vector<PlacedDescriptor> place = {}) {
    SpawnSpec spec;
    spec.image_path = KIV_SERVICE_MANAGER;
    spec.argv = {"kiv-service-manager", "serve", "--records", records, "--notify", root_->path() + "/notify",
                 "--control", control};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.null_input = true;
    spec.place = std::move(place);
    auto served = Spawn(spec);
    ASSERT_TRUE(served) << served.error().Text();
    ASSERT_TRUE(served->WaitExec(Context::Background(), "serve"));
    pid = served->pid();
    for (int i = 0; i < 2000 && ::access(control.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Install(const std::string& name, const std::string& arguments) {
    Ran installed = RunProgram("install " + at_records + " --name " + name + " --image " + KIV_FAKE_SERVICE + " " +
                               arguments);
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
  }
  // The supervisor's exit status once it ended within the bound, else nothing.
  std::optional<int> Ended(std::chrono::seconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string records, control, at_records, at_control;
  pid_t pid = -1;

 private:
  std::optional<TempRoot> root_;
};

TEST(ServiceManagerProgram, RunsAServiceFromInstallToStop) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.SetUp());
  const std::string &at_records = s.at_records, &at_control = s.at_control;
  ASSERT_NO_FATAL_FAILURE(s.Install("KIVHostBroker", "--privilege SeTcbPrivilege -- dispatch=KIVHostBroker stopexit=2"));
  ASSERT_NO_FATAL_FAILURE(s.Serve());

  Ran started = RunProgram("start " + at_control + " KIVHostBroker");
  EXPECT_EQ(started.exit_code, 0) << started.output;
  // Its program runs: start pending, or running already when it reported so before the reply.
  EXPECT_TRUE(started.output.find("\"state\":2,") != std::string::npos ||
              started.output.find("\"state\":4,") != std::string::npos)
      << started.output;
  EXPECT_EQ(started.output.find("\"pid\":0,"), std::string::npos) << started.output;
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

  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The control channel's socket is open to every account, but an account that is neither root nor
// the supervisor's may start, stop, pause or otherwise control no service, interrogate included,
// and cannot change a service's record; what a service's status is, it may read. Here the
// program runs as nobody, as a script of that account would.
TEST(ServiceManagerProgram, AnotherAccountReadsTheStatusButStartsControlsAndReconfiguresNothing) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no account named nobody";
  ASSERT_NE(nobody->pw_uid, 0u);
  const std::string as_nobody = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                                " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.SetUp());
  ASSERT_NO_FATAL_FAILURE(s.Install("KIVHostBroker", "-- dispatch=KIVHostBroker"));
  ASSERT_NO_FATAL_FAILURE(s.Install("RUZOzar", ""));
  ASSERT_NO_FATAL_FAILURE(s.Serve());
  FileServiceManager records(s.records);
  // However the test ends, no supervisor or service of it is left running.
  struct Ender {
    Served& s;
    FileServiceManager& records;
    ~Ender() {
      if (s.pid > 0 && ::kill(s.pid, SIGKILL) == 0) ::waitpid(s.pid, nullptr, 0);
      for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
        Result<ServiceStatus> st = records.QueryStatus(name);
        if (!st || st->pid == 0) continue;
        // Only the very process the record names.
        Result<Process> process = Process::Open(static_cast<pid_t>(st->pid));
        if (process && process->start() == st->start) ::kill(process->pid(), SIGKILL);
      }
    }
  } ender{s, records};
  ASSERT_EQ(RunProgram("start " + s.at_control + " KIVHostBroker").exit_code, 0);
  Ran running = RunProgram("query " + s.at_records + " KIVHostBroker --wait running --timeout 30");
  ASSERT_EQ(running.exit_code, 0) << running.output;
  Result<ServiceStatus> before = records.QueryStatus("KIVHostBroker");
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_NE(before->pid, 0u);

  Ran query = RunProgram("query " + s.at_records + " KIVHostBroker", as_nobody);
  EXPECT_EQ(query.exit_code, 0) << query.output;
  EXPECT_NE(query.output.find("\"state\":4,"), std::string::npos) << query.output;
  const std::string refused[] = {
      "start " + s.at_control + " RUZOzar",
      "start " + s.at_control + " KIVHostBroker",
      "control " + s.at_control + " KIVHostBroker 1",     // stop
      "control " + s.at_control + " KIVHostBroker 2",     // pause
      "control " + s.at_control + " KIVHostBroker 3",     // continue
      "control " + s.at_control + " KIVHostBroker 4",     // interrogate
      "control " + s.at_control + " KIVHostBroker 5",     // shutdown
      "control " + s.at_control + " KIVHostBroker 6",     // parameters changed
      "control " + s.at_control + " KIVHostBroker 13 4",  // suspend
      "control " + s.at_control + " KIVHostBroker 14 5 3",
  };
  for (const std::string& arguments : refused) {
    Ran got = RunProgram(arguments, as_nobody);
    EXPECT_EQ(got.exit_code, 1) << arguments << ": " << got.output;
    EXPECT_NE(got.output.find("ERROR_ACCESS_DENIED"), std::string::npos) << arguments << ": " << got.output;
  }
  Ran install = RunProgram("install " + s.at_records + " --name KIVHostBroker --image /bin/sh", as_nobody);
  EXPECT_EQ(install.exit_code, 1) << install.output;

  // Nothing of it reached a service or its record.
  Result<ServiceStatus> after = records.QueryStatus("KIVHostBroker");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->state, static_cast<uint32_t>(ServiceState::kRunning));
  EXPECT_EQ(after->pid, before->pid);
  EXPECT_EQ(after->text, before->text) << "a control reached the service";
  Result<ServiceConfig> config = records.QueryConfig("KIVHostBroker");
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->image, KIV_FAKE_SERVICE);
  Result<ServiceStatus> other = records.QueryStatus("RUZOzar");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->state, static_cast<uint32_t>(ServiceState::kStopped));
  EXPECT_EQ(other->exit_pid, 0u) << "it was started";

  // Root still controls it.
  Ran stop = RunProgram("control " + s.at_control + " KIVHostBroker 1");
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_EQ(RunProgram("query " + s.at_records + " KIVHostBroker --wait stopped --timeout 30").exit_code, 0);
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  if (s.Ended(std::chrono::seconds(30))) {
    s.pid = -1;
  } else {
    ADD_FAILURE() << "the supervisor did not end on SIGTERM";
  }
}

// Served with --parent-pipe, the supervisor ends once its starter's end of the pipe closes (as
// when the starter is killed), and stops the services it runs first: one through its stop
// control, one that has no dispatcher by SIGTERM. A signal still ends it with its services left
// running.
TEST(ServiceManagerProgram, EndsWithItsServicesOnceTheParentPipeCloses) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.SetUp());
  ASSERT_NO_FATAL_FAILURE(s.Install("KIVHostBroker", "-- dispatch=KIVHostBroker"));
  ASSERT_NO_FATAL_FAILURE(s.Install("RUZOzar", ""));
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_NO_FATAL_FAILURE(s.Serve({"--parent-pipe", "3"}, {{pipe[0], 3}}));
  ::close(pipe[0]);
  std::vector<pid_t> services;
  for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
    Ran started = RunProgram("start " + s.at_control + " " + name);
    ASSERT_EQ(started.exit_code, 0) << name << ": " << started.output;
    Ran running = RunProgram("query " + s.at_records + " " + name + " --wait running --timeout 30");
    ASSERT_EQ(running.exit_code, 0) << name << ": " << running.output;
    const size_t at = running.output.find("\"pid\":");
    ASSERT_NE(at, std::string::npos) << running.output;
    services.push_back(static_cast<pid_t>(std::stol(running.output.substr(at + 6))));
    ASSERT_GT(services.back(), 0);
  }
  EXPECT_FALSE(s.Ended(std::chrono::seconds(1))) << "the supervisor ended while its starter's pipe was open";

  ::close(pipe[1]);
  std::optional<int> status = s.Ended(std::chrono::seconds(30));
  if (!status) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
  }
  ASSERT_TRUE(status) << "the supervisor outlived its starter's pipe";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
    Ran stopped = RunProgram("query " + s.at_records + " " + name);
    EXPECT_NE(stopped.output.find("\"state\":1,"), std::string::npos) << name << ": " << stopped.output;
  }
  for (pid_t service : services) {
    const bool alive = ::kill(service, 0) == 0;
    if (alive) ::kill(service, SIGKILL);
    EXPECT_FALSE(alive) << "service process " << service << " outlived its supervisor";
  }

  // A signal ends the supervisor alone, pipe or not.
  int open_pipe[2];
  ASSERT_EQ(::pipe2(open_pipe, O_CLOEXEC), 0);
  ASSERT_NO_FATAL_FAILURE(s.Serve({"--parent-pipe", "3"}, {{open_pipe[0], 3}}));
  ::close(open_pipe[0]);
  ASSERT_EQ(RunProgram("start " + s.at_control + " RUZOzar").exit_code, 0);
  Ran running = RunProgram("query " + s.at_records + " RUZOzar --wait running --timeout 30");
  const size_t at = running.output.find("\"pid\":");
  ASSERT_NE(at, std::string::npos) << running.output;
  const pid_t left = static_cast<pid_t>(std::stol(running.output.substr(at + 6)));
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  status = s.Ended(std::chrono::seconds(30));
  ::close(open_pipe[1]);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(::kill(left, 0), 0) << "a signal stopped the services too";
  ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace kiv::platform
