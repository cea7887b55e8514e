// The broker program end to end, on real time: a development install signed by this build
// folder's signing hierarchy under a temporary platform root, the broker recorded and started
// under a supervisor of the test's own, its pipes and a request cycle through the real pipe
// clients, the drain on stop, and a run of kills at random moments with restarts by the
// supervisor.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/durable/durable.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "host/authority/update.h"
#include "host/custody/statestore.h"
#include "host/custody/records.h"
#include "host/custody/updatefeed.h"
#include "host/custody/updatestate.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/devinstall/devinstall.h"
#include "platform/eventlog/eventlog.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host::broker {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

constexpr uint32_t kStopped = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kRunning = static_cast<uint32_t>(ServiceState::kRunning);
// Accounts of these runs: uids no one else on the machine uses.
constexpr uint32_t kRuntimeUid = 61871;
constexpr uid_t kOwnerUid = 61872;
constexpr gid_t kOperatorGid = 61873;
constexpr uid_t kUserUid = 61874;  // no account, no service, no group of the install's

using testing::AllProcesses;
using testing::Descendants;
using testing::FixedGroups;
using testing::ProcessEntry;
using testing::ReadProcess;
using testing::Ran;
using testing::RunProgram;

class BrokerE2E : public ::testing::Test {
 protected:
  void SetUp() override { Install(KIV_E2E_BROKER); }
  void Install(const std::string& broker) {
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    groups_.emplace(platform::DefaultFileIdentity(), kOperatorGid);
    devinstall::DevInstallOptions o;
    o.root = root_->path();
    o.signing = KIV_E2E_SIGNING;
    o.programs = testing::PackagePrograms(broker, KIV_E2E_STANDIN, KIV_E2E_STANDIN);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.groups = &*groups_;
    auto installed = devinstall::InstallDevelopment(o);
    ASSERT_TRUE(installed) << installed.error().Text();
    install_ = *installed;
    manager_.emplace(install_.service_records);
    control_ = root_->path() + "/control";
  }
  void TearDown() override {
    if (supervisor_) {
      testing::StopInstalledServices(*supervisor_);
      supervisor_.reset();
    }
  }

  void Supervise(Clock* clock = nullptr) {
    platform::SupervisorOptions options;
    options.control_path = control_;
    options.clock = clock;
    options.environment = {"KIV_PLATFORM_ROOT=" + root_->path()};
    auto s = platform::Supervisor::New(*manager_, root_->path() + "/notify", options);
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
  }

  ServiceStatus WaitFor(std::string_view name, const std::function<bool(const ServiceStatus&)>& done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    ServiceStatus last;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto st = manager_->QueryStatus(name)) {
        last = *st;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << ": the awaited status never came; last state " << last.state << " exit "
                  << last.exit_code << " text " << last.text;
    return last;
  }

  // The status printer's answer; with a uid, as that user.
  Ran AskStatus(bool json = true, const std::string& program = KIV_E2E_STATUS, uid_t uid = 0) {
    std::vector<std::string> argv{program};
    if (json) argv.push_back("--json");
    return RunProgram(argv, {"KIV_PLATFORM_ROOT=" + root_->path()}, uid);
  }

