#include "host/broker/maintenance/verbs.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "host/broker/maintenance/maintenance_testing.h"
#include "host/custody/records.h"
#include "host/custody/removal.h"
#include "host/custody/services.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using custody::Policy;

namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;
using testing::ProvisionedMachine;

// The image of a file as a process started from it would report it.
RunningImage FileImage(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {path, st.st_dev, st.st_ino};
}

class NoTokens final : public machineservice::TokenSource {
 public:
  Result<platform::TokenFacts> ProcessToken(const platform::Process&) const override {
    return Fail(ErrAuthorityRefused());
  }
  std::string UserSIDOf(uid_t) const override { return "S-1-0-0"; }
};

class VerbsTest : public ::testing::Test {
 public:
  void Make(std::string scope = std::string(custody::kScopeFreshDevNativeRDP), bool provision = true) {
    m_ = ProvisionedMachine::Make(std::move(scope), provision);
    ASSERT_TRUE(m_);
    m_->MakePolicyKey();
    deps_.store = m_->deps.store;
    deps_.safe_dll_search = [] { return Ok(); };
    image_ = FileImage(m_->f->dir + "/KIVHostBroker.exe");
    deps_.self_image = [this] { return Result<RunningImage>(image_); };
    deps_.registry = m_->registry.get();
    deps_.groups = &m_->groups;
    deps_.services = &*m_->services;
    deps_.tokens = &tokens_;
    deps_.stop = [this](const Context&, const std::string& name) {
      stopped_.push_back(name);
      return Ok();
    };
    deps_.runtime_sid = m_->deps.runtime_sid;
    deps_.allow_identity_queries = [] { return Ok(); };
    deps_.report = [this](const Error& err) { reported_.push_back(machineservice::IPCCheckOf(err)); };
  }

  platform::RegistryKey PolicyKey() { return *m_->registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey); }
  // Sets the value to the string "0" and lets the broker set it up over it.
  void SetUpSASPolicy() {
    ASSERT_TRUE(PolicyKey().Set(kSASValueName, platform::RegistryValue::String("0")));
    Policy policy;
    auto store = m_->OpenStore(&policy);
    ASSERT_TRUE(store);
    SASPolicyDeps sas{store.get(), [policy] { return policy; }, m_->registry.get()};
    ASSERT_TRUE(changeSASPolicy(sas, false));
    ASSERT_EQ(*PolicyKey().Query(kSASValueName), platform::RegistryValue::Dword(1));
  }
  custody::MaintenanceState Record() {
    auto store = m_->OpenStore();
    Result<custody::MaintenanceState> r = store->Maintenance();
    EXPECT_TRUE(r);
    return r ? *r : custody::MaintenanceState{};
  }
  void CommitRecord(const custody::MaintenanceState& r) {
    auto store = m_->OpenStore();
    ASSERT_TRUE(store->CommitMaintenance(r));
  }

  std::unique_ptr<ProvisionedMachine> m_;
  VerbDeps deps_;
  RunningImage image_;
  NoTokens tokens_;
  std::vector<std::string> stopped_;
  std::vector<std::string> reported_;
};

using Verb = Status (*)(const VerbDeps&);
const std::pair<const char*, Verb> kVerbs[] = {
    {"repair-installation", RepairInstalledPackage},
    {"stop-owned-services", StopUninstalledServices},
    {"uninstall-state", CleanupUninstalledState},
};

