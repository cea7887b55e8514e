#include "host/maintenance/verbs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {
namespace {

constexpr std::string_view kRootDir = "/var/tmp/kiv-verbs-test/Host";
const std::string kCurrentDir = std::string(kRootDir) + "/bin/host-1";
const std::string kTargetDir = std::string(kRootDir) + "/bin/host-2";

custody::ID16 Installation() {
  custody::ID16 id{};
  id[0] = 7;
  id[15] = 9;
  return id;
}

custody::Installed Record(std::string id, uint64_t release, uint32_t schema) {
  custody::Installed r;
  r.Scope = "machine";
  r.Version = 1;
  r.PackageID = std::move(id);
  r.Release = release;
  r.StateSchema = schema;
  r.ManifestSHA256 = std::string(64, release % 2 ? 'a' : 'b');
  r.InstallationID = Installation();
  r.ProductCode = "{12345678-1234-1234-1234-123456789ABC}";
  return r;
}

struct FakeHost;

// Every call a fake makes goes into one journal, in order.
class FakePackage final : public OpenedPackage {
 public:
  FakePackage(FakeHost& host, std::string name, custody::Installed installed, std::string dir)
      : host_(host), name_(std::move(name)), installed_(std::move(installed)), dir_(std::move(dir)) {}
  const custody::Installed& installed() const override { return installed_; }
  const std::string& InstallRoot() const override { return root_; }
  const std::string& Directory() const override { return dir_; }
  Status TakeLifetime(bool exclusive) override;
  void Close() override;
  const std::string& name() const { return name_; }

 private:
  FakeHost& host_;
  std::string name_;
  custody::Installed installed_;
  std::string root_ = std::string(kRootDir);
  std::string dir_;
  bool closed_ = false;
};

class FakeStore final : public PolicyStore {
 public:
  explicit FakeStore(FakeHost& host) : host_(host) {}
  const authority::Policy& Current() const override;
  Result<custody::MaintenanceState> EnsureMaintenance(const authority::Policy&) override;
  Result<custody::MaintenanceState> Maintenance() override;
  Status CommitMaintenance(const custody::MaintenanceState& state) override;
  Result<authority::Policy> ForceMaintenanceOFF(const authority::Policy& policy) override;
  Status Commit(const authority::Policy& policy) override;
  void Close() override;

 private:
  FakeHost& host_;
};

class FakeAdmin final : public AdminClient {
 public:
  explicit FakeAdmin(FakeHost& host) : host_(host) {}
  Result<std::optional<Bytes>> RequestProof(std::string_view verb) override;
  Status PresentProof(ByteView body) override;
  void Close() override;

 private:
  FakeHost& host_;
};

class FakeRemoval final : public MachineRemoval {
 public:
  explicit FakeRemoval(FakeHost& host) : host_(host) {}
  Status Remove() override;
  void Close() override;

