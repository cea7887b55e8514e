#include "platform/service/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"
#include "platform/io/sigpipe_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    manager_.emplace(root_->path());
  }
  ServiceConfig Fake(std::string name, std::vector<std::string> args, uint32_t uid = 0) {
    return ServiceConfig{std::move(name), KIV_FAKE_SERVICE, std::move(args), uid, uid};
  }
  std::unique_ptr<Supervisor> NewSupervisor() {
    auto s = Supervisor::New(*manager_, root_->path() + "/notify");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::optional<TempRoot> root_;
  std::optional<FileServiceManager> manager_;
};

TEST_F(ServiceTest, SettingsRoundTripAndOldRecordsRead) {
  // A record as written before settings existed reads with the defaults.
  {
    std::ofstream(root_->path() + "/Old.service.json")
        << "{\"config\":{\"name\":\"Old\",\"image\":\"/bin/true\",\"arguments\":[],\"uid\":7,\"gid\":7},"
           "\"status\":{\"state\":1,\"pid\":0,\"start\":0,\"text\":\"\",\"exit_code\":0}}";
  }
  auto old = manager_->QuerySettings("Old");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(*old, ServiceSettings{});
  ASSERT_TRUE(manager_->QueryConfig("Old"));

  ServiceSettings set;
  set.service_type = kServiceOwnProcess + 1;
  set.start_type = kServiceAutoStart;
  set.sid_type = kServiceSidTypeUnrestricted;
  set.dependencies = {"KIVHostBroker"};
  set.required_privileges = {"SeChangeNotifyPrivilege", "SeTcbPrivilege"};
  set.preshutdown_timeout_ms = 10000;
  set.failure_actions = {600, {5000, 30000, 120000}};
  set.failure_actions_on_non_crash = true;
  set.security = {"S-1-5-18", true, true, {{"S-1-5-18", 0x10000000, 0, 0}, {"S-1-5-11", 5, 0, 2}}};
  ASSERT_TRUE(manager_->Install(Fake("TermService", {"a"}), set));
  auto got = manager_->QuerySettings("TermService");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, set);
  // A configuration-only install keeps the settings, as it keeps the status.
  ASSERT_TRUE(manager_->Install(Fake("TermService", {"b"})));
  got = manager_->QuerySettings("TermService");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, set);
  EXPECT_EQ(WinErrorOf(manager_->QuerySettings("Missing").error()), kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, ReconfigureWritesBothOrNothing) {
  ASSERT_TRUE(manager_->Install(Fake("TermService", {"a"})));
  ASSERT_TRUE(manager_->SetStatus("TermService", {4, 1234, 99, "up", 0}));
  ASSERT_TRUE(manager_->Reconfigure("TermService", [](ServiceConfig& c, ServiceSettings& s) {
    c.arguments = {"z"};
    s.start_type = kServiceAutoStart;
    return Ok();
  }));
  EXPECT_EQ(manager_->QueryConfig("TermService")->arguments, std::vector<std::string>{"z"});
  EXPECT_EQ(manager_->QuerySettings("TermService")->start_type, kServiceAutoStart);
  EXPECT_EQ(manager_->QueryStatus("TermService")->pid, 1234u);

  struct Case {
    const char* what;
    FileServiceManager::Change change;
  } cases[] = {
      {"a failing change", [](ServiceConfig& c, ServiceSettings& s) -> Status {
         c.arguments = {"lost"};
         s.start_type = 4;
         return Fail(Error::New("no"));
       }},
      {"a renaming change", [](ServiceConfig& c, ServiceSettings&) -> Status {
         c.name = "Other";
         return Ok();
       }},
      {"a relative image", [](ServiceConfig& c, ServiceSettings&) -> Status {
         c.image = "fake";
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(manager_->Reconfigure("TermService", c.change)) << c.what;
    EXPECT_EQ(manager_->QueryConfig("TermService")->arguments, std::vector<std::string>{"z"}) << c.what;
    EXPECT_EQ(manager_->QuerySettings("TermService")->start_type, kServiceAutoStart) << c.what;
  }
  EXPECT_FALSE(manager_->QueryConfig("Other"));
  EXPECT_FALSE(manager_->Reconfigure("Missing", [](ServiceConfig&, ServiceSettings&) { return Ok(); }));
}

// The services recorded to run under a uid of their own stand for that uid's account; LocalSystem
// services (uid 0) stand for none; a uid two services share is refused; files that are not
// records are not services.
TEST_F(ServiceTest, TheRecordedServicesGiveTheirNamesAndAccounts) {
  FileServiceManager none(root_->path() + "/missing");
  auto empty = none.ServiceAccounts();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(none.Names());
  EXPECT_TRUE(none.Names()->empty());

  ASSERT_TRUE(manager_->Install(Fake("KIVHostBroker", {})));
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {"service"}, 4242)));
  ASSERT_TRUE(manager_->Install(Fake("Other", {}, 4343)));
  std::ofstream(root_->path() + "/notes.txt") << "not a record";
  auto names = manager_->Names();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"KIVHostBroker", "Other", "RUZOzar"}));
  auto accounts = manager_->ServiceAccounts();
  ASSERT_TRUE(accounts) << accounts.error().Text();
  EXPECT_EQ(*accounts, (std::map<uid_t, std::string>{{4242, "RUZOzar"}, {4343, "Other"}}));

  ASSERT_TRUE(manager_->Install(Fake("Twin", {}, 4242)));
  EXPECT_FALSE(manager_->ServiceAccounts());
}

