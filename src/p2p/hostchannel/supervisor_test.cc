// The supervisor's dial over scripted steps on the fake clock: when the activation driver runs,
// which failures retire every channel, the read expiry that bounds the registration, the checks
// after it, and the retirement of channels whose activation is no longer current; a seeded
// random sequence of dials, activation changes and ended channels against a model of the map.
#include "p2p/hostchannel/supervisor.h"

#include <deque>
#include <future>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config_testing.h"
#include "p2p/ruri/accesspolicy_testing.h"

namespace kiv::p2p::hostchannel {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

struct FakeChannel final : ServedChannelV3 {
  sync::BoundedQueue<sigwire::ExternalV3Inbound> in{1};
  std::atomic<int> closes{0};
  std::atomic<bool> done{false};
  sync::BoundedQueue<sigwire::ExternalV3Inbound>& Inbound() override { return in; }
  Status SendSessionV3(const Context&, std::string_view) override { return Fail(Error::New("unused")); }
  void Close() override {
    ++closes;
    done = true;
  }
  bool Done() const override { return done; }
};

// One dial's world: what each step answers.
struct World {
  std::string identity = "A";
  std::string identity_after_read;  // the second and third snapshots' identity when set
  bool repair = false, never = false, off = false, completed = true;
  bool snapshot_fails = false, second_snapshot_fails = false, third_snapshot_fails = false;
  bool driver_fails = false, read_fails = false, read_quarantined = false, validate_fails = false;
  bool register_fails = false, server_moves = false, tuple_moves = false;
  uint64_t expires_in = 30;        // read expiry after the check time
  uint64_t register_takes = 0;     // seconds the registration takes on the fake clock
};

const Error& RepairError() {
  static const Error e = Error::Wrap("", hostactivation::ErrActivationRepairPending(), ": lineage-mismatch");
  return e;
}

struct Steps final : DialSteps {
  FakeClock& clock;
  World w;
  int snapshots = 0, drivers = 0, reads = 0, registers = 0, builds = 0, repairs = 0;
  std::optional<Duration> register_budget;  // the registration context's time to its deadline
  std::vector<std::shared_ptr<FakeChannel>> built;
  std::function<void()> during_register;

  explicit Steps(FakeClock& c) : clock(c) {}

  ActivationFacts Facts(const std::string& identity, bool moved_server) const {
    ActivationFacts f;
    f.identity = identity;
    f.local.Digest = identity;
    f.repair = w.repair;
    f.never = w.never;
    ruzozaractivationv1::HighWater server;
    server.Digest = moved_server ? "server-2" : "server-1";
    f.server = server;
    return f;
  }
  Result<ActivationFacts> Snapshot() override {
    const int n = ++snapshots;
    // Counted per dial: 1 the first, 2 after the read, 3 after the registration.
    if (n == 1 && w.snapshot_fails) return Fail(Error::New("store unreadable"));
    if (n == 2 && w.second_snapshot_fails) return Fail(Error::New("second unreadable"));
    if (n == 3 && w.third_snapshot_fails) return Fail(Error::New("third unreadable"));
    const std::string id = n == 1 || w.identity_after_read.empty() ? w.identity : w.identity_after_read;
    return Facts(id, n == 3 && w.server_moves);
  }
  Error Repair(const ActivationFacts&) override {
    ++repairs;
    return RepairError();
  }
  ruri::PolicyStatus PolicyStatus() override {
    return w.off ? ruri::PolicyStatus::kReadyOff : ruri::PolicyStatus::kReadyRequired;
  }
  bool Completed(const ActivationFacts&) override { return w.completed; }
  Status RollForward(const Context&) override {
    ++drivers;
    if (w.driver_fails) return Fail(Error::New("driver failed"));
    return Ok();
  }
  hostadapter::SentReceipt FreshRead(const Context&) override {
    ++reads;
    hostadapter::SentReceipt r;
    r.receipt.ExpiresAt = static_cast<uint64_t>(clock.Now().UnixSeconds()) + w.expires_in;
    if (w.read_quarantined) r.status = Fail(hostactivation::ErrServerMirrorQuarantined());
    if (w.read_fails) r.status = Fail(Error::New("read failed"));
    return r;
  }
  Result<hostadapter::RequiredTuple> ValidatedRead(uint64_t now, const ActivationFacts&,
                                                   const hostadapter::verifiedReceipt& read) override {
    if (w.validate_fails || now >= read.ExpiresAt) return Fail(hostadapter::ErrServerAgreementRequired());
    return hostadapter::RequiredTuple{3, 9, "digest"};
  }
  Result<hostadapter::RequiredTuple> ServingTuple(const ActivationFacts&) override {
    return hostadapter::RequiredTuple{3, w.tuple_moves ? 10u : 9u, "digest"};
  }
  Result<Registered> Register(const Context& ctx, const hostadapter::RequiredTuple& t) override {
    ++registers;
    EXPECT_EQ(t, (hostadapter::RequiredTuple{3, 9, "digest"}));
    if (auto d = ctx.Deadline()) register_budget = *d - clock.Monotonic();
    clock.Advance(std::chrono::seconds(w.register_takes));
    if (during_register) during_register();
    if (w.register_fails) return Fail(Error::New("registration failed"));
    return Registered{};
  }
  std::shared_ptr<ServedChannelV3> Build(const Context&, Registered) override {
    ++builds;
    built.push_back(std::make_shared<FakeChannel>());
    return built.back();
  }
  void NextDial() { snapshots = 0; }
};

class SupervisorTest : public ::testing::Test {
 protected:
  FakeClock clock{Time::FromUnixSeconds(kNow)};
  Steps* steps = nullptr;
  std::unique_ptr<Supervisor> sup;
  std::string host_id;

