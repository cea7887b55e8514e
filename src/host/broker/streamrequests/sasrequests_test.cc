#include "host/broker/streamrequests/sasrequests.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamrequests/streamrequests_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/secureattention/secureattention_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using machineservice::SASResult;
using namespace std::chrono_literals;
namespace st = streamtypes;

const ConnectionID kNative = testing::ID(1);

// Waits (real time, at most 10 s) until another thread made pred true.
bool Eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// The broker as the requests see it: a scripted agent, console, machine policy, service facts and
// sharing authority, and the scripted system's SendSAS.
class Host final : public StreamSASHost {
 public:
  explicit Host(FakeClock& clock, const platform::Registry& registry) : clock_(clock), registry_(registry) {}
  Clock& clock() override { return clock_; }
  SASResult DispatchStreamSAS(Time, const std::function<Status()>& raise, const authority::SASRequest& request) override {
    std::function<SASResult(const std::function<Status()>&)> fn;
    {
      std::lock_guard l(mu);
      dispatched.push_back(request);
      fn = dispatch;
    }
    if (fn) return fn(raise);
    return raise() ? SASResult{true, "accepted"} : SASResult{false, "unknown"};
  }
  RequestAgentPtr CurrentStreamAgent() override {
    std::lock_guard l(mu);
    return current;
  }
  Result<st::StreamConsoleSnapshot> RefreshServing() override {
    std::lock_guard l(mu);
    ++refreshes;
    if (!console_ok) return Fail(Error::New("sensor failed"));
    return console;
  }
  Status RevertToSelf() override { return revert_ok ? Ok() : Status(Fail(Error::New("revert"))); }
  Status VerifyServiceToken() override { return token_ok ? Ok() : Status(Fail(Error::New("token"))); }
  bool RunningAsService() override { return service; }
  const platform::Registry& registry() override { return registry_; }
  Result<std::shared_ptr<platform::SecureAttention>> LoadSecureAttention() override {
    if (!sas_present) return platform::LoadSecureAttention();
    return std::shared_ptr<platform::SecureAttention>(sas);
  }

  std::mutex mu;
  RequestAgentPtr current;
  st::StreamConsoleSnapshot console;
  bool console_ok = true;
  int refreshes = 0;
  std::vector<authority::SASRequest> dispatched;
  std::function<SASResult(const std::function<Status()>&)> dispatch;
  bool revert_ok = true, token_ok = true, service = true, sas_present = true;
  std::shared_ptr<platform::ScriptedSecureAttention> sas = std::make_shared<platform::ScriptedSecureAttention>();

 private:
  FakeClock& clock_;
  const platform::Registry& registry_;
};

class SASRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requests.reset();
    host.reset();
    fake = std::make_unique<testing::FakeAgent>(clock);
    port = std::make_shared<testing::FakeRequestAgent>(*fake);
    frame = testing::BindingOf(fake->Base());
    Result<platform::TempRoot> made = platform::TempRoot::Make();
    ASSERT_TRUE(made.has_value());
    root.emplace(std::move(*made));
    registry.emplace(root->roots().RegistryStore(), &clock);
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)");
    ASSERT_TRUE(sd.has_value());
    ASSERT_TRUE(registry->Create(platform::Hive::LocalMachine(), kSASPolicyKey, *sd).has_value());
    SetPolicy(platform::RegistryValue::Dword(1));
    host.emplace(clock, *registry);
    host->current = port;
    host->console = fake->selection;  // the console as the agent was launched for it
    host->console.observedAt = clock.Now();
    host->sas->SetEffect([this] {  // the console moves to the secure desktop of the same session
      std::lock_guard l(host->mu);
      host->console.desktop = st::kDesktopSecure;
    });
    requests.emplace(*host);
    testing::FakeGrantAuthority grants;
    ASSERT_TRUE(GrantAttendedConnection(*fake, ctx, &grants, testing::kRuntime, false, testing::BindingOf(fake->Base()),
                                        testing::Request(1))
                    .granted);
  }
  void TearDown() override { requests.reset(); }

  void SetPolicy(const platform::RegistryValue& v) {
    ASSERT_TRUE(registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey)->Set(kSASValueName, v).has_value());
  }
  void DeletePolicy() {
    ASSERT_TRUE(registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey)->DeleteValue(kSASValueName).has_value());
  }
  SASResult Request(const Context& c) { return requests->requestStreamSAS(c, port, frame, kNative); }
  // A request that reaches the effect check, driven 100 ms at a time on the clock.
  std::future<SASResult> Start(const Context& c) {
    return std::async(std::launch::async, [this, c] { return Request(c); });
  }
  void SetDispatch(std::function<SASResult(const std::function<Status()>&)> fn) {
    std::lock_guard l(host->mu);
    host->dispatch = std::move(fn);
  }
  size_t Dispatched() {
    std::lock_guard l(host->mu);
    return host->dispatched.size();
  }
  size_t SASRecordsSent() {
    size_t n = 0;
    for (const AgentRecord& r : fake->Sent()) n += r.operation == st::kAgentOpSASAuthorize;
    return n;
  }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::optional<platform::TempRoot> root;
  std::optional<platform::Registry> registry;
  std::unique_ptr<testing::FakeAgent> fake;
  std::shared_ptr<testing::FakeRequestAgent> port;
  std::optional<Host> host;
  std::optional<StreamSASRequests> requests;
  machineservice::Frame frame;
};