// Only the package's own KIVHostBroker.exe may run a verb: its path exactly, and the very file the
// package holds.
TEST_F(VerbsTest, OnlyThePackagesOwnBrokerRunsAVerb) {
  Make();
  const std::string own = m_->f->dir + "/KIVHostBroker.exe";
  std::string upper = own;
  upper.replace(upper.size() - 17, 17, "KIVHOSTBROKER.EXE");
  const std::string copy = m_->f->root().path() + "/copy/KIVHostBroker.exe";
  m_->f->WriteFile(copy, "\x7f" "ELF program KIVHostBroker.exe", 0755);
  struct Case {
    const char* name;
    RunningImage image;
  };
  const Case cases[] = {
      {"a copy outside the package", FileImage(copy)},
      {"the member's name in other letter case", {upper, image_.device, image_.inode}},
      {"the member's path, another file", {own, FileImage(copy).device, FileImage(copy).inode}},
      {"a path with a trailing separator", {own + "/", image_.device, image_.inode}},
  };
  for (const auto& [verb, run] : kVerbs) {
    for (const Case& c : cases) {
      image_ = c.image;
      Status s = run(deps_);
      ASSERT_FALSE(s) << verb << ": " << c.name;
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << verb << ": " << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(m_->broker + "/policy.json")) << "nothing was removed";
  EXPECT_EQ(Record().Phase, "off");
  image_ = FileImage(own);
  EXPECT_TRUE(StopUninstalledServices(deps_)) << "the package's own broker";
}

TEST_F(VerbsTest, EveryVerbNeedsTheTwoGuards) {
  Make();
  for (const auto& [verb, run] : kVerbs) {
    VerbDeps d = deps_;
    d.safe_dll_search = [] { return Status(Fail(Error::New("dll search"))); };
    EXPECT_TRUE(Is(run(d).error(), ErrAuthorityRefused())) << verb;
    d = deps_;
    d.store.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::UserToken()); };
    EXPECT_TRUE(Is(run(d).error(), ErrAuthorityRefused())) << verb;
  }
}