 private:
  FakeHost& host_;
};

struct FakeHost final : MaintenanceHost {
  std::vector<std::string> calls;
  void Log(std::string call) { calls.push_back(std::move(call)); }
  bool Called(std::string_view call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
  size_t IndexOf(std::string_view call) const {
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
  }

  // The machine.
  custody::Installed installed = Record("host-1", 5, 3);
  std::string installed_dir = kCurrentDir;
  std::optional<custody::Installed> previous;
  std::optional<custody::Installed> staged;
  ProcessFacts self{4242, 99, "S-1-5-18", "S-1-5-5-0-1", 0, 1, false, true, kCurrentDir + "/KIVHostMaintenance.exe"};
  int peer_reads = 0;
  std::function<void(ProcessFacts&, int)> mutate_peer;  // changes the facts of the n-th read
  authority::Policy policy;
  std::optional<custody::MaintenanceState> state;
  std::vector<std::string> phases;  // each committed phase
  std::vector<authority::Policy> committed_policies;
  std::optional<authority::Policy> forced_off;

  bool confirm = true;
  bool broker_answers = false;
  bool broker_stopped = true;
  bool proof_granted = true;
  std::string group_sid = "S-1-5-21-1-2-3-1001";
  std::vector<std::string> installer_args;
  std::vector<std::string> ipc_failures;
  std::map<std::string, Status> fail;  // call name -> its failure

  FakeHost() {
    policy.Scope = "machine";
    policy.Version = 1;
    policy.InstallationID = Installation();
    policy.Revision = 4;
    policy.OperatorGroupSID = "S-1-5-21-1-2-3-1001";
    policy.MinimumStateSchema = 3;
    policy.MinimumSecurityRelease = 5;
    custody::MaintenanceState s;
    s.Version = 1;
    s.InstallationID = Installation();
    s.MinimumSchema = 3;
    s.MinimumRelease = 5;
    s.Phase = "off";
    s.CrashCount = 2;
    state = s;
  }

  Status Step(const std::string& name) {
    Log(name);
    auto it = fail.find(name);
    return it == fail.end() ? Ok() : it->second;
  }

  Status SafeDLLSearch() override { return Step("safe-dll-search"); }
  Status RequireMaintenanceToken() override { return Step("maintenance-token"); }
  uint32_t SelfProcessID() override { return self.ProcessID; }
  Result<ProcessFacts> ProcessPeer(uint32_t pid) override {
    if (pid != self.ProcessID) return Fail(Error::New("no such process"));
    ProcessFacts facts = self;
    if (mutate_peer) mutate_peer(facts, peer_reads);
    ++peer_reads;
    return facts;
  }
  Result<PackageRef> OpenMaintenancePackage() override {
    if (Status s = Step("open-installed"); !s) return Fail(s.error());
    return PackageRef(std::make_unique<FakePackage>(*this, installed.PackageID, installed, installed_dir));
  }
  Result<PackageRef> OpenPreviousPackage() override {
    if (Status s = Step("open-previous"); !s) return Fail(s.error());
    if (!previous) return Fail(Error::New("file does not exist"));
    return PackageRef(std::make_unique<FakePackage>(*this, previous->PackageID, *previous, kTargetDir));
  }
  Result<PackageRef> StageUpgrade(OpenedPackage&) override {
    if (Status s = Step("stage-upgrade"); !s) return Fail(s.error());
    if (!staged) return Fail(Error::New("no staged package"));
    return PackageRef(std::make_unique<FakePackage>(*this, staged->PackageID, *staged, kTargetDir));
  }
  Result<MutationCloser> PinInstallRoot(const std::string& root) override {
    if (Status s = Step("pin " + root); !s) return Fail(s.error());
    return MutationCloser([this, root] { Log("unpin " + root); });
  }
  Result<std::unique_ptr<PolicyStore>> OpenPolicyStore() override {
    if (Status s = Step("open-store"); !s) return Fail(s.error());
    return std::unique_ptr<PolicyStore>(std::make_unique<FakeStore>(*this));
  }
  Result<std::unique_ptr<AdminClient>> ConnectAdmin() override {
    Log("connect-admin");
    if (!broker_answers) return Fail(Error::New("pipe not found"));
    return std::unique_ptr<AdminClient>(std::make_unique<FakeAdmin>(*this));
  }
  bool BrokerStopped() override {
    Log("broker-stopped?");
    return broker_stopped;
  }
  Status StopOwnedServices(OpenedPackage& p) override { return Step("stop " + p.installed().PackageID); }
  Status StartOwnedServices(OpenedPackage& p) override { return Step("start " + p.installed().PackageID); }
  Status RepairOwnedInstallation(OpenedPackage& p, PolicyStore& store, const custody::MaintenanceState& s) override {
    if (Status st = Step("repair " + p.installed().PackageID); !st) return st;
    custody::MaintenanceState off = s;
    off.Phase = "off";
    return store.CommitMaintenance(off);
  }
  Status PreservePrevious(OpenedPackage& p) override { return Step("preserve " + p.installed().PackageID); }
  Status RepointServices(OpenedPackage& c, OpenedPackage& t) override {
    return Step("repoint " + c.installed().PackageID + "->" + t.installed().PackageID);
  }
  Status PublishSelection(OpenedPackage&, const custody::Installed& next) override {
    if (Status s = Step("publish " + next.PackageID); !s) return s;
    installed = next;
    installed_dir = kTargetDir;
    return Ok();
  }
  Result<authority::Policy> PackagePolicyOFF(const authority::Policy& base, const custody::Installed&) override {
    if (Status s = Step("policy-off"); !s) return Fail(s.error());
    authority::Policy off = base;
    off.SelectedMode = machineservice::kModeNone;
    return off;
  }
  Result<std::unique_ptr<MachineRemoval>> PlanMachineRemoval() override {
    if (Status s = Step("plan-removal"); !s) return Fail(s.error());
    return std::unique_ptr<MachineRemoval>(std::make_unique<FakeRemoval>(*this));
  }
  Result<std::string> LocalGroupSID(std::string_view name) override {
    if (Status s = Step("group " + std::string(name)); !s) return Fail(s.error());
    return group_sid;
  }
  Status CleanupServiceCustody(OpenedPackage&) override { return Step("cleanup-custody"); }
  Status DeleteOwnedServices(OpenedPackage&) override { return Step("delete-services"); }
  Status RemoveOwnedOperatorGroup(const authority::Policy&) override { return Step("remove-group"); }
  Status RunInstaller(const std::vector<std::string>& args) override {
    installer_args = args;
    return Step("installer");
  }
  bool ConfirmRemove(std::string_view caption, std::string_view text, uint32_t style) override {
    Log("confirm " + std::string(caption) + " " + std::to_string(style) + " " + std::to_string(text.size()));
    return confirm;
  }
  void ReportIPCFailure(std::string_view source, int endpoint, std::string_view check) override {
    ipc_failures.push_back(std::string(source) + " " + std::to_string(endpoint) + " " + std::string(check));
  }
};

Status FakePackage::TakeLifetime(bool exclusive) {
  return host_.Step(std::string(exclusive ? "lock-exclusive " : "lock-shared ") + name_);
}
void FakePackage::Close() {
  if (closed_) return;
  closed_ = true;
  host_.Log("close " + name_);
}

const authority::Policy& FakeStore::Current() const { return host_.policy; }
Result<custody::MaintenanceState> FakeStore::EnsureMaintenance(const authority::Policy&) {
  if (Status s = host_.Step("ensure-maintenance"); !s) return Fail(s.error());
  return *host_.state;
}
Result<custody::MaintenanceState> FakeStore::Maintenance() {
  if (Status s = host_.Step("read-maintenance"); !s) return Fail(s.error());
  return *host_.state;
}
Status FakeStore::CommitMaintenance(const custody::MaintenanceState& state) {
  if (Status s = host_.Step("commit " + state.Phase); !s) return s;
  host_.state = state;
  host_.phases.push_back(state.Phase);
  return Ok();
}
Result<authority::Policy> FakeStore::ForceMaintenanceOFF(const authority::Policy& policy) {
  if (Status s = host_.Step("force-off"); !s) return Fail(s.error());
  authority::Policy off = policy;
  off.SelectedMode = machineservice::kModeNone;
  off.Revision += 1;
  host_.forced_off = off;
  host_.policy = off;
  return off;
}
Status FakeStore::Commit(const authority::Policy& policy) {
  if (Status s = host_.Step("commit-policy"); !s) return s;
  host_.committed_policies.push_back(policy);
  host_.policy = policy;
  return Ok();
}
void FakeStore::Close() { host_.Log("close-store"); }

Result<std::optional<Bytes>> FakeAdmin::RequestProof(std::string_view verb) {
  host_.Log("op20 " + std::string(verb));
  if (!host_.proof_granted) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes{std::byte{1}, std::byte{2}});
}
Status FakeAdmin::PresentProof(ByteView body) { return host_.Step("op21 " + std::to_string(body.size())); }
void FakeAdmin::Close() { host_.Log("close-admin"); }

Status FakeRemoval::Remove() { return host_.Step("remove-state"); }
void FakeRemoval::Close() { host_.Log("close-removal"); }

bool IsRefused(const Status& s) { return !s && Is(s.error(), machineservice::ErrAuthorityRefused()); }

struct VerbsTest : ::testing::Test {
  FakeClock clock;
  FakeHost host;
  Status Run(std::string_view verb) { return RunMaintenance(host, clock, verb); }
  // The calls from the first service stop on.
  std::vector<std::string> From(std::string_view first) const {
    return {host.calls.begin() + static_cast<long>(host.IndexOf(first)), host.calls.end()};
  }
};

TEST(MaintenanceRequest, EachVerbAndNothingElse) {
  struct Row {
    std::string_view verb;
    std::optional<std::pair<std::string, std::string>> request;
  };
  const Row rows[] = {
      {"repair", {{"repair", "current-installation"}}},
      {"upgrade", {{"apply-update", "stable"}}},
      {"rollback", {{"rollback", "current-installation"}}},
      {"keep", {{"uninstall", "current-installation"}}},
      {"remove", {{"uninstall", "current-installation"}}},
      {"Repair", std::nullopt},
      {"uninstall", std::nullopt},
      {"update-settings", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    std::optional<VerbRequest> got = MaintenanceRequest(row.verb);
    ASSERT_EQ(got.has_value(), row.request.has_value()) << row.verb;
    if (got) {
      EXPECT_EQ(got->operation, row.request->first) << row.verb;
      EXPECT_EQ(got->argument, row.request->second) << row.verb;
    }
  }
}

TEST(EqualMaintenancePath, CleanedAndCaseSensitive) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  const Row rows[] = {
      {"/p/bin/x/KIVHostMaintenance.exe", "/p/bin/x/KIVHostMaintenance.exe", true},
      {"/p/bin//x/./KIVHostMaintenance.exe", "/p/bin/x/KIVHostMaintenance.exe", true},
      {"/p/bin/y/../x/KIVHostMaintenance.exe", "/p/bin/x/KIVHostMaintenance.exe", true},
      {"/p/bin/x/kivhostmaintenance.exe", "/p/bin/x/KIVHostMaintenance.exe", false},
      {"/p/bin/y/KIVHostMaintenance.exe", "/p/bin/x/KIVHostMaintenance.exe", false},
  };
  for (const Row& row : rows) EXPECT_EQ(equalMaintenancePath(row.a, row.b), row.equal) << row.a;
}

TEST(MaintenanceCredential, DigestOfTheJoinedText) {
  // SHA-256 of "S-1-5-18/S-1-5-5-0-1/abc", computed by python3's hashlib.
  Result<Bytes> want = encoding::HexDecode("611e5baa8bc271df3895cdc472f21f3f16fe1139aaae7b05c95c5884575799ef");
  ASSERT_TRUE(want);
  const Id32 got = MaintenanceCredential("S-1-5-18", "S-1-5-5-0-1", "abc");
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want->begin(), want->end()));
  EXPECT_NE(got, MaintenanceCredential("S-1-5-18/S-1-5-5-0-1", "", "abc"));
}

