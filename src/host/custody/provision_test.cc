#include "host/custody/provision.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/removal.h"
#include "host/custody/services.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/filesecurity/filesecurity.h"

namespace kiv::host::custody {
namespace {

namespace fs = std::filesystem;
using machineservice::IPCCheckOf;

constexpr uid_t kRuntimeUid = 4001;
const char* kOwner = "S-1-5-21-7-8-9-1000";

// A policy of an earlier install whose removal floor names this owner and security release.
Policy FloorPolicy(const std::string& owner, uint64_t release) {
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID[0] = 1;
  p.Revision = 1;
  p.OwnerSID = owner;
  p.OperatorGroupSID = "S-1-5-21-7-8-9-2147484649";
  p.SelectedMode = kModeNativeRDP;
  p.NotificationPolicyDigest[0] = 1;
  p.MinimumStateSchema = 1;
  p.MinimumSecurityRelease = release;
  return p;
}

class ProvisionTest : public ::testing::Test {
 public:
  void SetUp() override {
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    Open();
    registry_.emplace(f_->root().roots().RegistryStore());
    deps_.store.env = f_->env;
    deps_.store.boot_id = [] { return Result<ID16>(ID16{1}); };
    // A report with an error is recorded as "<path>: <error>".
    deps_.store.report = [this](const std::string& path, const std::optional<Error>& err) {
      reports_.push_back(err ? path + ": " + err->Text() : path);
    };
    deps_.registry = &*registry_;
    deps_.groups = &groups_;
    deps_.runtime_sid = *platform::ServiceSID("RUZOzar");
    ASSERT_TRUE(testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
    deps_.services = &*manager_;
    data_ = f_->env.roots.ProgramData() + "/RUZOzar";
  }
  void Open() {
    package_.reset();
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    ASSERT_TRUE(package_->TakeLifetime(true));
  }
  BootstrapOwner Owner(const char* sid = kOwner) {
    BootstrapOwner o;
    o.identity.SID = sid;
    o.installation = f_->installed.InstallationID;
    return o;
  }
  Policy ReadPolicy() {
    auto opened = FilePolicyStore::Open(deps_.store, data_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text());
    return opened ? opened->policy : Policy{};
  }

  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::optional<platform::Registry> registry_;
  platform::MemoryLocalGroups groups_;
  ProvisionDeps deps_;
  std::string data_;
  std::vector<std::string> reports_;
  std::optional<platform::FileServiceManager> manager_;
  // How many of the two services provisioning has configured (automatic start).
  int Configured() const {
    int n = 0;
    for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
      auto set = manager_->QuerySettings(name);
      if (set && set->start_type == platform::kServiceAutoStart) ++n;
    }
    return n;
  }
  ID16 owner_installation_{};
};

TEST_F(ProvisionTest, FreshInstall) {
  Status s = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_TRUE(s) << s.error().Text() << " " << IPCCheckOf(s.error());
  EXPECT_EQ(Configured(), 2);
  EXPECT_EQ(manager_->QuerySettings("RUZOzar")->dependencies, std::vector<std::string>{"KIVHostBroker"});
  // Written unset; the first store opening (ReadPolicy) turns it into true.
  std::ifstream pref(data_ + "/broker/rdp-preference.json");
  std::string text((std::istreambuf_iterator<char>(pref)), {});
  EXPECT_NE(text.find("\"Enabled\":null"), std::string::npos) << text;
  Policy p = ReadPolicy();
  EXPECT_EQ(p.OwnerSID, kOwner);
  EXPECT_EQ(p.OperatorGroupSID, *groups_.LookupSID(kOperatorGroupName));
  EXPECT_EQ(p.Revision, 2u) << "the fresh policy passed through the OFF step";
  EXPECT_EQ(p.OffRevision, 2u);
  EXPECT_TRUE(p.RunDirty);
  EXPECT_EQ(p.MinimumSecurityRelease, f_->installed.Release);
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(kFreshNoticePolicy));
  EXPECT_EQ(kFreshNoticePolicy.size(), 77u);
  EXPECT_EQ(std::memcmp(p.NotificationPolicyDigest.data(), d.data(), 32), 0);
  auto groups = groups_.Snapshot();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->second.comment, kOperatorGroupComment);
  EXPECT_EQ(groups.begin()->second.members, std::set<std::string>{kOwner});
  // The runtime's folders belong to the runtime service.
  for (const char* name : {"state-win-slice1", "state-win-slice2", "scratch", "migration"}) {
    struct stat st {};
    ASSERT_EQ(stat((data_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kRuntimeUid) << name;
  }
  // The state this provisioning made is what removal later accepts.
  RemovalDeps removal{f_->env, deps_.runtime_sid};
  Result<RemovalInventory> plan = PlanUninstalledRemoval(removal, data_);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().Text());
}

TEST_F(ProvisionTest, RetainedInstallTakesOverKeptState) {
  ASSERT_TRUE(ProvisionMachine(deps_, *package_, Owner()));
  Policy first = ReadPolicy();
  {
    auto opened = FilePolicyStore::Open(deps_.store, data_);
    ASSERT_TRUE(opened);
    Result<MaintenanceState> m = opened->store->Maintenance();
    ASSERT_TRUE(m);
    m->Phase = "kept";
    ASSERT_TRUE(opened->store->CommitMaintenance(*m));
  }
  // Another owner may not take the kept state.
  Status other = ProvisionMachine(deps_, *package_, Owner("S-1-5-21-7-8-9-1001"));
  ASSERT_FALSE(other);
  EXPECT_EQ(IPCCheckOf(other.error()), "provision-existing-policy");
  // The same owner does.
  reports_.clear();
  Status s = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_TRUE(s) << s.error().Text() << " " << IPCCheckOf(s.error());
  Policy p = ReadPolicy();
  EXPECT_EQ(p.Revision, first.Revision + 1);
  EXPECT_EQ(p.OperatorGroupSID, first.OperatorGroupSID);
  EXPECT_EQ(reports_, std::vector<std::string>{"retained-install-off"}) << "a successful commit reports no error";
  auto opened = FilePolicyStore::Open(deps_.store, data_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->store->Maintenance()->Phase, "off");
}

TEST_F(ProvisionTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ProvisionTest&)> apply;
    const char* check;
  } cases[] = {
      {"owner of another installation",
       [](ProvisionTest& t) { t.owner_installation_[0] ^= 1; }, "provision-owner-binding"},
      {"a process that is not SYSTEM",
       [](ProvisionTest& t) {
         t.deps_.store.env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
       },
       "provision-system-token"},
      {"a removal floor of another owner",
       [](ProvisionTest& t) {
         ASSERT_TRUE(PreserveRemovalFloor(t.f_->env, *t.registry_, FloorPolicy("S-1-5-21-7-8-9-1001", 1)));
       },
       "provision-system-token"},
      {"an elevated administrator rather than SYSTEM",
       [](ProvisionTest& t) {
         t.deps_.store.env.process_token = [] {
           platform::TokenFacts admin = testing::UserToken();
           admin.elevated = true;
           admin.groups = {{std::string(platform::kAdministratorsSID), platform::kGroupEnabled}};
           return Result<platform::TokenFacts>(admin);
         };
       },
       "provision-system-token"},
      {"a removal floor above the package's release",
       [](ProvisionTest& t) {
         ASSERT_TRUE(PreserveRemovalFloor(t.f_->env, *t.registry_, FloorPolicy(kOwner, t.f_->installed.Release + 1)));
       },
       "provision-system-token"},
      {"a leftover data root with content that others may change",
       [](ProvisionTest& t) {
         fs::create_directories(t.data_ + "/kept");
         chmod(t.data_.c_str(), 0777);
       },
       "pin-acl-ace"},  // the pin's own check is kept
      {"no runtime SID", [](ProvisionTest& t) { t.deps_.runtime_sid.clear(); }, "provision-runtime-sid"},
      {"an operator group that already exists",
       [](ProvisionTest& t) { t.groups_.CreateGroup(kOperatorGroupName, "someone else's"); }, "provision-operator-sid"},
      {"a leftover runtime folder with content",
       [](ProvisionTest& t) {
         fs::create_directories(t.data_ + "/scratch/x");
         chmod(t.data_.c_str(), 0755);
       },
       "provision-runtime-roots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(*this);
    BootstrapOwner owner = Owner();
    for (size_t i = 0; i < 16; ++i) owner.installation[i] ^= owner_installation_[i];
    Status s = ProvisionMachine(deps_, *package_, owner);
    ASSERT_FALSE(s);
    EXPECT_EQ(IPCCheckOf(s.error()), c.check) << s.error().Text();
    EXPECT_EQ(Configured(), 0);
    owner_installation_ = {};
  }
}

