#include "host/broker/maintenance/cleanup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "host/broker/maintenance/maintenance_testing.h"
#include "host/custody/removal.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {
namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;
using custody::Policy;
using testing::ProvisionedMachine;

// A Stream installation whose removal finished with its records kept: sharing forced off, the
// maintenance record "removed", the package and the owned services gone.
class RemovedStreamTest : public ::testing::Test {
 public:
  void Make(std::string scope = std::string(custody::kScopeAttendedStream)) {
    scope_ = scope;
    m_ = ProvisionedMachine::Make(std::move(scope));
    ASSERT_TRUE(m_);
    Policy policy;
    auto store = m_->OpenStore(&policy);
    ASSERT_TRUE(store);
    Result<Policy> off = store->ForceMaintenanceOFF(policy);
    ASSERT_TRUE(off) << off.error().Text();
    Result<custody::MaintenanceState> record = store->EnsureMaintenance(*off);
    ASSERT_TRUE(record);
    record->Phase = "removed";
    ASSERT_TRUE(store->CommitMaintenance(*record));
    store.reset();
    // A Stream installation ran its worker's service under its own account before it went.
    if (custody::IsStreamScope(scope_)) {
      ASSERT_TRUE(m_->services->Install({"KIVHostStreamWorker", m_->f->dir + "/KIVHostStreamWorker.exe", {},
                                         testing::kWorkerUid, testing::kWorkerUid}));
    }
    fs::remove_all(m_->f->install);
    for (const char* name : {"KIVHostBroker", "RUZOzar", "KIVHostStreamWorker"}) (void)m_->services->Remove(name);
    deps_.store = m_->deps.store;
    // The identities as a process reads them now: from the records, which name no service.
    Result<std::map<uid_t, std::string>> live = m_->services->ServiceAccounts();
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->empty());
    deps_.store.env.ids.service_accounts = *live;
    deps_.safe_dll_search = [] { return Ok(); };
    deps_.services = &*m_->services;
    deps_.registry = m_->registry.get();
    deps_.runtime_sid = m_->deps.runtime_sid;
  }
  std::optional<custody::RemovalFloor> Floor() {
    Result<std::optional<custody::RemovalFloor>> f = custody::ReadRemovalFloorAt(*m_->registry, custody::kRemovalFloorKey);
    EXPECT_TRUE(f);
    return f ? *f : std::nullopt;
  }

  // Edits the access list of a folder under the data root, read and written with the fixture's
  // identities (which still map the services' uids).
  void EditACL(const std::string& path, const std::function<void(platform::SecurityDescriptor&)>& edit) {
    Result<platform::PinnedHandle> h = platform::PinnedHandle::Open(path, true);
    ASSERT_TRUE(h) << path;
    Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(h->fd(), m_->f->env.ids);
    ASSERT_TRUE(sd) << path;
    edit(*sd);
    ASSERT_TRUE(platform::ApplySecurity(h->fd(), *sd, true, m_->f->env.ids)) << path;
  }

  std::string scope_;
  std::unique_ptr<ProvisionedMachine> m_;
  CleanupDeps deps_;
};

TEST_F(RemovedStreamTest, AFinishedRemovalIsRetiredWhole) {
  Make();
  ASSERT_TRUE(fs::exists(m_->data + "/stream-identity"));
  Policy policy;
  ASSERT_TRUE(m_->OpenStore(&policy));
  Status s = CleanupRemovedStreamState(deps_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(m_->data));
  std::optional<custody::RemovalFloor> floor = Floor();
  ASSERT_TRUE(floor) << "the removal floor outlives the data";
  EXPECT_EQ(floor->InstallationID, policy.InstallationID);
  EXPECT_EQ(RunCleanupRemovedStreamState(deps_), 2) << "nothing left to prove a removal";
}

