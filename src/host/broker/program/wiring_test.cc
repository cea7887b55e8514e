// The service's wiring of the other modules into the broker: operations 44 and 45 to the software
// SAS policy, update control over the broker's fields and tasks, the operator-group test, and the
// maintenance verbs to their bodies.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/broker/core/fakes_testing.h"
#include "host/broker/maintenance/maintenance_testing.h"
#include "host/broker/program/parts.h"
#include "host/broker/program/system.h"
#include "host/broker/program/updates.h"
#include "host/broker/requests/gates.h"
#include "host/broker/streamconsole/wts.h"
#include "platform/console/console.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/registry/registry.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Instance;
using streamtypes::StreamConsoleSnapshot;

namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;
using machineservice::Peer;
using machineservice::Role;
using testing::FakeParts;
using testing::FakeSystem;
using testing::InstallFixture;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A broker over the core's fixture machine, its start-up run: its package (with the update
// helper, a copy of /bin/true), policy store and authority exist.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = InstallFixture::Make();
    ASSERT_TRUE(f);
    f->package->AddMember("KIVHostMaintenance.exe", ReadAll("/bin/true"));
    ASSERT_EQ(::chmod((f->package->dir + "/KIVHostMaintenance.exe").c_str(), 0755), 0);
    f->package->Publish();
    ASSERT_TRUE(f->Provision());
    // The broker service's own token: the store records the SAS receipt only for it.
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::BrokerToken()); };
    sys = std::make_unique<FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = parts.All();
    o.parts.stream = nullptr;  // a test that makes the Stream parts binds them
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
  }
  void TearDown() override {
    updates.reset();
    if (!b) return;
    testing::CloseWhileTheClockRuns(b, f->clock);
  }

  Peer Owner() {
    Peer p;
    p.roles = {Role::Operator};
    p.Identity.SID = f->policy.OwnerSID;
    p.Identity.Session = 1;
    return p;
  }

  // Update control over the broker, with the launches and the schedule's steps recorded.
  void MakeUpdates() {
    UpdateControlDeps deps;
    deps.store = f->deps;
    deps.random = [] { return uint64_t{0}; };
    deps.installed_version = "1.4.0";
    deps.launched = [this](std::string_view verb) { Record(launched, verb); };
    deps.scheduled = [this](std::string_view what) { Record(scheduled, what); };
    updates = std::make_unique<BrokerUpdates>(*b, std::move(deps));
  }
  // The update state of the package's data root, with its default settings (automatic checks).
  void MakeUpdateState() {
    // The package's data root, laid out as the broker's state folder is.
    const std::string data = b->pkg->roots().Data;
    fs::create_directories(data + "/broker");
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((data + "/broker").c_str(), 0770), 0);
    auto store = custody::UpdateStateStore::Open(f->deps, b->pkg->roots().Data, b->pkg->installed().InstallationID);
    ASSERT_TRUE(store) << store.error().Text();
    Result<platform::PinnedHandle> lock = (*store)->Lock(Context::Background(), true);
    ASSERT_TRUE(lock) << lock.error().Text();
    custody::UpdateStateStore::Unlock(*lock);
    ASSERT_TRUE((*store)->EnsureSettings(Context::Background()));
  }
  void Record(std::vector<std::string>& into, std::string_view what) {
    std::lock_guard lock(mu);
    into.emplace_back(what);
    cv.notify_all();
  }
  // Waits (bounded, on real time) until pred holds under the test's lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  size_t Count(const std::vector<std::string>& v, std::string_view what) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
  }

  std::unique_ptr<InstallFixture> f;
  std::unique_ptr<FakeSystem> sys;
  FakeParts parts;
  std::unique_ptr<broker> b;
  std::unique_ptr<BrokerUpdates> updates;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> launched, scheduled;
};

// ---- Operations 44 and 45 ----------------------------------------------------------------------