TEST_F(VerbsTest, AnotherWordIsRefusedBeforeAnythingRuns) {
  for (std::string_view verb : {"REPAIR", "update-settings", "uninstall"}) {
    EXPECT_TRUE(IsRefused(Run(verb))) << verb;
  }
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(VerbsTest, TokenOrLibrarySearchFailureIsRefused) {
  for (std::string_view step : {"safe-dll-search", "maintenance-token"}) {
    FakeHost fresh;
    fresh.fail[std::string(step)] = Fail(Error::New("denied"));
    EXPECT_TRUE(IsRefused(RunMaintenance(fresh, clock, "repair"))) << step;
    EXPECT_FALSE(fresh.Called("open-installed")) << step;
  }
}

TEST_F(VerbsTest, RepairRunsTheStepsInOrderBehindThePinnedRoot) {
  ASSERT_TRUE(Run("repair"));
  const std::string root(kRootDir);
  const std::vector<std::string> want = {
      "safe-dll-search", "maintenance-token", "open-installed",
      // the path check pins and releases at once
      "pin " + root, "unpin " + root,
      // the session's peer check asks for the token again
      "maintenance-token",
      // the guard is held for the whole mutation
      "pin " + root, "maintenance-token", "open-store", "ensure-maintenance", "force-off", "connect-admin",
      "broker-stopped?", "stop host-1", "lock-exclusive host-1", "commit maintenance-pending", "repair host-1",
      "commit off", "close host-1", "start host-1", "close-store", "unpin " + root};
  // Challenge and Invoke each check the peer; only the guarded part is compared exactly.
  std::vector<std::string> tail = From("open-store");
  std::vector<std::string> want_tail(want.begin() + static_cast<long>(std::find(want.begin(), want.end(), "open-store") - want.begin()), want.end());
  EXPECT_EQ(tail, want_tail);
  EXPECT_EQ(host.phases, (std::vector<std::string>{"maintenance-pending", "off"}));
  EXPECT_LT(host.IndexOf("pin " + root), host.IndexOf("open-store"));
  EXPECT_TRUE(host.ipc_failures.empty());
}

TEST_F(VerbsTest, RemoveAnsweredNoTouchesNothing) {
  host.confirm = false;
  EXPECT_TRUE(IsRefused(Run("remove")));
  EXPECT_TRUE(host.Called("confirm Remove machine pairing/state 292 " + std::to_string(kRemoveText.size())));
  EXPECT_FALSE(host.Called("open-store"));
  EXPECT_FALSE(host.Called("stop host-1"));
  EXPECT_TRUE(host.phases.empty());
}

TEST_F(VerbsTest, RunningBrokerThatRefusesTheProofStopsBeforeAnyService) {
  host.broker_answers = true;
  host.proof_granted = false;
  EXPECT_TRUE(IsRefused(Run("repair")));
  EXPECT_TRUE(host.Called("force-off"));
  EXPECT_TRUE(host.Called("close-admin"));
  EXPECT_FALSE(host.Called("stop host-1"));
  EXPECT_FALSE(host.Called("op21 2"));
  // Nothing was locked, so nothing is recovered.
  EXPECT_FALSE(host.Called("start host-1"));
  EXPECT_TRUE(host.phases.empty());
}

TEST_F(VerbsTest, GrantedProofIsPresentedBackWhole) {
  host.broker_answers = true;
  ASSERT_TRUE(Run("repair"));
  std::vector<std::string> fence = {host.calls.begin() + static_cast<long>(host.IndexOf("connect-admin")),
                                    host.calls.begin() + static_cast<long>(host.IndexOf("stop host-1"))};
  EXPECT_EQ(fence, (std::vector<std::string>{"connect-admin", "op20 repair", "op21 2", "close-admin"}));
}

TEST_F(VerbsTest, UnreachableBrokerThatStillRunsEndsTheVerb) {
  host.broker_stopped = false;
  Status s = Run("repair");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("pipe not found"), std::string::npos);
  EXPECT_FALSE(host.Called("stop host-1"));
}