// A uid a service was recorded under keeps standing for its account once the record is deleted;
// a record made again under it takes it back, and a uid that would stand for two accounts, or a
// kept file that is not a uid, is refused rather than read as one of them.
TEST_F(ServiceTest, ADeletedServiceKeepsItsAccount) {
  using Accounts = std::map<uid_t, std::string>;
  auto removed = [&] {
    Result<Accounts> got = manager_->RemovedServiceAccounts();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : Accounts{{0, "failed"}};
  };
  ASSERT_TRUE(manager_->Install(Fake("KIVHostBroker", {})));
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {"service"}, 4242)));
  ASSERT_TRUE(manager_->Install(Fake("Other", {}, 4343)));
  EXPECT_EQ(removed(), Accounts{});
  ASSERT_TRUE(manager_->Remove("RUZOzar"));
  ASSERT_TRUE(manager_->Remove("KIVHostBroker"));
  EXPECT_EQ(removed(), (Accounts{{4242, "RUZOzar"}})) << "LocalSystem is no account of its own";
  EXPECT_EQ(*manager_->ServiceAccounts(), (Accounts{{4343, "Other"}}));
  ASSERT_TRUE(manager_->Reconfigure("Other", [](ServiceConfig& c, ServiceSettings&) {
    c.uid = 4444;
    return Ok();
  }));
  ASSERT_TRUE(manager_->Remove("Other"));
  EXPECT_EQ(removed(), (Accounts{{4242, "RUZOzar"}, {4444, "Other"}})) << "the uid it ran under last";
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {"service"}, 4242)));
  EXPECT_EQ(removed(), (Accounts{{4444, "Other"}}));
  ASSERT_TRUE(manager_->Remove("RUZOzar"));

  ASSERT_TRUE(manager_->Install(Fake("Twin", {}, 4242)));
  EXPECT_FALSE(manager_->RemovedServiceAccounts()) << "kept for RUZOzar, recorded for Twin";
  ASSERT_TRUE(manager_->Remove("Twin"));
  EXPECT_FALSE(manager_->RemovedServiceAccounts()) << "kept for RUZOzar and for Twin";
  ASSERT_EQ(std::remove((root_->path() + "/Twin.account").c_str()), 0);
  EXPECT_EQ(removed(), (Accounts{{4242, "RUZOzar"}, {4444, "Other"}}));

  for (const char* text : {"0\n", "", "42x\n", "042\n", "4294967296\n", "-5\n"}) {
    std::ofstream(root_->path() + "/Bad.account") << text;
    EXPECT_FALSE(manager_->RemovedServiceAccounts()) << "kept account " << text;
  }
  ASSERT_EQ(std::remove((root_->path() + "/Bad.account").c_str()), 0);
  EXPECT_EQ(removed().size(), 2u);
  FileServiceManager none(root_->path() + "/missing");
  ASSERT_TRUE(none.RemovedServiceAccounts());
  EXPECT_TRUE(none.RemovedServiceAccounts()->empty());
}