  void SetUp() override {
    auto c = hostadapter::testing::Settings(clock, "wss://127.0.0.1:1/v3",
                                            std::make_shared<hostadapter::testing::UnusedStore>(),
                                            std::make_shared<ruri::testing::FakePolicyStore>(),
                                            *outbound::Policy::FromEnvironment());
    auto owned = std::make_unique<Steps>(clock);
    steps = owned.get();
    auto s = Supervisor::New(c, std::move(owned));
    ASSERT_TRUE(s) << s.error().Text();
    sup = std::move(*s);
    host_id = hostadapter::normalize(c)->HostID;
  }
  Result<std::shared_ptr<ServedChannelV3>> Dial(const World& w) {
    steps->w = w;
    steps->NextDial();
    steps->register_budget.reset();
    return sup->DialHostV3(Context::Background(clock), host_id);
  }
  std::set<std::string> Identities() const {
    std::set<std::string> out;
    for (const auto& [id, ch] : sup->Channels()) out.insert(id);
    return out;
  }
};

TEST(DialStageTest, TheStagesRunInOrderAndEveryFailureEndsTheDial) {
  using S = DialStage;
  using E = DialEvent;
  struct Case {
    S from;
    E event;
    S to;
  } cases[] = {
      {S::kSnapshot, E::kOk, S::kPolicy},       {S::kSnapshot, E::kRepairNeeded, S::kRepair},
      {S::kSnapshot, E::kSkipDriver, S::kFailed}, {S::kRepair, E::kOk, S::kFailed},
      {S::kPolicy, E::kOk, S::kDriver},         {S::kPolicy, E::kSkipDriver, S::kRead},
      {S::kDriver, E::kOk, S::kRead},           {S::kRead, E::kOk, S::kValidate},
      {S::kValidate, E::kOk, S::kRegister},     {S::kRegister, E::kOk, S::kConfirm},
      {S::kConfirm, E::kOk, S::kBuild},         {S::kBuild, E::kOk, S::kDone},
      {S::kRead, E::kRepairNeeded, S::kFailed}, {S::kDone, E::kFailed, S::kDone},
      {S::kFailed, E::kOk, S::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from) * 10 + static_cast<int>(c.event));
    EXPECT_EQ(NextDialStage(c.from, c.event), c.to);
  }
  for (S s : {S::kSnapshot, S::kRepair, S::kPolicy, S::kDriver, S::kRead, S::kValidate, S::kRegister, S::kConfirm,
              S::kBuild}) {
    EXPECT_EQ(NextDialStage(s, E::kFailed), S::kFailed);
  }
  EXPECT_TRUE(RetiresAllOnFailure(S::kRead));
  EXPECT_FALSE(RetiresAllOnFailure(S::kValidate));
  EXPECT_FALSE(RetiresAllOnFailure(S::kConfirm));
}

TEST_F(SupervisorTest, ADialRegistersUnderTheReadExpiryAndRecordsTheChannel) {
  World w;
  w.expires_in = 17;
  auto ch = Dial(w);
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(steps->drivers, 1);
  EXPECT_EQ(steps->builds, 1);
  ASSERT_TRUE(steps->register_budget);
  EXPECT_EQ(*steps->register_budget, std::chrono::seconds(17));
  EXPECT_EQ(Identities(), std::set<std::string>{"A"});
  EXPECT_EQ(sup->Channels().front().second, *ch);
}