TEST_F(VerbsTest, RepairResetsTheRecordAndRefusesAPackageBelowItsFloors) {
  Make();
  custody::MaintenanceState r = Record();
  r.Phase = "recovering";
  r.CrashCount = 4;
  r.LastCrashUnix = 1700000000;
  CommitRecord(r);
  ASSERT_TRUE(m_->services->Reconfigure("KIVHostBroker", [](platform::ServiceConfig&, platform::ServiceSettings& s) {
    s.start_type = platform::kServiceDemandStart;
    return Ok();
  }));
  ASSERT_TRUE(RepairInstalledPackage(deps_));
  custody::MaintenanceState repaired = Record();
  EXPECT_EQ(repaired.Phase, "off");
  EXPECT_EQ(repaired.CrashCount, 0u);
  EXPECT_EQ(repaired.LastCrashUnix, 0);
  EXPECT_EQ(repaired.MinimumSchema, r.MinimumSchema);
  EXPECT_EQ(repaired.MinimumRelease, r.MinimumRelease);
  EXPECT_EQ(repaired.Previous, r.Previous);
  EXPECT_EQ(m_->services->QuerySettings("KIVHostBroker")->start_type, platform::kServiceAutoStart);

  // Floors above the installed package.
  const custody::Installed& installed = m_->f->installed;
  for (auto raise : {+[](custody::MaintenanceState& m, const custody::Installed& i) { m.MinimumSchema = i.StateSchema + 1; },
                     +[](custody::MaintenanceState& m, const custody::Installed& i) { m.MinimumRelease = i.Release + 1; }}) {
    custody::MaintenanceState high = repaired;
    high.Phase = "recovering";
    raise(high, installed);
    std::ofstream(m_->broker + "/maintenance.json", std::ios::trunc)
        << custody::EncodeDurable(high, custody::MaintenanceState::JsonTable());
    const std::string before = [&] {
      std::ifstream in(m_->broker + "/maintenance.json");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    Status s = RepairInstalledPackage(deps_);
    ASSERT_FALSE(s);
    std::ifstream in(m_->broker + "/maintenance.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "nothing changed";
  }
}

TEST_F(VerbsTest, RepairAndUninstallNeedTheServicesStopped) {
  Make();
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = static_cast<uint32_t>(getpid());
  ASSERT_TRUE(m_->services->SetStatus("RUZOzar", running));
  EXPECT_TRUE(Is(RepairInstalledPackage(deps_).error(), ErrAuthorityRefused()));
  EXPECT_TRUE(Is(CleanupUninstalledState(deps_).error(), ErrAuthorityRefused()));
  EXPECT_FALSE(StopUninstalledServices(deps_)) << "a process that is not the service's is not stopped";
  EXPECT_TRUE(stopped_.empty());
  EXPECT_TRUE(fs::exists(m_->broker + "/policy.json"));
}

// Uninstall removes the broker's whole state and the operator group, puts the SAS value back and
// keeps only the removal floor in the registry; the package tree stays for the installer.
TEST_F(VerbsTest, UninstallLeavesOnlyWhatRemovalKeeps) {
  for (std::string scope : {std::string(custody::kScopeFreshDevNativeRDP), std::string(custody::kScopeAttendedStream)}) {
    SCOPED_TRACE(scope);
    Make(scope);
    SetUpSASPolicy();
    Policy policy;
    ASSERT_TRUE(m_->OpenStore(&policy));
    ASSERT_TRUE(m_->groups.LookupSID(custody::kOperatorGroupName));
    const std::set<std::string> install_before = m_->Tree(m_->f->install);
    if (custody::IsStreamScope(scope)) {
      ASSERT_TRUE(fs::exists(m_->data + "/stream-identity"));
    }

    Status s = CleanupUninstalledState(deps_);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_FALSE(fs::exists(m_->data)) << "the data root is gone";
    EXPECT_EQ(m_->Tree(m_->f->install), install_before) << "the package is the installer's to remove";
    EXPECT_FALSE(m_->groups.LookupSID(custody::kOperatorGroupName)) << "the operator group is gone";
    EXPECT_EQ(*PolicyKey().Query(kSASValueName), platform::RegistryValue::String("0")) << "the value is restored";
    Result<std::optional<custody::RemovalFloor>> floor = custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey);
    ASSERT_TRUE(floor && floor->has_value());
    EXPECT_EQ((*floor)->InstallationID, policy.InstallationID);
    EXPECT_EQ((*floor)->OwnerSID, policy.OwnerSID);
    EXPECT_EQ((*floor)->MinimumSchema, policy.MinimumStateSchema);
    EXPECT_FALSE(m_->f->env.roots.ProgramData().empty());
    // Program data holds nothing else but the registry stand-in's store.
    const std::string program_data = m_->f->env.roots.ProgramData();
    const std::string store = m_->f->env.roots.RegistryStore();
    for (const std::string& left : m_->Tree(program_data)) {
      const std::string path = program_data + "/" + left;
      if (store.rfind(path, 0) == 0 || path.rfind(store + "/", 0) == 0) continue;
      ADD_FAILURE() << "left: " << left;
    }

    // The package's lifetime is released: a second run finds no data root and succeeds at once.
    EXPECT_TRUE(CleanupUninstalledState(deps_));
  }
}

// "uninstall-state" cut off by SIGKILL at each of its durable writes (the SAS value, every state
// file publication): what it wrote reads whole, and a rerun completes the removal.
TEST_F(VerbsTest, UninstallKilledAtEachWriteCompletesOnTheRerun) {
  int completed_at = 0;
  for (int kill_at = 1; kill_at < 64 && completed_at == 0; ++kill_at) {
    Make();
    SetUpSASPolicy();
    std::optional<testing::KilledRun> run = testing::RunInChildKilledAt(kill_at, [&](const auto& hook) {
      VerbDeps d = deps_;
      d.store.step_hook = hook;
      d.sas_hook = hook;
      return CleanupUninstalledState(d) ? 0 : 4;
    });
    ASSERT_TRUE(run) << "kill_at " << kill_at;
    if (*run == testing::KilledRun::kCompleted) {
      completed_at = kill_at;
    } else {
      // The policy reads whole, and sharing is off or still as it was.
      Policy policy;
      ASSERT_TRUE(m_->OpenStore(&policy)) << "kill_at " << kill_at;
      EXPECT_EQ(Record().Version, 1u) << "kill_at " << kill_at;
    }
    Status again = CleanupUninstalledState(deps_);
    ASSERT_TRUE(again) << "kill_at " << kill_at << ": " << again.error().Text();
    EXPECT_FALSE(fs::exists(m_->data)) << "kill_at " << kill_at;
    EXPECT_EQ(*PolicyKey().Query(kSASValueName), platform::RegistryValue::String("0")) << "kill_at " << kill_at;
    EXPECT_TRUE(custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey)->has_value());
  }
  // Fourteen steps: the value's two, then four for each of the receipt, the OFF policy and the
  // removal phase.
  EXPECT_EQ(completed_at, 15);
}

