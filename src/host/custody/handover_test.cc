// Handing the owned services and the package from one package to another: repointing, starting
// and deleting the owned services, the stopped test, the health hand-over's order, and the
// package's previous record, staged selection and lifetime release.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/services.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {
namespace {

using machineservice::ErrAuthorityRefused;

constexpr uint32_t kRuntimeUid = 4001;
constexpr uint32_t kWorkerUid = 4002;

std::unique_ptr<testing::PackageFixture> Fixture(std::string scope, uint64_t release, uint32_t schema) {
  auto f = testing::PackageFixture::Make(std::move(scope));
  if (!f) return nullptr;
  if (f->installed.Release != release || f->installed.StateSchema != schema) {
    f->installed.Release = release;
    f->installed.StateSchema = schema;
    f->manifest.Release = release;
    f->manifest.StateSchema = schema;
    f->Publish();
  }
  f->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
  f->env.ids.service_accounts[kWorkerUid] = "KIVHostStreamWorker";
  return f;
}

std::optional<Package> Open(testing::PackageFixture& f) {
  Result<Package> p = OpenPackage(f.env, "installed.json", false);
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The current package with its owned services made, and a target package in another root.
class HandoverTest : public ::testing::Test {
 public:
  void Make(std::string scope, uint64_t target_release, uint32_t target_schema,
            std::string target_scope = std::string(kScopeFreshDevNativeRDP)) {
    current_f_ = Fixture(scope, 20261101, 3);
    ASSERT_TRUE(current_f_);
    target_f_ = Fixture(std::move(target_scope), target_release, target_schema);
    ASSERT_TRUE(target_f_);
    current_ = Open(*current_f_);
    target_ = Open(*target_f_);
    ASSERT_TRUE(current_ && target_);
    ASSERT_TRUE(testing::MakeOwnedServices(*current_f_, kRuntimeUid, manager_));
    if (IsStreamScope(scope)) {
      ASSERT_TRUE(manager_->Install({"KIVHostStreamWorker", current_f_->dir + "/KIVHostStreamWorker.exe", {},
                                     kWorkerUid, kWorkerUid}));
    }
  }
  platform::ServiceConfig Config(const std::string& name) {
    Result<platform::ServiceConfig> c = manager_->QueryConfig(name);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : platform::ServiceConfig{};
  }
  void SetRunning(const std::string& name) {
    platform::ServiceStatus st;
    st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
    st.pid = 4242;
    ASSERT_TRUE(manager_->SetStatus(name, st));
  }

  std::unique_ptr<testing::PackageFixture> current_f_, target_f_;
  std::optional<Package> current_, target_;
  std::optional<platform::FileServiceManager> manager_;
};

TEST_F(HandoverTest, RepointMovesOnlyTheImageOfEachOwnedService) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  Result<platform::ServiceSettings> before = manager_->QuerySettings("RUZOzar");
  ASSERT_TRUE(before);
  ASSERT_TRUE(RepointServices(current_f_->env, *manager_, &*current_, &*target_));
  platform::ServiceConfig ruri = Config("RUZOzar");
  EXPECT_EQ(ruri.image, target_f_->dir + "/kiv-ruri.exe");
  EXPECT_EQ(ruri.arguments, std::vector<std::string>{"service"});
  EXPECT_EQ(ruri.uid, kRuntimeUid);
  platform::ServiceConfig broker = Config("KIVHostBroker");
  EXPECT_EQ(broker.image, target_f_->dir + "/KIVHostBroker.exe");
  EXPECT_TRUE(broker.arguments.empty());
  EXPECT_EQ(broker.uid, 0u);
  Result<platform::ServiceSettings> after = manager_->QuerySettings("RUZOzar");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == *before);
  // Pointing back needs the services to be the target's now: from the old package they are foreign.
  Status again = RepointServices(current_f_->env, *manager_, &*current_, &*target_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAuthorityRefused()));
}

