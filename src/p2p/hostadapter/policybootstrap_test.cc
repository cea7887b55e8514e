#include "p2p/hostadapter/policybootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "p2p/hostadapter/policysession_testing.h"
#include "p2p/ownerauth/server.h"

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

class OpenNamespace final : public ownerauth::NamespaceVerifier {
 public:
  Status Prepare(const std::string& state_dir) override {
    std::filesystem::create_directories(state_dir + "/owner");
    return Ok();
  }
  Status Verify(const std::string&) override { return Ok(); }
};

// A bootstrap over a world's folder, clock, secrets and scripted service.
struct Boot {
  explicit Boot(SessionWorld& w) : w(w) {
    auto [c, cancel] = WithCancel(Context::Background(w.clock));
    ctx.emplace(c);
    stop.emplace(std::move(cancel));
  }
  ~Boot() {
    (*stop)();
    if (task.joinable()) task.join();
    if (got && *got) (*got)->Close();
  }
  OffBootstrapConfig Config() {
    OffBootstrapConfig c;
    c.StateDir = w.dir.string();
    c.Secrets = w.secrets;
    c.Grants = std::make_shared<ownerauth::Grants>(std::string(golden::kHostID), w.clock);
    c.Namespace = std::make_shared<OpenNamespace>();
    c.Control = w.Config();
    c.Control.Store.reset();
    c.Control.Secrets.reset();
    c.NewServing = [this](std::shared_ptr<ruri::DurablePolicyStore> store, std::shared_ptr<pairing::UnattendedSecretManager>) {
      ServingProvider s;
      s.provider = store->NewFilePolicyProvider(&w.clock);
      s.cleanup = [this] { ++cleanups; };
      if (serving_fails) s.err = Fail(Error::New("serving refused"));
      return s;
    };
    return c;
  }
  // Runs BootstrapOff in a task of its own.
  void Start(OffBootstrapConfig c) {
    task = std::thread([this, c = std::move(c)]() mutable { got = BootstrapOff(*ctx, std::move(c)); });
  }
  Result<std::unique_ptr<OffRuntime>>& Join() {
    task.join();
    return got;
  }

  SessionWorld& w;
  std::optional<Context> ctx;
  std::optional<Canceler> stop;
  std::atomic<int> cleanups{0};
  bool serving_fails = false;
  std::thread task;
  Result<std::unique_ptr<OffRuntime>> got = Fail(Error::New("not run"));
};

TEST(PolicyBootstrap, RefusesAnIncompleteConfiguration) {
  SessionWorld w("bootcfg");
  Boot b(w);
  struct Row {
    const char* name;
    std::function<void(OffBootstrapConfig&)> edit;
    const Error* want;
  };
  const Row rows[] = {
      {"key halves disagree",
       [](OffBootstrapConfig& c) {
         Bytes k(c.Control.HostPriv.View().begin(), c.Control.HostPriv.View().end());
         k[63] ^= std::byte{1};
         c.Control.HostPriv = Secret(ByteView(k));
       },
       &ErrServerAgreementRequired()},
      {"no state folder", [](OffBootstrapConfig& c) { c.StateDir.clear(); }, &ErrServerAgreementRequired()},
      {"no secrets at all", [](OffBootstrapConfig& c) { c.Secrets.reset(); }, &ErrServerAgreementRequired()},
      {"no grants", [](OffBootstrapConfig& c) { c.Grants.reset(); }, &ErrServerAgreementRequired()},
      {"no namespace", [](OffBootstrapConfig& c) { c.Namespace.reset(); }, &ErrServerAgreementRequired()},
      {"no serving provider", [](OffBootstrapConfig& c) { c.NewServing = nullptr; }, &ErrServerAgreementRequired()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OffBootstrapConfig c = b.Config();
    row.edit(c);
    auto got = BootstrapOff(Context::Background(w.clock), std::move(c));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *row.want)) << got.error().Text();
  }
  EXPECT_EQ(w.dialer->dials.load(), 0);  // nothing was started
}