TEST_F(VerbsTest, UninstallOfAnotherInstallationsPolicyChangesNothing) {
  Make();
  SetUpSASPolicy();
  Policy policy;
  ASSERT_TRUE(m_->OpenStore(&policy));
  // The installed package names another installation than the provisioned state.
  m_->f->installed.InstallationID[0] ^= 0x80;
  m_->f->Publish();
  const std::set<std::string> before = m_->Tree(m_->data);
  Status s = CleanupUninstalledState(deps_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(m_->Tree(m_->data), before);
  EXPECT_EQ(*PolicyKey().Query(kSASValueName), platform::RegistryValue::Dword(1)) << "the value stays";
  EXPECT_TRUE(m_->groups.LookupSID(custody::kOperatorGroupName));
}

TEST_F(VerbsTest, UninstallWithAForeignGroupStopsBeforeRemoving) {
  Make();
  SetUpSASPolicy();
  ASSERT_EQ(m_->groups.DeleteGroup(custody::kOperatorGroupName), 0u);
  ASSERT_EQ(m_->groups.CreateGroup(custody::kOperatorGroupName, "someone else's"), 0u);
  Status s = CleanupUninstalledState(deps_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  // The steps before the group check took effect, and the phase "removing" was not written.
  EXPECT_EQ(*PolicyKey().Query(kSASValueName), platform::RegistryValue::String("0"));
  Policy policy;
  ASSERT_TRUE(m_->OpenStore(&policy));
  EXPECT_FALSE(policy.StreamEnabled);
  EXPECT_EQ(policy.OffRevision, policy.Revision);
  EXPECT_EQ(Record().Phase, "off");
  EXPECT_TRUE(fs::exists(m_->broker + "/policy.json"));
  EXPECT_FALSE(custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey)->has_value());
}

TEST_F(VerbsTest, ARerunAfterTheGroupWentCompletesWithoutIt) {
  Make();
  custody::MaintenanceState r = Record();
  r.Phase = "removing";
  CommitRecord(r);
  ASSERT_EQ(m_->groups.DeleteGroup(custody::kOperatorGroupName), 0u);
  ASSERT_EQ(m_->groups.CreateGroup("Other Group", ""), 0u);
  Status s = CleanupUninstalledState(deps_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(m_->data));
  EXPECT_TRUE(m_->groups.LookupSID("Other Group"));

  // A record already "removed" leaves any group alone, even one that is not the host's.
  Make();
  r = Record();
  r.Phase = "removed";
  CommitRecord(r);
  ASSERT_EQ(m_->groups.DeleteGroup(custody::kOperatorGroupName), 0u);
  ASSERT_EQ(m_->groups.CreateGroup(custody::kOperatorGroupName, "someone else's"), 0u);
  s = CleanupUninstalledState(deps_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(m_->data));
  EXPECT_TRUE(m_->groups.LookupSID(custody::kOperatorGroupName));

  // In any other phase a missing group is refused.
  Make();
  ASSERT_EQ(m_->groups.DeleteGroup(custody::kOperatorGroupName), 0u);
  EXPECT_TRUE(Is(CleanupUninstalledState(deps_).error(), ErrAuthorityRefused()));
  EXPECT_TRUE(fs::exists(m_->broker + "/policy.json"));
}

TEST_F(VerbsTest, UninstallWaitsThreeSecondsForTheLifetimeLock) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released in time" : "held past 3 s");
    Make();
    FakeClock clock;
    deps_.store.clock = &clock;
    Result<custody::Package> other = custody::OpenPackage(m_->f->env, "installed.json", false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->TakeLifetime(false)) << "a running program's shared lock";
    std::future<Status> run = std::async(std::launch::async, [&] { return CleanupUninstalledState(deps_); });
    for (int i = 0; i < 59; ++i) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(kUninstallLifetimeRetry);
    }
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "still trying at 2.95 s";
    if (released) other->Close();
    clock.Advance(kUninstallLifetimeRetry);
    Status s = run.get();
    EXPECT_EQ(bool(s), released) << (s ? "" : s.error().Text());
    if (!s) {
      EXPECT_TRUE(platform::IsWinError(s.error(), platform::kErrorLockViolation));
    }
    EXPECT_EQ(fs::exists(m_->data), !released);
  }
  // The other verbs fail at once.
  Make();
  Result<custody::Package> other = custody::OpenPackage(m_->f->env, "installed.json", false);
  ASSERT_TRUE(other && other->TakeLifetime(false));
  Status s = RepairInstalledPackage(deps_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(platform::IsWinError(s.error(), platform::kErrorLockViolation));
}

