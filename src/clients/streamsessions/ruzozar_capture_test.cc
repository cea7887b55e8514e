#include "clients/streamsessions/ruzozar_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/encoding/encoding.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/identity/leases.h"
#include "clients/identity/permits_testing.h"
#include "clients/ruri/errors.h"
#include "clients/sessions/sessions_testing.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::streamsessions {
namespace {

namespace devicekey = vault::devicekey;
using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;

struct QualifiedProtection final : devicekey::DeviceKeyProtection {
  devicekey::Inspection Inspect(const Context&) override {
    devicekey::DeviceKeyProperties p;
    p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
    p.Mechanism = "windows-tpm";
    p.HardwareBacked = p.UserScoped = p.Available = p.LocalOnly = p.DeviceOnly = p.NonSynchronizing = p.NonBackup =
        true;
    return {p, std::nullopt};
  }
  Result<Secret> Unwrap(const Context&, ByteView, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
  Result<Bytes> Wrap(const Context&, const Secret&, ByteView) override { return Fail(devicekey::ErrUnavailable()); }
};

// The account's write retirement: hooks the test fires, counting how many were taken back.
struct HookedAccount final : identity::AccountWriteSource {
  identity::PreparedAccountWrite PrepareAccountWrite(const Context*) override { return {}; }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    if (!hooks) return nullptr;
    std::lock_guard lock(mu);
    const int id = next++;
    callbacks[id] = std::move(callback);
    return [this, id] {
      // The account runs its callbacks under its own lock, as the sign-in does: an unregistration
      // from inside one of them would wait for that lock forever.
      if (firing.load()) {
        ++unhookedWhileFiring;
        return;
      }
      std::lock_guard relock(mu);
      if (callbacks.erase(id) != 0) ++unhooked;
    };
  }
  // Runs every callback under the lock and keeps them registered, as the sign-in does.
  void Fire() {
    std::lock_guard lock(mu);
    firing = true;
    for (auto& [id, fn] : callbacks) fn();
    firing = false;
  }
  int Registered() {
    std::lock_guard lock(mu);
    return static_cast<int>(callbacks.size());
  }
  bool hooks = true;
  std::mutex mu;
  int next = 0;
  std::map<int, std::function<void()>> callbacks;
  std::atomic<int> unhooked{0};
  std::atomic<bool> firing{false};
  std::atomic<int> unhookedWhileFiring{0};
};

// The sign-in's signalling tokens, or a scripted answer.
struct CoordinatorTokens final : identity::SignalTokenSource {
  explicit CoordinatorTokens(std::shared_ptr<FakeCoordinator> c) : coordinator(std::move(c)) {}
  Result<std::shared_ptr<identity::SignalTokenLease>> LeaseSignalToken(const Context& ctx) override {
    if (refusal) return Fail(*refusal);
    if (none) return std::shared_ptr<identity::SignalTokenLease>();
    return identity::LeaseSignalToken(coordinator, ctx);
  }
  std::shared_ptr<FakeCoordinator> coordinator;
  std::optional<Error> refusal;
  bool none = false;
};

class CaptureTest : public credentials::testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    if (HasFatalFailure()) return;
    coordinator_->SignIn(kObject, std::chrono::hours(1));
    const Time now = coordinator_->fake_clock.Now();
    coordinator_->fake_provider.answer = [now](const Context&, const signin::ResourceTokenRequest& request) {
      signin::NativeAccessResult r;
      r.Epoch = request.Epoch;
      r.AttemptID = request.AttemptID;
      r.AccessToken = Secret(AsBytes(identity::permits_testing::TokenFor(identity::permits_testing::kTenant, kObject,
                                                                         now + std::chrono::hours(1))));
      r.ExpiresAt = now + std::chrono::hours(1);
      r.Account = request.Account;
      r.Custody.generation = request.CustodyPermit.generation;
      return Result<signin::NativeAccessResult>(std::move(r));
    };
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime_->Vault = std::move(service_);
    runtime_->SetNativeEngineEligibleForTesting(true);
  }
  void TearDown() override {
    document_->Revoke();
    if (runtime_) (void)runtime_->Vault->Lock();
  }
  // Installs the link runtime; `sessions` configures link sessions over it when given.
  Status Install(const accountcomposition::RuzOzarSessionsConfigurer& sessions = {}) {
    accountcomposition::RuzOzarDependencies deps;
    deps.DeviceKeyProtection = std::make_shared<QualifiedProtection>();
    deps.Account = account_;
    deps.Tokens = tokens_;
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test",
                       encoding::Base64Encode(Bytes(32, std::byte{0x5a}))};
    return accountcomposition::ConfigureRuzOzar(*runtime_, std::move(deps), sessions);
  }
  std::uint64_t Epoch() { return runtime_->Vault->State().Epoch; }
  Result<RuzOzarCapture> Capture(const std::string& session = "", std::uint64_t generation = 0) {
    return captureRuzOzarSession(*runtime_, document_, session, generation, Epoch());
  }
  static std::shared_ptr<ruzOzarAuthority> Inner(const RuzOzarCapture& c) {
    return std::static_pointer_cast<RuzOzarLinkAuthority>(c.authority)->authority();
  }

  std::shared_ptr<FakeCoordinator> coordinator_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<HookedAccount> account_ = std::make_shared<HookedAccount>();
  std::shared_ptr<CoordinatorTokens> tokens_ = std::make_shared<CoordinatorTokens>(coordinator_);
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 3, nullptr);
  Context ctx_ = Context::Background();
};

