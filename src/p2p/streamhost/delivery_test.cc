#include "p2p/streamhost/delivery.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/streamhost/identity.h"
#include "p2p/streamhost/worker_testing.h"

namespace kiv::p2p::streamhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SetupT = streamcredentialv1::Setup;
using testing::Eventually;
using testing::FakeAuthority;
using testing::FakeCustody;
using testing::FakeWorker;
using testing::TestGeneration;

bool IsCode(const Status& s, Code c) { return !s && Is(s.error(), streamcredentialv1::CodeError(c)); }
template <class T>
bool IsCode(const Result<T>& r, Code c) { return !r && Is(r.error(), streamcredentialv1::CodeError(c)); }

class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override { ok = testing::EnterOwnNetworkNamespace(); }
  static inline bool ok = false;
};
const auto* const kNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

Generation GenerationN(uint8_t n) {
  Generation g = TestGeneration();
  g.BootID.fill(std::byte{n});
  return g;
}

class DeliveryTest : public ::testing::Test {
 protected:
  Provider Make(const Generation& g, std::shared_ptr<FakeWorker> w) {
    auto p = newProvider(std::make_shared<FakeAuthority>(), w, std::make_shared<FakeCustody>(), testing::TestPassword(),
                         g, clock);
    EXPECT_TRUE(p.has_value());
    return *p;
  }
  SetupT SetupOf(const Generation& g) { return testing::SetupFor(g, clock.Now() + 20s); }

  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
};

TEST_F(DeliveryTest, ARetiredDeliveryRefusesEverythingAndRetiresAgain) {
  ServiceDelivery d(ctx, Make(GenerationN(1), worker), nullptr, nullptr);
  SetupT s = SetupOf(GenerationN(1));
  auto r = d.Reserve(ctx, s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(d.Retire(ctx).has_value());
  EXPECT_EQ(worker->kills.load(), 1);
  EXPECT_TRUE(IsCode(d.Prepare(ctx, s), Code::kNotReady));
  EXPECT_TRUE(IsCode(d.Reserve(ctx, SetupOf(GenerationN(1))), Code::kNotReady));
  EXPECT_TRUE(IsCode(d.Publish(ctx, s, *r, false, [] { return Ok(); }), Code::kNotReady));
  EXPECT_TRUE(IsCode(d.TakeSocket(ctx, s, *r), Code::kNotReady));
  ASSERT_TRUE(d.Retire(ctx).has_value());
  EXPECT_EQ(worker->kills.load(), 2);
  std::ostringstream os;
  os << d;
  EXPECT_EQ(os.str(), "[Stream service delivery]");
  EXPECT_EQ(fmt::format("{}", d), "[Stream service delivery]");
  EXPECT_TRUE(IsCode(d.MarshalJSON(), Code::kCustody));
  EXPECT_TRUE(IsCode(d.GobEncode(), Code::kCustody));
}

TEST_F(DeliveryTest, ALostProviderIsReplacedAndItsGenerationRefusedAtTheGate) {
  bool lost = true;
  auto second = std::make_shared<FakeWorker>();
  int creates = 0;
  ServiceDelivery d(
      ctx, Make(GenerationN(1), worker),
      [&](const Context&) -> Result<Provider> {
        ++creates;
        return Make(GenerationN(2), second);
      },
      [&](const Provider&) { return lost; });
  auto stamped = d.Prepare(ctx, SetupOf(GenerationN(1)));
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(worker->kills.load(), 1);
  EXPECT_EQ(stamped->BootID, GenerationN(2).BootID);
  EXPECT_TRUE(IsCode(d.Reserve(ctx, SetupOf(GenerationN(1))), Code::kGenerationChanged));
  EXPECT_TRUE(d.Reserve(ctx, *stamped).has_value());
  // Not lost (the worker alive, or the target no longer current): no re-creation.
  lost = false;
  EXPECT_TRUE(d.Prepare(ctx, SetupOf(GenerationN(2))).has_value());
  EXPECT_EQ(creates, 1);
}

TEST_F(DeliveryTest, ABringUpThatKeepsFailingEndsAfterFiveSecondsOfAttempts50msApart) {
  const Error broken = Error::New("bring-up failed");
  std::atomic<int> creates{0};
  std::vector<MonoTime> attempts;
  ServiceDelivery d(
      ctx, Make(GenerationN(1), worker),
      [&](const Context&) -> Result<Provider> {
        creates.fetch_add(1);
        attempts.push_back(clock.Monotonic());
        return Fail(broken);
      },
      [](const Provider&) { return true; });
  const MonoTime start = clock.Monotonic();
  std::atomic<bool> finished{false};
  Result<SetupT> result = SetupT{};
  std::thread t([&] {
    result = d.Prepare(ctx, SetupOf(GenerationN(1)));
    finished = true;
  });
  ASSERT_TRUE(Eventually([&] { return creates.load() >= 1; }));
  while (!finished) {
    if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) clock.Advance(50ms);
  }
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), broken));
  EXPECT_EQ(creates.load(), 101);  // at 0, 50 ms, ..., 5 s
  ASSERT_EQ(attempts.size(), 101u);
  EXPECT_EQ(attempts.back() - attempts.front(), Duration(5s));
  EXPECT_LE(attempts.front() - start, Duration(50ms));
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_EQ(attempts[i] - attempts[i - 1], Duration(50ms)) << i;
}