TEST_F(VerbsTest, RollbackWithoutPreviousIsRecoveredToTheInstalledPackage) {
  Status s = Run("rollback");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("file does not exist"), std::string::npos);
  EXPECT_EQ(From("open-previous"),
            (std::vector<std::string>{"open-previous", "close host-1", "open-installed", "read-maintenance",
                                      "commit off", "start host-1", "close host-1", "close-store",
                                      "unpin " + std::string(kRootDir)}));
  EXPECT_EQ(host.phases, (std::vector<std::string>{"maintenance-pending", "off"}));
  EXPECT_FALSE(host.state->Previous.has_value());
}

TEST_F(VerbsTest, TargetBelowTheFloorsOrOfAnotherInstallationIsRefusedBeforePreviousIsWritten) {
  struct Row {
    const char* name;
    std::function<void(custody::Installed&)> change;
  };
  const Row rows[] = {
      {"release below", [](custody::Installed& r) { r.Release = 4; }},
      {"schema below", [](custody::Installed& r) { r.StateSchema = 2; }},
      {"other installation", [](custody::Installed& r) { r.InstallationID[3] = 1; }},
  };
  for (const Row& row : rows) {
    FakeHost fresh;
    custody::Installed staged = Record("host-2", 7, 3);
    row.change(staged);
    fresh.staged = staged;
    EXPECT_TRUE(IsRefused(RunMaintenance(fresh, clock, "upgrade"))) << row.name;
    EXPECT_FALSE(fresh.Called("preserve host-1")) << row.name;
    EXPECT_FALSE(fresh.state->Previous.has_value()) << row.name;
    EXPECT_EQ(fresh.phases, (std::vector<std::string>{"maintenance-pending", "off"})) << row.name;
    EXPECT_TRUE(fresh.Called("start host-1")) << row.name;
    EXPECT_FALSE(fresh.Called("start host-2")) << row.name;
  }
}