TEST_F(HandoverTest, RepointRefusesPackagesThatDoNotFollowBeforeReadingServices) {
  struct Row {
    const char* name;
    std::string current_scope, target_scope;
    uint64_t release;
    uint32_t schema;
    bool null_target;
  };
  const std::string rdp(kScopeFreshDevNativeRDP), stream(kScopeAttendedStream);
  const std::vector<Row> rows = {
      {"stream to non-stream", stream, rdp, 20261201, 3, false},
      {"non-stream to stream", rdp, stream, 20261201, 3, false},
      {"lower release, higher schema", rdp, rdp, 20261031, 4, false},
      {"lower schema", rdp, rdp, 20261201, 2, false},
      {"no target", rdp, rdp, 20261201, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(row.current_scope, row.release, row.schema, row.target_scope);
    // A service manager folder that cannot be read shows whether any service was read.
    std::optional<platform::FileServiceManager> gone(std::in_place, current_f_->root().path() + "/no-such-folder");
    Status s = RepointServices(current_f_->env, *gone, &*current_, row.null_target ? nullptr : &*target_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
  }
  // The same release and schema may follow.
  Make(std::string(kScopeFreshDevNativeRDP), 20261101, 3);
  EXPECT_TRUE(RepointServices(current_f_->env, *manager_, &*current_, &*target_));
}

TEST_F(HandoverTest, AServiceThatIsNotThePackagesStopsRepointAndDeleteWhereItIs) {
  struct Row {
    const char* name;
    std::function<void(HandoverTest&)> apply;
    bool ruri_repointed;  // RUZOzar comes first: the broker's own faults leave it repointed
  };
  const std::vector<Row> rows = {
      {"runtime without its argument",
       [](HandoverTest& t) {
         ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.current_f_->dir + "/kiv-ruri.exe", {}, kRuntimeUid, kRuntimeUid}));
       },
       false},
      {"runtime under another account",
       [](HandoverTest& t) {
         ASSERT_TRUE(t.manager_->Install({"RUZOzar", t.current_f_->dir + "/kiv-ruri.exe", {"service"}, 0, 0}));
       },
       false},
      {"running broker", [](HandoverTest& t) { t.SetRunning("KIVHostBroker"); }, true},
      {"broker from elsewhere",
       [](HandoverTest& t) { ASSERT_TRUE(t.manager_->Install({"KIVHostBroker", "/opt/KIVHostBroker.exe", {}, 0, 0})); },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
    row.apply(*this);
    platform::ServiceConfig broker_before = Config("KIVHostBroker");
    Status s = RepointServices(current_f_->env, *manager_, &*current_, &*target_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
    EXPECT_EQ(Config("RUZOzar").image == target_f_->dir + "/kiv-ruri.exe", row.ruri_repointed);
    EXPECT_EQ(Config("KIVHostBroker").image, broker_before.image);

    Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
    row.apply(*this);
    Status d = DeleteOwnedServices(current_f_->env, *manager_, *current_);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrAuthorityRefused())) << d.error().Text();
    EXPECT_TRUE(manager_->QueryConfig("KIVHostBroker")) << "the broker is never deleted here";
    EXPECT_EQ(manager_->QueryConfig("RUZOzar").has_value(), !row.ruri_repointed);
  }
}

TEST_F(HandoverTest, RepointRefusesAServiceThatIsNotItsOwnProcess) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  ASSERT_TRUE(manager_->Reconfigure("RUZOzar", [](platform::ServiceConfig&, platform::ServiceSettings& s) {
    s.service_type = 32;
    return Ok();
  }));
  Status s = RepointServices(current_f_->env, *manager_, &*current_, &*target_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(Config("RUZOzar").image, current_f_->dir + "/kiv-ruri.exe");
  // Deletion does not look at the type.
  EXPECT_TRUE(DeleteOwnedServices(current_f_->env, *manager_, *current_));
}

TEST_F(HandoverTest, StreamPackagesRepointAndDeleteTheWorkerFirst) {
  Make(std::string(kScopeAttendedStream), 20261201, 3, std::string(kScopeUnattendedStream));
  ASSERT_TRUE(RepointServices(current_f_->env, *manager_, &*current_, &*target_));
  EXPECT_EQ(Config("KIVHostStreamWorker").image, target_f_->dir + "/KIVHostStreamWorker.exe");

  Make(std::string(kScopeAttendedStream), 20261201, 3, std::string(kScopeUnattendedStream));
  SetRunning("RUZOzar");
  Status d = DeleteOwnedServices(current_f_->env, *manager_, *current_);
  ASSERT_FALSE(d);
  EXPECT_FALSE(manager_->QueryConfig("KIVHostStreamWorker")) << "the worker goes first";
  EXPECT_TRUE(manager_->QueryConfig("RUZOzar"));
}