TEST_F(ProvisionTest, ALeftoverDataRoot) {
  // An empty leftover that others could change is removed and made again with the new access list.
  fs::create_directories(data_);
  chmod(data_.c_str(), 0777);
  Status s = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_TRUE(s) << s.error().Text() << " " << IPCCheckOf(s.error());
  struct stat st {};
  ASSERT_EQ(stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u) << "made again, not kept";
  Result<durable::UniqueFd> fd = durable::OpenNoFollow(AT_FDCWD, data_, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd);
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(fd->get(), f_->env.ids);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner, platform::kSystemSID);
  EXPECT_TRUE(sd->dacl_protected);
}

TEST_F(ProvisionTest, ALeftoverDataRootWithContentIsKeptWhenItPassesThePin) {
  fs::create_directories(data_ + "/kept");
  chmod(data_.c_str(), 0755);
  Status s = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_TRUE(s) << s.error().Text() << " " << IPCCheckOf(s.error());
  EXPECT_TRUE(fs::exists(data_ + "/kept"));
  EXPECT_TRUE(fs::exists(data_ + "/broker/policy.json"));
}

TEST_F(ProvisionTest, ARetainedInstallNeedsAKeptPhaseAndTheSameGroup) {
  ASSERT_TRUE(ProvisionMachine(deps_, *package_, Owner()));
  // The state a provisioning leaves is in phase "off": no removal kept it.
  Status off = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_FALSE(off);
  EXPECT_EQ(IPCCheckOf(off.error()), "provision-existing-policy") << off.error().Text();
  {
    auto opened = FilePolicyStore::Open(deps_.store, data_);
    ASSERT_TRUE(opened);
    Result<MaintenanceState> m = opened->store->Maintenance();
    ASSERT_TRUE(m);
    m->Phase = "removed";
    ASSERT_TRUE(opened->store->CommitMaintenance(*m));
  }
  // A group of that name made again is another group.
  ASSERT_EQ(groups_.DeleteGroup(kOperatorGroupName), 0u);
  Status regrouped = ProvisionMachine(deps_, *package_, Owner());
  ASSERT_FALSE(regrouped);
  EXPECT_EQ(IPCCheckOf(regrouped.error()), "provision-operator-sid") << regrouped.error().Text();
}