TEST_F(VerbsTest, UpgradeThatStagedTheRunningPackageIsRefused) {
  host.staged = host.installed;
  EXPECT_TRUE(IsRefused(Run("upgrade")));
  EXPECT_FALSE(host.state->Previous.has_value());
  EXPECT_FALSE(host.Called("publish host-1"));
  EXPECT_EQ(host.phases, (std::vector<std::string>{"maintenance-pending", "off"}));
  EXPECT_TRUE(host.Called("start host-1"));
}

TEST_F(VerbsTest, UpgradeSwitchesRaisesTheFloorsAndStartsTheTarget) {
  host.staged = Record("host-2", 7, 4);
  ASSERT_TRUE(Run("upgrade"));
  EXPECT_EQ(From("stage-upgrade"),
            (std::vector<std::string>{"stage-upgrade", "commit maintenance-pending", "preserve host-1",
                                      "repoint host-1->host-2", "publish host-2", "policy-off", "commit-policy",
                                      "commit off", "close host-1", "start host-2", "close host-2", "close-store",
                                      "unpin " + std::string(kRootDir)}));
  ASSERT_TRUE(host.state->Previous.has_value());
  const custody::Selection& previous = host.state->Previous.value();
  EXPECT_EQ(previous, (custody::Selection{"host-1", std::string(64, 'a'), 5, 3}));
  EXPECT_EQ(host.state->MinimumRelease, 7u);
  EXPECT_EQ(host.state->MinimumSchema, 4u);
  EXPECT_EQ(host.state->CrashCount, 0u);
  EXPECT_EQ(host.state->Phase, "off");
  ASSERT_EQ(host.committed_policies.size(), 1u);
  EXPECT_EQ(host.committed_policies[0].MinimumSecurityRelease, 7u);
  EXPECT_EQ(host.committed_policies[0].MinimumStateSchema, 4u);
}