TEST_F(HandoverTest, DeleteRemovesEveryOwnedServiceAndNeedsThemAll) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  ASSERT_TRUE(DeleteOwnedServices(current_f_->env, *manager_, *current_));
  for (const char* name : {"RUZOzar", "KIVHostBroker"}) {
    Result<platform::ServiceConfig> c = manager_->QueryConfig(name);
    ASSERT_FALSE(c);
    EXPECT_TRUE(platform::IsWinError(c.error(), platform::kErrorServiceDoesNotExist));
  }
  // A second run finds no service: the manager's own error comes back.
  Status again = DeleteOwnedServices(current_f_->env, *manager_, *current_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(platform::IsWinError(again.error(), platform::kErrorServiceDoesNotExist));
}

TEST_F(HandoverTest, AServiceHeldOpenElsewhereIsOnlyMarkedForDeletion) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  // Another process holds RUZOzar open until told to close it.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    platform::FileServiceManager other(manager_->folder());
    Result<platform::ServiceHandle> held = other.Open("RUZOzar");
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    held = Fail(Error::New("closed"));
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  Status s = DeleteOwnedServices(current_f_->env, *manager_, *current_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrServiceDeletionPending())) << s.error().Text();
  EXPECT_TRUE(manager_->QueryConfig("RUZOzar")) << "marked, still there";
  EXPECT_TRUE(manager_->QueryConfig("KIVHostBroker")) << "the broker comes after and is left";
  Result<platform::ServiceHandle> reopened = manager_->Open("RUZOzar");
  ASSERT_TRUE(reopened);
  reopened->Close();
  Status again = manager_->Install({"RUZOzar", current_f_->dir + "/kiv-ruri.exe", {"service"}, kRuntimeUid, kRuntimeUid});
  ASSERT_FALSE(again);
  EXPECT_TRUE(platform::IsWinError(again.error(), platform::kErrorServiceMarkedForDelete));

  // The other process's close is the last: the service goes.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  Result<platform::ServiceConfig> gone = manager_->QueryConfig("RUZOzar");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(platform::IsWinError(gone.error(), platform::kErrorServiceDoesNotExist));
  ::close(go[1]);
  ::close(ready[0]);
  // With nothing held, the deletion goes through at once.
  ASSERT_TRUE(manager_->Install({"RUZOzar", current_f_->dir + "/kiv-ruri.exe", {"service"}, kRuntimeUid, kRuntimeUid}));
  EXPECT_TRUE(DeleteOwnedServices(current_f_->env, *manager_, *current_));
}

TEST_F(HandoverTest, ServiceStoppedOnlyForAStoppedServiceWithoutProcess) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  EXPECT_TRUE(ServiceStopped(&*manager_, "RUZOzar"));
  EXPECT_FALSE(ServiceStopped(nullptr, "RUZOzar"));
  EXPECT_FALSE(ServiceStopped(&*manager_, "NoSuchService"));
  struct Row {
    platform::ServiceState state;
    uint32_t pid;
  };
  for (Row row : {Row{platform::ServiceState::kRunning, 77}, Row{platform::ServiceState::kStopPending, 77},
                  Row{platform::ServiceState::kStartPending, 0}, Row{platform::ServiceState::kStopped, 77}}) {
    platform::ServiceStatus st;
    st.state = static_cast<uint32_t>(row.state);
    st.pid = row.pid;
    ASSERT_TRUE(manager_->SetStatus("RUZOzar", st));
    EXPECT_FALSE(ServiceStopped(&*manager_, "RUZOzar")) << st.state << " " << st.pid;
  }
}