// Every field of a status survives its record file: each is given a value of its own, unlike
// every default and every other field's, and read back.
TEST_F(ServiceTest, EveryStatusFieldSurvivesItsRecord) {
  ASSERT_TRUE(manager_->Install(Fake("TermService", {"a", "b"}, 4112)));
  ServiceStatus s;
  s.state = 2;
  s.pid = 4101;
  s.start = 4102;
  s.text = "STATUS line";
  s.exit_code = -4103;
  s.check_point = 4104;
  s.wait_hint_ms = 4105;
  s.controls_accepted = 4106;
  s.win32_exit_code = 4107;
  s.service_exit_code = 4108;
  s.exit_time = Time::FromUnixNanos(1'800'000'000'123'456'789);
  s.exit_pid = 4110;
  s.exit_start = 4111;
  s.image = "/opt/kiv/service";
  ASSERT_TRUE(manager_->SetStatus("TermService", s));
  auto got = manager_->QueryStatus("TermService");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->state, s.state);
  EXPECT_EQ(got->pid, s.pid);
  EXPECT_EQ(got->start, s.start);
  EXPECT_EQ(got->text, s.text);
  EXPECT_EQ(got->exit_code, s.exit_code);
  EXPECT_EQ(got->check_point, s.check_point);
  EXPECT_EQ(got->wait_hint_ms, s.wait_hint_ms);
  EXPECT_EQ(got->controls_accepted, s.controls_accepted);
  EXPECT_EQ(got->win32_exit_code, s.win32_exit_code);
  EXPECT_EQ(got->service_exit_code, s.service_exit_code);
  EXPECT_EQ(got->exit_time.UnixNanos(), s.exit_time.UnixNanos());
  EXPECT_EQ(got->exit_pid, s.exit_pid);
  EXPECT_EQ(got->exit_start, s.exit_start);
  EXPECT_EQ(got->image, s.image);
  auto config = manager_->QueryConfig("TermService");
  ASSERT_TRUE(config);
  ServiceConfig want = Fake("TermService", {"a", "b"}, 4112);
  EXPECT_EQ(config->name, want.name);
  EXPECT_EQ(config->image, want.image);
  EXPECT_EQ(config->arguments, want.arguments);
  EXPECT_EQ(config->uid, want.uid);
  EXPECT_EQ(config->gid, want.gid);
}

TEST_F(ServiceTest, RecordsKeepConfigurationAndStatus) {
  ServiceConfig c = Fake("TermService", {"a", "b c"});
  ASSERT_TRUE(manager_->Install(c));
  auto got = manager_->QueryConfig("TermService");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->image, c.image);
  EXPECT_EQ(got->arguments, c.arguments);
  auto st = manager_->QueryStatus("TermService");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kStopped));
  ASSERT_TRUE(manager_->SetStatus("TermService", {4, 1234, 99, "up", 0}));
  c.arguments = {"x"};
  ASSERT_TRUE(manager_->Install(c));  // a new configuration keeps the status
  st = manager_->QueryStatus("TermService");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, 4u);
  EXPECT_EQ(st->pid, 1234u);
  EXPECT_FALSE(manager_->SetStatus("TermService", {9, 0, 0, "", 0}));

  for (const char* name : {"tvnserver", "", "../TermService", "a/b", ".hidden"}) {
    auto r = manager_->QueryStatus(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(WinErrorOf(r.error()), kErrorServiceDoesNotExist) << name;
  }
  EXPECT_FALSE(manager_->Install(Fake("bad/name", {})));
  EXPECT_FALSE(manager_->Install(ServiceConfig{"rel", "relative/image", {}, 0, 0}));

  // A record whose content names another service is refused, not taken for this one.
  {
    std::ofstream out(root_->path() + "/Other.service.json");
    out << R"({"config":{"name":"TermService","image":"/x","arguments":[],"uid":0,"gid":0},)"
           R"("status":{"state":4,"pid":1,"start":1,"text":"","exit_code":0}})";
  }
  EXPECT_FALSE(manager_->QueryStatus("Other"));
  ASSERT_TRUE(manager_->Remove("TermService"));
  EXPECT_EQ(WinErrorOf(manager_->QueryStatus("TermService").error()), kErrorServiceDoesNotExist);
}