  std::string EventLog() {
    std::ifstream in(platform::EventLog::ForRoots(root_->roots()).PathOf("KIVHostBroker"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The machine as a program of the package that runs as LocalSystem sees it (the test runs as
  // root).
  custody::Environment Machine() {
    Result<custody::Environment> env = custody::ProcessEnvironment(nullptr);  // this process's token
    EXPECT_TRUE(env) << env.error().Text();
    if (!env) return {};
    env->roots = root_->roots();
    if (auto accounts = manager_->ServiceAccounts()) env->ids.service_accounts = *accounts;
    return *env;
  }
  std::string DataRoot() { return root_->roots().ProgramData() + "/RUZOzar"; }
  std::unique_ptr<custody::UpdateStateStore> OpenUpdates() {
    auto store = custody::UpdateStateStore::Open(custody::ProcessStoreDeps(Machine(), nullptr), DataRoot(),
                                                 install_.installed.InstallationID);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }
  // The update state the package's maintenance program keeps on an installed machine, before
  // any settings change: the update record with the installed package's floors, the update lock
  // file, and the default settings, published when none exist.
  void LayDownUpdateSettings() {
    {
      auto opened = custody::FilePolicyStore::Open(custody::ProcessStoreDeps(Machine(), nullptr), DataRoot());
      ASSERT_TRUE(opened) << opened.error().Text();
      custody::UpdateRecord record;
      record.Version = 1;
      record.InstallationID = install_.installed.InstallationID;
      record.State.initialized = true;
      record.State.floors = {install_.installed.Release, 1, install_.installed.StateSchema, "kiv-host",
                             std::string(64, 'a'), std::string(64, 'b')};
      record.State.stable = {install_.installed.Release, std::string(64, 'c')};
      Status published =
          opened->store->Publish("updates.json", AsBytes(custody::EncodeDurable(record, custody::UpdateRecord::JsonTable())));
      opened->store->Close();
      ASSERT_TRUE(published) << published.error().Text();
    }
    auto store = OpenUpdates();
    ASSERT_TRUE(store);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    {
      auto lock = store->Lock(ctx, true);
      ASSERT_TRUE(lock) << lock.error().Text();
      custody::UpdateStateStore::Unlock(*lock);
    }
    Status ensured = store->EnsureSettings(ctx);
    ASSERT_TRUE(ensured) << ensured.error().Text();
  }
  // Runs the link runtime stand-in on a broker pipe with the given commands.
  // quiet: its failures' texts are not shown (the fault run's requests fail by the hundred).
  Ran Stand(const std::string& pipe, std::vector<std::string> commands, uid_t uid = 0, bool quiet = false) {
    std::vector<std::string> argv{KIV_E2E_FAKE_RUNTIME, root_->roots().PipeNamespace(),
                                  "\\\\.\\pipe\\KIVHost.Service." + pipe};
    argv.insert(argv.end(), commands.begin(), commands.end());
    return RunProgram(argv, {}, uid, quiet);
  }

  std::optional<platform::TempRoot> root_;
  std::optional<FixedGroups> groups_;
  devinstall::DevInstall install_;
  std::optional<platform::FileServiceManager> manager_;
  std::string control_;
  // The supervisor's clock where a test gives it one; it outlives the supervisor.
  FakeClock restart_clock_;
  std::unique_ptr<platform::Supervisor> supervisor_;
};

// A process's environment as the kernel shows it (/proc/<pid>/environ): its current one, after
// whatever the process removed from it at start.
std::vector<std::string> EnvironmentOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// The seven fixed pipes, each with its access list: open to every authenticated user (others),
// or to the named users and groups only.
struct PipeCase {
  std::string name;
  bool others;
  std::vector<uid_t> users;  // at least these
  std::vector<gid_t> groups;
};

void ExpectPipes(const platform::Roots& roots) {
  const PipeCase cases[] = {
      {"Status.v1", true, {}, {}},
      {"Control.v1", false, {kOwnerUid}, {kOperatorGid}},
      {"Stop.v1", true, {}, {}},
      {"Admin.v1", false, {}, {}},
      {"Ruri.v1", false, {kRuntimeUid}, {}},
      {"Ruri.Management.v1", false, {kRuntimeUid}, {}},
      {"Admission.v1", false, {kRuntimeUid}, {}},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = platform::PipePath(roots.PipeNamespace(), "\\\\.\\pipe\\KIVHost.Service." + c.name);
    ASSERT_TRUE(path);
    auto access = platform::ReadPipeAccess(*path);
    ASSERT_TRUE(access) << access.error().Text();
    EXPECT_TRUE(access->exact);
    EXPECT_EQ(access->access.owner_uid, 0u);  // SYSTEM's
    EXPECT_EQ(access->access.others, c.others);
    for (uid_t u : c.users) {
      EXPECT_NE(std::find(access->access.users.begin(), access->access.users.end(), u), access->access.users.end()) << u;
    }
    for (gid_t g : c.groups) {
      EXPECT_NE(std::find(access->access.groups.begin(), access->access.groups.end(), g), access->access.groups.end())
          << g;
    }
    // Nobody beyond the table's principals (SYSTEM and Administrators, uid 0, aside).
    for (uid_t u : access->access.users) {
      EXPECT_TRUE(u == 0 || std::find(c.users.begin(), c.users.end(), u) != c.users.end()) << u;
    }
    for (gid_t g : access->access.groups) {
      EXPECT_TRUE(std::find(c.groups.begin(), c.groups.end(), g) != c.groups.end()) << g;
    }
  }
}

// A start on the development install ends in running with every fixed pipe served with its
// access list; Status.v1 answers through the real pipe client (the status printer), with the
// broker proved as the service manager's KIVHostBroker; a request through the link runtime
// stand-in on the runtime's pipe gets the broker's refusal for a caller that is not the runtime;
// a stop drains and ends the service with exit 0.
TEST_F(BrokerE2E, StartRequestCycleAndDrain) {
  Supervise();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Status started = supervisor_->Start(ctx, "KIVHostBroker");
  ASSERT_TRUE(started) << started.error().Text() << "\n" << EventLog();
  ServiceStatus running = *manager_->QueryStatus("KIVHostBroker");
  EXPECT_EQ(running.state, kRunning);
  EXPECT_EQ(running.controls_accepted, 0x1c5u);
  ExpectPipes(root_->roots());
  // The service secret scrub ran at the start of the broker's process: no "KIV_" variable is
  // left in its environment (the platform root and the control channel among them, which it read
  // first: it serves under the root and reported running over the channel).
  const std::vector<std::string> environment = EnvironmentOf(running.pid);
  EXPECT_NE(std::find_if(environment.begin(), environment.end(),
                         [](const std::string& e) { return e.rfind("NOTIFY_SOCKET=", 0) == 0; }),
            environment.end())
      << "the broker's environment is readable";
  for (const std::string& e : environment) EXPECT_NE(e.rfind("KIV_", 0), 0u) << e;

  Ran status = AskStatus();
  ASSERT_EQ(status.status, 0) << status.out;
  // One JSON line: the proved server is the service manager's broker process.
  for (const std::string& member : {"\"broker_pid\":" + std::to_string(running.pid) + ",", std::string("\"refused\":false"),
                                    std::string("\"phase\":\"off\""), std::string("\"serving\":false"),
                                    std::string("\"status-frame\"")}) {
    EXPECT_NE(status.out.find(member), std::string::npos) << member << " in " << status.out;
  }
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1);
  Ran readable = AskStatus(false);
  EXPECT_EQ(readable.status, 0);
  EXPECT_NE(readable.out.find("phase           off (1)"), std::string::npos) << readable.out;
  // Status.v1 is every authenticated user's: a user with no account here proves the broker and
  // gets the same answer.
  Ran user = AskStatus(true, KIV_E2E_STATUS, kUserUid);
  ASSERT_EQ(user.status, 0) << user.out;
  EXPECT_NE(user.out.find("\"broker_pid\":" + std::to_string(running.pid) + ","), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("\"refused\":false"), std::string::npos) << user.out;
  // An answer that could not be written out is a failure of the printer, not a success.
  for (bool json : {true, false}) {
    Ran lost = RunProgram({"/bin/sh", "-c", std::string(KIV_E2E_STATUS) + (json ? " --json" : "") + " >/dev/full"},
                          {"KIV_PLATFORM_ROOT=" + root_->path()}, kUserUid, true);
    EXPECT_EQ(lost.status, 1) << (json ? "json" : "readable");
  }

  // The link runtime stand-in asks for a runtime operation (26, link sync) on Status.v1, which
  // does not carry it: from an administrator's process, and from a process of the runtime's
  // account that is not the RUZOzar service's process, the request cycle greets and identifies it
  // and answers with the refused flag on a status frame (with the native-RDP preference this
  // install starts with). The broker serves on.
  // (Ruri.v1 itself is served to the RUZOzar service's process only, which these runs do not
  // have.)
  const std::string status_pipe = "\\\\.\\pipe\\KIVHost.Service.Status.v1";
  Ran admin = RunProgram({KIV_E2E_FAKE_RUNTIME, root_->roots().PipeNamespace(), status_pipe, "sync"}, {});
  EXPECT_EQ(admin.out, "26 refused 80000180\n");
  Ran runtime_account =
      RunProgram({KIV_E2E_FAKE_RUNTIME, root_->roots().PipeNamespace(), status_pipe, "sync"}, {}, kRuntimeUid);
  EXPECT_EQ(runtime_account.out, "26 refused 80000180\n");
  EXPECT_EQ(AskStatus().status, 0) << "the broker serves on after the refused exchanges";

  // The stop has a bound of its own: the start's has been running since the broker started,
  // and all of the above can take a minute or more on a loaded machine.
  auto [stop_ctx, stop_cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto stop = platform::ControlService(stop_ctx, control_, "KIVHostBroker", {platform::kServiceControlStop, 0, 0});
  ASSERT_TRUE(stop) << stop.error().Text();
  ServiceStatus done = WaitFor("KIVHostBroker", [](const ServiceStatus& s) { return s.state == kStopped; });
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.win32_exit_code, 0u);
  // Nothing of the broker's is left: no pipe is served any more.
  Ran after = AskStatus();
  EXPECT_EQ(after.status, 1);
}

// The update settings change of the next revision. The channel and the automatic download
// alternate with the revision, so every revision has content of its own.
authority::UpdateSettings NextSettings(authority::UpdateSettings s) {
  ++s.Revision;
  s.Channel = s.Revision % 2 ? "stable" : "beta";
  s.AutoDownload = s.Revision % 2 == 0;
  return s;
}

std::string Text(const authority::UpdateSettings& s) { return json::EncodeRecord(s, json::WriteOptions{}); }

// The stand-in's command for operation 49 with the settings as its request body.
std::string SettingsCommand(const authority::UpdateSettings& s) {
  authority::UpdateRequest request;
  request.Action = "settings";
  request.Settings = s;
  return "update:49:" + json::EncodeRecord(request, json::WriteOptions{});
}

// A settings change on Admin.v1 from a process of root's (LocalSystem outside any logon
// session, an elevated administrator inside one; operation 49 with its request body) is
// admitted and committed: updates-policy.json holds the next revision. A change that skips a
// revision is refused and leaves the file as it was, and a process of another account cannot
// open the pipe (its access list names Administrators only).
TEST_F(BrokerE2E, AnUpdateSettingsChangeOnTheAdminPipeIsCommitted) {
  LayDownUpdateSettings();
  Supervise();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Status started = supervisor_->Start(ctx, "KIVHostBroker");
  ASSERT_TRUE(started) << started.error().Text() << "\n" << EventLog();
  auto store = OpenUpdates();
  ASSERT_TRUE(store);
  custody::RecordRead<authority::UpdateSettings> first = store->Settings();
  ASSERT_TRUE(first.status) << first.status.error().Text();
  ASSERT_EQ(first.record.Revision, 1u);

  const authority::UpdateSettings next = NextSettings(first.record);
  Ran changed = Stand("Admin.v1", {SettingsCommand(next)});
  EXPECT_EQ(changed.out.rfind("49 ok ", 0), 0u) << changed.out;
  EXPECT_EQ(Text(store->Settings().record), Text(next));

  Ran skipped = Stand("Admin.v1", {SettingsCommand(NextSettings(NextSettings(next)))});
  EXPECT_EQ(skipped.out.rfind("49 refused ", 0), 0u) << skipped.out;
  EXPECT_EQ(Text(store->Settings().record), Text(next));
  Ran other = Stand("Admin.v1", {SettingsCommand(NextSettings(next))}, kOwnerUid);
  EXPECT_EQ(other.out, "connect error\n");
  EXPECT_EQ(Text(store->Settings().record), Text(next));
  EXPECT_EQ(AskStatus().status, 0) << "the broker serves on";
}

// Every state file of the broker reads whole: the policy strictly as the store reads it, every
// other record as strict JSON. A kill during a write leaves the old file or the new one.
void ExpectWholeStateFiles(const std::string& broker_folder) {
  std::error_code ec;
  int policies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(broker_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    auto bytes = durable::ReadFileBounded(entry.path().string(), size_t{1} << 20);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    if (name == "policy.json") {
      ++policies;
      auto policy = custody::DecodePolicy(*bytes);
      EXPECT_TRUE(policy) << policy.error().Text();
      continue;
    }
    json::Limits limits(size_t{1} << 20, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
    auto value = json::DecodeStrict(ToString(*bytes), limits);
    EXPECT_TRUE(value) << value.error().Text();
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(policies, 1);
}


// The process still runs (the same one: its id with the same start time) and is not a zombie
// waiting for its parent.
bool StillRunning(const ProcessEntry& e) {
  std::optional<ProcessEntry> now = ReadProcess(e.pid);
  return now && now->start == e.start && now->state != 'Z';
}

// The processes running the package's broker image.
std::vector<pid_t> BrokerImageProcesses(const std::string& image) {
  std::vector<pid_t> out;
  for (const ProcessEntry& e : AllProcesses()) {
    if (e.image == image) out.push_back(e.pid);
  }
  return out;
}

// The fault run: while a link runtime stand-in and the status printer drive requests and a
// LocalSystem process changes the update settings on Admin.v1 over and over, the broker is killed
// (SIGKILL) at random moments of its start-up and its running, and the supervisor starts it again
// each time (its restart delays run on the supervisor's clock, which the test advances). After
// each kill:
// - old or new: updates-policy.json holds, byte for byte, either the last settings the broker
//   acknowledged or the one change asked after it (the writer waits for each answer before it
//   asks the next), and every other state file reads whole;
// - no orphan: every process descended from the killed broker (what it starts itself: desktop
//   observers, badges; here, with nobody at the console, it starts none) has ended, as has any
//   process of the broker's image.
// Each next start serves again, and the last one drains with exit 0. The seed is printed;
// KIV_E2E_SEED replays a run.
TEST_F(BrokerE2E, KillsAtRandomMomentsLeaveWholeStateAndTheNextStartServes) {
  LayDownUpdateSettings();
  FakeClock& restarts = restart_clock_;
  Supervise(&restarts);
  uint64_t seed = 20261227;
  if (const char* s = std::getenv("KIV_E2E_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("KIV_E2E_SEED=" + std::to_string(seed));
  std::fprintf(stderr, "KIV_E2E_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  const std::string image = install_.package_directory + "/KIVHostBroker.exe";
  const std::string broker_folder = root_->roots().ProgramData() + "/RUZOzar/broker";
  auto store = OpenUpdates();
  ASSERT_TRUE(store);
  custody::RecordRead<authority::UpdateSettings> initial = store->Settings();
  ASSERT_TRUE(initial.status) << initial.status.error().Text();

  std::atomic<bool> driving{true};
  std::atomic<int> answered{0};
  std::thread driver([&] {
    while (driving) {
      if (AskStatus().status == 0) ++answered;
      (void)Stand("Status.v1", {"sync"}, kRuntimeUid, true);
    }
  });
  // The settings writer: each round reads the settings in force and asks, on one connection,
  // for the next four revisions, one after the other. The writer's lock is held for a whole
  // round, so a check that takes it sees every answer of the rounds before.
  std::mutex writes_mu;
  // Each revision asked for and the file content its commit writes.
  auto content_of = [](const authority::UpdateSettings& settings) {
    return custody::EncodeDurable(settings, custody::UpdateSettingsTable());
  };
  std::map<uint64_t, std::string> asked{{initial.record.Revision, content_of(initial.record)}};
  uint64_t acknowledged = initial.record.Revision;
  uint64_t highest_asked = initial.record.Revision;
  int committed = 0;
  std::atomic<bool> checking{false};  // a check waits for the round in flight; no new one starts
  std::thread writer([&] {
    while (driving) {
      if (checking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lock(writes_mu);
      custody::RecordRead<authority::UpdateSettings> current = store->Settings();
      if (!current.status) continue;
      std::vector<std::string> commands;
      std::vector<uint64_t> revisions;
      authority::UpdateSettings next = current.record;
      for (int i = 0; i < 4; ++i) {
        next = NextSettings(next);
        asked.emplace(next.Revision, content_of(next));
        highest_asked = std::max(highest_asked, next.Revision);
        commands.push_back(SettingsCommand(next));
        revisions.push_back(next.Revision);
      }
      Ran round = Stand("Admin.v1", commands, 0, true);
      std::istringstream lines(round.out);
      size_t i = 0;
      for (std::string line; std::getline(lines, line) && i < revisions.size(); ++i) {
        if (line.rfind("49 ok ", 0) != 0) continue;
        acknowledged = std::max(acknowledged, revisions[i]);
        ++committed;
      }
    }
  });

  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Status started = supervisor_->Start(ctx, "KIVHostBroker");
  ASSERT_TRUE(started) << started.error().Text();
  // Half the kills (by the seed) come at a moment counted from the start of the broker's
  // process, so they land in its start-up (which opens and proves the whole package) or soon
  // after; the others once it serves again, which is checked first.
  constexpr int kKills = 8;
  int in_start_up = 0;
  int committed_before = 0;
  int kills_amid_writes = 0;
  size_t descendants_seen = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const bool from_start = round > 0 && std::bernoulli_distribution(0.5)(random);
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, from_start ? 4000 : 1000)(random));
    if (!from_start) {
      ServiceStatus running = WaitFor("KIVHostBroker", [](const ServiceStatus& st) { return st.state == kRunning; });
      ASSERT_EQ(running.state, kRunning) << EventLog();
      EXPECT_EQ(AskStatus().status, 0) << "the start serves";
    }
    ServiceStatus live = *manager_->QueryStatus("KIVHostBroker");
    ASSERT_NE(live.pid, 0u);
    std::this_thread::sleep_for(delay);
    const uint32_t state_at_kill = manager_->QueryStatus("KIVHostBroker")->state;
    if (state_at_kill != kRunning) ++in_start_up;
    const std::vector<ProcessEntry> descendants = Descendants(static_cast<pid_t>(live.pid));
    descendants_seen += descendants.size();
    ASSERT_EQ(::kill(static_cast<pid_t>(live.pid), SIGKILL), 0);
    std::fprintf(stderr, "kill %d: %lld ms after %s, in state %u (2 start pending, 4 running), %zu descendants\n",
                 round, static_cast<long long>(delay.count()), from_start ? "its process started" : "it served",
                 state_at_kill, descendants.size());
    ServiceStatus dead = WaitFor("KIVHostBroker", [](const ServiceStatus& st) { return st.state == kStopped; });
    EXPECT_EQ(dead.exit_code, 128 + SIGKILL);
    {
      checking = true;
      std::lock_guard lock(writes_mu);
      // The broker this kill ended had committed changes of its own: the kill came amid writes.
      if (committed > committed_before) ++kills_amid_writes;
      committed_before = committed;
      ExpectWholeStateFiles(broker_folder);
      // Old (the last acknowledged change) or new (the one asked after it), byte for byte.
      auto bytes = durable::ReadFileBounded(broker_folder + "/updates-policy.json", size_t{1} << 16);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      const std::string content = ToString(*bytes);
      const std::string& old_content = asked[acknowledged];
      const auto new_content = asked.find(acknowledged + 1);
      EXPECT_TRUE(content == old_content || (new_content != asked.end() && content == new_content->second))
          << "updates-policy.json holds neither the acknowledged revision " << acknowledged
          << " nor the next one:\n" << content;
      EXPECT_TRUE(store->Settings().status) << "the settings in force read";
      checking = false;
    }
    // No process the broker started outlives it, and no process of its image is left.
    std::vector<ProcessEntry> left;
    std::vector<pid_t> images;
    for (int i = 0; i < 300; ++i) {
      left.clear();
      for (const ProcessEntry& e : descendants) {
        if (StillRunning(e)) left.push_back(e);
      }
      images = BrokerImageProcesses(image);
      if (left.empty() && images.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const ProcessEntry& e : left) ADD_FAILURE() << "process " << e.pid << " (" << e.image << ") outlived the broker";
    EXPECT_TRUE(images.empty()) << images.size() << " processes of the broker's image outlived it";
    // The supervisor starts it again after its restart delay.
    ServiceStatus again;
    for (int i = 0; i < 600; ++i) {
      restarts.Advance(std::chrono::seconds(121));
      again = *manager_->QueryStatus("KIVHostBroker");
      if (again.pid != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(again.pid, 0u) << "never restarted";
  }
  std::fprintf(stderr, "%d of %d kills came before the broker reported running; %zu descendants checked\n",
               in_start_up, kKills, descendants_seen);
  ServiceStatus running = WaitFor("KIVHostBroker", [](const ServiceStatus& st) { return st.state == kRunning; });
  ASSERT_EQ(running.state, kRunning) << EventLog();
  EXPECT_EQ(AskStatus().status, 0) << "the last start serves";
  driving = false;
  driver.join();
  writer.join();
  EXPECT_GT(answered.load(), 0);
  std::fprintf(stderr, "%d settings changes committed, revision %llu reached; %d kills ended a broker that had committed some\n",
               committed, static_cast<unsigned long long>(acknowledged), kills_amid_writes);
  EXPECT_GT(kills_amid_writes, 0) << "the settings were changed while the kills landed";

  auto [stop_ctx, stop_cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto stop = platform::ControlService(stop_ctx, control_, "KIVHostBroker", {platform::kServiceControlStop, 0, 0});
  ASSERT_TRUE(stop) << stop.error().Text();
  ServiceStatus done = WaitFor("KIVHostBroker", [](const ServiceStatus& st) { return st.state == kStopped; });
  EXPECT_EQ(done.exit_code, 0);
  ExpectWholeStateFiles(broker_folder);
  custody::RecordRead<authority::UpdateSettings> last = store->Settings();
  ASSERT_TRUE(last.status);
  EXPECT_EQ(last.record.Revision, acknowledged) << "the acknowledged change of a served broker is kept";
}

// A user logged on at the console as the login manager's state files under the platform root
// describe it (seat0's active session, local, active, with a user). The files do not say whether
// the session is locked and no login manager answers on a system bus under the root, so the
// broker's console observation fails closed at the lock step: each
// query of the background lane ends there unresolved (event 606), and the broker starts nothing
// in the session (no badge, no desktop observer) while it serves.
TEST_F(BrokerE2E, AConsoleUserWhoseLockStateIsUnknownIsNeverTakenAsUsable) {
  const std::string run = root_->roots().Under("/run/systemd");
  std::filesystem::create_directories(run + "/seats");
  std::filesystem::create_directories(run + "/sessions");
  std::ofstream(run + "/seats/seat0") << "ACTIVE=5\n";
  std::ofstream(run + "/sessions/5") << "UID=" << kOwnerUid << "\nUSER=kivowner\nACTIVE=1\nSTATE=active\nREMOTE=0\n"
                                     << "SCOPE=session-5.scope\nLEADER=" << ::getpid() << "\nREALTIME=1766800000000000\n";
  Supervise();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Status started = supervisor_->Start(ctx, "KIVHostBroker");
  ASSERT_TRUE(started) << started.error().Text() << "\n" << EventLog();
  const pid_t broker = static_cast<pid_t>(manager_->QueryStatus("KIVHostBroker")->pid);
  // The 250 ms tick asks the background lane again and again; none of its answers lets a child
  // start.
  size_t unresolved = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3); std::chrono::steady_clock::now() < end;) {
    EXPECT_TRUE(Descendants(broker).empty()) << "the broker started a process for the console session";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream events(EventLog());
  for (std::string line; std::getline(events, line);) {
    if (line.find("\"id\":606") == std::string::npos || line.find("KIVHost console query:") == std::string::npos) continue;
    EXPECT_NE(line.find("stage=console-lock-state "), std::string::npos) << line;
    EXPECT_NE(line.find("outcome=unresolved "), std::string::npos) << line;
    ++unresolved;
  }
  EXPECT_GE(unresolved, 4u) << EventLog();
  EXPECT_EQ(AskStatus().status, 0) << "the broker serves on";
}

// The same install under the build's own programs, whose pins are the build's settings (none in
// this build): the broker refuses its own package at the publisher check and ends its start with
// exit 2, and the status printer refuses to trust any broker of it.
class UnpinnedBrokerE2E : public BrokerE2E {
 protected:
  void SetUp() override { Install(KIV_UNPINNED_BROKER); }
};

TEST_F(UnpinnedBrokerE2E, AProgramBuiltWithoutPinsRefusesTheSignedInstall) {
  Supervise();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  EXPECT_FALSE(supervisor_->Start(ctx, "KIVHostBroker"));
  ServiceStatus done = WaitFor("KIVHostBroker", [](const ServiceStatus& st) { return st.state == kStopped; });
  EXPECT_EQ(done.exit_code, 2);
  EXPECT_EQ(done.service_exit_code, 2u);
  EXPECT_EQ(AskStatus(true, KIV_UNPINNED_STATUS).status, 1);
}

}  // namespace
}  // namespace kiv::host::broker