template <class R>
bool IsText(const R& r, std::string_view text) {
  return !r && r.error().Text() == text;
}

TEST_F(CaptureTest, CapturesACurrentAuthorityTokensAndGate) {
  (void)Install();
  Result<RuzOzarCapture> c = Capture();
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_NE(c->authority, nullptr);
  ASSERT_NE(c->tokens, nullptr);
  ASSERT_NE(c->gate, nullptr);
  int runs = 0;
  EXPECT_TRUE(c->authority->Commit(ctx_, [&] {
    ++runs;
    return Ok();
  }));
  EXPECT_EQ(runs, 1);
  // The captured token source leases for the signed-in principal while the authority holds.
  Result<std::shared_ptr<ruri::TokenLease>> lease = c->tokens->LeaseSignalToken(ctx_);
  ASSERT_TRUE(lease) << lease.error().Text();
  ASSERT_NE(*lease, nullptr);
  (*lease)->Close();
  // The capture's gate carries the runtime's pairing enrolment mode and its own close line.
  EXPECT_EQ(c->gate->env().EnrollmentMode, accountcomposition::kPairingEnrollmentMode);
  EXPECT_TRUE(static_cast<bool>(c->gate->env().Diagnostic));

  Inner(*c)->Retire();
  EXPECT_FALSE(c->authority->Commit(ctx_, [] { return Ok(); }));
  Result<std::shared_ptr<ruri::TokenLease>> after = c->tokens->LeaseSignalToken(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ruri::ErrAuthorityRetired()));
}

TEST_F(CaptureTest, RefusalsUndoEveryRegistration) {
  EXPECT_TRUE(IsText(Capture(), "ruri unavailable"));  // no link runtime yet
  (void)Install();
  const std::uint64_t live_epoch = Epoch();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::uint64_t epoch_offset = 0;
  };
  const Error refusal = Error::New("token service down");
  const Row rows[] = {
      {"no account hook", [&] { account_->hooks = false; }, "ruri unavailable"},
      {"token refusal", [&] { tokens_->refusal = refusal; }, "token service down"},
      {"no lease", [&] { tokens_->none = true; }, "ruri authority retired"},
      {"signed out", [&] { coordinator_->Lapse(); }, ""},
      {"stale vault epoch", [] {}, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    account_->hooks = true;
    tokens_->refusal.reset();
    tokens_->none = false;
    coordinator_->SignIn(kObject, std::chrono::hours(1));
    const int unhooked = account_->unhooked.load();
    row.arrange();
    Result<RuzOzarCapture> c = captureRuzOzarSession(*runtime_, document_, "", 0, live_epoch + row.epoch_offset);
    ASSERT_FALSE(c);
    if (!row.text.empty()) {
      EXPECT_EQ(c.error().Text(), row.text);
    }
    // Nothing stays hooked on the account.
    EXPECT_EQ(account_->Registered(), 0);
    if (account_->hooks) {
      EXPECT_EQ(account_->unhooked.load(), unhooked + 1);
    }
  }
  document_->Revoke();
  account_->hooks = true;
  coordinator_->SignIn(kObject, std::chrono::hours(1));
  EXPECT_TRUE(IsText(Capture(), "ruri unavailable"));  // document no longer current
}