TEST_F(DeliveryTest, TheLockIsTakenByPollingEvery5msAgainstTheCallersContext) {
  sync::Signal release;
  std::atomic<bool> creating{false};
  ServiceDelivery d(
      ctx, Make(GenerationN(1), worker),
      [&](const Context&) -> Result<Provider> {
        creating = true;
        (void)release.Wait(Context::Background());
        return Make(GenerationN(2), std::make_shared<FakeWorker>());
      },
      [](const Provider&) { return true; });
  std::thread holder([&] { EXPECT_TRUE(d.Prepare(ctx, SetupOf(GenerationN(1))).has_value()); });
  ASSERT_TRUE(Eventually([&] { return creating.load(); }));
  // A caller whose context ends at 12 ms gives up then, after polls at 0, 5 and 10 ms.
  auto [bounded, cancel] = WithTimeout(ctx, 12ms);
  std::atomic<bool> gave_up{false};
  std::thread waiter([&] {
    EXPECT_TRUE(IsCode(d.Reserve(bounded, SetupOf(GenerationN(1))), Code::kNotReady));
    gave_up = true;
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(2));  // the caller's deadline and its poll
    clock.Advance(5ms);
    EXPECT_FALSE(gave_up.load());
  }
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(2ms);
  waiter.join();
  EXPECT_TRUE(gave_up.load());
  // A patient caller gets the lock at the first poll after the holder lets go.
  std::atomic<bool> got{false};
  std::thread patient([&] {
    EXPECT_TRUE(IsCode(d.Reserve(ctx, SetupOf(GenerationN(1))), Code::kGenerationChanged));
    got = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  release.Fire();
  holder.join();
  EXPECT_FALSE(got.load());
  clock.Advance(5ms);
  patient.join();
  EXPECT_TRUE(got.load());
}

TEST_F(DeliveryTest, QuiesceWithoutALiveWorkerSucceeds) {
  ServiceDelivery d(ctx, Make(GenerationN(1), worker), nullptr, nullptr);
  ID16 presence;
  presence.fill(std::byte{7});
  EXPECT_TRUE(d.QuiesceForPresence(ctx, presence).has_value());
  EXPECT_TRUE(IsCode(d.QuiesceForPresence(ctx, ID16{}), Code::kDenied));
}

// ---- Bring-up, against the stand-in worker and a data root with the retained identity ----

const RetainedTLSIdentity& Identity() {
  static RetainedTLSIdentity* id = [] {
    auto made = newRetainedTLSIdentity(SystemClock().Now());
    EXPECT_TRUE(made.has_value());
    return new RetainedTLSIdentity(std::move(*made));
  }();
  return *id;
}

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OwnNamespace::ok) << "the test needs a network namespace of its own (root)";
    char tmpl[] = "/tmp/kivdl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto& who = host->provider_host.principals;
    who.ids = platform::DefaultFileIdentity();
    who.ids.service_accounts[4242] = "KIVHostStreamWorker";
    who.L = platform::UserSID(who.ids, ::geteuid());
    who.W = platform::UserSID(who.ids, 4242);
    ASSERT_TRUE(createCustody(who, dir + "/stream-generations", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity", true, false, {}).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.crt", false, false, Identity().certificate_pem).has_value());
    ASSERT_TRUE(createCustody(who, dir + "/stream-identity/shadow.key", false, false, Identity().key_pem.View()).has_value());
    host->provider_host.data_root = dir;
    host->provider_host.clock = &SystemClock();
    host->ensure_identity = [] { return Ok(); };
    host->open_ingress = [this](const Context&, const LeaseFrame& l, const ID16& boot) -> Result<StreamIngressOpen> {
      opened_lease = l;
      opened_boot = boot;
      ingress_opens.fetch_add(1);
      Generation g = TestGeneration();
      g.BootID = boot;
      fake.reset();  // a new worker generation listens on the port in its place
      fake = std::make_unique<testing::FakeStreamWorker>(g);
      StreamIngressOpen o;
      o.channel = fake->LinkChannel();
      o.peer_instance = 5;
      o.peer_pid = 4321;
      o.WorkerID = g.WorkerID;
      o.PolicyRevision = g.PolicyRevision;
      o.DesktopEpoch = g.DesktopEpoch;
      o.commit = [this](const Context&) { return commit_ok ? Ok() : Fail(Error::New("commit refused")); };
      lost = std::make_shared<sync::Signal>();  // each ingress client has its own loss signal
      o.lost = lost;
      return o;
    };
    host->shadow_listeners = [this]() -> Result<std::vector<ShadowListener>> { return listeners; };
    lease.Epoch.fill(std::byte{9});
    lease.Revision = 3;
    lease.Generation = 4;
    lease.Mode = 2;
  }
  void TearDown() override {
    fake.reset();
    fs::remove_all(dir);
  }
  Result<std::shared_ptr<ServiceDelivery>> Open(std::vector<StageObserver> observers = {}) {
    return OpenServiceDelivery(
        Context::Background(), host, admission, [] { return true; },
        [](const Context&, const Step& step) { return step(); }, [](const Context&, uint32_t, uint64_t) { return Ok(); },
        [](const Context&, const ID16&) { return Ok(); }, lease, std::move(observers));
  }

  std::string dir;
  std::shared_ptr<DeliveryHost> host = std::make_shared<DeliveryHost>();
  std::shared_ptr<testing::FakeAdmission> admission = std::make_shared<testing::FakeAdmission>();
  std::unique_ptr<testing::FakeStreamWorker> fake;
  std::shared_ptr<sync::Signal> lost;  // the latest ingress client's
  std::vector<ShadowListener> listeners = {{INADDR_LOOPBACK, 4321}};
  LeaseFrame lease, opened_lease;
  ID16 opened_boot{};
  std::atomic<int> ingress_opens{0};
  bool commit_ok = true;
};