TEST_F(VerbsTest, UninstallWithNoDataRootSucceedsAtOnce) {
  Make(std::string(custody::kScopeFreshDevNativeRDP), false);
  ASSERT_FALSE(fs::exists(m_->data));
  EXPECT_TRUE(CleanupUninstalledState(deps_));
  EXPECT_FALSE(custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey)->has_value());
}

// The first provisioning of a Stream installation, failed at each stage by a fixture: the
// failure carries the stage as its check and is reported once.
TEST_F(VerbsTest, InstallStreamStateReportsTheStageThatFailed) {
  struct Case {
    const char* name;
    std::string scope;
    std::function<void(VerbsTest&)> arrange;
    const char* stage;  // the check: the stage, unless the cause named its own
  };
  const Case cases[] = {
      {"no library restriction", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) { t.deps_.safe_dll_search = [] { return Status(Fail(Error::New("dll"))); }; },
       "provision-dll-search"},
      {"a user token", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) {
         t.deps_.store.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::UserToken()); };
       },
       "provision-token"},
      {"no installed package", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) { fs::remove(t.m_->f->install + "/installed.json"); }, "pin-open"},
      {"a native-RDP package", std::string(custody::kScopeFreshDevNativeRDP), [](VerbsTest&) {}, "provision-image"},
      {"a copy of the program", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) { t.image_.inode += 1; }, "provision-image"},
      {"a running service", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) {
         platform::ServiceStatus running;
         running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
         ASSERT_TRUE(t.m_->services->SetStatus("KIVHostBroker", running));
       },
       "provision-stopped-services"},
      {"the lifetime held", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) {
         static std::optional<custody::Package> other;
         other.reset();
         Result<custody::Package> p = custody::OpenPackage(t.m_->f->env, "installed.json", false);
         ASSERT_TRUE(p && p->TakeLifetime(false));
         other.emplace(std::move(*p));
       },
       "provision-lifetime"},
      {"identity queries refused", std::string(custody::kScopeAttendedStream),
       [](VerbsTest& t) { t.deps_.allow_identity_queries = [] { return Status(Fail(Error::New("acl"))); }; },
       "provision-identity-queries"},
      {"no setup program's origin", std::string(custody::kScopeAttendedStream), [](VerbsTest&) {}, "bootstrap-registry"},
  };
  for (const Case& c : cases) {
    Make(c.scope, false);
    reported_.clear();
    deps_.bootstrap.registry = m_->registry.get();
    c.arrange(*this);
    Status s = ProvisionStreamInstallation(deps_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(machineservice::IPCCheckOf(s.error()), c.stage) << c.name << ": " << s.error().Text();
    EXPECT_EQ(reported_, std::vector<std::string>{c.stage}) << c.name;
    EXPECT_FALSE(fs::exists(m_->broker + "/policy.json")) << c.name;
  }
}