// The capability bounding set of a process, from /proc.
uint64_t BoundingSet(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapBnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST_F(ServiceTest, TheSupervisorDropsPrivilegeCapabilitiesTheServiceDoesNotRequire) {
  if (::geteuid() != 0 || (BoundingSet(static_cast<uint32_t>(::getpid())) & (1ull << 21)) == 0) {
    GTEST_SKIP() << "needs root with CAP_SYS_ADMIN in the bounding set";
  }
  ServiceSettings set;
  set.required_privileges = {"SeChangeNotifyPrivilege", "SeTcbPrivilege"};
  ASSERT_TRUE(manager_->Install(Fake("KIVHostBroker", {}), set));
  ASSERT_TRUE(manager_->Install(Fake("Unlisted", {})));  // no list: the account's capabilities stay
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  auto ctx = Context::Background();
  ASSERT_TRUE(sup->Start(ctx, "KIVHostBroker"));
  ASSERT_TRUE(sup->Start(ctx, "Unlisted"));
  const uint64_t mine = BoundingSet(static_cast<uint32_t>(::getpid()));
  const uint64_t listed = BoundingSet(manager_->QueryStatus("KIVHostBroker")->pid);
  const uint64_t unlisted = BoundingSet(manager_->QueryStatus("Unlisted")->pid);
  EXPECT_NE(listed & (1ull << 21), 0u) << "CAP_SYS_ADMIN stands for SeTcbPrivilege, which is named";
  EXPECT_EQ(listed & (1ull << 7), 0u) << "CAP_SETUID is not named";
  EXPECT_EQ(listed & (1ull << 6), 0u) << "CAP_SETGID is not named";
  EXPECT_EQ(listed & (1ull << 19), 0u) << "CAP_SYS_PTRACE is not named";
  const uint64_t privilege_caps = (1ull << 21) | (1ull << 7) | (1ull << 6) | (1ull << 19);
  EXPECT_EQ(listed & ~privilege_caps, mine & ~privilege_caps) << "capabilities standing for no privilege stay";
  EXPECT_EQ(unlisted, mine);
  ASSERT_TRUE(sup->Stop(ctx, "KIVHostBroker"));
  ASSERT_TRUE(sup->Stop(ctx, "Unlisted"));
}

TEST_F(ServiceTest, SupervisorRunsAServiceUntilStopped) {
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {"listen=127.0.0.1:0"})));
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  auto ctx = Context::Background();
  ASSERT_TRUE(sup->Start(ctx, "RUZOzar"));
  auto st = manager_->QueryStatus("RUZOzar");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kRunning));
  EXPECT_EQ(st->text.rfind("ports=", 0), 0u) << st->text;
  auto p = Process::Open(static_cast<pid_t>(st->pid));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->start(), st->start);
  EXPECT_EQ(*p->ImagePath(), KIV_FAKE_SERVICE);
  EXPECT_EQ(WinErrorOf(sup->Start(ctx, "RUZOzar").error()), kErrorServiceAlreadyRunning);

  ASSERT_TRUE(sup->Stop(ctx, "RUZOzar"));
  st = manager_->QueryStatus("RUZOzar");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kStopped));
  EXPECT_EQ(st->pid, 0u);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_FALSE(p->Alive());
  EXPECT_EQ(WinErrorOf(sup->Stop(ctx, "RUZOzar").error()), kErrorServiceNotActive);
}