TEST_F(RemovedStreamTest, RefusedAndNothingRemovedUnlessEverythingIsGone) {
  struct Case {
    const char* name;
    std::string scope;
    std::function<void(RemovedStreamTest&)> arrange;
    const char* stage;
  };
  auto commit_record = [](RemovedStreamTest& t, auto change) {
    auto store = t.m_->OpenStore();
    Result<custody::MaintenanceState> r = store->Maintenance();
    ASSERT_TRUE(r);
    change(*r);
    ASSERT_TRUE(store->CommitMaintenance(*r));
  };
  const std::string stream(custody::kScopeAttendedStream);
  const Case cases[] = {
      {"the link service still registered (stopped)", stream,
       [](RemovedStreamTest& t) { ASSERT_TRUE(t.m_->services->Install({"RUZOzar", "/x", {"service"}, 4001, 4001})); },
       "authorization"},
      {"the broker service still registered", stream,
       [](RemovedStreamTest& t) { ASSERT_TRUE(t.m_->services->Install({"KIVHostBroker", "/x", {}, 0, 0})); },
       "authorization"},
      {"the install root still there", stream, [](RemovedStreamTest& t) { fs::create_directories(t.m_->f->install); },
       "authorization"},
      {"a user token", stream,
       [](RemovedStreamTest& t) {
         t.deps_.store.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::UserToken()); };
       },
       "authorization"},
      {"sharing turned on after the last off revision", stream,
       [](RemovedStreamTest& t) {
         Policy p;
         auto store = t.m_->OpenStore(&p);
         p.Revision += 1;
         ASSERT_TRUE(store->Commit(Context::Background(), p));
       },
       "removed-maintenance"},
      {"a removal still in progress", stream,
       [&](RemovedStreamTest& t) { commit_record(t, [](custody::MaintenanceState& r) { r.Phase = "removing"; }); },
       "removed-maintenance"},
      {"floors above the policy's", stream,
       [&](RemovedStreamTest& t) {
         commit_record(t, [](custody::MaintenanceState& r) { r.MinimumRelease += 1; });
       },
       "removed-maintenance"},
      {"a native-RDP installation", std::string(custody::kScopeFreshDevNativeRDP), [](RemovedStreamTest&) {},
       "removed-maintenance"},
  };
  for (const Case& c : cases) {
    Make(c.scope);
    c.arrange(*this);
    const std::set<std::string> before = m_->Tree(m_->data);
    Status s = CleanupRemovedStreamState(deps_);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s.error().Text().rfind(std::string(c.stage) + ": ", 0), 0u) << c.name << ": " << s.error().Text();
    EXPECT_EQ(m_->Tree(m_->data), before) << c.name;
    EXPECT_FALSE(Floor()) << c.name;
  }
}

// The worker's passage on the data root and on stream-generations is set aside with every record
// gone; an entry wider than it, or the same entry for another account, still refuses the clean-up
// before anything is removed.
TEST_F(RemovedStreamTest, OnlyTheWorkersPassageOutlivesItsRecord) {
  const std::string worker = *platform::ServiceSID("KIVHostStreamWorker");
  auto widen = [worker](platform::SecurityDescriptor& sd) {
    for (platform::AccessEntry& e : sd.dacl) {
      if (e.sid == worker) e.mask = 0x001200A9;
    }
  };
  struct Case {
    const char* name;
    const char* folder;  // under the data root; empty: the data root
    std::function<void(platform::SecurityDescriptor&, const platform::IdentityConfig&)> edit;
  };
  const Case cases[] = {
      {"the data root lists for the worker", "", [&](platform::SecurityDescriptor& sd, auto&) { widen(sd); }},
      {"stream-generations lists for the worker", "/stream-generations",
       [&](platform::SecurityDescriptor& sd, auto&) { widen(sd); }},
      {"another account passes the data root", "",
       [](platform::SecurityDescriptor& sd, const platform::IdentityConfig& ids) {
         sd.dacl.push_back(platform::PassageEntry(platform::UserSID(ids, 5005)));
       }},
      {"another account passes stream-generations", "/stream-generations",
       [](platform::SecurityDescriptor& sd, const platform::IdentityConfig& ids) {
         sd.dacl.push_back(platform::PassageEntry(platform::UserSID(ids, 5005)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    EditACL(m_->data + c.folder, [&](platform::SecurityDescriptor& sd) { c.edit(sd, m_->f->env.ids); });
    const std::set<std::string> before = m_->Tree(m_->data);
    Status s = CleanupRemovedStreamState(deps_);
    ASSERT_FALSE(s);
    if (std::string(c.folder).empty()) {
      // The stream custody goes first; the retired inventory below the data root stays.
      EXPECT_TRUE(fs::exists(m_->broker)) << s.error().Text();
      EXPECT_EQ(s.error().Text().rfind("remove-retired-inventory: ", 0), 0u) << s.error().Text();
    } else {
      EXPECT_EQ(m_->Tree(m_->data), before) << "nothing is removed: " << s.error().Text();
    }
  }
}

TEST_F(RemovedStreamTest, TheStepsRunInOrderAndStopAtTheFirstFailure) {
  Make();
  Policy policy;
  auto store = m_->OpenStore(&policy);
  Result<custody::MaintenanceState> record = store->Maintenance();
  ASSERT_TRUE(record);
  std::vector<std::string> ran;
  auto step = [&](std::string name, bool ok) {
    return [&ran, name, ok]() -> Status {
      ran.push_back(name);
      return ok ? Ok() : Status(Fail(Error::New(name + " failed")));
    };
  };
  ASSERT_TRUE(retireRemovedStream({step("floor", true), step("custody", true), step("inventory", true)}, policy, *record));
  EXPECT_EQ(ran, (std::vector<std::string>{"floor", "custody", "inventory"}));
  ran.clear();
  Status s = retireRemovedStream({step("floor", true), step("custody", false), step("inventory", true)}, policy, *record);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "custody failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"floor", "custody"}));
  ran.clear();
  // A record of another installation proves nothing: no step runs.
  custody::MaintenanceState other = *record;
  other.InstallationID[0] ^= 1;
  EXPECT_TRUE(Is(retireRemovedStream({step("floor", true), step("custody", true), step("inventory", true)}, policy, other).error(),
                 ErrAuthorityRefused()));
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace kiv::host::broker