TEST_F(SASRequestTest, ARaisedSequenceIsObservedOnTheSecureDesktopOfTheSameSession) {
  auto [c, cancel] = WithTimeout(ctx, 3s);
  const size_t base = clock.PendingTimers();
  std::future<SASResult> result = Start(c);
  ASSERT_TRUE(clock.WaitForTimers(base + 2));  // the 1.5 s window and the first 100 ms tick
  clock.Advance(kSASEffectTick);
  EXPECT_EQ(result.get(), (SASResult{true, "observed"}));
  EXPECT_EQ(host->sas->Calls(), std::vector<bool>{false}) << "raised once, as a service";
  ASSERT_EQ(host->dispatched.size(), 1u);
  EXPECT_EQ(host->dispatched[0].authorization.record.operation, st::kAgentOpSASAcknowledged);
  EXPECT_EQ(host->dispatched[0].authorization.record.connection, kNative);
  EXPECT_FALSE(requests->Busy());
}

TEST_F(SASRequestTest, AConsoleThatStaysOnTheDefaultDesktopIsUnknownAfterOneAndAHalfSeconds) {
  host->sas->SetEffect(nullptr);
  auto [c, cancel] = WithTimeout(ctx, 3s);
  const size_t base = clock.PendingTimers();
  std::future<SASResult> result = Start(c);
  for (int tick = 1; tick < 15; ++tick) {
    ASSERT_TRUE(clock.WaitForTimers(base + 2));
    clock.Advance(kSASEffectTick);
  }
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "still watching at 1.4 s";
  ASSERT_TRUE(clock.WaitForTimers(base + 2));
  clock.Advance(kSASEffectTick);
  EXPECT_EQ(result.get(), (SASResult{true, "unknown"}));
  EXPECT_EQ(host->sas->Calls().size(), 1u);
}

TEST_F(SASRequestTest, TheSecureDesktopOfAnotherSessionIsNotTheEffect) {
  host->sas->SetEffect([this] {
    std::lock_guard l(host->mu);
    host->console.desktop = st::kDesktopSecure;
    host->console.facts.session = 3;
  });
  auto [c, cancel] = WithTimeout(ctx, 3s);
  const size_t base = clock.PendingTimers();
  std::future<SASResult> result = Start(c);
  for (int tick = 0; tick < 15; ++tick) {
    ASSERT_TRUE(clock.WaitForTimers(base + 2));
    clock.Advance(kSASEffectTick);
  }
  EXPECT_EQ(result.get(), (SASResult{true, "unknown"}));
}