// From the first report on that the service runs, its record names the program its process
// runs: also when the report comes before the start has read the program itself.
TEST_F(ServiceTest, ARunningRecordNamesItsImageFromTheFirstReport) {
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {})));
  std::mutex mu;
  std::condition_variable reported;
  bool running = false;
  std::vector<std::string> running_images;
  SupervisorOptions options;
  options.seam = [&](std::string_view event, std::string_view, const ServiceStatus& status) {
    std::unique_lock lock(mu);
    if (event == "record" && status.state == static_cast<uint32_t>(ServiceState::kRunning)) {
      running = true;
      running_images.push_back(status.image);
      reported.notify_all();
    } else if (event == "executed") {
      // The start reads the program only once the service reported that it runs.
      reported.wait_for(lock, std::chrono::seconds(10), [&] { return running; });
    }
  };
  auto sup = Supervisor::New(*manager_, root_->path() + "/notify", options);
  ASSERT_TRUE(sup) << sup.error().Text();
  ASSERT_TRUE((*sup)->Start(Context::Background(), "RUZOzar"));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(running);
    for (const std::string& image : running_images) EXPECT_EQ(image, KIV_FAKE_SERVICE);
  }
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->image, KIV_FAKE_SERVICE);
  ASSERT_TRUE((*sup)->Stop(Context::Background(), "RUZOzar"));
  EXPECT_EQ(manager_->QueryStatus("RUZOzar")->image, "");
}

TEST_F(ServiceTest, OnlyTheMainProcessReportsReadiness) {
  ASSERT_TRUE(::chmod(root_->path().c_str(), 0755) == 0);
  ASSERT_TRUE(manager_->Install(Fake("KIVHostStreamWorker", {"noready", "ignoreterm"}, 54321)));
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  Status started;
  std::thread starter([&, c = ctx] { started = sup->Start(c, "KIVHostStreamWorker"); });
  // Wait until the service has reported that it runs, then claim readiness from here.
  ServiceStatus st;
  for (int i = 0; i < 2000; ++i) {
    auto s = manager_->QueryStatus("KIVHostStreamWorker");
    if (s && s->state == static_cast<uint32_t>(ServiceState::kStartPending) && s->text == "started") {
      st = *s;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(st.state, static_cast<uint32_t>(ServiceState::kStartPending));
  int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root_->path() + "/notify";
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::sendto(s, "READY=1", 7, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 7);
  ::close(s);
  clock.Advance(std::chrono::seconds(6));
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_TRUE(Is(started.error(), DeadlineExceeded()));
  auto now = manager_->QueryStatus("KIVHostStreamWorker");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, static_cast<uint32_t>(ServiceState::kStartPending));
  auto p = Process::Open(static_cast<pid_t>(now->pid));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Facts()->euid, 54321u);

  // A stop whose context has already ended kills the service (which ignores SIGTERM).
  auto [done, stop] = WithCancel(Context::Background(clock));
  stop();
  EXPECT_FALSE(sup->Stop(done, "KIVHostStreamWorker"));
  now = manager_->QueryStatus("KIVHostStreamWorker");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, static_cast<uint32_t>(ServiceState::kStopped));
  EXPECT_EQ(now->exit_code, 128 + SIGKILL);
}