TEST_F(SupervisorTest, AnUnreadableStoreOrSettingsThatDoNotNormaliseMakeNoSupervisor) {
  auto c = hostadapter::testing::Settings(clock, "wss://127.0.0.1:1/v3",
                                          std::make_shared<hostadapter::testing::UnusedStore>(),
                                          std::make_shared<ruri::testing::FakePolicyStore>(),
                                          *outbound::Policy::FromEnvironment());
  auto unreadable = std::make_unique<Steps>(clock);
  unreadable->w.snapshot_fails = true;
  auto s = Supervisor::New(c, std::move(unreadable));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store unreadable");
  c.SignalURL = "http://127.0.0.1:1/v3";
  auto want = hostadapter::normalize(c);
  ASSERT_FALSE(want);
  auto bad = Supervisor::New(c, std::make_unique<Steps>(clock));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), want.error().Text());
  Close(nullptr);  // a missing supervisor closes as nothing
}

TEST_F(SupervisorTest, WrongHostIDIsRefusedBeforeAnything) {
  steps->NextDial();
  auto r = sup->DialHostV3(Context::Background(clock), host_id + "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hostadapter::ErrServerAgreementRequired()));
  EXPECT_EQ(steps->snapshots, 0);
}

TEST_F(SupervisorTest, WhenTheActivationDriverRuns) {
  struct Case {
    bool never, off, completed;
    int drivers;
  } cases[] = {
      {true, false, true, 0},   // "never": no driver
      {false, true, true, 0},   // READY_OFF over a completed activation
      {false, true, false, 1},  // READY_OFF over an incomplete one
      {false, false, true, 1},  // REQUIRED
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.never) + std::to_string(c.off) + std::to_string(c.completed));
    World w;
    w.never = c.never, w.off = c.off, w.completed = c.completed;
    steps->drivers = 0;
    ASSERT_TRUE(Dial(w));
    EXPECT_EQ(steps->drivers, c.drivers);
  }
}

TEST_F(SupervisorTest, FailuresUpToTheReadRetireEveryChannelLaterOnesNone) {
  struct Case {
    const char* name;
    std::function<void(World&)> set;
    std::string want;  // error text
    bool retires;
  } cases[] = {
      {"store", [](World& w) { w.snapshot_fails = true; }, "store unreadable", true},
      {"repair", [](World& w) { w.repair = true; }, RepairError().Text(), true},
      {"driver", [](World& w) { w.driver_fails = true; }, "driver failed", true},
      {"read", [](World& w) { w.read_fails = true; }, "read failed", true},
      {"quarantined", [](World& w) { w.read_quarantined = true; }, "activation-repair-pending", true},
      {"second", [](World& w) { w.second_snapshot_fails = true; }, "second unreadable", false},
      {"validate", [](World& w) { w.validate_fails = true; }, "hostadapter: server agreement required", false},
      {"register", [](World& w) { w.register_fails = true; }, "registration failed", false},
      {"third", [](World& w) { w.third_snapshot_fails = true; }, "hostadapter: server agreement required", false},
      {"server moved", [](World& w) { w.server_moves = true; }, "hostadapter: server agreement required", false},
      {"tuple moved", [](World& w) { w.tuple_moves = true; }, "hostadapter: server agreement required", false},
      {"expired while registering", [](World& w) { w.expires_in = 5, w.register_takes = 5; },
       "hostadapter: server agreement required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sup->Close();
    ASSERT_TRUE(Dial(World{}));
    auto live = steps->built.back();
    World w;
    c.set(w);
    const int builds = steps->builds;
    auto r = Dial(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(steps->builds, builds);  // no channel on any failure
    EXPECT_EQ(live->closes.load(), c.retires ? 1 : 0);
    EXPECT_EQ(Identities().size(), c.retires ? 0u : 1u);
  }
  // The repair error still wraps the marker the serving loop stops on.
  World w;
  w.repair = true;
  const int drivers = steps->drivers, reads = steps->reads;
  auto r = Dial(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), hostactivation::ErrActivationRepairPending()));
  EXPECT_EQ(steps->drivers, drivers);  // a repair runs neither the driver nor a read
  EXPECT_EQ(steps->reads, reads);
}

TEST_F(SupervisorTest, AChangedIdentityRetiresTheOldChannelsBeforeRegistering) {
  ASSERT_TRUE(Dial(World{}));
  auto old = steps->built.back();
  World w;
  w.identity = "B";
  bool old_closed_before = false;
  steps->during_register = [&] { old_closed_before = old->closes == 1; };
  auto r = Dial(w);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(old_closed_before);
  EXPECT_EQ(Identities(), std::set<std::string>{"B"});
  // A change between the first snapshot and the second: registered under the second's.
  steps->during_register = nullptr;
  World moved;
  moved.identity = "B";
  moved.identity_after_read = "C";
  auto b = steps->built.back();
  ASSERT_TRUE(Dial(moved));
  EXPECT_EQ(b->closes.load(), 1);
  EXPECT_EQ(Identities(), std::set<std::string>{"C"});
}