TEST_F(SASRequestTest, RefusalsBeforeAndInsideTheDispatch) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    SASResult want;
  };
  const Case cases[] = {
      {"thread keeps an impersonation", [&] { host->revert_ok = false; }, {false, "denied"}},
      {"not the service token", [&] { host->token_ok = false; }, {false, "denied"}},
      {"not running as a service", [&] { host->service = false; }, {false, "denied"}},
      {"policy 2: ease of access only", [&] { SetPolicy(platform::RegistryValue::Dword(2)); }, {false, "unsupported"}},
      {"policy 3", [&] { SetPolicy(platform::RegistryValue::Dword(3)); }, {true, "observed"}},
      {"policy missing", [&] { DeletePolicy(); }, {false, "unsupported"}},
      {"policy as a QWORD", [&] { SetPolicy(platform::RegistryValue::Qword(1)); }, {false, "unsupported"}},
      {"policy as text", [&] { SetPolicy(platform::RegistryValue::String("1")); }, {false, "unknown"}},
      {"policy DWORD of 2 bytes", [&] { SetPolicy({platform::kRegDword, Bytes{std::byte{1}, std::byte{0}}}); },
       {false, "unknown"}},
      {"no SendSAS on this system", [&] { host->sas_present = false; }, {false, "unsupported"}},
      {"sensor fails before dispatch", [&] { host->console_ok = false; }, {false, "denied"}},
      {"authority refuses", [&] { host->dispatch = [](auto&) { return SASResult{false, "denied"}; }; },
       {false, "denied"}},
      {"policy changed before the raise",
       [&] {
         host->dispatch = [&](const std::function<Status()>& raise) {
           SetPolicy(platform::RegistryValue::Dword(0));
           return raise() ? SASResult{true, "accepted"} : SASResult{false, "unknown"};
         };
       },
       {false, "unknown"}},
      {"agent fenced before the raise",
       [&] {
         host->dispatch = [&](const std::function<Status()>& raise) {
           fake->Fence();
           return raise() ? SASResult{true, "accepted"} : SASResult{false, "unknown"};
         };
       },
       {false, "unknown"}},
      {"agent replaced before the raise",
       [&] {
         host->dispatch = [&](const std::function<Status()>& raise) {
           {
             std::lock_guard l(host->mu);
             host->current = nullptr;
           }
           return raise() ? SASResult{true, "accepted"} : SASResult{false, "unknown"};
         };
       },
       {false, "unknown"}},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    auto [limited, cancel] = WithTimeout(ctx, 3s);
    const size_t base = clock.PendingTimers();
    std::future<SASResult> result = Start(limited);
    if (c.want.Accepted) {
      ASSERT_TRUE(clock.WaitForTimers(base + 2)) << c.what;
      clock.Advance(kSASEffectTick);
    }
    EXPECT_EQ(result.get(), c.want) << c.what;
    EXPECT_EQ(host->sas->Calls().size(), c.want.Accepted ? 1u : 0u) << c.what;
    EXPECT_FALSE(requests->Busy()) << c.what;
    TearDown();
  }
}

TEST_F(SASRequestTest, AnAgentThatIsNotTheCurrentOneIsDeniedWithoutARecord) {
  host->current = nullptr;
  EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
  testing::FakeAgent other_agent{clock};
  host->current = std::make_shared<testing::FakeRequestAgent>(other_agent);
  EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
  EXPECT_EQ(SASRecordsSent(), 0u);
  EXPECT_FALSE(requests->Busy());
}

TEST_F(SASRequestTest, TheAgentRefusingToAuthoriseDenies) {
  fake->state.held = true;  // control held by a device revoke
  EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
  EXPECT_EQ(SASRecordsSent(), 0u);
  EXPECT_TRUE(host->dispatched.empty());
  EXPECT_FALSE(requests->Busy());
}

