#include "host/custody/removal.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/provision.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::custody {

using authority::UpdateSettings;
using authority::UpdateStatus;

namespace {

using machineservice::ErrAuthorityRefused;
using testing::BrokerToken;
namespace fs = std::filesystem;

constexpr uid_t kRuntimeUid = 4001;
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// A JSON object of exactly `size` bytes.
std::string PaddedObject(size_t size) {
  std::string head = "{\"Version\":1,\"Pad\":\"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// The durable feed state of OwnerPolicy's installation at a release.
UpdateRecord UpdatesAt(uint64_t release) {
  UpdateRecord r;
  r.Version = 1;
  r.InstallationID[2] = 4;
  r.State.initialized = true;
  r.State.floors = {release, 1, 3, "kiv-host", std::string(64, 'a'), std::string(64, 'b')};
  r.State.stable = {release, std::string(64, 'c')};
  return r;
}

// The journal of an update-state change, {"Version":1,"Before":...,"After":...}, grown to `size`
// bytes through the package id of its After record.
std::string UpdateJournalOf(size_t size) {
  UpdateRecord before = UpdatesAt(20261101), after = UpdatesAt(20261201);
  auto text = [&] {
    return "{\"Version\":1,\"Before\":" + EncodeDurable(before, UpdateRecord::JsonTable()) +
           ",\"After\":" + EncodeDurable(after, UpdateRecord::JsonTable()) + "}";
  };
  after.State.floors.package_id += std::string(size - text().size(), 'x');
  return text();
}

// A migration journal as the broker publishes it, grown to `size` bytes through its import pipe.
machineservice::PublicDetail MigrationDetailOf(size_t size) {
  machineservice::PublicDetail d;
  d.Ticket = json::Value(json::Object{json::Member{"Version", json::Value(2)}});
  d.ImportPipe = std::string(size - machineservice::EncodePublicDetail(d).size(), 'm');
  return d;
}
std::string MigrationJournalOf(size_t size) { return machineservice::EncodePublicDetail(MigrationDetailOf(size)); }

// A secure-attention receipt and an update credential as their writers lay them out.
std::string IDNumbers(const ID16& id) {
  std::string out;
  for (uint8_t b : id) out += (out.empty() ? "" : ",") + std::to_string(b);
  return out;
}
std::string SASReceipt(const ID16& installation, const std::string& owner) {
  return "{\"V\":1,\"Installation\":[" + IDNumbers(installation) + "],\"Owner\":\"" + owner +
         "\",\"Previous\":{\"Present\":false,\"Type\":0,\"Raw\":null},\"Phase\":\"applied\"}";
}
// Its cipher as long as the largest the maintenance program keeps (8,192 bytes in base64).
std::string UpdateCredential(const ID16& installation) {
  return "{\"Version\":1,\"InstallationID\":[" + IDNumbers(installation) +
         "],\"ExpiresAt\":\"2027-01-01T00:00:00Z\",\"Cipher\":\"" + std::string(10924, 'A') + "\"}";
}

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
      // Larger than any writer of the file makes it.
      {"migration journal of 32,769 bytes",
       [](RemovalTest& t) { t.BrokerFile("migration.json", MigrationJournalOf(32769)); }, true},
      {"update journal of 32,769 bytes",
       [](RemovalTest& t) { t.BrokerFile("updates.pending.json", UpdateJournalOf(32769)); }, true},
      {"update settings of 16,385 bytes",
       [](RemovalTest& t) { t.BrokerFile("updates-policy.json", PaddedObject(16385)); }, true},
      {"secure-attention receipt of 8,193 bytes",
       [](RemovalTest& t) { t.BrokerFile("sas-policy-receipt.json", PaddedObject(8193)); }, true},
      {"update journal that is an empty object", [](RemovalTest& t) { t.BrokerFile("updates.pending.json", "{}"); }, true},
      {"non-empty work lock", [](RemovalTest& t) { t.BrokerFile("updates-work.lock", "1"); }, true},
      // Below scratch only the runtime's own entries are accepted.
      {"scratch file owned by SYSTEM",
       [](RemovalTest& t) { ASSERT_EQ(chown((t.data_ + "/scratch/" + kHex32 + "-7/cert.pem").c_str(), 0, 0), 0); }, false},
      {"scratch folder owned by SYSTEM",
       [](RemovalTest& t) { ASSERT_EQ(chown((t.data_ + "/scratch/" + kHex32 + "-7/shadow-config").c_str(), 0, 0), 0); },
       false},
      {"scratch file owned by another service",
       [](RemovalTest& t) {
         t.deps_.env.ids.service_accounts[4003] = "KIVHostStreamWorker";
         ASSERT_EQ(chown((t.data_ + "/scratch/" + kHex32 + "-7/shadow-config/sam").c_str(), 4003, 0), 0);
       },
       false},
      {"scratch file that Administrators may also open",
       [](RemovalTest& t) {
         t.Apply(t.data_ + "/scratch/" + kHex32 + "-7/cert.pem", t.RuntimeSDDL() + "(A;;FA;;;BA)", false);
       },
       false},
      {"scratch file with less than full access for the runtime",
       [](RemovalTest& t) {
         t.Apply(t.data_ + "/scratch/" + kHex32 + "-7/cert.pem",
                 "O:" + t.deps_.runtime_sid + "G:SYD:P(A;;0x001F019F;;;" + t.deps_.runtime_sid + ")", false);
       },
       false},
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

// Every file the host writes into the broker folder, each as large as its writer makes it.
TEST_F(RemovalTest, BrokerFilesTheHostWritesAreAccepted) {
  const ID16 installation = OwnerPolicy().InstallationID;
  ID16 boot{};
  boot[0] = 9;
  UpdateStatus status;
  status.Version = 1;
  status.InstallationID = installation;
  status.Settings = DefaultUpdateSettings(installation);
  status.Phase = "idle";
  const std::map<std::string, std::string> full = {
      {"policy.json", EncodeDurable(OwnerPolicy(), PolicyTable())},
      {"maintenance.json",
       EncodeDurable(MaintenanceState{1, installation, 3, 20261101, "off", json::Field<Selection>::Null(), 0, 0},
                     MaintenanceState::JsonTable())},
      {"migration.json", MigrationJournalOf(kMigrationJournalLimit)},
      {"unattended-boot.json", EncodeDurable(UnattendedBootState{1, installation, boot}, UnattendedBootState::JsonTable())},
      {"rdp-paused-boot.json", EncodeDurable(NativeRDPBootPause{1, installation, boot, 2}, NativeRDPBootPause::JsonTable())},
      {"rdp-preference.json",
       EncodeDurable(NativeRDPPreferenceRecord{1, installation, json::Field<bool>::Null()},
                     NativeRDPPreferenceRecord::JsonTable())},
      {"sas-policy-receipt.json", SASReceipt(installation, OwnerPolicy().OwnerSID)},
      {"updates.json", EncodeDurable(UpdatesAt(20261201), UpdateRecord::JsonTable())},
      {"updates.pending.json", UpdateJournalOf(32768)},
      {"updates-policy.json", EncodeDurable(DefaultUpdateSettings(installation), UpdateSettingsTable())},
      {"updates-status.json", EncodeDurable(status, UpdateStatusTable())},
      {"updates-credential.json", UpdateCredential(installation)},
      {"updates.lock", ""},
      {"updates-work.lock", ""},
      {"policy-" + kHex32 + ".tmp", std::string(32768, 't')},
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // the broker folder's whole content
  } cases[] = {
      {"a migration journal of 32,768 bytes",
       {{"policy.json", full.at("policy.json")}, {"migration.json", full.at("migration.json")}}},
      {"an update journal of 32,768 bytes",
       {{"policy.json", full.at("policy.json")}, {"updates.pending.json", full.at("updates.pending.json")}}},
      {"the empty update lock", {{"policy.json", full.at("policy.json")}, {"updates.lock", ""}}},
      {"a temporary file of 32,768 bytes",
       {{"policy.json", full.at("policy.json")}, {"policy-" + kHex32 + ".tmp", full.at("policy-" + kHex32 + ".tmp")}}},
      {"every file at once", full},
  };
  ASSERT_EQ(full.at("migration.json").size(), 32768u);
  ASSERT_EQ(full.at("updates.pending.json").size(), 32768u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakeState();
    for (const auto& e : fs::directory_iterator(data_ + "/broker")) fs::remove(e.path());
    for (const auto& [name, content] : c.files) BrokerFile(name, content);
    Result<RemovalInventory> plan = PlanUninstalledRemoval(deps_, data_);
    ASSERT_TRUE(plan) << plan.error().Text() << " " << machineservice::IPCCheckOf(plan.error());
    std::vector<std::string> paths = plan->Paths();
    for (const auto& [name, content] : c.files) {
      EXPECT_NE(std::find(paths.begin(), paths.end(), data_ + "/broker/" + name), paths.end()) << name;
    }
    ASSERT_TRUE(plan->Remove());
    EXPECT_FALSE(fs::exists(data_));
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

TEST(RetiredScratchACL, OnlyTheRuntimeAndOneLogonSID) {
  const std::string runtime = *platform::ServiceSID("RUZOzar");
  const std::string full = "(A;;FA;;;";
  struct Case {
    const char* name;
    std::string sddl;
    bool ok;
  } cases[] = {
      {"the runtime and a logon SID", "O:" + runtime + "G:SYD:P" + full + runtime + ")" + full + "S-1-5-5-0-77)", true},
      {"the runtime alone", "O:" + runtime + "G:SYD:P" + full + runtime + ")", true},
      {"owned by SYSTEM", "O:SYG:SYD:P" + full + runtime + ")" + full + "S-1-5-5-0-77)", false},
      {"owned by Administrators", "O:BAG:SYD:P" + full + runtime + ")", false},
      {"owned by the logon SID's user", "O:S-1-5-21-7-8-9-1000G:SYD:P" + full + runtime + ")", false},
      {"SYSTEM beside the runtime", "O:" + runtime + "G:SYD:P" + full + runtime + ")(A;;FA;;;SY)", false},
      {"a user in place of the logon SID",
       "O:" + runtime + "G:SYD:P" + full + runtime + ")" + full + "S-1-5-21-7-8-9-1000)", false},
      {"two logon SIDs",
       "O:" + runtime + "G:SYD:P" + full + runtime + ")" + full + "S-1-5-5-0-77)" + full + "S-1-5-5-0-78)", false},
      {"the runtime twice", "O:" + runtime + "G:SYD:P" + full + runtime + ")" + full + runtime + ")", false},
      {"the logon SID alone", "O:" + runtime + "G:SYD:P" + full + "S-1-5-5-0-77)", false},
      {"the logon SID with read access only",
       "O:" + runtime + "G:SYD:P" + full + runtime + ")(A;;FR;;;S-1-5-5-0-77)", false},
      {"no entry", "O:" + runtime + "G:SYD:P", false},
  };
  for (const Case& c : cases) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.name;
    Status s = ValidateRetiredScratchACL(*sd, runtime);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
    }
  }
  Result<platform::SecurityDescriptor> inherited = platform::ParseSDDL("O:" + runtime + "G:SYD:P" + full + runtime + ")");
  ASSERT_TRUE(inherited);
  inherited->dacl_protected = false;
  EXPECT_FALSE(ValidateRetiredScratchACL(*inherited, runtime)) << "an unprotected list";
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

// What an installation leaves in the broker folder after its first runs and a host update, and
// that removal then deletes all of it.
TEST(RemovalLifecycle, InstallUpdateAndUninstall) {
  std::unique_ptr<testing::PackageFixture> f = testing::PackageFixture::Make();
  ASSERT_TRUE(f);
  f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
  f->env.process_token = [] { return Result<platform::TokenFacts>(BrokerToken()); };
  const std::string data = f->env.roots.ProgramData() + "/RUZOzar";
  const std::string broker = data + "/broker";
  const ID16 installation = f->installed.InstallationID;

  // Install: provisioning for the owner.
  Result<Package> package = OpenPackage(f->env, "installed.json", false);
  ASSERT_TRUE(package) << package.error().Text();
  ASSERT_TRUE(package->TakeLifetime(true));
  platform::Registry registry(f->root().roots().RegistryStore());
  platform::MemoryLocalGroups groups;
  std::optional<platform::FileServiceManager> manager;
  ASSERT_TRUE(testing::MakeOwnedServices(*f, kRuntimeUid, manager));
  ProvisionDeps deps;
  deps.store.env = f->env;
  deps.store.boot_id = [] { return Result<ID16>(ID16{7}); };
  deps.registry = &registry;
  deps.groups = &groups;
  deps.runtime_sid = *platform::ServiceSID("RUZOzar");
  deps.services = &*manager;
  BootstrapOwner owner;
  owner.identity.SID = "S-1-5-21-7-8-9-1000";
  owner.installation = installation;
  Status provisioned = ProvisionMachine(deps, *package, owner);
  ASSERT_TRUE(provisioned) << provisioned.error().Text() << " " << machineservice::IPCCheckOf(provisioned.error());

  // The broker's runs: its start, a native-RDP boot resume, a secure-attention receipt and the
  // largest pairing-migration journal it publishes.
  {
    auto opened = FilePolicyStore::Open(deps.store, data);
    ASSERT_TRUE(opened) << opened.error().Text();
    FilePolicyStore& store = *opened->store;
    Policy policy = store.RestoreUnattendedBootIntentAtStartup(opened->policy);
    ASSERT_TRUE(store.RetainNativeRDPBootResume(Context::Background(*deps.store.clock), policy));
    ASSERT_TRUE(store.CommitSASPolicyReceipt(AsBytes(SASReceipt(installation, owner.identity.SID))));
    ASSERT_TRUE(store.MigrationJournal(MigrationDetailOf(kMigrationJournalLimit)));
  }

  // A host update: the maintenance program's initialisation of the update state, a settings
  // change through the broker, the transaction in the install root, and the maintenance
  // program's publications of status, credential, work lock and the durable feed state through
  // its journal.
  {
    auto updates = UpdateStateStore::Open(deps.store, data, installation);
    ASSERT_TRUE(updates) << updates.error().Text();
    Context ctx = Context::Background();
    Result<platform::PinnedHandle> lock = (*updates)->Lock(ctx, true);
    ASSERT_TRUE(lock);
    UpdateStateStore::Unlock(*lock);
    ASSERT_TRUE((*updates)->EnsureSettings(ctx));
    UpdateSettings next = DefaultUpdateSettings(installation);
    next.Revision = 2;
    next.Channel = "stable";
    machineservice::Peer admin;
    admin.roles = {machineservice::Role::Admin, machineservice::Role::Elevated};
    admin.Identity.Session = 1;
    ASSERT_TRUE((*updates)->CommitSettings(ctx, next, admin));

    UpdateTransaction tx;
    tx.Version = 1;
    tx.ID[0] = 1;
    tx.InstallationID = installation;
    tx.Phase = "complete";
    tx.Old = tx.Next = f->installed;
    tx.Next.PackageID = "1.5.0-x64";
    tx.Next.Release = f->installed.Release + 1;
    tx.Release.package_id = tx.Next.PackageID;
    tx.Release.release_sequence = tx.Next.Release;
    tx.Artifact = {"a.msi", 10, std::string(64, 'a')};
    tx.InventorySHA256 = std::string(64, 'b');
    tx.Floors.release_sequence = f->installed.Release;
    tx.Floors.package_id = f->installed.PackageID;
    tx.SCM = {{"KIVHostBroker", "/x", "LocalSystem", 16}, {"RUZOzar", "/y", "NT SERVICE\\RUZOzar", 16}};
    tx.PolicyRevision = 2;
    tx.UpdatePolicyRevision = 2;
    tx.CreatedAt = "2026-12-01T10:00:00Z";
    ASSERT_TRUE(SaveUpdateTransaction(*package, tx));

    std::unique_ptr<FilePolicyStore> folder = FilePolicyStore::Unbound(deps.store, data, installation);
    UpdateStatus status;
    status.Version = 1;
    status.InstallationID = installation;
    status.Settings = next;
    status.Phase = "complete";
    ASSERT_TRUE(folder->Publish("updates-status.json", AsBytes(EncodeDurable(status, UpdateStatusTable()))));
    ASSERT_TRUE(folder->Publish("updates-credential.json", AsBytes(UpdateCredential(installation))));
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL(kBrokerStateSDDL);
    ASSERT_TRUE(sd);
    ASSERT_TRUE(platform::CreateFileWithSecurity(broker + "/updates-work.lock", *sd, 0, f->env.ids));
    UpdateRecord before = UpdatesAt(f->installed.Release), after = UpdatesAt(tx.Next.Release);
    before.InstallationID = after.InstallationID = installation;
    std::string journal = "{\"Version\":1,\"Before\":" + EncodeDurable(before, UpdateRecord::JsonTable()) +
                          ",\"After\":" + EncodeDurable(after, UpdateRecord::JsonTable()) + "}";
    ASSERT_TRUE(folder->Publish("updates.pending.json", AsBytes(journal)));
    ASSERT_TRUE(folder->Publish("updates.json", AsBytes(EncodeDurable(after, UpdateRecord::JsonTable()))));
    ASSERT_TRUE(fs::remove(broker + "/updates.pending.json"));
  }
  // The broker starts on the updated state.
  ASSERT_TRUE(FilePolicyStore::Open(deps.store, data));

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(broker)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"maintenance.json", "migration.json", "policy.json", "rdp-paused-boot.json",
                                         "rdp-preference.json", "sas-policy-receipt.json", "unattended-boot.json",
                                         "updates-credential.json", "updates-policy.json", "updates-status.json",
                                         "updates-work.lock", "updates.json", "updates.lock"}));
  EXPECT_EQ(fs::file_size(broker + "/migration.json"), kMigrationJournalLimit);

  // Uninstall: the whole data root goes.
  package->Close();
  RemovalDeps removal{f->env, deps.runtime_sid};
  Result<RemovalInventory> plan = PlanUninstalledRemoval(removal, data);
  ASSERT_TRUE(plan) << plan.error().Text() << " " << machineservice::IPCCheckOf(plan.error());
  ASSERT_TRUE(plan->Remove());
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace kiv::host::custody