// A stop that comes while the service is still starting ends within its short grace, although
// the service takes no SIGTERM (a dispatching program that blocks it until it is running): it is
// killed then, not after the whole stop's time, and the stop succeeds.
TEST_F(ServiceTest, AStopWhileStartingKillsAServiceThatTakesNoSIGTERMAfterItsGrace) {
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {"noready", "ignoreterm"})));
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  FakeClock clock;
  auto [starting, end_start] = WithTimeout(Context::Background(clock), std::chrono::minutes(10));
  std::thread starter([&sup, c = starting] { (void)sup->Start(c, "RUZOzar"); });
  bool started = false;
  for (int i = 0; i < 2000 && !started; ++i) {
    auto s = manager_->QueryStatus("RUZOzar");
    started = s && s->state == static_cast<uint32_t>(ServiceState::kStartPending) && s->text == "started";
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(started) << "the service did not report that it started";

  // The stop's own time is 30 s; the clock moves on in small steps until just past the grace,
  // then stands while the stop is given 10 s to end (one that waits its whole time never does).
  const Time begun = clock.Now();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> stopped;
  Time stopped_at{};
  std::thread stopper([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(30));
    Status st = sup->Stop(ctx, "RUZOzar");
    std::lock_guard l(mu);
    stopped = st;
    stopped_at = clock.Now();
    cv.notify_all();
  });
  // The grace runs from when the stop armed it: a clock moved on before then would leave it
  // never due.
  const bool armed = clock.WaitForTimerDueIn(kStartingStopGrace);
  EXPECT_TRUE(armed) << "the stop armed no grace for a service still starting";
  {
    std::unique_lock l(mu);
    while (!stopped && clock.Now() - begun <= kStartingStopGrace) {
      l.unlock();
      clock.Advance(std::chrono::milliseconds(250));
      l.lock();
      cv.wait_for(l, std::chrono::milliseconds(20), [&] { return stopped.has_value(); });
    }
    cv.wait_for(l, std::chrono::seconds(10), [&] { return stopped.has_value(); });
  }
  bool ended_in_grace;
  {
    std::lock_guard l(mu);
    ended_in_grace = stopped.has_value();
  }
  if (!ended_in_grace) clock.Advance(std::chrono::seconds(30));  // lets a stop still waiting end
  stopper.join();
  end_start();
  starter.join();
  ASSERT_TRUE(ended_in_grace) << "the stop of a service still starting waited past its grace";
  EXPECT_TRUE(*stopped) << stopped->error().Text();
  EXPECT_GE(stopped_at - begun, kStartingStopGrace);
  auto now = manager_->QueryStatus("RUZOzar");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, static_cast<uint32_t>(ServiceState::kStopped));
  EXPECT_EQ(now->exit_code, 128 + SIGKILL);
}

// The hexadecimal mask of one "Sig...:" line of a process's /proc status.
uint64_t SignalMask(uint32_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return ~uint64_t{0};
}

// A service starts as a program expects to, whatever the supervisor's own state: SIGPIPE at its
// default action and unblocked although the supervisor ignores and blocks it, and no login
// (services descend from none), also when the supervisor runs under a login's uid.
TEST_F(ServiceTest, AServiceStartsWithSIGPIPEAtItsDefaultAndNoLogin) {
  ExpectPassesUnderLogin(54329);
  if (RunningUnderTestLogin()) {
    Result<uint32_t> own = ReadAuditId(::getpid(), "loginuid");
    ASSERT_TRUE(own && *own == 54329u);
  }
  testing::IgnoredAndBlockedSigpipe pipe_signal;
  ASSERT_TRUE(pipe_signal.ok());
  ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {})));
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  Status started = sup->Start(Context::Background(), "RUZOzar");
  pipe_signal.Restore();
  ASSERT_TRUE(started) << started.error().Text();
  const uint32_t pid = manager_->QueryStatus("RUZOzar")->pid;
  const uint64_t pipe_bit = uint64_t{1} << (SIGPIPE - 1);
  EXPECT_EQ(SignalMask(pid, "SigIgn") & pipe_bit, 0u);
  EXPECT_EQ(SignalMask(pid, "SigBlk") & pipe_bit, 0u);
  Result<uint32_t> login = ReadAuditId(static_cast<pid_t>(pid), "loginuid");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(*login, kUnsetAuditId);
  ASSERT_TRUE(sup->Stop(Context::Background(), "RUZOzar"));
}