TEST_F(HandoverTest, StartConfiguresThenStartsTheBrokerBeforeTheRuntime) {
  Make(std::string(kScopeFreshDevNativeRDP), 20261201, 3);
  std::vector<std::string> started;
  std::string failing;
  ServiceStart start = [&](const std::string& name) -> Status {
    started.push_back(name);
    if (name == failing) return Fail(Error::New("start " + name));
    return Ok();
  };
  ASSERT_TRUE(StartOwnedServices(current_f_->env, *manager_, start, *current_));
  EXPECT_EQ(started, (std::vector<std::string>{"KIVHostBroker", "RUZOzar"}));
  Result<platform::ServiceSettings> set = manager_->QuerySettings("KIVHostBroker");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->start_type, platform::kServiceAutoStart);

  started.clear();
  failing = "KIVHostBroker";
  Status s = StartOwnedServices(current_f_->env, *manager_, start, *current_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "start KIVHostBroker");
  EXPECT_EQ(started, std::vector<std::string>{"KIVHostBroker"});

  // Services of another package are refused by the configuration and none is started.
  started.clear();
  failing.clear();
  Status other = StartOwnedServices(target_f_->env, *manager_, start, *target_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrAuthorityRefused()));
  EXPECT_TRUE(started.empty());
}

TEST(SelectionHealth, RunsTheFourStepsInOrderAndStopsAtTheFirstFailure) {
  for (int fail_at = -1; fail_at < 4; ++fail_at) {
    SCOPED_TRACE(fail_at);
    std::vector<int> ran;
    auto step = [&](int i) {
      return [&ran, &fail_at, i]() -> Status {
        ran.push_back(i);
        if (i == fail_at) return Fail(Error::New("step " + std::to_string(i)));
        return Ok();
      };
    };
    Status s = StartSelectionHealth(step(0), step(1), step(2), step(3));
    std::vector<int> want;
    for (int i = 0; i < 4 && (fail_at < 0 || i <= fail_at); ++i) want.push_back(i);
    EXPECT_EQ(ran, want);
    if (fail_at < 0) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "step " + std::to_string(fail_at));
    }
  }
}

TEST(PackageHandover, ReleaseLifetimeFreesTheLockAndTwiceIsHarmless) {
  auto f = Fixture(std::string(kScopeFreshDevNativeRDP), 20261101, 3);
  ASSERT_TRUE(f);
  std::optional<Package> held = Open(*f);
  std::optional<Package> other = Open(*f);
  ASSERT_TRUE(held && other);
  ASSERT_TRUE(held->TakeLifetime(true));
  EXPECT_TRUE(held->exclusive());
  EXPECT_FALSE(other->TakeLifetime(true)) << "the exclusive lock is held";
  ASSERT_TRUE(held->ReleaseLifetime());
  EXPECT_FALSE(held->holds_lifetime());
  EXPECT_FALSE(held->exclusive());
  EXPECT_TRUE(held->ReleaseLifetime());
  EXPECT_TRUE(other->TakeLifetime(true)) << "released, the lock can be taken";
}

TEST(PackageHandover, PreservedRecordOpensAsThePreviousPackage) {
  auto f = Fixture(std::string(kScopeFreshDevNativeRDP), 20261101, 3);
  ASSERT_TRUE(f);
  std::optional<Package> p = Open(*f);
  ASSERT_TRUE(p);
  EXPECT_FALSE(OpenPreviousPackage(f->env)) << "nothing preserved yet";
  ASSERT_TRUE(p->PreservePrevious());
  Result<Package> previous = OpenPreviousPackage(f->env);
  ASSERT_TRUE(previous) << previous.error().Text();
  EXPECT_TRUE(previous->installed() == f->installed);
  EXPECT_EQ(previous->Directory(), f->dir);
}

TEST(PackageHandover, TheStagedPackageIsTheOnePendingSelectsAndNeedsAMaintenanceToken) {
  auto f = Fixture(std::string(kScopeFreshDevNativeRDP), 20261101, 3);
  ASSERT_TRUE(f);
  EXPECT_FALSE(OpenStagedPackage(f->env)) << "no pending selection";
  std::optional<Package> p = Open(*f);
  ASSERT_TRUE(p);
  // The pending selection names the installed package.
  f->WriteFile(f->install + "/maintenance/pending/installed.json", EncodeDurable(f->installed, Installed::JsonTable()));
  Result<Package> staged = OpenStagedPackage(f->env);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_TRUE(staged->installed() == f->installed);
  f->env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  EXPECT_FALSE(OpenStagedPackage(f->env));
}

}  // namespace
}  // namespace kiv::host::custody