// The whole life of a Stream installation through the verbs: first provisioning for the owner
// the installer names, a repair, the services stopped, and the removal that leaves only the
// removal floor.
TEST_F(VerbsTest, InstallRepairAndUninstallAStreamInstallation) {
  Make(std::string(custody::kScopeAttendedStream), false);
  ASSERT_FALSE(fs::exists(m_->data));
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  Result<platform::RegistryKey> origin = m_->registry->Create(platform::Hive::LocalMachine(), custody::kBootstrapKey, *sd);
  ASSERT_TRUE(origin);
  ASSERT_TRUE(origin->Set("OwnerSID", platform::RegistryValue::String(std::string(testing::kOwnerSID))));
  deps_.bootstrap.registry = m_->registry.get();
  const std::set<std::string> install_before = m_->Tree(m_->f->install);

  Status installed = ProvisionStreamInstallation(deps_);
  ASSERT_TRUE(installed) << installed.error().Text() << " " << machineservice::IPCCheckOf(installed.error());
  EXPECT_TRUE(reported_.empty());
  Policy policy;
  ASSERT_TRUE(m_->OpenStore(&policy));
  EXPECT_EQ(policy.OwnerSID, testing::kOwnerSID);
  EXPECT_EQ(policy.Scope, custody::kScopeAttendedStream);
  EXPECT_TRUE(fs::exists(m_->data + "/stream-identity"));
  EXPECT_TRUE(m_->services->QueryConfig("KIVHostStreamWorker"));
  ASSERT_TRUE(m_->groups.LookupSID(custody::kOperatorGroupName));
  // The lifetime lock went with the verb.
  {
    Result<custody::Package> p = custody::OpenPackage(m_->f->env, "installed.json", false);
    ASSERT_TRUE(p && p->TakeLifetime(true));
  }

  ASSERT_TRUE(RepairInstalledPackage(deps_));
  EXPECT_EQ(Record().Phase, "off");
  ASSERT_TRUE(StopUninstalledServices(deps_));
  Status removed = CleanupUninstalledState(deps_);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(fs::exists(m_->data));
  EXPECT_FALSE(m_->groups.LookupSID(custody::kOperatorGroupName));
  EXPECT_TRUE(custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey)->has_value());
  EXPECT_EQ(m_->Tree(m_->f->install), install_before) << "the package is the installer's to remove";
}

// A provisioned Stream installation, as ProvisionStreamInstallation leaves it (the worker's
// service recorded, its passage on the data root and on stream-generations).
void ProvisionStream(VerbsTest& t) {
  t.Make(std::string(custody::kScopeAttendedStream), false);
  Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
  ASSERT_TRUE(sd);
  Result<platform::RegistryKey> origin = t.m_->registry->Create(platform::Hive::LocalMachine(), custody::kBootstrapKey, *sd);
  ASSERT_TRUE(origin);
  ASSERT_TRUE(origin->Set("OwnerSID", platform::RegistryValue::String(std::string(testing::kOwnerSID))));
  t.deps_.bootstrap.registry = t.m_->registry.get();
  Status installed = ProvisionStreamInstallation(t.deps_);
  ASSERT_TRUE(installed) << installed.error().Text() << " " << machineservice::IPCCheckOf(installed.error());
  ASSERT_TRUE(t.m_->services->QueryConfig("KIVHostStreamWorker"));
}

// The entries of the worker's account on a folder, read with the fixture's identities (which
// still map its uid).
size_t WorkerEntries(VerbsTest& t, const std::string& path) {
  Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(path, true);
  EXPECT_TRUE(h) << path;
  if (!h) return 99;
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), t.m_->f->env.ids);
  EXPECT_TRUE(sd) << path;
  if (!sd) return 99;
  const std::string worker = *platform::ServiceSID("KIVHostStreamWorker");
  return static_cast<size_t>(std::count_if(sd->dacl.begin(), sd->dacl.end(),
                                           [&](const platform::AccessEntry& e) { return e.sid == worker; }));
}