TEST(StreamSeed, DecodingAndRules) {
  ID16 installation{};
  for (size_t i = 0; i < 16; ++i) installation[i] = static_cast<uint8_t>(i + 1);
  const std::string good = "{\"Version\":1,\"InstallationID\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}";
  auto padded = [&](size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    const char* name;
    std::string seed;
    bool zero_installation;
    bool accepted;
  } cases[] = {
      {"a good seed", good, false, true},
      {"16,384 bytes in all", padded(16384), false, true},
      {"16,385 bytes in all", padded(16385), false, false},
      {"Version 2", "{\"Version\":2,\"InstallationID\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}", false, false},
      {"an unknown key", "{\"Version\":1,\"InstallationID\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"Extra\":1}",
       false, false},
      {"a trailing byte", good + "x", false, false},
      {"another installation", "{\"Version\":1,\"InstallationID\":[9,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}", false,
       false},
      {"fifteen id bytes", "{\"Version\":1,\"InstallationID\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}", false, false},
      {"an all-zero installation", "{\"Version\":1,\"InstallationID\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> made;
    std::string content;
    Status s = ProvisionStreamCustody(
        AsBytes(c.seed),
        [&](const std::string& rel, bool dir, ByteView bytes) {
          made.push_back(rel + (dir ? "/" : ""));
          if (!dir) content = ToString(bytes);
          return Ok();
        },
        c.zero_installation ? ID16{} : installation);
    EXPECT_EQ(bool(s), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(made, (std::vector<std::string>{"stream-identity/", "stream-generations/",
                                                "stream-identity/identity.pending"}));
      EXPECT_EQ(content, c.seed);
    } else {
      EXPECT_TRUE(made.empty()) << "nothing is made for a refused seed";
    }
  }
  // The first failing object ends the custody.
  int calls = 0;
  EXPECT_FALSE(ProvisionStreamCustody(
      AsBytes(good), [&](const std::string&, bool, ByteView) { return ++calls == 2 ? Fail(Error::New("exists")) : Ok(); },
      installation));
  EXPECT_EQ(calls, 2);
}

// A Stream package with the broker's and the runtime's services installed, and what
// provisioning needs beside it.
class StreamProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = testing::PackageFixture::Make(std::string(kScopeAttendedStream));
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    f_->env.ids.service_accounts[kRuntimeUid + 1] = "KIVHostStreamWorker";
    Result<Package> opened = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(opened) << opened.error().Text();
    package_.emplace(std::move(*opened));
    ASSERT_TRUE(testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
    registry_.emplace(f_->root().roots().RegistryStore());
    deps_.store.env = f_->env;
    deps_.registry = &*registry_;
    deps_.groups = &groups_;
    deps_.runtime_sid = *platform::ServiceSID("RUZOzar");
    deps_.services = &*manager_;
    owner_.identity.SID = kOwner;
    owner_.installation = f_->installed.InstallationID;
    data_ = f_->env.roots.ProgramData() + "/RUZOzar";
  }

  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::optional<platform::FileServiceManager> manager_;
  std::optional<platform::Registry> registry_;
  platform::MemoryLocalGroups groups_;
  ProvisionDeps deps_;
  BootstrapOwner owner_;
  std::string data_;
};