TEST_F(BringUpTest, BringsUpAGenerationThroughItsStages) {
  std::vector<std::string> stages;
  auto d = Open({[&](std::string_view stage, const std::optional<Error>& err) {
    EXPECT_FALSE(err.has_value()) << stage;
    stages.emplace_back(stage);
  }});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(stages, (std::vector<std::string>{"ingress-open", "ingress-ready", "ingress-commit", "ingress-committed"}));
  EXPECT_EQ(opened_lease.Revision, 3u);
  EXPECT_NE(opened_boot, ID16{});
  auto folder = dir + "/stream-generations/" + GenerationFolderName(TestGeneration().WorkerID);
  EXPECT_TRUE(fs::exists(folder + "/shadow-auth.sam"));
  SetupT s = testing::SetupFor(TestGeneration(), SystemClock().Now() + 20s);
  auto stamped = (*d)->Prepare(Context::Background(), s);
  ASSERT_TRUE(stamped.has_value()) << stamped.error().Text();
  EXPECT_EQ(stamped->BootID, opened_boot);
  // The ingress client reporting loss closes the worker; the next Prepare brings up a new one.
  lost->Fire();
  auto again = [&] { return (*d)->Prepare(Context::Background(), s); };
  ASSERT_TRUE(Eventually([&] { return again().has_value() && ingress_opens.load() == 2; }));
  EXPECT_TRUE(IsCode((*d)->Reserve(Context::Background(), *stamped), Code::kGenerationChanged));
  ASSERT_TRUE((*d)->Retire(Context::Background()).has_value());
}

TEST_F(BringUpTest, ALeaseOutsideStreamIsRefusedBeforeAnythingOpens) {
  for (auto change : std::vector<std::function<void(LeaseFrame&)>>{
           [](LeaseFrame& l) { l.Revision = 0; }, [](LeaseFrame& l) { l.Generation = kMaxStreamRevision + 1; },
           [](LeaseFrame& l) { l.Mode = 1; }, [](LeaseFrame& l) { l.Mode = 3; }, [](LeaseFrame& l) { l.Epoch = {}; }}) {
    LeaseFrame saved = lease;
    change(lease);
    EXPECT_TRUE(IsCode(Open(), Code::kDenied));
    lease = saved;
  }
  EXPECT_EQ(ingress_opens.load(), 0);
}

TEST_F(BringUpTest, AnyListenerButTheWorkersOwnLoopbackOneFailsAfterTheCommit) {
  for (auto rows : std::vector<std::vector<ShadowListener>>{
           {{INADDR_LOOPBACK, 4321}, {INADDR_LOOPBACK, 999}}, {{0, 4321}}, {{INADDR_LOOPBACK, 999}}, {}}) {
    listeners = rows;
    std::vector<std::string> stages;
    EXPECT_TRUE(IsCode(Open({[&](std::string_view stage, const std::optional<Error>&) { stages.emplace_back(stage); }}),
                       Code::kNotReady));
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back(), "ingress-commit");
    // The failed generation's folder is gone once its worker stopped.
    EXPECT_FALSE(fs::exists(dir + "/stream-generations/" + GenerationFolderName(TestGeneration().WorkerID)));
  }
  listeners = {{INADDR_LOOPBACK, 4321}};
  commit_ok = false;
  std::optional<Error> seen;
  EXPECT_TRUE(IsCode(Open({[&](std::string_view, const std::optional<Error>& e) {
    if (e) seen = e;
  }}), Code::kNotReady));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Text(), "commit refused");
}

TEST_F(BringUpTest, AnOversizedIdentityFileFailsTheBringUp) {
  const std::string key = dir + "/stream-identity/shadow.key";
  fs::remove(key);
  Bytes big(Identity().key_pem.View().begin(), Identity().key_pem.View().end());
  big.resize(16'385, std::byte{' '});
  ASSERT_TRUE(createCustody(host->provider_host.principals, key, false, false, big).has_value());
  EXPECT_TRUE(IsCode(Open(), Code::kCustody));
}

}  // namespace
}  // namespace kiv::p2p::streamhost
