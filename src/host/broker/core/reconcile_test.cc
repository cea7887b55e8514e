#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/broker/core/broker.h"
#include "host/broker/core/fakes_testing.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "host/machineservice/pipe_testing.h"
#pragma GCC diagnostic pop
#include "platform/job/job.h"
#include "platform/process/spawn.h"

namespace kiv::host::broker {

using machineservice::ConsoleIdentity;
using machineservice::Instance;
using machineservice::Peer;

namespace {

using testing::FakeParts;
using testing::FakeSystem;
using testing::InstallFixture;

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = InstallFixture::Make();
    ASSERT_TRUE(f);
    owner = {f->policy.OwnerSID, "S-1-5-21-1-2-3-1001", 1, 77};
    other = {"S-1-5-21-10-20-30-1002", "S-1-5-21-1-2-3-1002", 1, 88};
    ASSERT_TRUE(f->Provision());
    sys = std::make_unique<FakeSystem>(*f);
    sys->runtime_sid = "S-1-5-21-1-2-3-500";
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = parts.All();
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
    char tmpl[] = "/tmp/kbXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pipe_root = tmpl;
    pipe_env.root = pipe_root;
    pipe_env.identity = &identity;
  }
  void TearDown() override {
    testing::CloseWhileTheClockRuns(b, f->clock);
    std::filesystem::remove_all(pipe_root);
  }

  static machineservice::ConsoleFacts Facts(const ConsoleIdentity& id, bool usable, bool certain) {
    machineservice::ConsoleFacts facts;
    facts.Identity = id;
    facts.Usable = usable;
    facts.Certain = certain;
    return facts;
  }

  // The console at the owner, a runtime attached, native-RDP sharing started.
  void StartNative() {
    parts.facts = Facts(owner, true, true);
    b->authority->ReconcileObserved(std::nullopt, Facts(owner, true, true));
    ASSERT_TRUE(b->authority->Attach(Instance{4242, 99}));
    ASSERT_TRUE(b->authority->Start(Context::Background(f->clock), authority::kModeNativeRDP, false, owner));
    ASSERT_TRUE(b->authority->GetSnapshot().Serving);
  }

  // A badge stand-in: a process in a kill-on-close job, with the given identity.
  std::unique_ptr<machineservice::SessionProcess> Badge(const ConsoleIdentity& id) {
    Result<platform::Job> job = platform::Job::Create(true);
    EXPECT_TRUE(job);
    if (!job) return nullptr;
    auto held = std::make_shared<platform::Job>(std::move(*job));
    platform::SpawnSpec spec;
    spec.image_path = "/bin/sleep";
    spec.argv = {"sleep", "60"};
    spec.join = [held] { return held->JoinFromChild(); };
    spec.null_input = true;
    spec.discard_output = true;
    Result<platform::SpawnedChild> child = platform::Spawn(spec);
    EXPECT_TRUE(child);
    if (!child) return nullptr;
    EXPECT_TRUE(child->WaitExec(Context::Background(), "badge"));
    Result<platform::Process> process = platform::Process::OpenChild(child->pid());
    EXPECT_TRUE(process);
    if (!process) return nullptr;
    Peer peer;
    peer.Instance = {static_cast<uint32_t>(process->pid()), process->start()};
    peer.Identity = id;
    children.push_back(process->pid());
    return std::make_unique<machineservice::SessionProcess>(peer, std::move(*process), std::move(*held),
                                                            SystemClock());
  }
  void LaunchesWork() {
    sys->session_pipe = [this](std::string_view name, const std::vector<std::string>& allowed) {
      return machineservice::NewServerPipe(pipe_env, name, allowed, "S-1-5-18", 1, true);
    };
    sys->launch_badge = [this](const ConsoleIdentity& id) -> Result<std::unique_ptr<machineservice::SessionProcess>> {
      std::unique_ptr<machineservice::SessionProcess> p = Badge(id);
      if (!p) return Fail(testing::ErrScripted());
      return p;
    };
  }