TEST_F(CaptureTest, EachRetirementSourceRetiresWithItsReason) {
  (void)Install();
  {
    Result<RuzOzarCapture> c = Capture();
    ASSERT_TRUE(c);
    account_->Fire();
    EXPECT_TRUE(Inner(*c)->retired());
    EXPECT_EQ(Inner(*c)->reason(), kReasonAccountChanged);
    EXPECT_FALSE(c->authority->Commit(ctx_, [] { return Ok(); }));
    // The account's own hook is not taken back from inside its callback; it goes with the capture.
    EXPECT_EQ(account_->unhookedWhileFiring.load(), 0);
    EXPECT_EQ(account_->Registered(), 1);
    *c = RuzOzarCapture{};
    EXPECT_EQ(account_->Registered(), 0);
  }
  {
    Result<RuzOzarCapture> c = Capture();
    ASSERT_TRUE(c);
    ASSERT_TRUE(runtime_->Vault->Lock());
    EXPECT_TRUE(Inner(*c)->retired());
    EXPECT_EQ(Inner(*c)->reason(), kReasonVaultLocked);
    // The context's end took the account's hook back at once.
    EXPECT_EQ(account_->Registered(), 0);
    ASSERT_TRUE(runtime_->Vault->Unlock(ctx_, false, AsBytes(credentials::testing::kPassphrase)));
  }
}

TEST_F(CaptureTest, ASessionCaptureFollowsItsGeneration) {
  (void)Install();
  ASSERT_TRUE(runtime_->admit(document_));
  sessions::HandleFactory handles;
  sessions::Owner owner{document_->ID, document_->Epoch, [d = document_] { return d->Current(); }};
  Result<sessions::ConnectResult> connected = runtime_->Sessions->Connect(ctx_, {owner, "op-1", handles.Get()});
  ASSERT_TRUE(connected);
  ASSERT_TRUE(sessions::Eventually([&] {
    auto s = runtime_->Sessions->Snapshot(connected->ID);
    return s && s->State == "connected";
  }));

  // A generation that is not the session's current one is retired at once.
  Result<RuzOzarCapture> stale = Capture(connected->ID, connected->Generation + 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(ruri::ErrAuthorityRetired())) << stale.error().Text();

  Result<RuzOzarCapture> c = Capture(connected->ID, connected->Generation);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->authority->Commit(ctx_, [] { return Ok(); }));
  // The session's end retires the capture, with no reason of its own.
  ASSERT_TRUE(sessions::Eventually([&] { return handles.At(0) != nullptr; }));
  handles.At(0)->Finish(std::nullopt);
  EXPECT_TRUE(sessions::Eventually([&] { return Inner(*c)->retired(); }));
  EXPECT_EQ(Inner(*c)->reason(), "");
  EXPECT_FALSE(c->authority->Commit(ctx_, [] { return Ok(); }));
}

TEST_F(CaptureTest, TheConfigurerInstallsTheCaptureOnlyWithAnEligibleEngine) {
  runtime_->SetNativeEngineEligibleForTesting(false);
  EXPECT_TRUE(IsText(Install(LinkSessionsConfigurer(*runtime_)), "session engine unavailable"));
  EXPECT_EQ(InstalledRuzOzar(*runtime_), nullptr);

  auto eligible = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
  eligible->Sessions = sessions::Manager::NewManager(0, 0, 0);
  eligible->Vault = std::move(runtime_->Vault);
  eligible->SetNativeEngineEligibleForTesting(true);
  runtime_ = std::move(eligible);
  ASSERT_TRUE(Install(LinkSessionsConfigurer(*runtime_)));
  std::shared_ptr<const RuzOzarSessionDependencies> deps = InstalledRuzOzar(*runtime_);
  ASSERT_NE(deps, nullptr);
  EXPECT_FALSE(static_cast<bool>(deps->StreamControl));
  EXPECT_EQ(deps->StreamV3, nullptr);
  ASSERT_TRUE(static_cast<bool>(deps->Capture));
  Result<RuzOzarCapture> c = deps->Capture(document_, "", 0, Epoch());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->authority->Commit(ctx_, [] { return Ok(); }));
}

}  // namespace
}  // namespace kiv::clients::streamsessions
