#include "host/custody/removal.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "host/custody/fixture_test_util.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::custody {
namespace {

using machineservice::ErrAuthorityRefused;
namespace fs = std::filesystem;

constexpr uid_t kRuntimeUid = 4001;
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

Policy OwnerPolicy() {
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID[2] = 4;
  p.Revision = 2;
  p.OffRevision = 2;
  p.OwnerSID = "S-1-5-21-7-8-9-1000";
  p.OperatorGroupSID = "S-1-5-21-7-8-9-2147484649";
  p.SelectedMode = kModeNativeRDP;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 3;
  p.MinimumSecurityRelease = 20261101;
  return p;
}

class RemovalTest : public ::testing::Test {
 public:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    chmod(root_->path().c_str(), 0755);
    deps_.env.roots = root_->roots();
    deps_.env.ids.machine = {7, 8, 9};
    deps_.env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    deps_.env.process_token = [] { return Result<platform::TokenFacts>(testing::SystemToken()); };
    deps_.runtime_sid = *platform::ServiceSID("RUZOzar");
    data_ = root_->roots().ProgramData() + "/RUZOzar";
    ASSERT_EQ(mkdir(data_.c_str(), 0), 0);
    Apply(data_, "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x001200a9;;;" + deps_.runtime_sid + ")", true);
  }

  void Apply(const std::string& path, const std::string& sddl, bool dir) {
    Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(path, dir);
    ASSERT_TRUE(h) << path;
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(sddl);
    ASSERT_TRUE(sd) << sddl;
    ASSERT_TRUE(platform::ApplySecurity(h->fd(), *sd, dir, deps_.env.ids)) << path;
  }
  std::string RuntimeSDDL() { return "O:" + deps_.runtime_sid + "G:SYD:P(A;;FA;;;" + deps_.runtime_sid + ")"; }
  // A runtime-owned folder or file below the data root.
  void RuntimeDir(const std::string& rel) {
    ASSERT_EQ(mkdir((data_ + "/" + rel).c_str(), 0), 0) << rel;
    Apply(data_ + "/" + rel, RuntimeSDDL(), true);
  }
  void RuntimeFile(const std::string& rel, const std::string& content) {
    std::ofstream(data_ + "/" + rel, std::ios::binary) << content;
    Apply(data_ + "/" + rel, RuntimeSDDL(), false);
  }
  void BrokerFile(const std::string& name, const std::string& content) {
    std::ofstream(data_ + "/broker/" + name, std::ios::binary) << content;
    Apply(data_ + "/broker/" + name, std::string(kBrokerStateSDDL), false);
  }

  // The state a machine leaves behind.
  void MakeState() {
    RuntimeDir("state-win-slice1");
    RuntimeFile("state-win-slice1/host.key", std::string(64, 'k'));
    RuntimeFile("state-win-slice1/paired.json", "{\"version\":2,\"devices\":[]}");
    RuntimeFile("state-win-slice1/runtime.lock", "");
    RuntimeFile("state-win-slice1/notice-" + kHex32 + ".tmp", "x");
    RuntimeDir("state-win-slice2");
    RuntimeDir("migration");
    RuntimeFile("migration/receipt-" + kHex32 + ".json", "{\"Version\":1}");
    RuntimeFile("migration/receipt-" + kHex32 + ".json.source-ack", "ack");
    RuntimeDir("scratch");
    RuntimeDir("scratch/" + kHex32 + "-7");
    RuntimeFile("scratch/" + kHex32 + "-7/cert.pem", "pem");
    RuntimeDir("scratch/" + kHex32 + "-7/shadow-config");
    RuntimeFile("scratch/" + kHex32 + "-7/shadow-config/sam", "sam");
    RuntimeDir("scratch/" + kHex32 + "-7/shadow-config/retired");
    ASSERT_EQ(mkdir((data_ + "/broker").c_str(), 0), 0);
    Apply(data_ + "/broker", "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", true);
    BrokerFile("policy.json", EncodeDurable(OwnerPolicy(), PolicyTable()));
    MaintenanceState m{1, OwnerPolicy().InstallationID, 3, 20261101, "removing", json::Field<Selection>::Null(), 0, 0};
    BrokerFile("maintenance.json", EncodeDurable(m, MaintenanceState::JsonTable()));
    NativeRDPPreferenceRecord pref{1, OwnerPolicy().InstallationID, json::Field<bool>(true)};
    BrokerFile("rdp-preference.json", EncodeDurable(pref, NativeRDPPreferenceRecord::JsonTable()));
    // What the host writes there beyond the state files.
    BrokerFile("migration.json", "{\"Ticket\":null}");
    BrokerFile("updates.lock", "");
    BrokerFile("updates-policy.json", "{\"Version\":1,\"Revision\":1}");
    BrokerFile("policy-" + kHex32 + ".tmp", "{\"Scope\":\"fre");
  }