TEST_F(StreamProvisionTest, AnExistingStreamIdentityFolderFailsTheCustody) {
  ASSERT_TRUE(package_->TakeLifetime(true));
  // A data root kept from before (it passes the pin) that already holds the stream identity folder.
  fs::create_directories(data_ + "/stream-identity");
  chmod(data_.c_str(), 0755);
  Status s = ProvisionMachine(deps_, *package_, owner_);
  ASSERT_FALSE(s);
  EXPECT_EQ(IPCCheckOf(s.error()), "provision-stream-custody") << s.error().Text();
  EXPECT_FALSE(fs::exists(data_ + "/stream-identity/identity.pending"));
  EXPECT_FALSE(manager_->QueryConfig("KIVHostStreamWorker")) << "the worker is not configured";
}

TEST_F(StreamProvisionTest, CustodyAndWorkerForAStreamPackage) {
  Package& package = *package_;
  // The worker's service exists from an earlier configuration: the stopped-services proof
  // verifies it before provisioning runs.
  Status worker_created = ConfigureStreamWorker(f_->env, *manager_, package);
  ASSERT_TRUE(worker_created) << worker_created.error().Text();

  Status refused = ProvisionMachine(deps_, package, owner_);
  ASSERT_FALSE(refused) << "the lifetime lock is not held exclusively";
  EXPECT_EQ(IPCCheckOf(refused.error()), "provision-stopped-services");
  ASSERT_TRUE(package.TakeLifetime(true));
  Status s = ProvisionMachine(deps_, package, owner_);
  ASSERT_TRUE(s) << s.error().Text() << " " << IPCCheckOf(s.error());
  auto worker = manager_->QuerySettings("KIVHostStreamWorker");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(VerifyStreamWorkerConfiguration(f_->env, package, *manager_->QueryConfig("KIVHostStreamWorker"), *worker));
  EXPECT_EQ(worker->start_type, platform::kServiceDemandStart);
  std::ifstream in(data_ + "/stream-identity/identity.pending", std::ios::binary);
  std::string seed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(seed, ToString(*ReadStreamIdentitySeed(package)));
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/stream-generations").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kRuntimeUid);
  StoreDeps store;
  store.env = f_->env;
  auto opened = FilePolicyStore::Open(store, data_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->policy.Scope, kScopeAttendedStream);
  EXPECT_EQ(opened->policy.Version, 2u);
  // The worker passes through the data root and stream-generations to its generation's folder
  // (search alone, for it alone) and has nothing in the identity's folder.
  const std::string worker_sid = *platform::ServiceSID("KIVHostStreamWorker");
  for (const char* rel : {"", "/stream-generations", "/stream-identity"}) {
    SCOPED_TRACE(rel);
    durable::UniqueFd folder(::open((data_ + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(folder.get(), f_->env.ids);
    ASSERT_TRUE(sd);
    size_t passages = 0, others = 0;
    for (const platform::AccessEntry& e : sd->dacl) {
      if (platform::IsPassageEntry(e, worker_sid)) ++passages;
      if (e.sid == worker_sid && !platform::IsPassageEntry(e, worker_sid)) ++others;
    }
    EXPECT_EQ(passages, std::string(rel) == "/stream-identity" ? 0u : 1u);
    EXPECT_EQ(others, 0u);
  }
  // What provisioning made is what the machine's removal plan and the custody cleanup accept.
  RemovalDeps removal{f_->env, deps_.runtime_sid};
  Result<RemovalInventory> plan = PlanMachineRemoval(removal, data_);
  EXPECT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(CleanupRemovedServiceCustody(removal, data_));
  EXPECT_FALSE(fs::exists(data_ + "/stream-identity"));

  // A seed of another installation is refused.
  std::string other = "{\"Version\":1,\"InstallationID\":[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]}";
  EXPECT_FALSE(ProvisionStreamCustody(AsBytes(other), [](const std::string&, bool, ByteView) { return Ok(); },
                                      f_->installed.InstallationID));
}

// The worker's passage goes on the folder that was pinned and checked, never on whatever its
// name leads to by the time of the grant: a folder put in its place meanwhile gets nothing, and
// neither does the one moved away.
TEST_F(StreamProvisionTest, TheWorkersPassageGoesOnlyToThePinnedFolder) {
  const std::string worker_sid = *platform::ServiceSID("KIVHostStreamWorker");
  auto passages = [&](const std::string& path) -> int {
    durable::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return -1;
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(folder.get(), f_->env.ids);
    if (!sd) return -1;
    return static_cast<int>(std::count_if(sd->dacl.begin(), sd->dacl.end(), [&](const platform::AccessEntry& e) {
      return platform::IsPassageEntry(e, worker_sid);
    }));
  };
  const std::string folder = f_->env.roots.ProgramData() + "/passed";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Result<platform::PinnedHandle> pinned = platform::PinnedHandle::Open(folder, true);
  ASSERT_TRUE(pinned) << pinned.error().Text();

  // Another folder takes the name after the pin.
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(GrantWorkerPassage(f_->env, *pinned));
  EXPECT_EQ(passages(folder), 0) << "the folder now at the name";
  EXPECT_EQ(passages(folder + ".moved"), 0) << "the pinned folder, no longer at its name";

  // Where the name still leads to the pinned folder, that folder gets it, once.
  Result<platform::PinnedHandle> again = platform::PinnedHandle::Open(folder, true);
  ASSERT_TRUE(again);
  for (int round = 0; round < 2; ++round) {
    Status granted = GrantWorkerPassage(f_->env, *again);
    ASSERT_TRUE(granted) << granted.error().Text();
    EXPECT_EQ(passages(folder), 1);
  }
  EXPECT_EQ(passages(folder + ".moved"), 0);
}

TEST(RemoveEmptyProvisionDirectory, Cases) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  std::string r = root->path();
  EXPECT_TRUE(RemoveEmptyProvisionDirectory(r + "/none"));
  fs::create_directories(r + "/empty");
  EXPECT_TRUE(RemoveEmptyProvisionDirectory(r + "/empty"));
  EXPECT_FALSE(fs::exists(r + "/empty"));
  fs::create_directories(r + "/full/x");
  EXPECT_TRUE(RemoveEmptyProvisionDirectory(r + "/full"));
  EXPECT_TRUE(fs::exists(r + "/full/x"));
  std::ofstream(r + "/file") << "x";
  EXPECT_FALSE(RemoveEmptyProvisionDirectory(r + "/file"));
  fs::create_directory_symlink(r + "/full", r + "/link");
  EXPECT_FALSE(RemoveEmptyProvisionDirectory(r + "/link"));
}

}  // namespace
}  // namespace kiv::host::custody