TEST_F(SupervisorTest, TheGateLetsOneDialRunAndAWaiterLeavesWithItsContext) {
  std::promise<void> entered, leave;
  auto leave_f = leave.get_future().share();
  steps->during_register = [&] {
    entered.set_value();
    leave_f.wait();
  };
  steps->w = World{};
  steps->NextDial();
  auto first = std::async(std::launch::async, [&] { return sup->DialHostV3(Context::Background(clock), host_id); });
  entered.get_future().wait();
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  auto second = std::async(std::launch::async, [&, c = ctx] { return sup->DialHostV3(c, host_id); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), Canceled())) << r2.error().Text();
  leave.set_value();
  EXPECT_TRUE(first.get());
  // The slot came back: the next dial runs.
  steps->during_register = nullptr;
  EXPECT_TRUE(Dial(World{}));
}

TEST_F(SupervisorTest, RandomSequencesKeepOnlyChannelsOfTheCurrentActivation) {
  const unsigned seed = 20261229;
  std::mt19937 rng(seed);
  SCOPED_TRACE(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::map<std::shared_ptr<FakeChannel>, std::string> model;
  const char* ids[] = {"A", "B", "C"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Between dials: a channel's context ends, or the supervisor closes.
    if (!model.empty() && chance(15)) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      it->first->done = true;
    }
    if (chance(5)) {
      sup->Close();
      for (auto& [ch, id] : model) EXPECT_EQ(ch->closes.load(), 1);
      model.clear();
      continue;
    }
    World w;
    w.identity = ids[rng() % 3];
    if (chance(10)) w.identity_after_read = ids[rng() % 3];
    w.repair = chance(5);
    w.never = chance(10);
    w.off = chance(30);
    w.completed = chance(70);
    w.snapshot_fails = chance(4);
    w.driver_fails = chance(5);
    w.read_fails = chance(5);
    w.read_quarantined = chance(3);
    w.second_snapshot_fails = chance(3);
    w.validate_fails = chance(5);
    w.register_fails = chance(5);
    w.third_snapshot_fails = chance(3);
    w.server_moves = chance(3);
    w.tuple_moves = chance(3);
    w.expires_in = 1 + rng() % 30;
    w.register_takes = chance(10) ? w.expires_in : 0;

    // The model: which channels leave, whether a channel comes.
    auto retire = [&](const std::optional<std::string>& keep) {
      for (auto it = model.begin(); it != model.end();) {
        if (!keep || it->second != *keep || it->first->done) {
          it = model.erase(it);
        } else {
          ++it;
        }
      }
    };
    const std::string second_id = w.identity_after_read.empty() ? w.identity : w.identity_after_read;
    bool ok = false;
    const bool driver = !(w.never || (w.off && w.completed));
    if (w.snapshot_fails) {
      retire(std::nullopt);
    } else {
      retire(w.identity);
      if (w.repair || (driver && w.driver_fails) || w.read_quarantined || w.read_fails) {
        retire(std::nullopt);
      } else {
        // A second snapshot of another identity still registers, under that identity.
        ok = !(w.second_snapshot_fails || w.validate_fails || w.register_fails || w.third_snapshot_fails ||
               w.server_moves || w.tuple_moves || w.register_takes >= w.expires_in);
        if (ok) retire(second_id);
      }
    }
    std::vector<std::shared_ptr<FakeChannel>> before;
    for (auto& [id, ch] : sup->Channels()) before.push_back(std::static_pointer_cast<FakeChannel>(ch));
    const int drivers = steps->drivers;
    auto r = Dial(w);
    ASSERT_EQ(static_cast<bool>(r), ok) << (r ? "dialled" : r.error().Text());
    if (!w.snapshot_fails && !w.repair) {
      EXPECT_EQ(steps->drivers - drivers, driver ? 1 : 0);
    }
    if (ok) {
      model.emplace(steps->built.back(), second_id);
      EXPECT_EQ(*r, steps->built.back());
    }
    // The supervisor's map is the model's; every channel that left was closed once, the rest never.
    std::map<std::shared_ptr<FakeChannel>, std::string> live;
    for (auto& [id, ch] : sup->Channels()) live.emplace(std::static_pointer_cast<FakeChannel>(ch), id);
    ASSERT_EQ(live, model);
    for (auto& ch : before) EXPECT_EQ(ch->closes.load(), model.count(ch) != 0 ? 0 : 1);
    for (auto& [ch, id] : model) EXPECT_EQ(ch->closes.load(), 0);
  }
}

}  // namespace
}  // namespace kiv::p2p::hostchannel