TEST_F(SASRequestTest, OneRequestAtATimeAndATimedOutDispatchKeepsTheSlotUntilItDelivers) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  host->dispatch = [gate](const std::function<Status()>&) {
    gate.wait();
    return SASResult{false, "denied"};
  };
  auto [first_ctx, cancel_first] = WithCancel(ctx);
  std::future<SASResult> first = Start(first_ctx);
  // The first request is in its dispatch once the authority was asked.
  EXPECT_TRUE(Eventually([&] { return Dispatched() == 1; }));
  const size_t records = SASRecordsSent();
  EXPECT_EQ(Request(ctx), (SASResult{false, "denied"})) << "a second request at the same moment";
  EXPECT_EQ(SASRecordsSent(), records) << "without contacting the agent";
  cancel_first();
  EXPECT_EQ(first.get(), (SASResult{false, "unknown"}));
  EXPECT_TRUE(requests->Busy()) << "the dispatch has not delivered";
  EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return !requests->Busy(); })) << "the late result freed the slot";
  SetDispatch(nullptr);
  auto [c, cancel] = WithTimeout(ctx, 3s);
  const size_t base = clock.PendingTimers();
  std::future<SASResult> next = Start(c);
  ASSERT_TRUE(clock.WaitForTimers(base + 2));
  clock.Advance(kSASEffectTick);
  EXPECT_EQ(next.get(), (SASResult{true, "observed"}));
}

TEST_F(SASRequestTest, SupportLevel) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"services may raise it", [] {}, "supported"},
      {"ease of access only", [&] { SetPolicy(platform::RegistryValue::Dword(2)); }, "unsupported"},
      {"unreadable policy", [&] { SetPolicy(platform::RegistryValue::String("x")); }, "unknown"},
      {"no SendSAS", [&] { host->sas_present = false; }, "unsupported"},
      {"not a service", [&] { host->service = false; }, "unknown"},
      {"not the service token", [&] { host->token_ok = false; }, "unknown"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.arrange();
    EXPECT_EQ(authority::SASSupportText(requests->streamSASSupport()), c.want) << c.what;
    TearDown();
  }
}

TEST_F(SASRequestTest, APolicyKeyThatCannotBeOpenedIsUnknown) {
  ASSERT_TRUE(registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey)->DeleteValue(kSASValueName).has_value());
  ASSERT_TRUE(registry->DeleteKey(platform::Hive::LocalMachine(), kSASPolicyKey).has_value());
  EXPECT_EQ(SASPolicyLevelText(effectiveSASPolicy(*registry)), "unknown");
}

// The request slot through seeded random runs: requests that finish, that are denied in the
// dispatch, and that time out while the dispatch hangs. At every step the slot is taken exactly
// while a request runs or a timed-out dispatch has not delivered, and a request finding it taken
// is denied without a record.
TEST_F(SASRequestTest, TheRequestSlotThroughSeededRandomRuns) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<std::promise<void>> hung;
    std::mutex hung_mu;
    std::vector<std::shared_future<void>> gates;
    int undelivered = 0;
    for (int step = 0; step < 30; ++step) {
      const int kind = int(rng() % 3);
      if (kind == 2 && !hung.empty() && rng() % 2 == 0) {
        hung.back().set_value();
        hung.pop_back();
        --undelivered;
        ASSERT_TRUE(Eventually([&] { return requests->Busy() == (undelivered > 0); }));
        continue;
      }
      const size_t records = SASRecordsSent();
      if (undelivered > 0) {
        EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
        EXPECT_EQ(SASRecordsSent(), records);
        continue;
      }
      if (kind == 0) {
        SetDispatch([](auto&) { return SASResult{false, "denied"}; });
        EXPECT_EQ(Request(ctx), (SASResult{false, "denied"}));
        EXPECT_EQ(SASRecordsSent(), records + 1);
      } else {
        hung.emplace_back();
        std::shared_future<void> gate = hung.back().get_future().share();
        SetDispatch([gate](auto&) {
          gate.wait();
          return SASResult{false, "denied"};
        });
        auto [c, cancel] = WithCancel(ctx);
        const size_t asked = Dispatched();  // before the start, which may dispatch at once
        std::future<SASResult> r = Start(c);
        const bool dispatched = Eventually([&] { return Dispatched() == asked + 1; });
        cancel();
        ASSERT_TRUE(dispatched);
        EXPECT_EQ(r.get(), (SASResult{false, "unknown"}));
        ++undelivered;
      }
      ASSERT_EQ(requests->Busy(), undelivered > 0);
    }
    for (auto& p : hung) p.set_value();
    hung.clear();
    EXPECT_TRUE(Eventually([&] { return !requests->Busy(); }));
  }
}

}  // namespace
}  // namespace kiv::host::broker