TEST_F(VerbsTest, RollbackKeepsHigherFloorsAndDoesNotPreserve) {
  host.previous = Record("host-0", 5, 3);
  host.state->MinimumRelease = 5;
  ASSERT_TRUE(Run("rollback"));
  EXPECT_FALSE(host.Called("preserve host-1"));
  EXPECT_TRUE(host.Called("repoint host-1->host-0"));
  EXPECT_EQ(host.state->MinimumRelease, 5u);
  EXPECT_EQ(host.committed_policies.at(0).MinimumSecurityRelease, 5u);
}

TEST_F(VerbsTest, FailureAfterPublishingRecoversTheNewSelection) {
  host.staged = Record("host-2", 7, 4);
  host.fail["commit-policy"] = Fail(Error::New("disk full"));
  Status s = Run("upgrade");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("disk full"), std::string::npos);
  // The reopened package is the one published; the floors it was checked against were not yet
  // raised in the committed state, so it meets them and starts.
  EXPECT_TRUE(host.Called("start host-2"));
  EXPECT_TRUE(host.ipc_failures.empty());
}

TEST_F(VerbsTest, FailedRecoveryIsReportedOnce) {
  host.fail["open-previous"] = Fail(Error::New("gone"));
  host.fail["start host-1"] = Fail(Error::New("service will not start"));
  Status s = Run("rollback");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("gone"), std::string::npos);
  EXPECT_EQ(host.ipc_failures, (std::vector<std::string>{"KIVHostBroker 4 start-maintenance"}));
}

TEST_F(VerbsTest, KeepRefusesARecreatedOperatorGroupBeforeDeletingServices) {
  host.group_sid = "S-1-5-21-1-2-3-2002";
  EXPECT_TRUE(IsRefused(Run("keep")));
  EXPECT_TRUE(host.Called("group KIV Host Operators"));
  EXPECT_FALSE(host.Called("delete-services"));
  EXPECT_FALSE(host.Called("start host-1"));
  EXPECT_EQ(host.state->Phase, "maintenance-pending");
}