// Deleting the owned services takes the worker's passage off the data root and stream-generations
// first, while its uid still reads as its account: nothing of it is left behind.
TEST_F(VerbsTest, DeletingTheServicesWithdrawsTheWorkersPassage) {
  ProvisionStream(*this);
  ASSERT_EQ(WorkerEntries(*this, m_->data), 1u);
  ASSERT_EQ(WorkerEntries(*this, m_->data + "/stream-generations"), 1u);
  Result<custody::Package> package = custody::OpenPackage(m_->f->env, "installed.json", false);
  ASSERT_TRUE(package && package->TakeLifetime(true));
  Status deleted = custody::DeleteOwnedServices(deps_.store.env, *m_->services, *package);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_FALSE(m_->services->QueryConfig("KIVHostStreamWorker"));
  EXPECT_EQ(WorkerEntries(*this, m_->data), 0u);
  EXPECT_EQ(WorkerEntries(*this, m_->data + "/stream-generations"), 0u);
}

// The uninstall step allows services already deleted. With the worker's record gone (and the
// identities read from the records, as a process reads them), its passage on the data root is
// still its account's and set aside, and the removal completes; an entry wider than that, or the
// same entry for another account, still refuses it and removes nothing.
TEST_F(VerbsTest, UninstallWithTheWorkersRecordGone) {
  struct Case {
    const char* name;
    std::function<void(platform::SecurityDescriptor&, const platform::IdentityConfig&)> edit;
  };
  const std::string worker = *platform::ServiceSID("KIVHostStreamWorker");
  const Case cases[] = {
      {"the passage alone", nullptr},
      {"the worker may also list the data root",
       [&](platform::SecurityDescriptor& sd, const platform::IdentityConfig&) {
         for (platform::AccessEntry& e : sd.dacl) {
           if (e.sid == worker) e.mask = 0x001200A9;
         }
       }},
      {"another account's passage beside it",
       [](platform::SecurityDescriptor& sd, const platform::IdentityConfig& ids) {
         sd.dacl.push_back(platform::PassageEntry(platform::UserSID(ids, 5005)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionStream(*this);
    ASSERT_TRUE(StopUninstalledServices(deps_));
    if (c.edit) {
      Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(m_->data, true);
      ASSERT_TRUE(h);
      Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), m_->f->env.ids);
      ASSERT_TRUE(sd);
      c.edit(*sd, m_->f->env.ids);
      ASSERT_TRUE(platform::ApplySecurity(h->fd(), *sd, true, m_->f->env.ids));
    }
    ASSERT_TRUE(m_->services->Remove("KIVHostStreamWorker"));
    Result<std::map<uid_t, std::string>> live = m_->services->ServiceAccounts();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->count(testing::kWorkerUid), 0u);
    deps_.store.env.ids.service_accounts = *live;
    const std::set<std::string> before = m_->Tree(m_->data);
    Status removed = CleanupUninstalledState(deps_);
    if (!c.edit) {
      ASSERT_TRUE(removed) << removed.error().Text();
      EXPECT_FALSE(fs::exists(m_->data));
      continue;
    }
    EXPECT_FALSE(removed);
    EXPECT_EQ(m_->Tree(m_->data), before) << "nothing is removed";
  }
}

TEST_F(VerbsTest, TheEntriesExitWithTwoOnFailure) {
  Make();
  custody::SessionZeroDeps zero;
  zero.env = m_->f->env;  // the broker's own token: already in session zero, the verb runs here
  const Context ctx = Context::Background();
  EXPECT_EQ(RunStopOwnedServices(ctx, deps_, zero), 0);
  EXPECT_EQ(RunInstallStreamState(ctx, deps_, zero), 2) << "a native-RDP package";
  EXPECT_EQ(RunRepairInstallation(ctx, deps_, zero), 0);
  EXPECT_EQ(RunUninstallState(ctx, deps_, zero), 0);
  EXPECT_FALSE(fs::exists(m_->data));
  image_.inode += 1;
  EXPECT_EQ(RunRepairInstallation(ctx, deps_, zero), 2);
}

}  // namespace
}  // namespace kiv::host::broker