  size_t CountEntries() {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(data_); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
  }

  std::optional<platform::TempRoot> root_;
  RemovalDeps deps_;
  std::string data_;
};

TEST_F(RemovalTest, UninstalledPlanRemovesTheHostsStateOnly) {
  MakeState();
  Result<RemovalInventory> plan = PlanUninstalledRemoval(deps_, data_);
  ASSERT_TRUE(plan) << plan.error().Text() << " " << machineservice::IPCCheckOf(plan.error());
  std::vector<std::string> paths = plan->Paths();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(paths[0], data_) << "the data root is deleted last";
  EXPECT_EQ(paths[1], data_ + "/broker");
  EXPECT_EQ(plan->size(), CountEntries() + 1);
  // Parents come before their contents.
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = i + 1; j < paths.size(); ++j) {
      EXPECT_NE(paths[i].rfind(paths[j] + "/", 0), 0u) << paths[j] << " listed after its content " << paths[i];
    }
  }
  ASSERT_TRUE(plan->Remove());
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(plan->size(), 0u);
}

TEST_F(RemovalTest, MachinePlanOfAnEmptyDataRootIsEmpty) {
  Result<RemovalInventory> plan = PlanMachineRemoval(deps_, data_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->size(), 0u);
}

TEST_F(RemovalTest, UnexpectedEntriesRefuseTheWholePlan) {
  struct Case {
    const char* name;
    std::function<void(RemovalTest&)> apply;
    bool uninstalled;
  } cases[] = {
      {"extra file in a state folder", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/extra.txt", "x"); }, false},
      {"extra file in migration", [](RemovalTest& t) { t.RuntimeFile("migration/receipt-1.json", "{\"a\":1}"); }, false},
      {"symbolic link in migration",
       [](RemovalTest& t) {
         ASSERT_EQ(symlink("/etc/hostname", (t.data_ + "/migration/receipt-" + std::string(32, 'e') + ".json").c_str()), 0);
       },
       false},
      {"host.key of 63 bytes", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/host.key", std::string(63, 'k')); }, false},
      {"non-empty runtime.lock", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/runtime.lock", "1"); }, false},
      {"paired.json version 3", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/paired.json", "{\"version\":3}"); }, false},
      {"paired.json version 1.5", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/paired.json", "{\"version\":1.5}"); }, false},
      {"paired.json empty object", [](RemovalTest& t) { t.RuntimeFile("state-win-slice1/paired.json", "{}"); }, false},
      {"scratch with an upper-case prefix", [](RemovalTest& t) { t.RuntimeDir("scratch/0123456789ABCDEF0123456789abcdef-1"); }, false},
      {"scratch number starting with 0", [](RemovalTest& t) { t.RuntimeDir("scratch/" + kHex32 + "-01"); }, false},
      {"scratch file of another name", [](RemovalTest& t) { t.RuntimeFile("scratch/" + kHex32 + "-7/notes", "x"); }, false},
      {"scratch folder outside shadow-config", [](RemovalTest& t) { t.RuntimeDir("scratch/" + kHex32 + "-7/other"); }, false},
      {"scratch entry four levels down",
       [](RemovalTest& t) { t.RuntimeFile("scratch/" + kHex32 + "-7/shadow-config/retired/sam", "sam"); }, false},
      {"junction in scratch",
       [](RemovalTest& t) {
         ASSERT_EQ(symlink((t.data_ + "/state-win-slice2").c_str(), (t.data_ + "/scratch/" + kHex32 + "-9").c_str()), 0);
       },
       false},
      {"state file owned by another user",
       [](RemovalTest& t) { ASSERT_EQ(chown((t.data_ + "/state-win-slice1/host.key").c_str(), 5000, 0), 0); }, false},
      {"state file readable by other users",
       [](RemovalTest& t) { ASSERT_EQ(chmod((t.data_ + "/state-win-slice1/host.key").c_str(), 0604), 0); }, false},
      {"data root holding stream custody", [](RemovalTest& t) { t.RuntimeDir("stream-identity"); }, true},
      {"data root holding stream generations", [](RemovalTest& t) { t.RuntimeDir("stream-generations"); }, true},
      {"data root holding a file", [](RemovalTest& t) { t.RuntimeFile("notes.json", "{\"a\":1}"); }, true},
      {"broker with an unknown file", [](RemovalTest& t) { t.BrokerFile("other.json", "{\"a\":1}"); }, true},
      {"broker with a torn policy", [](RemovalTest& t) { t.BrokerFile("policy.json", "{\"Scope\":"); }, true},
      {"broker with a non-empty update lock", [](RemovalTest& t) { t.BrokerFile("updates.lock", "x"); }, true},
      {"broker with more than 32 files",
       [](RemovalTest& t) {
         for (int i = 0; i < 30; ++i) t.BrokerFile("policy-" + kHex32.substr(2) + kHex32[i / 16] + kHex32[i % 16] + ".tmp", "");
       },
       true},
      {"broker temporary of another name", [](RemovalTest& t) { t.BrokerFile("policy-" + kHex32.substr(1) + ".tmp", "x"); }, true},
      {"broker file readable by Users",
       [](RemovalTest& t) { ASSERT_EQ(chmod((t.data_ + "/broker/policy.json").c_str(), 0664), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeState();
    c.apply(*this);
    size_t before = CountEntries();
    Result<RemovalInventory> plan = c.uninstalled ? PlanUninstalledRemoval(deps_, data_) : PlanMachineRemoval(deps_, data_);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(Is(plan.error(), ErrAuthorityRefused())) << plan.error().Text();
    EXPECT_EQ(CountEntries(), before) << "a refused plan deletes nothing";
  }
}

TEST_F(RemovalTest, BrokerFolderNeedsTwoFiles) {
  MakeState();
  for (const auto& e : fs::directory_iterator(data_ + "/broker")) {
    if (e.path().filename() != "policy.json") fs::remove(e.path());
  }
  EXPECT_FALSE(PlanUninstalledRemoval(deps_, data_));
}

TEST_F(RemovalTest, EntryLimit) {
  RuntimeDir("scratch");
  // The scratch folder and 2047 first-level folders: 2048 entries pass, one more refuses.
  for (int i = 1; i <= 2047; ++i) {
    std::string rel = "scratch/" + kHex32 + "-" + std::to_string(i);
    ASSERT_EQ(mkdir((data_ + "/" + rel).c_str(), 0700), 0);
    ASSERT_EQ(chown((data_ + "/" + rel).c_str(), kRuntimeUid, 0), 0);
  }
  Result<RemovalInventory> ok = PlanMachineRemoval(deps_, data_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2048u);
  ok->Close();
  RuntimeDir("scratch/" + kHex32 + "-2048");
  EXPECT_FALSE(PlanMachineRemoval(deps_, data_));
}

TEST_F(RemovalTest, RemoveStopsAtASwappedEntry) {
  MakeState();
  Result<RemovalInventory> plan = PlanMachineRemoval(deps_, data_);
  ASSERT_TRUE(plan);
  // Swap a planned file for another after planning.
  std::string victim = data_ + "/state-win-slice1/paired.json";
  ASSERT_EQ(rename(victim.c_str(), (data_ + "/moved.json").c_str()), 0);
  std::ofstream(victim) << "{\"version\":1}";
  Status s = plan->Remove();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), platform::ErrPinnedObjectChanged()));
  EXPECT_TRUE(fs::exists(victim)) << "the substitute is not deleted";
  EXPECT_FALSE(fs::exists(data_ + "/scratch")) << "the deeper tail of the plan was deleted";
  EXPECT_TRUE(fs::exists(data_ + "/state-win-slice1/host.key")) << "entries before the failure stay";
}

TEST_F(RemovalTest, PlanningNeedsAMaintenanceToken) {
  deps_.env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  EXPECT_FALSE(PlanMachineRemoval(deps_, data_));
}

TEST_F(RemovalTest, PlanningNeedsTheBackupAndRestoreRights) {
  MakeState();
  ASSERT_TRUE(PlanUninstalledRemoval(deps_, data_)) << "the process holds the rights";
  // A process whose permitted set lacks one of the restore rights cannot plan, though as root it
  // could still open and read every planned entry.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(3);
    data[0].effective &= ~(1u << CAP_FOWNER);
    data[0].permitted &= ~(1u << CAP_FOWNER);
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    Result<RemovalInventory> machine = PlanMachineRemoval(deps_, data_);
    Result<RemovalInventory> uninstalled = PlanUninstalledRemoval(deps_, data_);
    bool refused = !machine && Is(machine.error(), ErrAuthorityRefused()) && !uninstalled &&
                   Is(uninstalled.error(), ErrAuthorityRefused());
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "planning without the restore rights must be refused";
  EXPECT_TRUE(fs::exists(data_ + "/state-win-slice1/host.key"));
}

class StreamCustodyTest : public RemovalTest {
 public:
  void SetUpCustody(const std::string& generation) {
    deps_.env.ids.service_accounts[4002] = "KIVHostStreamWorker";
    std::string worker = *platform::ServiceSID("KIVHostStreamWorker");
    std::string own = "O:" + deps_.runtime_sid + "G:SYD:P(A;;FA;;;" + deps_.runtime_sid + ")";
    std::string gen_dir = own + "(A;;0x001200A9;;;" + worker + ")";
    std::string gen_file = own + "(A;;0x00120089;;;" + worker + ")";
    auto dir = [&](const std::string& rel, const std::string& sddl) {
      ASSERT_EQ(mkdir((data_ + "/" + rel).c_str(), 0), 0) << rel;
      Apply(data_ + "/" + rel, sddl, true);
    };
    auto file = [&](const std::string& rel, const std::string& sddl) {
      std::ofstream(data_ + "/" + rel) << "x";
      Apply(data_ + "/" + rel, sddl, false);
    };
    dir("stream-identity", own);
    file("stream-identity/identity.pending", own);
    file("stream-identity/shadow.key", own);
    dir("stream-generations", own);
    dir("stream-generations/" + generation, gen_dir);
    file("stream-generations/" + generation + "/worker.json", gen_file);
    file("stream-generations/" + generation + "/shadow.crt", gen_file);
  }
};

TEST_F(StreamCustodyTest, CheckedCustodyIsDeletedThenTheDataRootCanGo) {
  MakeState();
  SetUpCustody("AAECAwQFBgcICQoLDA0ODw");
  EXPECT_FALSE(PlanUninstalledRemoval(deps_, data_)) << "the stream custody must go first";
  Status s = CleanupRemovedServiceCustody(deps_, data_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(data_ + "/stream-identity"));
  EXPECT_FALSE(fs::exists(data_ + "/stream-generations"));
  Result<RemovalInventory> plan = PlanUninstalledRemoval(deps_, data_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->Remove());
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(StreamCustodyTest, UnexpectedCustodyIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string generation;
    std::function<void(StreamCustodyTest&)> apply;
  } cases[] = {
      {"a padded generation name", "AAECAwQFBgcICQoLDA0ODw==", [](StreamCustodyTest&) {}},
      {"a generation of 15 bytes", "AAECAwQFBgcICQoLDA0O", [](StreamCustodyTest&) {}},
      {"an extra identity file",
       "AAECAwQFBgcICQoLDA0ODw",
       [](StreamCustodyTest& t) {
         std::ofstream(t.data_ + "/stream-identity/notes.txt") << "x";
         t.Apply(t.data_ + "/stream-identity/notes.txt", t.RuntimeSDDL(), false);
       }},
      {"an identity file of another owner", "AAECAwQFBgcICQoLDA0ODw",
       [](StreamCustodyTest& t) { ASSERT_EQ(chown((t.data_ + "/stream-identity/shadow.key").c_str(), 5000, 0), 0); }},
      {"a generation file readable by others", "AAECAwQFBgcICQoLDA0ODw",
       [](StreamCustodyTest& t) {
         ASSERT_EQ(chmod((t.data_ + "/stream-generations/AAECAwQFBgcICQoLDA0ODw/worker.json").c_str(), 0744), 0);
       }},
      {"129 generations", "AAECAwQFBgcICQoLDA0ODw",
       [](StreamCustodyTest& t) {
         std::string worker = *platform::ServiceSID("KIVHostStreamWorker");
         std::string sddl = "O:" + t.deps_.runtime_sid + "G:SYD:P(A;;FA;;;" + t.deps_.runtime_sid + ")(A;;0x001200A9;;;" +
                            worker + ")";
         for (int i = 1; i <= 128; ++i) {
           Bytes id(16);
           id[15] = static_cast<std::byte>(i);
           id[0] = std::byte{0xff};
           std::string dir = t.data_ + "/stream-generations/" + encoding::Base64UrlEncode(id);
           ASSERT_EQ(mkdir(dir.c_str(), 0), 0);
           t.Apply(dir, sddl, true);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SetUpCustody(c.generation);
    c.apply(*this);
    size_t before = CountEntries();
    Status s = CleanupRemovedServiceCustody(deps_, data_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "STREAM_CREDENTIAL_CUSTODY");
    EXPECT_EQ(CountEntries(), before) << "nothing is deleted";
  }
}

TEST_F(RemovalTest, RemovalFloor) {
  platform::Registry reg(root_->roots().RegistryStore());
  ASSERT_TRUE(ReadRemovalFloorAt(reg, kRemovalFloorKey));
  EXPECT_FALSE(ReadRemovalFloorAt(reg, kRemovalFloorKey)->has_value()) << "no key: no floor";

  Policy p = OwnerPolicy();
  ASSERT_TRUE(PreserveRemovalFloor(deps_.env, reg, p));
  Result<std::optional<RemovalFloor>> floor = ReadRemovalFloorAt(reg, kRemovalFloorKey);
  ASSERT_TRUE(floor && floor->has_value());
  EXPECT_EQ(**floor, (RemovalFloor{1, p.InstallationID, p.OwnerSID, 3, 20261101}));

  Policy resume = p;
  resume.ResumeNativeRDP = true;
  EXPECT_FALSE(PreserveRemovalFloor(deps_.env, reg, resume)) << "a policy that would resume by itself";
  Policy lower = p;
  lower.MinimumSecurityRelease -= 1;
  EXPECT_FALSE(PreserveRemovalFloor(deps_.env, reg, lower)) << "minimums never go down";
  Policy other = p;
  other.OwnerSID = "S-1-5-21-7-8-9-1001";
  other.MinimumSecurityRelease += 5;
  EXPECT_FALSE(PreserveRemovalFloor(deps_.env, reg, other)) << "another owner";
  Policy higher = p;
  higher.MinimumSecurityRelease += 5;
  higher.InstallationID[0] = 9;
  ASSERT_TRUE(PreserveRemovalFloor(deps_.env, reg, higher)) << "same owner, higher minimums: overwritten";
  EXPECT_EQ((*ReadRemovalFloorAt(reg, kRemovalFloorKey))->MinimumRelease, higher.MinimumSecurityRelease);

  Result<platform::RegistryKey> key = reg.Open(platform::Hive::LocalMachine(), kRemovalFloorKey);
  ASSERT_TRUE(key);
  RemovalFloor zero{1, p.InstallationID, p.OwnerSID, 3, 0};
  ASSERT_TRUE(key->Set("Floor", platform::RegistryValue::String(EncodeDurable(zero, RemovalFloor::JsonTable()))));
  EXPECT_FALSE(ReadRemovalFloorAt(reg, kRemovalFloorKey)) << "MinimumRelease 0 reads as invalid";
  EXPECT_FALSE(PreserveRemovalFloor(deps_.env, reg, higher)) << "an unreadable floor blocks until repaired";
  ASSERT_TRUE(key->Set("Floor", platform::RegistryValue::String(EncodeDurable(RemovalFloor{1, p.InstallationID, p.OwnerSID, 3, 5}, RemovalFloor::JsonTable()))));
  ASSERT_TRUE(key->Set("Extra", platform::RegistryValue::String("x")));
  EXPECT_FALSE(ReadRemovalFloorAt(reg, kRemovalFloorKey)) << "a second value";
  ASSERT_TRUE(key->DeleteValue("Extra"));
  Result<platform::SecurityDescriptor> open = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)");
  ASSERT_TRUE(key->SetSecurity(*open));
  EXPECT_FALSE(ReadRemovalFloorAt(reg, kRemovalFloorKey)) << "Users may write the key";
}

TEST_F(RemovalTest, OwnedOperatorGroup) {
  platform::MemoryLocalGroups groups;
  ASSERT_EQ(groups.CreateGroup(kOperatorGroupName, kOperatorGroupComment), 0u);
  Policy p = OwnerPolicy();
  p.OperatorGroupSID = *groups.LookupSID(kOperatorGroupName);
  Policy other = p;
  other.OperatorGroupSID = "S-1-5-21-7-8-9-2147489999";
  EXPECT_FALSE(RemoveOwnedOperatorGroup(deps_.env, groups, other)) << "a group the policy does not own";
  EXPECT_TRUE(groups.LookupSID(kOperatorGroupName));
  groups.FailDelete(5);
  Status failed = RemoveOwnedOperatorGroup(deps_.env, groups, p);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrOperatorGroupRemoval()));
  groups.FailDelete(0);
  ASSERT_TRUE(RemoveOwnedOperatorGroup(deps_.env, groups, p));
  EXPECT_FALSE(groups.LookupSID(kOperatorGroupName)) << "the group is gone";
  EXPECT_FALSE(RemoveOwnedOperatorGroup(deps_.env, groups, p)) << "nothing left to remove";
}

}  // namespace
}  // namespace kiv::host::custody