TEST_F(VerbsTest, ProductCodeWithoutBracesStopsAfterKept) {
  host.installed.ProductCode = "12345678-1234-1234-1234-123456789ABC";
  EXPECT_TRUE(IsRefused(Run("keep")));
  EXPECT_EQ(host.state->Phase, "kept");
  EXPECT_FALSE(host.Called("installer"));
}

TEST_F(VerbsTest, RemoveRemovesStateThenRunsTheUninstaller) {
  ASSERT_TRUE(Run("remove"));
  EXPECT_EQ(From("group KIV Host Operators"),
            (std::vector<std::string>{"group KIV Host Operators", "cleanup-custody", "delete-services", "remove-group",
                                      "remove-state", "commit removed", "close host-1", "installer", "close-removal",
                                      "close-store", "unpin " + std::string(kRootDir)}));
  EXPECT_LT(host.IndexOf("plan-removal"), host.IndexOf("group KIV Host Operators"));
  EXPECT_EQ(host.installer_args,
            (std::vector<std::string>{"/x", "{12345678-1234-1234-1234-123456789ABC}", "/qn", "/norestart"}));
}

TEST_F(VerbsTest, FailedUninstallKeepsThePhaseAndIsNotRecovered) {
  host.fail["installer"] = Fail(Error::New("exit 1603"));
  EXPECT_FALSE(Run("keep"));
  EXPECT_EQ(host.state->Phase, "kept");
  EXPECT_FALSE(host.Called("start host-1"));
  EXPECT_FALSE(host.Called("cleanup-custody"));
}

TEST_F(VerbsTest, PeerCheckRefusesAndNothingChanges) {
  struct Row {
    const char* name;
    std::function<void(ProcessFacts&, int)> change;
  };
  const Row rows[] = {
      {"started from another folder", [](ProcessFacts& f, int) { f.Image = kTargetDir + "/KIVHostMaintenance.exe"; }},
      {"image name in another case", [](ProcessFacts& f, int) { f.Image = kCurrentDir + "/kivhostmaintenance.exe"; }},
      {"neither elevated nor system", [](ProcessFacts& f, int) { f.System = false; }},
      {"another instance at invoke", [](ProcessFacts& f, int n) { if (n > 0) f.ProcessStart += 1; }},
      {"another logon at invoke", [](ProcessFacts& f, int n) { if (n > 0) f.logon_id += 1; }},
  };
  for (const Row& row : rows) {
    FakeHost fresh;
    fresh.mutate_peer = row.change;
    EXPECT_FALSE(RunMaintenance(fresh, clock, "repair")) << row.name;
    EXPECT_FALSE(fresh.Called("open-store")) << row.name;
    EXPECT_TRUE(fresh.phases.empty()) << row.name;
  }
}

TEST_F(VerbsTest, ElevatedAdministratorPasses) {
  host.self.System = false;
  host.self.Elevated = true;
  host.self.UserSID = "S-1-5-21-1-2-3-500";
  EXPECT_TRUE(Run("repair"));
}

TEST_F(VerbsTest, UnprotectedRootFailsTheBoundary) {
  host.fail["pin " + std::string(kRootDir)] = Fail(Error::New("root is writable by users"));
  EXPECT_FALSE(Run("repair"));
  EXPECT_FALSE(host.Called("open-store"));
}

TEST_F(VerbsTest, EntryExitCodesFollowTheVerb) {
  Verbs verbs;
  BindMaintenance(verbs, host, clock);
  const std::string self = kCurrentDir + "/KIVHostMaintenance.exe";
  EXPECT_EQ(RunEntry(std::vector<std::string>{self, "repair"}, verbs), kExitSuccess);
  EXPECT_EQ(host.state->Phase, "off");
  host.confirm = false;
  EXPECT_EQ(RunEntry(std::vector<std::string>{self, "remove"}, verbs), kExitFailure);
  EXPECT_EQ(RunEntry(std::vector<std::string>{self, "Repair"}, verbs), kExitFailure);
  EXPECT_EQ(host.state->Phase, "off");
}

}  // namespace
}  // namespace kiv::host::maintenance