  std::unique_ptr<InstallFixture> f;
  ConsoleIdentity owner, other;
  std::unique_ptr<FakeSystem> sys;
  FakeParts parts;
  std::unique_ptr<broker> b;
  std::string pipe_root;
  machineservice::pipetest::TableIdentity identity;
  machineservice::PipeEnvironment pipe_env;
  std::vector<pid_t> children;
};

TEST_F(ReconcileTest, FencedPassChangesNothing) {
  StartNative();
  b->updateFenced = true;
  parts.facts = Facts(other, true, true);
  b->reconcile();
  EXPECT_EQ(parts.Seen("observe"), 0);
  EXPECT_TRUE(sys->session_pipes.empty());
  EXPECT_TRUE(b->authority->GetSnapshot().Serving);
}

TEST_F(ReconcileTest, FailedBadgeLaunchStopsSharingWithItsCause) {
  StartNative();
  b->reconcile();
  ASSERT_EQ(sys->session_pipes.size(), 1u);
  const std::string epoch_hex = [&] {
    std::string h;
    static constexpr char d[] = "0123456789abcdef";
    for (uint8_t x : b->authority->GetSnapshot().Epoch) {
      h.push_back(d[x >> 4]);
      h.push_back(d[x & 15]);
    }
    return h;
  }();
  EXPECT_EQ(sys->session_pipes[0].name,
            "\\\\.\\pipe\\KIVHost.Service.Session." + epoch_hex + ".a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.v1");
  EXPECT_EQ(sys->session_pipes[0].allowed, (std::vector<std::string>{"S-1-5-21-1-2-3-500", owner.LogonSID}));
  EXPECT_EQ(sys->session_pipes[0].owner, "S-1-5-18");
  EXPECT_FALSE(b->authority->GetSnapshot().Serving);
  bool reported = false;
  for (int i = 0; i < 200 && !reported; ++i) {
    {
      std::lock_guard lock(sys->mu);
      for (const auto& e : sys->off_events) reported |= e.path == "broker-indicator-launch";
    }
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reported);
  std::lock_guard lock(b->mu);
  EXPECT_FALSE(b->helper);
  EXPECT_FALSE(b->sessionPipe);
}

TEST_F(ReconcileTest, BadgeOfAnotherIdentityIsReapedAndANewOneLaunchedInTheSamePass) {
  StartNative();
  LaunchesWork();
  std::shared_ptr<machineservice::SessionProcess> stale = Badge(other);  // held to test it ended
  ASSERT_TRUE(stale);
  {
    std::lock_guard lock(b->mu);
    b->helper = stale;
  }
  b->reconcile();
  EXPECT_FALSE(stale->Process().Alive());
  ASSERT_EQ(sys->session_pipes.size(), 1u);
  std::shared_ptr<machineservice::SessionProcess> current;
  {
    std::lock_guard lock(b->mu);
    current = b->helper;
    EXPECT_TRUE(b->sessionPipe);
  }
  ASSERT_TRUE(current);
  EXPECT_NE(current, stale);
  EXPECT_EQ(current->Peer().Identity, owner);
  EXPECT_TRUE(b->authority->IndicatorCurrent(current->Peer().Instance, b->authority->GetSnapshot().Generation));
  parts.WaitSeen("serve-session", 1);
  EXPECT_EQ(parts.Seen("serve-session"), 1);

  // The next pass keeps the current badge and launches none.
  b->reconcile();
  EXPECT_EQ(sys->session_pipes.size(), 1u);

  // Console facts that are not certain reap the badge and launch none.
  parts.facts = Facts(owner, true, false);
  b->reconcile();
  std::lock_guard lock(b->mu);
  EXPECT_FALSE(b->helper);
  EXPECT_FALSE(b->sessionPipe);
  EXPECT_EQ(sys->session_pipes.size(), 1u);
}

}  // namespace
}  // namespace kiv::host::broker