// A service whose program cannot be executed did not start: the start fails with the reason,
// and its record reads as that of a program that exited while starting (stopped, exit code 127).
TEST_F(ServiceTest, AServiceWhoseProgramCannotExecuteFailsToStart) {
  const std::string plain = root_->path() + "/plain", garbage = root_->path() + "/garbage";
  std::ifstream program(KIV_FAKE_SERVICE, std::ios::binary);
  std::ofstream(plain, std::ios::binary) << program.rdbuf();
  std::ofstream(garbage, std::ios::binary) << "no program here";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string image;
    int err;
  } cases[] = {
      {"a program without execute permission", plain, EACCES},
      {"an executable file that is no program", garbage, ENOEXEC},
      {"a program that is not there", root_->path() + "/missing", ENOENT},
  };
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(manager_->Install({"tvnserver", c.image, {}, 0, 0}));
    Status r = sup->Start(Context::Background(), "tvnserver");
    ASSERT_FALSE(r);
    EXPECT_EQ(WinErrorOf(r.error()), kErrorServiceRequestTimeout);
    EXPECT_NE(r.error().Text().find("start tvnserver: exec"), std::string::npos) << r.error().Text();
    ASSERT_EQ(r.error().Causes().size(), 1u) << r.error().Text();
    const WinErrorCode* why = As<WinErrorCode>(r.error().Causes()[0]);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->errno_value, c.err);
    auto st = manager_->QueryStatus("tvnserver");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kStopped));
    EXPECT_EQ(st->pid, 0u);
    EXPECT_EQ(st->exit_code, 127);
    EXPECT_EQ(st->win32_exit_code, kErrorServiceSpecificError);
    EXPECT_EQ(st->service_exit_code, 127u);
  }
}

TEST_F(ServiceTest, AServiceThatExitsWhileStartingFailsTheStart) {
  ASSERT_TRUE(manager_->Install(Fake("tvnserver", {"exit=5"})));
  auto sup = NewSupervisor();
  ASSERT_TRUE(sup);
  auto r = sup->Start(Context::Background(), "tvnserver");
  ASSERT_FALSE(r);
  EXPECT_EQ(WinErrorOf(r.error()), kErrorServiceRequestTimeout);
  auto st = manager_->QueryStatus("tvnserver");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kStopped));
  EXPECT_EQ(st->exit_code, 5);
}