TEST(PolicyBootstrap, ComesUpAfterTheFirstAttachAndServesTheOwnerSocket) {
  SessionWorld w("bootup");
  Boot b(w);
  b.Start(b.Config());
  ASSERT_NE(w.AttachRequired(0, 9), nullptr);
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ((*runtime)->Store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
  auto status = ownerauth::Do(Context::Background(), w.dir.string(), "status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->PolicyState, "READY_REQUIRED; secret=ABSENT; generation=0; attached=true");
  (*runtime)->Close();
  (*runtime)->Close();
  EXPECT_EQ(b.cleanups.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(w.dir / std::string(ownerauth::kOwnerSocketFile)));
  EXPECT_TRUE(w.dialer->Channel(0)->closed.Fired());
}

TEST(PolicyBootstrap, ASessionThatEndsBeforeItsAttachIsDisconnected) {
  SessionWorld w("bootend");
  Boot b(w);
  w.dialer->FailNext(1000);
  w.wait_hook = [](const Context&, Duration) -> Status { return Fail(Error::New("wait failed")); };
  b.Start(b.Config());
  auto& runtime = b.Join();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(closedPolicyReason(runtime.error()), "disconnected");
}

TEST(PolicyBootstrap, AServingProviderThatFailsIsStillCleanedUp) {
  SessionWorld w("bootserving");
  Boot b(w);
  b.serving_fails = true;
  b.Start(b.Config());
  ASSERT_NE(w.AttachRequired(0, 9), nullptr);
  auto& runtime = b.Join();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().Text(), "serving refused");
  EXPECT_EQ(b.cleanups.load(), 1);
  EXPECT_TRUE(w.dialer->Channel(0)->closed.Fired());
}

// ---- Killed in the off ceremony, then started again ----

// Runs an off ceremony in a child process over `dir` and SIGKILLs it once the store shows
// `phase` after `step`. The child's clock starts at kNow.
void KillDuringOff(const std::filesystem::path& dir, int step, std::string_view phase) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    char verdict = 'F';
    {
      SessionWorld w(dir, std::make_shared<FileBackend>(dir / "secret"), golden::kNow, false);
      w.Start();
      if (w.session->SetServing(w.store->NewFilePolicyProvider(&w.clock))) {
        FakeDuplex* ch = w.AttachRequired(0, 9);
        std::thread owner([&] { (void)w.session->HandleOwnerAction(Context::Background(), "off", nullptr); });
        owner.detach();
        if (ch != nullptr && ServeOff(w.service, ch, 9, step) &&
            Eventually([&] { return w.store->RecordForTest().Phase == phase; })) {
          verdict = 'K';
        }
      }
      (void)!::write(ready[1], &verdict, 1);
      for (;;) ::pause();
    }
  }
  ::close(ready[1]);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(verdict, 'K') << "the child did not reach " << phase;
}

void ServeTightenAttach(SessionWorld& w, FakeDuplex* ch, const std::string& off);

class KilledOff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contract::InitializeContracts());
    dir = std::filesystem::path(::testing::TempDir()) /
          ("killed-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20) + "-" +
           std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<SessionWorld> Restart(std::uint64_t now) {
    // The store is left to the bootstrap, which must be the first to open it.
    return std::make_unique<SessionWorld>(dir, std::make_shared<FileBackend>(dir / "secret"), now, false, false);
  }
  std::filesystem::path dir;
};

TEST_F(KilledOff, AfterTheSetRequestTheNextStartIsRequiredAndReportsTheNewPassword) {
  KillDuringOff(dir, 8, "required");
  auto w = Restart(golden::kNow + 5);
  ASSERT_EQ(w->secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kPresent);
  Boot b(*w);
  b.Start(b.Config());
  FakeDuplex* ch = w->dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ch->Push(w->service.Required(9));
  auto report = Service::Read(ch->Take());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, control::kKindPasswordObservation);
  EXPECT_EQ(*report->body.Find("value")->Find("state")->if_string(), "set");
  ch->Push(w->service.Result(*report, "stored", 9));
  auto meta = Service::Read(ch->Take());
  ASSERT_TRUE(meta);
  ch->Push(w->service.Result(*meta, "stored", 9));
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ((*runtime)->Store->Availability().Status, ruri::PolicyStatus::kReadyRequired);
}