// The SAS policy part runs the set-up (44) and undo (45) with the broker's store and authority
// and the machine's registry, admitting only what the policy's admission admits.
TEST_F(WiringTest, OperationsFortyFourAndFortyFiveReachTheSASPolicy) {
  platform::Registry registry(f->package->root().roots().RegistryStore());
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_TRUE(sd);
  ASSERT_TRUE(registry.Create(platform::Hive::LocalMachine(), kSASPolicyKey, *sd));
  auto key = [&] { return *registry.Open(platform::Hive::LocalMachine(), kSASPolicyKey); };
  ASSERT_TRUE(key().Set(kSASValueName, platform::RegistryValue::Dword(0)));
  BrokerSASPolicy policy(*b, registry);
  const std::string receipt = f->data->broker + "/sas-policy-receipt.json";
  struct Case {
    const char* name;
    bool undo;
    std::function<void(Peer&, machineservice::PublicDetail&)> change;
    bool ok;
    uint32_t value;        // SoftwareSASGeneration afterwards
    const char* phase;     // the receipt's phase afterwards, "" for none
  } cases[] = {
      {"a caller that is not the owner", false, [](Peer& p, auto&) { p.roles = {}; }, false, 0, ""},
      {"a body member", false, [](auto&, machineservice::PublicDetail& d) { d.Connections = 1; }, false, 0, ""},
      {"the owner's set-up", false, [](auto&, auto&) {}, true, 1, "applied"},
      {"a SYSTEM caller's undo", true, [](Peer& p, auto&) { p.roles = {Role::System}; }, false, 1, "applied"},
      {"the owner's undo", true, [](auto&, auto&) {}, true, 0, "undone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = Owner();
    machineservice::PublicDetail detail;
    c.change(peer, detail);
    Status s = policy.ConfigureSASPolicy(c.undo, peer, detail);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
    }
    EXPECT_EQ(*key().Query(kSASValueName), platform::RegistryValue::Dword(c.value));
    if (std::string(c.phase).empty()) {
      EXPECT_FALSE(fs::exists(receipt));
    } else {
      EXPECT_NE(ReadAll(receipt).find(std::string("\"Phase\":\"") + c.phase + "\""), std::string::npos)
          << ReadAll(receipt);
    }
  }
  // A broker whose start-up has not made its store refuses both.
  InstallFixture& fixture = *f;
  FakeSystem unstarted_system(fixture);
  BrokerOptions o;
  o.clock = &f->clock;
  o.system = &unstarted_system;
  broker unstarted(o);
  Status s = BrokerSASPolicy(unstarted, registry).ConfigureSASPolicy(false, Owner(), {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(*key().Query(kSASValueName), platform::RegistryValue::Dword(0));
}

// ---- Update control ----------------------------------------------------------------------------

// The request side's update operations reach update control: the status of replies, the helper's
// start for a check, the request of a body for settings and installs, and the helper's
// operations.
TEST_F(WiringTest, UpdateRequestsReachUpdateControl) {
  MakeUpdates();
  EXPECT_TRUE(updates->UpdateStatus().is_null()) << "no update state store: no status";
  MakeUpdateState();
  const Context ctx = Context::Background(f->clock);
  Peer admin = Owner();
  admin.roles = {Role::Admin, Role::Elevated};

  // Without a status file the status is made up on the spot.
  json::Value status = updates->UpdateStatus();
  ASSERT_TRUE(status.is_object());
  ASSERT_NE(status.Find("Phase"), nullptr);
  EXPECT_EQ(*status.Find("Phase")->if_string(), "unavailable");
  EXPECT_EQ(*status.Find("InstalledVersion")->if_string(), "1.4.0");

  ASSERT_TRUE(updates->UpdateCommand(ctx, "check", {}, admin));
  ASSERT_TRUE(WaitFor([&] { return launched.size() == 1; }));
  EXPECT_EQ(launched[0], "check-update");
  ASSERT_TRUE(updates->UpdateCommand(ctx, "download", {}, admin));
  ASSERT_TRUE(WaitFor([&] { return launched.size() == 2; }));
  EXPECT_EQ(launched[1], "download-update");

  // A body whose request is not the operation's, or none at all, is refused before anything.
  machineservice::PublicDetail other;
  other.Updates = json::ToValue(authority::UpdateRequest{"settings", "", authority::DefaultUpdateSettings(
                                                                             b->pkg->installed().InstallationID)});
  for (const machineservice::PublicDetail& body : {machineservice::PublicDetail{}, other}) {
    Status s = updates->UpdateCommand(ctx, "install", body, admin);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  }
  // Settings reach the update state store through the request's body.
  authority::UpdateSettings settings = authority::DefaultUpdateSettings(b->pkg->installed().InstallationID);
  settings.Revision = 2;
  settings.AutoDownload = false;
  machineservice::PublicDetail body;
  body.Updates = json::ToValue(authority::UpdateRequest{"settings", "", settings});
  Status committed = updates->UpdateCommand(ctx, "settings", body, admin);
  ASSERT_TRUE(committed) << committed.error().Text();
  auto store = custody::UpdateStateStore::Open(f->deps, b->pkg->roots().Data, b->pkg->installed().InstallationID);
  ASSERT_TRUE(store);
  custody::RecordRead<authority::UpdateSettings> read = (*store)->Settings();
  (*store)->Close();
  ASSERT_TRUE(read.status);
  EXPECT_EQ(read.record.Revision, 2u);
  EXPECT_FALSE(read.record.AutoDownload);

  // The helper's operations are the update helper's alone; the detail is the maintenance one.
  Status claim = updates->UpdateMaintenanceCommand(ctx, 54, admin);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(Is(claim.error(), ErrAuthorityRefused()));
  machineservice::PublicDetail detail = updates->UpdateMaintenanceDetail(51, admin);
  EXPECT_EQ(detail.UpdateGeneration, b->authority->GetSnapshot().Generation);
  ASSERT_TRUE(detail.UpdateStatus.is_object());
  EXPECT_EQ(launched.size(), 2u);
}

// Update control reads the broker's own fields: the runtime's last report and attachment under
// its lock, and the suspension holds the stream lease gate and the management gate.
TEST_F(WiringTest, UpdateControlReadsTheBrokersFields) {
  MakeUpdates();
  UpdateBroker::RuntimeReport none = updates->Runtime();
  EXPECT_FALSE(none.work_at);
  EXPECT_FALSE(none.attached);
  EXPECT_TRUE(updates->control().updateWork().known) << "no runtime and sharing off";
  {
    std::lock_guard lock(b->mu);
    b->connections = 3;
    b->updateWorkAt = f->clock.Now();
    b->runtimeHandle = std::make_shared<testing::FakeProcess>();
  }
  UpdateBroker::RuntimeReport report = updates->Runtime();
  EXPECT_EQ(report.connections, 3u);
  ASSERT_TRUE(report.work_at);
  EXPECT_EQ(*report.work_at, f->clock.Now());
  EXPECT_TRUE(report.attached);
  UpdateControl::Work work = updates->control().updateWork();
  EXPECT_TRUE(work.live);
  EXPECT_TRUE(work.known);
  f->clock.Advance(kRuntimeReportFreshness);
  EXPECT_FALSE(updates->control().updateWork().known) << "a report 2 s old";

  // Before the request side shares its gates the suspension is refused; then it runs holding
  // both.
  int ran = 0;
  Status early = updates->WithSuspensionGates([&] { return ++ran, Ok(); });
  ASSERT_FALSE(early);
  EXPECT_EQ(ran, 0);
  auto lease = std::make_shared<managementRequestGate>();
  auto management = std::make_shared<managementRequestGate>();
  b->streamLeaseEffects = lease;
  b->managementAuth = management;
  ASSERT_TRUE(updates->WithSuspensionGates([&] {
    ++ran;
    EXPECT_FALSE(lease->try_lock());
    EXPECT_FALSE(management->try_lock());
    return Ok();
  }));
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(lease->try_lock());
  ASSERT_TRUE(management->try_lock());
  management->unlock();
  lease->unlock();
  // No stream worker is supervised here: the health probe of a Stream package is refused.
  EXPECT_TRUE(Is(updates->StreamWorkerHealthy(Context::Background()).error(), ErrAuthorityRefused()));
}

// The schedule runs as one of the broker's tasks: a check at once (the default settings check
// automatically), the idle poll every 30 s, and nothing more once the broker stopped.
TEST_F(WiringTest, TheScheduleRunsAsABrokerTaskUntilTheBrokerStops) {
  MakeUpdateState();
  MakeUpdates();
  const size_t timers = f->clock.PendingTimers();
  updates->StartSchedule();
  // The check's timer fires at once, the poll's in 30 s.
  ASSERT_TRUE(f->clock.WaitForTimers(timers + 2));
  f->clock.Advance(Duration::zero());
  ASSERT_TRUE(WaitFor([&] { return scheduled.size() == 1; }));
  EXPECT_EQ(scheduled[0], "check");
  ASSERT_TRUE(WaitFor([&] { return launched.size() == 1; }));
  EXPECT_EQ(launched[0], "check-update");
  ASSERT_TRUE(f->clock.WaitForTimers(timers + 2));
  f->clock.Advance(kIdleInstallPoll);
  ASSERT_TRUE(WaitFor([&] { return scheduled.size() == 2; }));
  EXPECT_EQ(scheduled[1], "poll");

  // The broker's stop ends the task, and its workers join it.
  b->stop.second();
  auto joined = std::async(std::launch::async, [&] { b->workers.Close(); });
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the schedule did not end";
  // The task has ended (joined above) and due timers run inside the Advance: whatever the
  // schedule would still do has been done when it returns.
  f->clock.Advance(kUpdateCheckPeriod + kIdleInstallPoll);
  EXPECT_EQ(Count(scheduled, "check"), 1u);
  EXPECT_EQ(Count(scheduled, "poll"), 1u);
}

// ---- The operator group ------------------------------------------------------------------------

// The secure attention sequence's effect check asks the Stream requests for the serving
// observation: the program's machine refreshes the broker's console tracker with the stream
// desktop sensor, so the sequence can see the secure desktop it raised.
TEST_F(WiringTest, TheSequencesEffectCheckRefreshesTheBrokersConsoleTracker) {
  platform::ConsoleSessionInfo info;
  info.user = "alice";
  info.domain = "HOST";
  info.lock_flags = 1;
  info.logon_time = 133'500'000'000'000'000;
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  console.SetSession(3, info, {});
  ConsoleWTSReader readings(console);
  auto tracker = std::make_shared<StreamConsoleTracker>(f->clock, readings);
  std::mutex sensed_mu;
  std::vector<uint32_t> sensed;
  std::optional<Error> sensor_error;
  StreamDesktopObserver sensor = [&](uint32_t session) -> streamDesktopReading {
    std::lock_guard lock(sensed_mu);
    sensed.push_back(session);
    if (sensor_error) return {DesktopClass::Unknown, {}, sensor_error};
    return {DesktopClass::Secure, Instance{4242, 99}, std::nullopt};
  };
  platform::Registry registry(f->package->root().roots().RegistryStore());
  BrokerStreamRequests requests(*b, StreamRequestMachine(*b, registry, ServingRefresh(tracker, sensor)));

  Result<StreamConsoleSnapshot> seen = requests.RefreshServing();
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(seen->facts.session, 3u);
  EXPECT_EQ(seen->desktop, DesktopClass::Secure);
  EXPECT_EQ(seen->sensor, (Instance{4242, 99}));
  EXPECT_EQ(seen->generation, tracker->generation());
  EXPECT_EQ(sensed, std::vector<uint32_t>{3}) << "the sensor is asked about the console's session";
  streamConsoleRefresh kept = tracker->LatestServing();
  ASSERT_FALSE(kept.err);
  EXPECT_TRUE(kept.snapshot == *seen) << "the refresh is the broker's tracker's own";

  // A sensor that fails fails the refresh: the effect is then not observed.
  f->clock.Advance(std::chrono::seconds(11));
  sensor_error = Error::New("sensor gone");
  EXPECT_FALSE(requests.RefreshServing().has_value());
}

// The Stream parts are made over a broker whose start-up opened its package and authority, and
// every machine fact; what they are made of missing, nothing is made and the Stream operations
// stay refused.
TEST_F(WiringTest, TheStreamPartsAreMadeOnlyOverAStartedBrokerWithEveryFact) {
  platform::FileServiceManager services(f->package->dir + "/services");
  machineservice::KernelTokenSource tokens{platform::IdentityConfig{}};
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  ConsoleWTSReader readings(console);
  auto tracker = std::make_shared<StreamConsoleTracker>(f->clock, readings);
  StreamDesktopObserver sensor = [](uint32_t) {
    return streamDesktopReading{DesktopClass::Unknown, {}, ErrAuthorityRefused()};
  };
  std::atomic<int> checks{0};
  auto full = [&] {
    StreamBindingFacts facts;
    facts.check_secret_policy = [&checks] { ++checks; };
    facts.services = &services;
    facts.tokens = &tokens;
    facts.console = &console;
    facts.control_path = f->package->dir + "/control";
    facts.tracker = tracker;
    facts.sensor = sensor;
    return facts;
  };
  struct Case {
    const char* name;
    std::function<void(StreamBindingFacts&)> drop;
  };
  const Case missing[] = {
      {"the service manager", [](StreamBindingFacts& x) { x.services = nullptr; }},
      {"the token source", [](StreamBindingFacts& x) { x.tokens = nullptr; }},
      {"the console", [](StreamBindingFacts& x) { x.console = nullptr; }},
      {"the service manager's control channel", [](StreamBindingFacts& x) { x.control_path.clear(); }},
      {"the console tracker", [](StreamBindingFacts& x) { x.tracker = nullptr; }},
      {"the desktop sensor", [](StreamBindingFacts& x) { x.sensor = nullptr; }},
      {"the secret policy check", [](StreamBindingFacts& x) { x.check_secret_policy = nullptr; }},
  };
  for (const Case& c : missing) {
    StreamBindingFacts facts = full();
    c.drop(facts);
    EXPECT_FALSE(BrokerStreamBinding::Make(*b, parts, std::move(facts)).has_value()) << c.name;
  }
  // A broker whose start-up has not run has no package to launch from.
  BrokerOptions o;
  o.clock = &f->clock;
  o.system = sys.get();
  o.parts = parts.All();
  o.parts.stream = nullptr;
  broker unstarted(o);
  EXPECT_FALSE(BrokerStreamBinding::Make(unstarted, parts, full()).has_value());

  Result<std::unique_ptr<BrokerStreamBinding>> made = BrokerStreamBinding::Make(*b, parts, full());
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ((*made)->retirements(), nullptr) << "operations 30 and 31 wait for the binding";
  ASSERT_TRUE((*made)->BindInto(*b).has_value());
  StreamRetirements* retirements = (*made)->retirements();
  ASSERT_NE(retirements, nullptr) << "operations 30 and 31 go through the set-up";
  EXPECT_EQ(dynamic_cast<StreamActors*>(retirements), &b->actors()) << "the set-up is the broker's stream actors";
  EXPECT_FALSE((*made)->BindInto(unstarted).has_value()) << "the parts are handed over once";
  EXPECT_EQ((*made)->retirements(), retirements) << "and stay where they were bound";
  EXPECT_NE(dynamic_cast<StreamActors*>(retirements), &unstarted.actors());
  EXPECT_FALSE(b->actors().StreamAgentExists());
  EXPECT_EQ(b->actors().CheckSecureNotice(0, false), SecureNoticeCheck::kNone);

  // Every set-up pass runs the secret check first, a pass that its lease probe then refuses (no
  // runtime holds a lease here) included.
  EXPECT_EQ(checks.load(), 0);
  for (int pass = 1; pass <= 2; ++pass) {
    b->actors().reconcileAttendedStream(Context::Background(f->clock), b->authority->GetSnapshot());
    EXPECT_EQ(checks.load(), pass);
  }
  EXPECT_FALSE(b->actors().StreamAgentExists()) << "the refused pass launched nothing";
  // The broker is closed while the parts it was bound to are still there.
  testing::CloseWhileTheClockRuns(b, f->clock);
}

TEST(OperatorGroupMember, OnlyAListedMemberOfThePolicysGroup) {
  const std::string member = "S-1-5-21-7-8-9-1001";
  struct Case {
    const char* name;
    std::function<void(platform::MemoryLocalGroups&, Policy&)> arrange;
    std::string sid;
    bool member;
  } cases[] = {
      {"a listed member", [](auto&, auto&) {}, member, true},
      {"a SID not listed", [](auto&, auto&) {}, "S-1-5-21-7-8-9-1002", false},
      {"no such group", [](platform::MemoryLocalGroups& g, Policy&) { g.DeleteGroup(kOperatorGroupName); }, member,
       false},
      {"a group of another SID than the policy's", [](auto&, Policy& p) { p.OperatorGroupSID = "S-1-5-21-1-2-3-9"; },
       member, false},
      {"no operator group in the policy", [](auto&, Policy& p) { p.OperatorGroupSID.clear(); }, member, false},
      {"a member in another form", [](platform::MemoryLocalGroups& g, Policy&) { g.AddMember(kOperatorGroupName, "s-1-5-21-7-8-9-1003"); },
       "s-1-5-21-7-8-9-1003", false},
      {"a member that is no SID", [](platform::MemoryLocalGroups& g, Policy&) { g.AddMember(kOperatorGroupName, "Everyone"); },
       "Everyone", false},
      {"an empty SID", [](auto&, auto&) {}, "", false},
      {"1,024 members", [](platform::MemoryLocalGroups& g, Policy&) {
         for (int i = 0; i < 1023; ++i) g.AddMember(kOperatorGroupName, "S-1-5-21-7-8-9-" + std::to_string(5000 + i));
       },
       member, true},
      {"more than 1,024 members", [](platform::MemoryLocalGroups& g, Policy&) {
         for (int i = 0; i < 1024; ++i) g.AddMember(kOperatorGroupName, "S-1-5-21-7-8-9-" + std::to_string(5000 + i));
       },
       member, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryLocalGroups groups;
    ASSERT_EQ(groups.CreateGroup(kOperatorGroupName, ""), 0u);
    ASSERT_EQ(groups.AddMember(kOperatorGroupName, member), 0u);
    Policy policy;
    policy.OperatorGroupSID = *groups.LookupSID(kOperatorGroupName);
    c.arrange(groups, policy);
    EXPECT_EQ(OperatorGroupMember(groups, policy, c.sid), c.member);
  }
}

// ---- The maintenance verbs ---------------------------------------------------------------------

// Each maintenance verb reaches its own body: over a provisioned machine, each leaves the mark
// only its body leaves (the stage a Stream provisioning refuses a native package at, the repair's
// reset of the crash count, the removal of the data, or nothing at all for stopping the stopped
// services), and any other verb is refused with nothing done.
TEST(MaintenanceVerbWiring, EachVerbReachesItsBody) {
  struct Case {
    const char* verb;
    bool ok;
    std::vector<std::string> reported;  // the checks reported
    uint32_t crash_count;               // afterwards, while the data remains
    bool data_remains;
  } cases[] = {
      {"install-stream-state", false, {"provision-image"}, 5, true},
      {"repair-installation", true, {}, 0, true},
      {"stop-owned-services", true, {}, 5, true},
      {"uninstall-state", true, {}, 0, false},
      {"repair", false, {}, 5, true},
      {"Uninstall-State", false, {}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    std::unique_ptr<testing::ProvisionedMachine> m = testing::ProvisionedMachine::Make();
    ASSERT_TRUE(m);
    m->MakePolicyKey();
    {
      auto store = m->OpenStore();
      ASSERT_TRUE(store);
      Result<custody::MaintenanceState> record = store->Maintenance();
      ASSERT_TRUE(record);
      record->CrashCount = 5;
      ASSERT_TRUE(store->CommitMaintenance(*record));
    }
    std::vector<std::string> reported;
    VerbDeps deps;
    deps.store = m->deps.store;
    deps.safe_dll_search = [] { return Ok(); };
    struct stat st {};
    const std::string own = m->f->dir + "/KIVHostBroker.exe";
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    deps.self_image = [own, st] { return Result<RunningImage>(RunningImage{own, st.st_dev, st.st_ino}); };
    deps.registry = m->registry.get();
    deps.groups = &m->groups;
    deps.services = &*m->services;
    machineservice::KernelTokenSource tokens(m->f->env.ids);
    deps.tokens = &tokens;
    deps.stop = [](const Context&, const std::string&) { return Ok(); };
    deps.runtime_sid = m->deps.runtime_sid;
    deps.allow_identity_queries = [] { return Ok(); };
    deps.report = [&](const Error& err) { reported.push_back(machineservice::IPCCheckOf(err)); };

    Status s = RunMaintenanceVerb(c.verb, deps);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(fs::exists(m->data), c.data_remains);
    if (c.data_remains) {
      auto store = m->OpenStore();
      ASSERT_TRUE(store);
      Result<custody::MaintenanceState> record = store->Maintenance();
      ASSERT_TRUE(record);
      EXPECT_EQ(record->CrashCount, c.crash_count);
    }
  }
}

}  // namespace
}  // namespace kiv::host::broker