// A service whose settings name a dependency starts only once that dependency runs: a stopped
// one is started first and waited for until it reports running, so the dependent's program never
// runs beside a dependency still starting. A dependency that exits instead, never becomes ready
// before the start's deadline, or depends back on the dependent fails the start with
// ERROR_SERVICE_DEPENDENCY_FAIL, and the dependent's program is never started.
TEST_F(ServiceTest, ADependentServiceStartsOnlyOnceItsDependencyRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> dependency_args;
    bool loop;     // the dependency depends on the dependent
    bool started;  // the dependent's start succeeds
  };
  const Case cases[] = {
      {"ready after a while", {"readyafter=400"}, false, true},
      {"exits while starting", {"exit=5"}, false, false},
      {"never ready", {"noready"}, false, false},
      {"a loop", {"readyafter=0"}, true, false},
  };
  constexpr uint32_t kRunningState = static_cast<uint32_t>(ServiceState::kRunning);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = TempRoot::Make(false);
    ASSERT_TRUE(root);
    FileServiceManager manager(root->path());
    ServiceSettings dependency_settings;
    if (c.loop) dependency_settings.dependencies = {"RUZOzar"};
    ASSERT_TRUE(manager.Install(Fake("KIVHostBroker", c.dependency_args), dependency_settings));
    ServiceSettings dependent;
    dependent.dependencies = {"KIVHostBroker"};
    ASSERT_TRUE(manager.Install(Fake("RUZOzar", {}), dependent));
    // The dependency's state when the dependent's program has just executed.
    std::mutex mu;
    std::optional<uint32_t> dependency_at_exec;
    SupervisorOptions options;
    options.seam = [&](std::string_view event, std::string_view name, const ServiceStatus&) {
      if (event != "executed" || name != "RUZOzar") return;
      Result<ServiceStatus> st = manager.QueryStatus("KIVHostBroker");
      std::lock_guard lock(mu);
      dependency_at_exec = st ? st->state : 0;
    };
    auto sup = Supervisor::New(manager, root->path() + "/notify", options);
    ASSERT_TRUE(sup) << sup.error().Text();
    // Whatever a row started is stopped again, whichever way the row ends.
    struct StopAll {
      FileServiceManager& manager;
      Supervisor& sup;
      ~StopAll() {
        for (const char* name : {"RUZOzar", "KIVHostBroker"}) {
          Result<ServiceStatus> st = manager.QueryStatus(name);
          if (st && st->state != static_cast<uint32_t>(ServiceState::kStopped)) (void)sup.Stop(Context::Background(), name);
        }
        sup.Close();
      }
    } stop_all{manager, **sup};
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
    Status started = (*sup)->Start(ctx, "RUZOzar");
    Result<ServiceStatus> dependent_status = manager.QueryStatus("RUZOzar");
    ASSERT_TRUE(dependent_status);
    if (c.started) {
      ASSERT_TRUE(started) << started.error().Text();
      EXPECT_EQ(dependent_status->state, kRunningState);
      EXPECT_EQ(manager.QueryStatus("KIVHostBroker")->state, kRunningState);
      std::lock_guard lock(mu);
      ASSERT_TRUE(dependency_at_exec.has_value());
      EXPECT_EQ(*dependency_at_exec, kRunningState) << "the dependent ran beside a dependency still starting";
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(WinErrorOf(started.error()), kErrorServiceDependencyFail) << started.error().Text();
      EXPECT_EQ(dependent_status->state, static_cast<uint32_t>(ServiceState::kStopped));
      EXPECT_EQ(dependent_status->start, 0u) << "the dependent's program was started";
      std::lock_guard lock(mu);
      EXPECT_FALSE(dependency_at_exec.has_value());
    }
  }
}

// A service-specific exit code beyond what an exit status holds, reported for the stop, is what
// the record keeps for that stop, with ERROR_SERVICE_SPECIFIC_ERROR.
TEST_F(ServiceTest, AReportedServiceExitCodeIsRecordedAtTheStop) {
  struct Case {
    const char* report;
    uint32_t win32;
    uint32_t specific;
  };
  const Case cases[] = {
      {"X_SERVICE_EXIT_CODE=270209", kErrorServiceSpecificError, 270209},
      {"X_SERVICE_EXIT_CODE=270209;X_SERVICE_EXIT_CODE=0", 0, 0},
      {"X_SERVICE_EXIT_CODE=-1", 0, 0},  // not a plain decimal: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ASSERT_TRUE(manager_->Install(Fake("RUZOzar", {std::string("report=") + c.report})));
    auto sup = NewSupervisor();
    ASSERT_TRUE(sup);
    auto ctx = Context::Background();
    ASSERT_TRUE(sup->Start(ctx, "RUZOzar"));
    Result<ServiceStatus> st = manager_->QueryStatus("RUZOzar");
    for (int i = 0; i < 1000 && st && st->text != "reported"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      st = manager_->QueryStatus("RUZOzar");
    }
    ASSERT_TRUE(st);
    ASSERT_EQ(st->text, "reported");
    ASSERT_TRUE(sup->Stop(ctx, "RUZOzar"));
    st = manager_->QueryStatus("RUZOzar");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, static_cast<uint32_t>(ServiceState::kStopped));
    EXPECT_EQ(st->exit_code, 0);
    EXPECT_EQ(st->win32_exit_code, c.win32);
    EXPECT_EQ(st->service_exit_code, c.specific);
  }
}

}  // namespace
}  // namespace kiv::platform