TEST_F(KilledOff, AfterThePendingOffAnExpiredRelaxationRevokesThePasswordAndComesUpRequired) {
  KillDuringOff(dir, 9, "prepared-off");
  auto w = Restart(golden::kNow + 600);  // past the challenge's minute
  Boot b(*w);
  b.Start(b.Config());
  // The service let its pending OFF at 10 lapse and holds REQUIRED above it.
  ASSERT_NE(w->AttachRequired(0, 11), nullptr);
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(w->secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  EXPECT_EQ((*runtime)->Store->RecordForTest().Phase, "required");
}

// The state the killed process left in its store, as the service would send it again.
std::string StoredStateFrame(SessionWorld& w) {
  auto record = ruri::readPolicyRecord((w.dir / std::string(ruri::kPolicyStateFile)).string());
  EXPECT_TRUE(record);
  const ruri::SignedPolicyStateSnapshot s = record->Snapshot;
  return Service::Signed(control::kKindState, Service::FreshID(60), json::ToValue(s));
}

TEST_F(KilledOff, AfterAnUnconfirmedEffectiveOffTheNextStartTightensBackToRequired) {
  KillDuringOff(dir, 11, "effective-off");
  auto w = Restart(golden::kNow + 5);
  const std::string off = StoredStateFrame(*w);
  Boot b(*w);
  b.Start(b.Config());
  FakeDuplex* ch = w->dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ServeTightenAttach(*w, ch, off);
  EXPECT_EQ(w->secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(HeldRevision(*(*runtime)->Store), 11u);
  EXPECT_EQ((*runtime)->Store->RecordForTest().Phase, "required");
}

TEST_F(KilledOff, AfterTheConfirmationOffStaysAndTheDeliveryShowsUnconfirmed) {
  KillDuringOff(dir, 13, "confirmed-off");
  auto w = Restart(golden::kNow + 5);
  const std::string off = StoredStateFrame(*w);
  Boot b(*w);
  b.Start(b.Config());
  FakeDuplex* ch = w->dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  ch->Push(off);
  for (std::string_view kind : {control::kKindPasswordObservation, control::kKindMetadata}) {
    auto f = Service::Read(ch->Take());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kind);
    ch->Push(w->service.Result(*f, "stored", 10));
  }
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  ruri::PolicyAvailability a = (*runtime)->Store->Availability();
  ASSERT_EQ(a.Status, ruri::PolicyStatus::kReadyOff);
  EXPECT_EQ((*runtime)->Session->AttachedDigest(), a.StateDigest);
  ASSERT_TRUE(Eventually([&] {
    return (*runtime)->Session->Status().PolicyState.value_or("").ends_with(
        "; off-delivery=unconfirmed; if you do not have this password, rotate");
  }));
}

}  // namespace
}  // namespace kiv::p2p::hostadapter

namespace kiv::p2p::hostadapter {
namespace {

using namespace testing;

// The tightening a restarted host does from an OFF it may not keep: tighten at 10, REQUIRED at
// 11, the absent report and the metadata.
void ServeTightenAttach(SessionWorld& w, FakeDuplex* ch, const std::string& off) {
  ch->Push(off);
  auto tighten = Service::Read(ch->Take());
  ASSERT_TRUE(tighten);
  ASSERT_EQ(tighten->kind, control::kKindTighten);
  ch->Push(w.service.Result(*tighten, "stored", 11));
  ch->Push(w.service.Required(11));
  for (int i = 0; i < 2; ++i) {
    auto f = Service::Read(ch->Take());
    ASSERT_TRUE(f);
    ch->Push(w.service.Result(*f, "stored", 11));
  }
}

TEST_F(KilledOff, AConfirmedOffWhoseSecretChangedIsUntrustedAndThePasswordRevokedAtStart) {
  KillDuringOff(dir, 13, "confirmed-off");
  auto w = Restart(golden::kNow + 5);
  const std::string off = StoredStateFrame(*w);
  // The password changed behind the record's back: the record can no longer be trusted.
  ASSERT_TRUE(w->secrets->Rotate());
  ASSERT_EQ(w->secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kPresent);
  Boot b(*w);
  b.Start(b.Config());
  FakeDuplex* ch = w->dialer->Channel(0);
  ASSERT_NE(ch, nullptr);
  // Revoked before the session dialled.
  EXPECT_EQ(w->secrets->ObserveUnattendedSecret().State, pairing::UnattendedSecretState::kAbsent);
  ServeTightenAttach(*w, ch, off);
  auto& runtime = b.Join();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ((*runtime)->Store->RecordForTest().Phase, "required");
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
